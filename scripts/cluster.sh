#!/usr/bin/env bash
# The service beyond one machine, on this one: PostgreSQL for the records,
# Ceph's radosgw as the S3 store for the chunks, two chunkup-service
# instances on both, and nginx in front of them, all on 127.0.0.1 with
# everything in DIR. For trying the PostgreSQL + S3 mode and the balancer;
# deploy/ holds what a real spread over machines uses.
#   usage: scripts/cluster.sh up [DIR]     builds what is missing, starts it all, prints the balancer's URL
#          scripts/cluster.sh down [DIR]   stops everything up started, by pid file, and removes DIR
# DIR defaults to /tmp/chunkup-cluster. Ports: CHUNKUP_CLUSTER_PORT (default
# 18640) is the balancer, +1 and +2 the instances, +10 PostgreSQL, +20..+40
# radosgw and its daemons. Run as root (the engines are installed on first use).
set -Eeuo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-main}
BASE=${CHUNKUP_CLUSTER_PORT:-18640}
readonly ADMIN_TOKEN=cluster-admin-token
readonly PROXY_ADDR=127.0.0.2  # nginx.sh connects to the instances from there

usage() { echo "usage: $0 up [DIR] | down [DIR]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage
DIR=${2:-/tmp/chunkup-cluster}

# shellcheck source=scripts/engines/stop.sh
source "$ROOT/scripts/engines/stop.sh"

down() {
  bash "$ROOT/scripts/engines/nginx.sh" down "$DIR/nginx" || true
  stop_pid_file "$DIR/instance-1.pid" TERM 10
  stop_pid_file "$DIR/instance-2.pid" TERM 10
  [ -d "$DIR/radosgw" ] && { bash "$ROOT/scripts/engines/radosgw.sh" down "$DIR/radosgw" || true; }
  [ -d "$DIR/postgres" ] && { bash "$ROOT/scripts/engines/postgres.sh" down "$DIR/postgres" || true; }
  return 0
}

# Starts instance N on port BASE+N; waits (at most 30 s) for its "listening on" line.
start_instance() {
  local n=$1 port=$((BASE + $1))
  mkdir -p "$DIR/instance-$n"
  (
    cd "$DIR"
    exec "$BUILD_DIR/service/chunkup-service" --listen "127.0.0.1:$port" --data-dir "$DIR/instance-$n" \
      --metadata "$METADATA" --chunks "$CHUNKS" --public-url "http://127.0.0.1:$BASE" \
      --trusted-proxy "$PROXY_ADDR" --admin-token "$ADMIN_TOKEN" \
      >"$DIR/instance-$n.out" 2>"$DIR/instance-$n.log"
  ) &
  echo $! >"$DIR/instance-$n.pid"
  for _ in $(seq 300); do
    grep -q "listening on" "$DIR/instance-$n.out" 2>/dev/null && return 0
    kill -0 "$(cat "$DIR/instance-$n.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "cluster.sh: instance $n did not start:" >&2
  tail -n 20 "$DIR/instance-$n.log" >&2 || true
  return 1
}

case "$1" in
  up)
    mkdir -p "$DIR"
    DIR=$(cd "$DIR" && pwd)
    if [ -n "$(ls -A "$DIR")" ]; then
      echo "cluster.sh: $DIR is not empty (a cluster runs there, or ran); run '$0 down $DIR' first" >&2
      exit 1
    fi
    touch "$DIR/.chunkup-cluster"
    if [ ! -x "$BUILD_DIR/service/chunkup-service" ] || [ ! -x "$BUILD_DIR/tools/chunkup" ]; then
      echo "== building the service and the CLI in $BUILD_DIR" >&2
      bash "$ROOT/scripts/install-deps.sh" >&2
      cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCHUNKUP_BUILD_TESTS=OFF \
        -DCHUNKUP_BUILD_SERVICE=ON >/dev/null
      cmake --build "$BUILD_DIR" --target chunkup-cli chunkup-service -j2 >&2
    fi
    # Whatever fails half-way stops what already runs.
    trap 'echo "cluster.sh: failed; stopping what was started" >&2; down' ERR
    echo "== PostgreSQL on 127.0.0.1:$((BASE + 10))" >&2
    lines=$(bash "$ROOT/scripts/engines/postgres.sh" up "$DIR/postgres" $((BASE + 10)))
    eval "$lines"
    psql -q "$CHUNKUP_TEST_POSTGRES" -c "CREATE DATABASE chunkup"
    METADATA=${CHUNKUP_TEST_POSTGRES%/postgres}/chunkup
    echo "== radosgw on 127.0.0.1:$((BASE + 20)) (takes 20-40 s)" >&2
    lines=$(bash "$ROOT/scripts/engines/radosgw.sh" up "$DIR/radosgw" $((BASE + 20)))
    eval "$lines"
    CHUNKS=$CHUNKUP_TEST_S3
    export AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY
    echo "== two instances on 127.0.0.1:$((BASE + 1)) and :$((BASE + 2))" >&2
    start_instance 1
    start_instance 2
    echo "== nginx on 127.0.0.1:$BASE" >&2
    bash "$ROOT/scripts/engines/nginx.sh" up "$DIR/nginx" "$BASE" "127.0.0.1:$((BASE + 1))" \
      "127.0.0.1:$((BASE + 2))" >/dev/null
    trap - ERR
    cat <<EOF
The balancer: http://127.0.0.1:$BASE  (instances: http://127.0.0.1:$((BASE + 1)), http://127.0.0.1:$((BASE + 2)))
Upload through it:   $BUILD_DIR/tools/chunkup --service http://127.0.0.1:$BASE --retries 3 FILE...
List and delete:     CHUNKUP_ADMIN_TOKEN=$ADMIN_TOKEN $BUILD_DIR/tools/chunkup ls --service http://127.0.0.1:$BASE
Records:  $METADATA
Chunks:   $CHUNKS
Logs in $DIR; stop it all: $0 down $DIR
EOF
    ;;
  down)
    [ -d "$DIR" ] || exit 0
    DIR=$(cd "$DIR" && pwd)
    down
    # Only a folder up made is removed.
    [ -f "$DIR/.chunkup-cluster" ] && rm -rf "$DIR"
    echo "== stopped the cluster in $DIR and removed it" >&2
    ;;
  *) usage ;;
esac
