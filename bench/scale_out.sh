#!/usr/bin/env bash
# How the service takes in uploads on its three set-ups, side by side, the
# CLI end to end as a user runs it:
#   embedded    one instance on SQLite and the chunk folder (the default)
#   engines     one instance on PostgreSQL (metadata) and radosgw (chunks)
#   balanced    two instances on the same engines behind nginx
# Two workloads each run: CLIENTS CLI processes at once, one fresh file of
# BIG_MIB each, then one CLI uploading a folder of SMALL_FILES x 64 KiB.
# Prints, per set-up and workload: MB/s (medians over RUNS), the ratio to
# the embedded service, the p99 of a prepare as the CLI saw it, and the CPU
# seconds per GiB stored of each part (clients, service instances,
# PostgreSQL, Ceph, nginx), with the load average beside.
# Every run starts on empty stores (a fresh data folder, database and
# prefix), so every file is new to the service.
#
# usage: bench/scale_out.sh BUILD_DIR [RUNS]
#   BUILD_DIR holds chunkup-service and the CLI (tools/chunkup).
# environment: CLIENTS (8), BIG_MIB (64), SMALL_FILES (500), SETUPS (all three;
#   the embedded one is the base of the ratios)
set -euo pipefail
# shellcheck disable=SC2046  # lists of pids are split on purpose
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

build=${1:?usage: $0 BUILD_DIR [RUNS]}
runs=${2:-3}
clients=${CLIENTS:-8}
big_mib=${BIG_MIB:-64}
small_files=${SMALL_FILES:-500}
setups=${SETUPS:-embedded engines balanced}
service=$build/service/chunkup-service
cli=$build/tools/chunkup
require_built "$service" "$cli"
require_commands curl psql awk

work=$(mktemp -d "${TMPDIR:-/tmp}/chunkup-scale.XXXXXX")
chmod 755 "$work"  # the engines run as their own users
pids=()
engines_up=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ " ${engines_up[*]} " == *" nginx "* ]] && "$root/scripts/engines/nginx.sh" down "$work/nginx" >/dev/null 2>&1
  [[ " ${engines_up[*]} " == *" radosgw "* ]] && "$root/scripts/engines/radosgw.sh" down "$work/rgw" >/dev/null 2>&1
  [[ " ${engines_up[*]} " == *" postgres "* ]] && "$root/scripts/engines/postgres.sh" down "$work/pg" >/dev/null 2>&1
  rm -rf "$work"
}
trap finish EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "starting PostgreSQL and radosgw (about a minute)" >&2
eval "$("$root/scripts/engines/postgres.sh" up "$work/pg" "$(free_port)")"
engines_up+=(postgres)
eval "$("$root/scripts/engines/radosgw.sh" up "$work/rgw" "$(free_port)")"
engines_up+=(radosgw)
: "${CHUNKUP_TEST_POSTGRES:?the PostgreSQL script set no address}" "${CHUNKUP_TEST_S3:?the radosgw script set no address}"

echo "writing $clients x $big_mib MiB and $small_files x 64 KiB of random bytes" >&2
mkdir -p "$work/big" "$work/small"
for ((c = 0; c < clients; c++)); do head -c $((big_mib << 20)) /dev/urandom >"$work/big/f$c.bin"; done
for ((f = 0; f < small_files; f++)); do head -c 65536 /dev/urandom >"$work/small/s$f.bin"; done

# cpu_ticks PID...: user + system clock ticks of those processes so far.
cpu_ticks() {
  local pid total=0 stat
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    total=$((total + $(awk '{print $12 + $13}' <<<"$stat")))
  done
  echo "$total"
}
# The processes of each part, found again before every reading (PostgreSQL
# starts a process per connection).
pg_pids() { local main; main=$(head -1 "$work/pg/data/postmaster.pid" 2>/dev/null) || return 0; echo "$main" $(pgrep -P "$main" || true); }
ceph_pids() { cat "$work"/rgw/run/*.pid 2>/dev/null || true; }
nginx_pids() { local main; main=$(cat "$work/nginx/nginx.pid" 2>/dev/null) || return 0; echo "$main" $(pgrep -P "$main" || true); }
instance_pids=()

# start_instance NAME ARGS...: a service instance on a free port; its
# address goes in $instance_address.
start_instance() {
  local name=$1 line
  shift
  mkdir -p "$work/$name"
  "$service" --listen 127.0.0.1:0 --data-dir "$work/$name/data" --quiet "$@" >"$work/$name/out" 2>"$work/$name/err" &
  pids+=($!)
  instance_pids+=($!)
  for ((t = 0; t < 200; t++)); do
    line=$(grep -m1 -o 'http://[0-9.:]*' "$work/$name/out" 2>/dev/null || true)
    [[ -n $line ]] && break
    sleep 0.1
  done
  [[ -n $line ]] || { echo "instance $name did not start:" >&2; cat "$work/$name/err" >&2; exit 1; }
  instance_address=$line
}
stop_instances() {
  local pid
  for pid in "${instance_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  instance_pids=()
}

# A fresh database and S3 prefix for one run of a set-up.
run_id=0
fresh_engines() {
  run_id=$((run_id + 1))
  local db="bench_$$_$run_id"
  psql -q "$CHUNKUP_TEST_POSTGRES" -c "CREATE DATABASE $db" >/dev/null
  metadata=${CHUNKUP_TEST_POSTGRES%/*}/$db
  chunks=$CHUNKUP_TEST_S3/bench-$$-$run_id
}

# start_setup NAME: sets $address, the URL clients use.
start_setup() {
  case $1 in
    embedded)
      rm -rf "$work/one"
      start_instance one
      address=$instance_address ;;
    engines)
      fresh_engines
      rm -rf "$work/one"
      start_instance one --metadata "$metadata" --chunks "$chunks"
      address=$instance_address ;;
    balanced)
      fresh_engines
      local port upstreams=()
      port=$(free_port)
      rm -rf "$work/one" "$work/two"
      start_instance one --metadata "$metadata" --chunks "$chunks" --trusted-proxy 127.0.0.2 --public-url "http://127.0.0.1:$port"
      upstreams+=("${instance_address#http://}")
      start_instance two --metadata "$metadata" --chunks "$chunks" --trusted-proxy 127.0.0.2 --public-url "http://127.0.0.1:$port"
      upstreams+=("${instance_address#http://}")
      "$root/scripts/engines/nginx.sh" up "$work/nginx" "$port" "${upstreams[@]}" >/dev/null
      engines_up+=(nginx)
      address="http://127.0.0.1:$port" ;;
  esac
}
stop_setup() {
  stop_instances
  if [[ " ${engines_up[*]} " == *" nginx "* ]]; then
    "$root/scripts/engines/nginx.sh" down "$work/nginx" >/dev/null 2>&1 || true
    engines_up=("${engines_up[@]/nginx/}")
  fi
}

# Runs the clients of one workload; leaves wall seconds, client CPU seconds
# and the request log.
big_clients() {
  local c client_pids=() failed=0
  for ((c = 0; c < clients; c++)); do
    "$cli" --service "$address" --no-open -q -v "$work/big/f$c.bin" >/dev/null 2>>"$work/requests.log" &
    client_pids+=($!)
  done
  for c in "${client_pids[@]}"; do wait "$c" || failed=1; done
  ((failed == 0)) || touch "$work/failed"
}
small_clients() {
  "$cli" --service "$address" --no-open -q -v -r "$work/small" >/dev/null 2>>"$work/requests.log" ||
    touch "$work/failed"
}

# measure WORKLOAD: prints "seconds client-cpu instance-cpu pg-cpu ceph-cpu nginx-cpu" (CPU in seconds).
hz=$(getconf CLK_TCK)
measure() {
  local workload=$1 i0 p0 c0 n0 start end client
  : >"$work/requests.log"
  i0=$(cpu_ticks "${instance_pids[@]}") p0=$(cpu_ticks $(pg_pids)) c0=$(cpu_ticks $(ceph_pids)) n0=$(cpu_ticks $(nginx_pids))
  start=$(date +%s%N)
  # The subshell's `times` reports what its children (the CLIs) used.
  client=$( ( "${workload}_clients"; times ) | tail -1 | awk '{
    split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
  end=$(date +%s%N)
  echo "$(awk -v ns=$((end - start)) 'BEGIN {printf "%.3f", ns / 1e9}') $client" \
    "$(awk -v a="$(cpu_ticks "${instance_pids[@]}")" -v b="$i0" -v hz="$hz" 'BEGIN {printf "%.2f", (a - b) / hz}')" \
    "$(awk -v a="$(cpu_ticks $(pg_pids))" -v b="$p0" -v hz="$hz" 'BEGIN {printf "%.2f", (a - b) / hz}')" \
    "$(awk -v a="$(cpu_ticks $(ceph_pids))" -v b="$c0" -v hz="$hz" 'BEGIN {printf "%.2f", (a - b) / hz}')" \
    "$(awk -v a="$(cpu_ticks $(nginx_pids))" -v b="$n0" -v hz="$hz" 'BEGIN {printf "%.2f", (a - b) / hz}')"
}

# p99 of the prepare requests' ms= in the request log.
prepare_p99() {
  grep 'prepare_put status=200' "$work/requests.log" | sed -nE 's/.* ms=([0-9]+).*/\1/p' | sort -n |
    awk '{v[NR]=$1} END {if (NR) {i = int(NR * 0.99); if (i < 1) i = 1; print v[i]} else print "n/a"}'
}

declare -A secs p99 cpu
for ((r = 1; r <= runs; r++)); do
  for setup in $setups; do
    for workload in big small; do
      start_setup "$setup"
      read -r s cc ic pc ec nc < <(measure "$workload")
      if [[ -e $work/failed ]]; then
        echo "an upload failed ($setup, $workload); what went wrong:" >&2
        grep -v 'status=2' "$work/requests.log" | tail -10 >&2
        exit 1
      fi
      secs[$setup.$workload]+="$s " p99[$setup.$workload]+="$(prepare_p99) "
      cpu[$setup.$workload]+="$cc/$ic/$pc/$ec/$nc "
      printf 'run %d %-8s %-5s %7.2f s  cpu client/service/pg/ceph/nginx %s  prepare p99 %s ms  load %s\n' \
        "$r" "$setup" "$workload" "$s" "$cc/$ic/$pc/$ec/$nc" "$(prepare_p99)" "$(cut -d' ' -f1-3 /proc/loadavg)" >&2
      stop_setup
    done
  done
done

bytes_big=$((clients * (big_mib << 20)))
bytes_small=$((small_files * 65536))
echo
echo "$clients clients x $big_mib MiB fresh, and $small_files x 64 KiB; medians of $runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %-6s %9s %8s %12s   %s\n' setup work MB/s ratio "prepare p99" "CPU s/GiB: clients service postgres ceph nginx"
for workload in big small; do
  bytes=$([[ $workload == big ]] && echo $bytes_big || echo $bytes_small)
  base=$(median ${secs[embedded.$workload]})
  for setup in $setups; do
    m=$(median ${secs[$setup.$workload]})
    per_gib=$(for part in 1 2 3 4 5; do
      median $(for v in ${cpu[$setup.$workload]}; do cut -d/ -f$part <<<"$v"; done)
    done | awk -v gib="$(echo "$bytes / 1073741824" | bc -l)" '{printf "%8.1f", $1 / gib}')
    printf '%-9s %-6s %9.1f %7.2fx %9s ms   %s\n' "$setup" "$workload" "$(echo "$bytes / $m / 1000000" | bc -l)" \
      "$(echo "$base / $m" | bc -l)" "$(median ${p99[$setup.$workload]})" "$per_gib"
  done
done
echo "ratio: the embedded service's time over this set-up's (goal: engines >= 0.7x, balanced >= engines)"
