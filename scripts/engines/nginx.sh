#!/usr/bin/env bash
# A throw-away nginx balancer in a folder, on 127.0.0.1, in front of service
# instances, for tests and a developer's cluster.
#   usage: scripts/engines/nginx.sh up DIR PORT UPSTREAM...   (UPSTREAM: HOST:PORT of an instance)
#          scripts/engines/nginx.sh down DIR                  (stops what up started, by pid file)
# It connects to the instances from 127.0.0.2, so an instance started with
# --trusted-proxy 127.0.0.2 takes the client from X-Forwarded-For while its
# own loopback clients (127.0.0.1) keep their loopback rights. The settings
# that matter for chunk uploads are those of deploy/nginx/chunkup.conf.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() { echo "usage: $0 up DIR PORT UPSTREAM... | down DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1

# shellcheck source=scripts/engines/stop.sh
source "$(dirname "$0")/stop.sh"

case "$command" in
  up)
    [ $# -ge 4 ] || usage
    dir=$2
    port=$3
    shift 3
    [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || { echo "bad PORT: $port" >&2; exit 2; }
    command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || "$here/../install-deps.sh" nginx-light >&2
    mkdir -p "$dir"/{tmp,log}
    dir=$(cd "$dir" && pwd)
    if [ -f "$dir/nginx.pid" ] && kill -0 "$(cat "$dir/nginx.pid")" 2>/dev/null; then
      echo "nginx.sh: $dir already runs an nginx; run down first" >&2
      exit 1
    fi
    servers=""
    for upstream in "$@"; do
      [[ "$upstream" =~ ^[^[:space:]\;{}]+:[0-9]+$ ]] || { echo "bad UPSTREAM: $upstream" >&2; exit 2; }
      servers+="    server $upstream max_fails=1 fail_timeout=5s;"$'\n'
    done
    cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/log/error.log warn;
events { worker_connections 1024; }
http {
  access_log $dir/log/access.log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  upstream chunkup {
$servers    keepalive 16;
  }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://chunkup;
      proxy_bind 127.0.0.2;
      include $dir/proxy.conf;
    }
  }
}
EOF
    cp "$here/../../deploy/nginx/chunkup-proxy.conf" "$dir/proxy.conf"
    # As root nginx runs its worker as nobody: the folders it writes go to it.
    if [ "$(id -u)" -eq 0 ]; then chown -R nobody "$dir/tmp"; fi
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/log/error.log" -t -q || exit 1
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/log/error.log"
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "export CHUNKUP_BALANCER=http://127.0.0.1:$port"
        exit 0
      fi
      sleep 0.1
    done
    echo "nginx.sh: nginx did not answer on 127.0.0.1:$port in 10 s" >&2
    tail -n 20 "$dir/log/error.log" >&2 || true
    stop_pid_file "$dir/nginx.pid" QUIT 10
    exit 1
    ;;
  down)
    [ $# -eq 2 ] || usage
    stop_pid_file "$2/nginx.pid" QUIT 10
    ;;
  *) usage ;;
esac
