#!/usr/bin/env bash
# Runs the SDK's sample host, as each import library built it, under wine
# next to the archive's chunkup.dll: it uploads a file of two chunks and a bit
# to the reference service, and the file downloaded from the URL it prints
# must be the same bytes.
#   sample_upload.sh WINE_RUN BIN_DIR SERVICE_BASE_URL
set -euo pipefail
wine_run="$1" bin="$2" base="$3"

work=$(mktemp -d "${TMPDIR:-/tmp}/chunkup-sample-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for program in upload_one_mingw.exe upload_one_msvc_lib.exe; do
  [ -f "$bin/$program" ] || fail "$bin/$program is missing (dll_sdk_archive builds it)"
  file="$work/${program%.exe}.bin"
  head -c $((4 * 1024 * 1024 + 4097)) /dev/urandom > "$file"
  # wine's drive Z: is the Linux root.
  url=$(CHUNKUP_OPEN_PAGE=0 CHUNKUP_WINE_TIMEOUT=240 "$wine_run" "$bin/$program" "Z:${file//\//\\}" 2> "$work/stderr" |
        tr -d '\r' | tail -n 1) || { cat "$work/stderr" >&2; fail "$program: the upload failed"; }
  case "$url" in "$base"/*) ;; *) cat "$work/stderr" >&2; fail "$program: no result URL on the service ($url)" ;; esac
  curl --silent --show-error --fail --noproxy '*' --max-time 60 -o "$work/down" "$url" || fail "$program: cannot download $url"
  cmp -s "$file" "$work/down" || fail "$program: the download differs from the file"
  echo "$program: uploaded and downloaded the same bytes"
done
