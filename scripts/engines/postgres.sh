#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server in a folder, on 127.0.0.1, for tests and
# a developer's cluster. Runs as root (the server itself as postgres).
#   scripts/engines/postgres.sh up DIR PORT   starts it; prints a line to eval:
#       export CHUNKUP_TEST_POSTGRES=postgresql://postgres@127.0.0.1:PORT/postgres
#   scripts/engines/postgres.sh down DIR      stops it (by its pid file) and leaves DIR
# Durability is traded for speed (fsync off): the data is for tests only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=/usr/lib/postgresql/15/bin

usage() { echo "usage: $0 up DIR PORT | down DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
dir=$2

as_postgres() { runuser -u postgres -- "$@"; }

case "$command" in
  up)
    [ $# -eq 3 ] || usage
    port=$3
    [ -x "$bin/initdb" ] || "$here/../install-deps.sh" postgresql-15 >&2
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    chown postgres:postgres "$dir"
    chmod 700 "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_postgres "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    # -w -t 60: a bounded wait for the server to accept connections.
    # Already running (an earlier up): nothing to start.
    if as_postgres "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      echo "export CHUNKUP_TEST_POSTGRES=postgresql://postgres@127.0.0.1:$port/postgres"
      exit 0
    fi
    # (pg_ctl runs the options through a shell: they stay on one line.)
    options="-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c synchronous_commit=off"
    options+=" -c full_page_writes=off -c shared_buffers=32MB -c max_connections=100"
    if ! as_postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$options" start >/dev/null; then
      tail -n 20 "$dir/server.log" >&2 || true
      exit 1
    fi
    echo "export CHUNKUP_TEST_POSTGRES=postgresql://postgres@127.0.0.1:$port/postgres"
    ;;
  down)
    [ $# -eq 2 ] || usage
    [ -d "$dir/data" ] || exit 0
    pidfile="$dir/data/postmaster.pid"
    [ -f "$pidfile" ] || exit 0
    pid=$(head -n 1 "$pidfile")
    as_postgres "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >&2 || true
    # pg_ctl gave up: the postmaster by its pid, then a bounded wait.
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    ;;
  *) usage ;;
esac
