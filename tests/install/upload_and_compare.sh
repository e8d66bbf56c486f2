# upload_and_compare LABEL COMMAND...: uploads a fresh file of two chunks and
# a bit with COMMAND FILE, which must print the result URL last, or as the
# CLI does ("FILE: ok URL (link id ...)", the "  page: " line under it left
# out), downloads
# it and compares. Sourced by the install tests; uses their $work (scratch
# folder), $base (the service's base URL), run (the environment command
# without proxies) and fail.
upload_and_compare() {
  local label="$1"; shift
  local file="$work/$label.bin"
  # Different for every host.
  head -c $((4 * 1024 * 1024 + 4097)) /dev/urandom > "$file"
  local url
  url=$(timeout 120 "${run[@]}" "$@" "$file" | grep -v '^  page: ' | tail -n 1) || fail "$label: the upload failed"
  case "$url" in *": ok "*) url="${url#*: ok }"; url="${url%% *}" ;; *) url="${url##* }" ;; esac
  case "$url" in "$base"/*) ;; *) fail "$label: no result URL on the service ($url)" ;; esac
  curl --silent --show-error --fail --noproxy '*' --max-time 60 -o "$work/$label.down" "$url" \
    || fail "$label: cannot download $url"
  cmp -s "$file" "$work/$label.down" || fail "$label: the download differs from the file"
  echo "$label: uploaded and downloaded the same bytes"
}
