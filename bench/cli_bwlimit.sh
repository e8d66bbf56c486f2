#!/usr/bin/env bash
# How well `chunkup --bwlimit` holds the total for a whole run: the rate the
# service saw over the run, against the cap, for
#   four files of 8 MiB at once (--jobs 4)
#   a 30 MiB and a 5 MiB file at once (the small one ends early; the large one
#   must then get the whole cap)
#   the same pair with --parallel 8
# Prints each run's rate and its ratio to the cap (1.00 holds it exactly;
# 0.90 to 1.04 is the aim). Sent bytes come from the CLI's summary line.
#
# usage: bench/cli_bwlimit.sh BUILD_DIR [CAP]
#   BUILD_DIR holds built tools/chunkup and service/chunkup-service
#   CAP       the --bwlimit value (default 5M, in the CLI's units)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build=${1:?usage: $0 BUILD_DIR [CAP]}
cap=${2:-5M}
service=${CHUNKUP_BENCH_SERVICE:-$build/service/chunkup-service}
cli=$build/tools/chunkup
require_built "$service" "$cli"
size=$((32 * 1048576))
trap cleanup EXIT
work_dirs cli-bwlimit

# The cap in bytes per second, from the CLI's units (k, M, G; plain = KiB).
cap_bytes=$(awk -v c="$cap" 'BEGIN {
  n = c + 0; u = tolower(substr(c, length(c)));
  f = (u == "m") ? 1048576 : (u == "g") ? 1073741824 : 1024; printf "%d", n * f }')

# run NAME ARGS... -- FILES...: one fresh-service run, its rate and ratio.
run() {
  local name=$1 start end bytes seconds
  shift
  start_service "$data_root"
  start=$(date +%s%N)
  "$cli" --service "$hostport" --no-open --quiet --json --bwlimit "$cap" "$@" >"$work/out.json"
  end=$(date +%s%N)
  stop_service
  bytes=$(grep -o '"sentBytes":[0-9]*' "$work/out.json" | cut -d: -f2 | paste -sd+ | bc)
  seconds=$(awk -v ns=$((end - start)) 'BEGIN {printf "%.3f", ns / 1e9}')
  awk -v name="$name" -v b="$bytes" -v s="$seconds" -v cap="$cap_bytes" 'BEGIN {
    rate = b / s; printf "%-32s %6.1f MiB in %6.2f s  %5.2f MiB/s  ratio %.2f\n", name, b / 1048576, s,
      rate / 1048576, rate / cap }'
}

for i in 1 2 3 4; do write_random_file "$work/four$i.bin" 8; done
write_random_file "$work/large.bin" 30
write_random_file "$work/small.bin" 5
echo "cap $cap ($cap_bytes bytes/s)"
run "four files, --jobs 4" --jobs 4 "$work"/four?.bin
run "30 + 5 MiB" "$work/large.bin" "$work/small.bin"
# New bytes for the last run: the service of each run starts empty anyway.
run "30 + 5 MiB, --parallel 8" --parallel 8 "$work/large.bin" "$work/small.bin"
