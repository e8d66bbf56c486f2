#!/usr/bin/env bash
# CHUNKUP_RATE_LIMIT: the rate the chunk PUTs of one process reach under one
# budget, as medians of RUNS runs per case, each with the machine's load
# (uptime) at its start and end; the machine may be shared, so read the load:
#   one 30 MiB file, CHUNKUP_PARALLEL_CHUNKS=auto
#   four 8 MiB files at once
#   a 30 MiB and a 5 MiB file at once
#   for comparison: the four files under CURL_UPLOAD_SPEEDLIMIT of the same
#   rate, which caps each connection instead
# The rate is all bytes over the time until the host could see every URL
# (hashing, prepare and commit included). Target for RATE=5M: 4.5 to 5.2
# MiB/s, that is 0.90 to 1.04 of RATE; each line says PASS or MISS.
#
# usage: bench/rate_limit.sh BUILD_DIR [RUNS=5] [RATE=5M]
#   BUILD_DIR configured with -DCHUNKUP_BUILD_BENCH=ON, with the targets
#   upload_bench and chunkup-service built. RATE as CHUNKUP_RATE_LIMIT takes
#   it: bytes, or KiB (k), MiB (M) or GiB (G) per second.
# environment:
#   CHUNKUP_BENCH_SERVICE  another chunkup-service binary to run
#   CHUNKUP_BENCH_DATA     where the service keeps its data (default: a temp dir)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build=${1:?usage: $0 BUILD_DIR [RUNS=5] [RATE=5M]}
runs=${2:-5}
rate=${3:-5M}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "RUNS is a positive integer" >&2; exit 2; }
[[ $rate =~ ^([0-9]+)([kKmMgG]?)$ ]] || { echo "RATE is a whole number with k, M or G" >&2; exit 2; }
case ${BASH_REMATCH[2],,} in
  "" | k) rate_kib=${BASH_REMATCH[1]} ;;
  m) rate_kib=$((BASH_REMATCH[1] * 1024)) ;;
  g) rate_kib=$((BASH_REMATCH[1] * 1048576)) ;;
esac
uploader="$build/bench/upload_bench"
service=${CHUNKUP_BENCH_SERVICE:-$build/service/chunkup-service}
require_built "$uploader" "$service"
size=$((30 * 1048576))  # the largest file

trap cleanup EXIT
work_dirs rate-limit
write_random_file "$work/a30.bin" 30
write_random_file "$work/b5.bin" 5
for i in 1 2 3 4; do write_random_file "$work/f$i.bin" 8; done

rate_mib=$(awk -v k="$rate_kib" 'BEGIN {printf "%.2f", k / 1024}')
echo "budget: $rate ($rate_mib MiB/s), $runs runs per case, $(nproc) cores"

# run_case TARGET NAME VARIABLE=VALUE... -- FILE...: the median MiB/s over
# the runs, a fresh service (empty data dir) for each; TARGET yes says PASS or
# MISS, no marks a comparison.
run_case() {
  local target=$1 name=$2 settings=() files=() rates=() line r load_start
  shift 2
  while [[ $1 != -- ]]; do settings+=("$1"); shift; done
  shift
  files=("$@")
  load_start=$(uptime | sed 's/.*load average: //')
  for ((i = 1; i <= runs; i++)); do
    start_service "$data_root"
    line=$(env -u CHUNKUP_RATE_LIMIT -u CURL_UPLOAD_SPEEDLIMIT -u CHUNKUP_PARALLEL_CHUNKS "${settings[@]}" \
      "$uploader" "$hostport" "${files[@]}") || { echo "upload failed: $line" >&2; exit 1; }
    stop_service
    r=$(field mib_per_second "$line")
    echo "  $name run $i: $r MiB/s ($line)" >&2
    rates+=("$r")
  done
  local m verdict
  m=$(median "${rates[@]}")
  verdict=$(awk -v m="$m" -v k="$rate_kib" 'BEGIN {r = m * 1024 / k; print (r >= 0.90 && r <= 1.04) ? "PASS" : "MISS"}')
  [[ $target == yes ]] || verdict="(comparison)"
  printf '%-52s median %6.2f MiB/s (%.2f x budget) %s  runs: %s  load: %s -> %s\n' "$name" "$m" \
    "$(awk -v m="$m" -v k="$rate_kib" 'BEGIN {print m * 1024 / k}')" "$verdict" "${rates[*]}" "$load_start" \
    "$(uptime | sed 's/.*load average: //')"
}

run_case yes "one 30 MiB file, chunks in flight: auto" CHUNKUP_RATE_LIMIT="$rate" CHUNKUP_PARALLEL_CHUNKS=auto -- \
  "$work/a30.bin"
run_case yes "four 8 MiB files at once" CHUNKUP_RATE_LIMIT="$rate" -- "$work"/f{1,2,3,4}.bin
run_case yes "30 MiB + 5 MiB at once" CHUNKUP_RATE_LIMIT="$rate" -- "$work/a30.bin" "$work/b5.bin"
run_case no "four files, CURL_UPLOAD_SPEEDLIMIT (per connection)" CURL_UPLOAD_SPEEDLIMIT="$rate_kib" -- \
  "$work"/f{1,2,3,4}.bin
