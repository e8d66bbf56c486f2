#!/usr/bin/env bash
# Two chunkup-service builds side by side under honest load, run in turns
# (A B, then B A, ...) on fresh data dirs, each figure the median of RUNS:
#   ingest        CLIENTS CLI processes at once, each uploading its own
#                 FILE_MIB MiB file (MB/s in total)
#   ingest CPU    the CPU seconds the service used for that ingest, per GiB
#                 (less noisy than the rate on a shared machine)
#   chunk series  prepare, 16 chunk PUTs of 4 MiB on one connection, commit
#                 (MB/s)
#   small file    kept-alive GETs of a 3000-byte file, 8 connections (req/s)
#   page          kept-alive GETs of an upload's page, 8 connections (req/s)
#   prepare       one prepare of a new file of PREPARE_KEYS chunks, none held
#                 (seconds)
# Prints each run, then a table: A, B, speed B/A (above 1: B is faster), the
# range of that ratio within single rounds, and the load average before each
# round.
#
# usage: bench/service_pace.sh BUILD_DIR SERVICE_A SERVICE_B [RUNS] [CLIENTS] [FILE_MIB]
#   BUILD_DIR holds the CLI (tools/chunkup) and bench/small_requests
#   (-DCHUNKUP_BUILD_BENCH=ON); SERVICE_A and SERVICE_B are chunkup-service
#   binaries. CHUNKUP_BENCH_DATA: where the data dirs go (default under TMPDIR);
#   PREPARE_KEYS: default 50000.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build=${1:?usage: $0 BUILD_DIR SERVICE_A SERVICE_B [RUNS] [CLIENTS] [FILE_MIB]}
service_a=${2:?}
service_b=${3:?}
runs=${4:-3}
clients=${5:-50}
file_mib=${6:-20}
cli=$build/tools/chunkup
small_requests=$build/bench/small_requests
require_built "$cli" "$small_requests" "$service_a" "$service_b"
require_commands curl openssl jq bc python3
series_mib=64
size=$((series_mib * 1048576))  # the largest body: lib.sh's --max-body

trap cleanup EXIT
work_dirs pace

echo "writing $clients files of $file_mib MiB and one of $series_mib MiB" >&2
mkdir "$work/files"
for ((i = 0; i < clients; i++)); do head -c $((file_mib * 1048576)) /dev/urandom >"$work/files/f$i.bin"; done
head -c 3000 /dev/urandom >"$work/small.bin"
series=$work/series.bin
write_random_file "$series" "$series_mib"
chunk_documents "$series" home/series.bin

prepare_keys=${PREPARE_KEYS:-50000}
# Random keys: what a prepare of a new file costs, none of them held.
python3 - "$prepare_keys" 4194304 >"$work/prepare.json" <<'PY'
import base64, json, os, sys
n, chunk = int(sys.argv[1]), int(sys.argv[2])
keys = [base64.urlsafe_b64encode(os.urandom(20)).decode() for _ in range(n)]
print(json.dumps({"chunkSize": chunk, "fileSize": str(n * chunk), "keys": keys, "path": "home/big.bin"}))
PY

prepare_big() {
  curl -sS -f -o /dev/null -H 'Content-Type: application/octet-stream' -H 'Expect:' \
    --data-binary "@$work/prepare.json" "http://$hostport/anonymous/prepare_put"
}

ingest() {
  local i pids=() failed=0
  for ((i = 0; i < clients; i++)); do
    "$cli" --service "$hostport" --no-open --retry-for 0 "$work/files/f$i.bin" >/dev/null 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  return $failed
}

# requests_per_s PATH: kept-alive GETs of PATH per second.
requests_per_s() {
  local line
  line=$("$small_requests" "$hostport" "$1" 8 3)
  [[ $(field errors "$line") == 0 ]] || { echo "errors: $line" >&2; return 1; }
  field requests_per_s "$line"
}

mbps() { echo "$1 / $2 / 1000000" | bc -l; }

# one_run NAME: measures the service in $service; appends to NAME's arrays.
one_run() {
  local name=$1 t reply file page v cpu
  start_service "$data_root"
  cpu=$(cpu_seconds "$service_pid")
  t=$(seconds_of ingest) || exit 1
  note "$name" ingest "$(mbps $((clients * file_mib * 1048576)) "$t")"
  note "$name" cpu "$(echo "($(cpu_seconds "$service_pid") - $cpu) * 1024 / ($clients * $file_mib)" | bc -l)"
  t=$(seconds_of chunk_series) || exit 1
  note "$name" series "$(mbps "$size" "$t")"
  reply=$("$cli" --service "$hostport" --no-open "$work/small.bin" 2>&1)
  file=$(grep -o 'http://[^ ]*/f/[^ ]*' <<<"$reply" | head -1)
  page=$(grep -o 'http://[^ ]*/g/upload/[^ ]*' <<<"$reply" | head -1)
  v=$(requests_per_s "/${file#http://*/}") || exit 1
  note "$name" small "$v"
  v=$(requests_per_s "/${page#http://*/}") || exit 1
  note "$name" page "$v"
  v=$(seconds_of prepare_big) || exit 1
  note "$name" prepare "$v"
  stop_service
  printf 'run %d %s: ingest %.1f MB/s (%.2f CPU s/GiB)  chunk series %.1f MB/s  small file %.0f/s  page %.0f/s  prepare %.3fs\n' \
    "$i" "$name" "$(last "$name" ingest)" "$(last "$name" cpu)" "$(last "$name" series)" "$(last "$name" small)" "$(last "$name" page)" \
    "$(last "$name" prepare)" >&2
}

# Each build's figures by measure, "A ingest" -> "217.4 243.6 ...".
declare -A figures
note() { figures["$1 $2"]+="$3 "; }
last() { local all; read -r -a all <<<"${figures["$1 $2"]}"; echo "${all[-1]}"; }
all_of() { echo "${figures["$1 $2"]}"; }

loads=()
for ((i = 1; i <= runs; i++)); do
  # Before the round: its own clients count in the load average too.
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  if ((i % 2)); then order=(A B); else order=(B A); fi
  for name in "${order[@]}"; do
    if [[ $name == A ]]; then service=$service_a; else service=$service_b; fi
    one_run "$name"
  done
done

echo "A: $service_a"
echo "B: $service_b"
echo "$runs runs each, alternating; medians; $clients clients x $file_mib MiB; data on $(fs_type "$data_root"); load average before each round: ${loads[*]}"
printf '%-22s %10s %10s %9s %16s\n' "" A B "speed B/A" "in-round range"
# row LABEL UNIT NAME [time]: a rate, or with "time" seconds (less is faster).
# Beside the ratio of the medians, the lowest and highest ratio of the two
# builds within one round: the load drifts less within a round than across.
row() {
  local label=$1 unit=$2 a b ratio r v lo='' hi=''
  local -a as bs
  read -r -a as <<<"$(all_of A "$3")"
  read -r -a bs <<<"$(all_of B "$3")"
  a=$(median "${as[@]}") b=$(median "${bs[@]}")
  if [[ ${4:-} == time ]]; then ratio=$(echo "$a / $b" | bc -l); else ratio=$(echo "$b / $a" | bc -l); fi
  for ((r = 0; r < ${#as[@]}; r++)); do
    if [[ ${4:-} == time ]]; then v=$(echo "${as[r]} / ${bs[r]}" | bc -l); else v=$(echo "${bs[r]} / ${as[r]}" | bc -l); fi
    if [[ -z $lo ]] || (($(echo "$v < $lo" | bc -l))); then lo=$v; fi
    if [[ -z $hi ]] || (($(echo "$v > $hi" | bc -l))); then hi=$v; fi
  done
  printf '%-22s %10.3f %10.3f %9.2f %9.2f - %4.2f\n' "$label ($unit)" "$a" "$b" "$ratio" "$lo" "$hi"
}
row ingest MB/s ingest
row "ingest CPU" s/GiB cpu time
row "chunk series" MB/s series
row "small file" req/s small
row page req/s page
row "prepare $prepare_keys" s prepare time
