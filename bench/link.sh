# shellcheck shell=bash
# The emulated link the WAN benchmarks share: bench/link_proxy.py in front of
# the service, which hands out chunk URLs on the proxy's port (--public-url),
# so prepare, chunk PUTs, commit and reports all cross the link. Sourced after
# lib.sh; uses the sourcing script's $here, $service, $size (the largest body
# PUT), $data_root and $window_kib, and leaves the proxy's address in
# $hostport.
# shellcheck disable=SC2154  # the sourcing script's variables

proxy_pid=
stop_proxy() {
  if [[ -n $proxy_pid ]]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=
  fi
}

# --test-controls serves /_sink, which curl PUTs to (a service from before
# that flag serves it always).
controls=()
if [[ $("$service" --help 2>&1) == *--test-controls* ]]; then controls=(--test-controls); fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start_link RATE DELAY: the service on a free port behind a fresh proxy; sets
# $hostport to the proxy's address.
start_link() {
  local line service_port
  service_port=$(free_port)
  coproc PROXY { exec python3 "$here/link_proxy.py" --target "127.0.0.1:$service_port" --rate-mbit "$1" \
    --delay-ms "$2" --window-kib "$window_kib"; }
  proxy_pid=$PROXY_PID
  read -r -t 20 line <&"${PROXY[0]}" || { echo "proxy did not start" >&2; exit 1; }
  proxy=${line##*listening on }
  service_args=(--listen "127.0.0.1:$service_port" --public-url "http://$proxy")
  restart_service
}

# A fresh data dir for every upload, so every chunk is sent.
restart_service() {
  stop_service
  rm -rf "$data_root/data" && mkdir "$data_root/data"
  coproc SERVICE { exec "$service" "${service_args[@]}" --data-dir "$data_root/data" --quiet \
    --max-body $((size + 1048576)) "${controls[@]}" 2>/dev/null; }
  service_pid=$SERVICE_PID
  local line
  read -r -t 20 line <&"${SERVICE[0]}" || { echo "service did not start" >&2; exit 1; }
  hostport=$proxy
}

# proxy_mbit CONNECTIONS FILE: what the proxy alone carries (no rate limit, no
# delay) with CONNECTIONS curl PUTs of FILE to /_sink at once, in Mbit/s.
proxy_mbit() {
  local n=$1 file=$2 args=() i seconds bytes
  start_link 1000000 0
  for ((i = 0; i < n; ++i)); do args+=(-o /dev/null -T "$file" "http://$hostport/_sink"); done
  seconds=$(seconds_of curl -sS -f -Z --parallel-max "$n" -H 'Expect:' "${args[@]}")
  bytes=$(($(stat -c %s "$file") * n))
  stop_service
  stop_proxy
  awk -v b="$bytes" -v s="$seconds" 'BEGIN {printf "%.0f", b * 8 / s / 1e6}'
}
