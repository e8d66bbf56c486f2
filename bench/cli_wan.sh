#!/usr/bin/env bash
# The command line as a user times it (hashing, prepare, chunks, commit,
# reports and the process's exit) over an emulated link, beside curl through
# the same link and the link's own limit (bytes / rate + one round trip).
#
# Each row is COUNTxKIB@RATE/DELAY: COUNT files of KIB KiB, a link of RATE
# Mbit/s and DELAY ms one way (bench/link.sh). A folder of several files is
# uploaded with `chunkup -r DIR`, and curl PUTs the same files with -Z, 4 and
# 16 at a time; a single file is uploaded as `chunkup FILE`, beside one curl
# PUT. Given a second build (today's main, say), both run in turn, run by run,
# so a loaded machine slows both alike. Prints the medians of RUNS, their
# ratios to the limit, and the load average beside each row. The service gets
# a fresh data dir for every run, so every chunk is sent.
#
# usage: bench/cli_wan.sh BUILD_DIR [BASE_BUILD_DIR] [RUNS=3]
#   each BUILD_DIR with chunkup-cli (tools/chunkup) and chunkup-service built.
# environment:
#   CHUNKUP_BENCH_ROWS      rows to run (default "200x256@200/25 2000x16@200/25
#                           1x65536@200/25 1x65536@1000/25 1x65536@1000/50")
#   CHUNKUP_BENCH_CLI_ARGS  more arguments for both command lines (e.g. "--jobs 16")
#   CHUNKUP_BENCH_WINDOW_KIB  each connection's window on the link (default 8192)
#   CHUNKUP_BENCH_LINK_DATA   where the service keeps its data (default /dev/shm)
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [BASE_BUILD_DIR] [RUNS=3]}
base=${2:-}
runs=${3:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "RUNS is a positive integer" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
rows=${CHUNKUP_BENCH_ROWS:-200x256@200/25 2000x16@200/25 1x65536@200/25 1x65536@1000/25 1x65536@1000/50}
read -r -a cli_args <<<"${CHUNKUP_BENCH_CLI_ARGS:-}"
window_kib=${CHUNKUP_BENCH_WINDOW_KIB:-8192}
data_dir=${CHUNKUP_BENCH_LINK_DATA:-/dev/shm}
service="$build/service/chunkup-service"
clis=("$build/tools/chunkup")
names=(new)
if [[ -n $base ]]; then clis+=("$base/tools/chunkup") names+=(base); fi
require_built "$service" "${clis[@]}"
require_commands curl python3
size=0

work_dirs cli-wan
CHUNKUP_BENCH_DATA=$data_dir
data_root=$(mktemp -d "$data_dir/chunkup-cli-wan-data.XXXXXX")
remove_on_exit "$data_root"
# shellcheck source=bench/link.sh
source "$here/link.sh"
trap 'stop_proxy; cleanup' EXIT

# curl_files PARALLEL FILE...: every FILE PUT to /_sink, PARALLEL at a time.
curl_files() {
  local n=$1 args=() f
  shift
  for f in "$@"; do args+=(-o /dev/null -T "$f" "http://$hostport/_sink"); done
  curl -sS -f -Z --parallel-max "$n" -H "Expect:" "${args[@]}" 2>/dev/null
}

echo "load at start: $(uptime)"
printf '%-22s %-10s %8s %8s\n' row who seconds x_limit
for row in $rows; do
  [[ $row =~ ^([0-9]+)x([0-9]+)@([0-9]+)/([0-9]+)$ ]] || { echo "bad row $row" >&2; exit 2; }
  count=${BASH_REMATCH[1]} kib=${BASH_REMATCH[2]} rate=${BASH_REMATCH[3]} delay=${BASH_REMATCH[4]}
  dir="$work/files" && rm -rf "$dir" && mkdir "$dir"
  for ((i = 0; i < count; ++i)); do head -c $((kib * 1024)) /dev/urandom >"$dir/f$i.bin"; done
  files=("$dir"/*.bin)
  size=$((kib * 1024))
  target=("$dir")
  ((count == 1)) && target=("${files[0]}")
  limit=$(awk -v b=$((count * kib * 1024)) -v r="$rate" -v d="$delay" 'BEGIN {printf "%.3f", b * 8 / (r * 1e6) + 2 * d / 1000}')
  start_link "$rate" "$delay"
  declare -A times=()
  for ((run = 0; run < runs; ++run)); do
    for k in "${!clis[@]}"; do
      restart_service
      t=$(CHUNKUP_OPEN_PAGE=0 seconds_of "${clis[k]}" -q --no-open -r "${cli_args[@]}" --service "http://$hostport" \
        "${target[@]}")
      times[${names[k]}]+="$t "
    done
    if ((count == 1)); then
      times[curl]+="$(seconds_of curl_files 1 "${files[@]}") "
    else
      times[curl_4]+="$(seconds_of curl_files 4 "${files[@]}") "
      times[curl_16]+="$(seconds_of curl_files 16 "${files[@]}") "
    fi
  done
  for who in "${names[@]}" curl curl_4 curl_16; do
    [[ -n ${times[$who]:-} ]] || continue
    # shellcheck disable=SC2086  # the runs, one word each
    m=$(median ${times[$who]})
    printf '%-22s %-10s %8.2f %8.3f\n' "$row" "$who" "$m" "$(awk -v a="$m" -v b="$limit" 'BEGIN {print a / b}')"
  done
  printf '%-22s %-10s %8.2f %8.3f\n' "$row" limit "$limit" 1
  echo "  load: $(uptime | sed 's/.*load average/load average/')"
  unset times
  stop_service
  stop_proxy
done
echo "load at end: $(uptime)"
