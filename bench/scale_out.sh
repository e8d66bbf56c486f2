#!/usr/bin/env bash
# The same ingest against three set-ups of the service, side by side:
#   embedded  one instance, SQLite and the chunks folder (the default)
#   pg+s3     one instance on PostgreSQL + radosgw (S3)
#   2x+nginx  two instances on PostgreSQL + radosgw behind nginx
# Two loads each: CLIENTS CLI processes at once, each uploading a fresh file of
# MIB MiB; then SMALL files of 64 KiB spread over CLIENTS CLI processes.
# Prints throughput, the p99 of a prepare (from the library's CHUNKUP_LOG),
# and the CPU seconds per GiB ingested of each part (service instances, nginx,
# PostgreSQL, the Ceph daemons, the CLI clients), with the load average
# beside: on a machine of two cores the parts share them, so read the CPU
# columns to see which part is the bottleneck. Ratios, never a pass/fail.
#
# usage: bench/scale_out.sh BUILD_DIR [CLIENTS] [MIB] [SMALL]   (root: the engines run as their users)
#   defaults 8 clients, 64 MiB, 500 small files. BUILD_DIR holds chunkup-service and tools/chunkup.
#   Starts PostgreSQL and radosgw with scripts/engines/ in a temporary folder
#   (ports CHUNKUP_BENCH_PORT, default 36000, and up), and stops them on exit.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
root=$(cd "$(dirname "$0")/.." && pwd)

build=${1:?usage: $0 BUILD_DIR [CLIENTS] [MIB] [SMALL]}
clients=${2:-8}
mib=${3:-64}
small=${4:-500}
service=$build/service/chunkup-service
cli=$build/tools/chunkup
require_built "$service" "$cli"
require_commands psql curl
base=${CHUNKUP_BENCH_PORT:-36000}
hz=$(getconf CLK_TCK)

trap bench_cleanup EXIT
work_dirs scale-out
chmod 755 "$work"
pids=()
bench_cleanup() {
  stop_instances
  bash "$root/scripts/engines/nginx.sh" down "$work/nginx" >/dev/null 2>&1 || true
  bash "$root/scripts/engines/radosgw.sh" down "$work/radosgw" >/dev/null 2>&1 || true
  bash "$root/scripts/engines/postgres.sh" down "$work/postgres" >/dev/null 2>&1 || true
  cleanup
}
stop_instances() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

echo "== engines (PostgreSQL, radosgw) in $work" >&2
eval "$(bash "$root/scripts/engines/postgres.sh" up "$work/postgres" $((base + 1)))"
eval "$(bash "$root/scripts/engines/radosgw.sh" up "$work/radosgw" $((base + 10)))"
export AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY

echo "== $clients files of $mib MiB and $small of 64 KiB" >&2
mkdir -p "$work/big" "$work/small"
for i in $(seq "$clients"); do head -c $((mib * 1048576)) /dev/urandom >"$work/big/f$i.bin"; done
for i in $(seq "$small"); do head -c 65536 /dev/urandom >"$work/small/s$i.bin"; done

# CPU ticks (user + system, with waited-for children) of pids and their children.
ticks() {
  local pid total=0 f
  for pid in "$@" $(for p in "$@"; do pgrep -P "$p" 2>/dev/null || true; done); do
    [ -r "/proc/$pid/stat" ] || continue
    read -r -a f <<<"$(sed 's/^.*) //' "/proc/$pid/stat")"
    total=$((total + f[11] + f[12] + f[13] + f[14]))
  done
  echo "$total"
}
ceph_pids() { cat "$work"/radosgw/run/*.pid 2>/dev/null; }
pg_pid() { head -n 1 "$work/postgres/data/postmaster.pid"; }
nginx_pid() { cat "$work/nginx/nginx.pid" 2>/dev/null || true; }

# start MODE: instances (and nginx), sets $url.
run=0
start() {
  run=$((run + 1))
  local args=() n=1 i
  case $1 in
    embedded) ;;
    *)
      psql -q "$CHUNKUP_TEST_POSTGRES" -c "CREATE DATABASE bench$run"
      args=(--metadata "${CHUNKUP_TEST_POSTGRES%/postgres}/bench$run" --chunks "$CHUNKUP_TEST_S3/bench$run")
      ;;
  esac
  [ "$1" = 2x+nginx ] && n=2
  for i in $(seq "$n"); do
    mkdir -p "$work/data$run-$i"
    "$service" --listen "127.0.0.1:$((base + 20 + i))" --data-dir "$work/data$run-$i" --quiet \
      --public-url "http://127.0.0.1:$((base + 20 + (n == 2 ? 0 : i)))" --trusted-proxy 127.0.0.2 \
      --max-files-per-address 1000000 "${args[@]}" >"$work/out$run-$i" 2>"$work/log$run-$i" &
    pids+=($!)
    for _ in $(seq 100); do grep -q listening "$work/out$run-$i" && break; sleep 0.1; done
  done
  url=http://127.0.0.1:$((base + 21))
  if [ "$n" = 2 ]; then
    bash "$root/scripts/engines/nginx.sh" up "$work/nginx" $((base + 20)) 127.0.0.1:$((base + 21)) \
      127.0.0.1:$((base + 22)) >/dev/null
    url=http://127.0.0.1:$((base + 20))
  fi
}

# load NAME FILES...: the files spread over $clients CLI processes at once;
# prints "seconds client-ticks part-ticks..." on stdout.
measure() {
  local name=$1 i t0 t1 before after
  shift
  local parts=("${pids[*]}" "$(nginx_pid)" "$(pg_pid)" "$(ceph_pids | tr '\n' ' ')")
  before=(); for p in "${parts[@]}"; do before+=("$(ticks $p)"); done
  rm -f "$work/log-$name"
  t0=$(date +%s.%N)
  local client_ticks
  client_ticks=$(
    for i in $(seq 0 $((clients - 1))); do
      files=()
      for ((j = i; j < $#; j += clients)); do files+=("${@:j+1:1}"); done
      CHUNKUP_LOG="$work/log-$name" "$cli" --no-open --retries 3 --service "$url" "${files[@]}" >/dev/null 2>&1 &
    done
    wait
    times >"$work/times"  # not in a pipe: a pipe's subshell has no children
    tail -n 1 "$work/times" | awk '{ split($1, u, "m"); split($2, s, "m"); printf "%d", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * '"$hz"' }'
  )
  t1=$(date +%s.%N)
  after=(); for p in "${parts[@]}"; do after+=("$(ticks $p)"); done
  printf '%s %s' "$(echo "$t1 - $t0" | bc)" "$client_ticks"
  for k in 0 1 2 3; do printf ' %s' $((${after[$k]} - ${before[$k]})); done
  echo
}

p99_prepare() {
  grep prepare_put "$work/log-$1" | sed -n 's/.* ms=\([0-9]*\).*/\1/p' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) print v[int(NR * 0.99 + 0.999)]; else print "-" }'
}

printf '%-10s %9s %9s %9s | CPU s/GiB: %8s %8s %8s %8s %8s | %s\n' set-up big-MiB/s small/s p99-ms \
  service client nginx postgres ceph load
for mode in embedded pg+s3 2x+nginx; do
  start "$mode"
  read -r -a big <<<"$(measure big-$run "$work"/big/*.bin)"
  read -r -a few <<<"$(measure small-$run "$work"/small/*.bin)"
  gib=$(echo "scale=6; ($clients * $mib + $small / 16) / 1024" | bc)
  per() { echo "scale=2; ($1 + $2) / $hz / $gib" | bc; }
  printf '%-10s %9.1f %9.1f %9s | %19s %8s %8s %8s %8s | %s\n' "$mode" \
    "$(echo "$clients * $mib / ${big[0]}" | bc -l)" "$(echo "$small / ${few[0]}" | bc -l)" \
    "$(p99_prepare small-$run)" "$(per "${big[2]}" "${few[2]}")" "$(per "${big[1]}" "${few[1]}")" \
    "$(per "${big[3]}" "${few[3]}")" "$(per "${big[4]}" "${few[4]}")" "$(per "${big[5]}" "${few[5]}")" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  stop_instances
  bash "$root/scripts/engines/nginx.sh" down "$work/nginx" >/dev/null 2>&1 || true
done
