#!/usr/bin/env bash
# A throw-away S3 store for tests and a developer's cluster: Ceph's radosgw on
# one monitor and one bluestore OSD (a sparse file), no manager, everything
# (data, keyring, pid files, admin sockets, logs) inside DIR, every daemon on
# 127.0.0.1 in the ports PORT..PORT+20.
#   usage: scripts/engines/radosgw.sh up DIR PORT   (prints an export line to eval)
#          scripts/engines/radosgw.sh down DIR      (stops what up started, by pid file)
# up makes a user with fixed test keys and the bucket "chunkup". Run as root
# (the packages are installed on first use).
set -Eeuo pipefail

readonly ACCESS_KEY=chunkup-test-access
readonly SECRET_KEY=chunkup-test-secret-0123456789
readonly BUCKET=chunkup
readonly READY_SECONDS=${CHUNKUP_RADOSGW_WAIT:-150}

usage() { echo "usage: $0 up DIR PORT | down DIR" >&2; exit 2; }

# shellcheck source=scripts/engines/stop.sh
source "$(dirname "$0")/stop.sh"

down() {
  local dir=$1
  # radosgw first (it writes through the OSD), then the OSD, then the monitor.
  stop_pid_file "$dir/run/client.rgw.gw.pid" TERM 20
  stop_pid_file "$dir/run/osd.0.pid" TERM 20
  stop_pid_file "$dir/run/mon.a.pid" TERM 20
}

# Runs a command with a time limit; the ceph tools otherwise wait for ever
# when the monitor does not answer.
bounded() { timeout 60 "$@"; }

up() {
  local dir port
  dir=$(realpath -m "$1")
  port=$2
  if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1024 ] || [ "$port" -gt 65514 ]; then
    echo "bad PORT: $port (1024 to 65514; the daemons take PORT..PORT+20)" >&2
    exit 2
  fi
  "$(dirname "$0")/../install-deps.sh" ceph-mon ceph-osd radosgw ceph-common curl uuid-runtime >&2
  if [ -e "$dir/ceph.conf" ]; then
    echo "radosgw.sh: $dir already holds a store; run down and remove it first" >&2
    exit 1
  fi
  local taken
  for taken in "$port" $((port + 1)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$taken") 2>/dev/null; then
      echo "radosgw.sh: something listens on 127.0.0.1:$taken already; pick another PORT" >&2
      exit 1
    fi
  done
  mkdir -p "$dir"/{mon,osd/ceph-0,run,log,rgw}
  # A step that fails stops what was started (the daemons, by pid file).
  trap 'echo "radosgw.sh: up failed; stopping what it started (logs in $dir/log)" >&2; down "$dir"' ERR
  local fsid mon_port osd_uuid
  fsid=$(uuidgen)
  mon_port=$((port + 1))
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon initial members = a
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
ms bind msgr1 = false
ms bind port min = $((port + 2))
ms bind port max = $((port + 20))
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $dir/keyring
run dir = $dir/run
pid file = $dir/run/\$name.pid
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
mon data = $dir/mon/\$cluster-\$id
osd data = $dir/osd/\$cluster-\$id
mon allow pool size one = true
mon allow pool delete = true
mon data avail crit = 0
mon data avail warn = 0
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
osd objectstore = bluestore
bluestore block size = 4294967296
bluestore block create = true
bluestore cache size = 134217728
osd memory target = 939524096
[client.rgw.gw]
rgw frontends = beast endpoint=127.0.0.1:$port
rgw data = $dir/rgw
EOF
  export CEPH_CONF="$dir/ceph.conf"
  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool "$dir/keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
    --cap mgr 'allow *' >/dev/null
  ceph-authtool "$dir/keyring" --gen-key -n osd.0 --cap mon 'allow profile osd' --cap osd 'allow *' \
    --cap mgr 'allow profile osd' >/dev/null
  ceph-authtool "$dir/keyring" --gen-key -n client.rgw.gw --cap mon 'allow rw' --cap osd 'allow rwx' >/dev/null
  monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" "$dir/monmap" >/dev/null
  ceph-mon --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/keyring" >/dev/null
  ceph-mon -i a
  bounded ceph auth import -i "$dir/keyring" >/dev/null 2>&1
  osd_uuid=$(uuidgen)
  bounded ceph osd new "$osd_uuid" 0 >/dev/null
  ceph-osd -i 0 --mkfs --osd-uuid "$osd_uuid" >/dev/null 2>&1
  ceph-osd -i 0 2>>"$dir/log/osd.0.stderr"
  radosgw -n client.rgw.gw
  # Ready when radosgw answers HTTP (it creates its pools first, which needs
  # the OSD up): without a manager the cluster's health does not say.
  local i
  for i in $(seq 1 $((READY_SECONDS * 2))); do
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then break; fi
    local pid
    pid=$(cat "$dir/run/client.rgw.gw.pid" 2>/dev/null || true)
    if [ "$i" -gt 20 ] && { [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; }; then
      echo "radosgw.sh: radosgw is not running (port $port taken?); see $dir/log/client.rgw.gw.log" >&2
      down "$dir"
      exit 1
    fi
    if [ "$i" -eq $((READY_SECONDS * 2)) ]; then
      echo "radosgw.sh: radosgw did not answer on 127.0.0.1:$port within $READY_SECONDS s (logs in $dir/log)" >&2
      down "$dir"
      exit 1
    fi
    sleep 0.5
  done
  bounded radosgw-admin -n client.admin user create --uid=chunkup-test --display-name="chunkup tests" \
    --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" >/dev/null
  local code
  code=$(curl -s -o "$dir/log/bucket-create.txt" -w '%{http_code}' --max-time 30 -X PUT \
    --aws-sigv4 "aws:amz:us-east-1:s3" --user "$ACCESS_KEY:$SECRET_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "http://127.0.0.1:$port/$BUCKET")
  if [ "$code" != 200 ]; then
    echo "radosgw.sh: creating the bucket answered $code: $(cat "$dir/log/bucket-create.txt")" >&2
    down "$dir"
    exit 1
  fi
  echo "export CHUNKUP_TEST_S3=s3:http://127.0.0.1:$port/$BUCKET AWS_ACCESS_KEY_ID=$ACCESS_KEY" \
    "AWS_SECRET_ACCESS_KEY=$SECRET_KEY"
}

case "${1:-}" in
  up) [ $# -eq 3 ] || usage; up "$2" "$3" ;;
  down) [ $# -eq 2 ] || usage; down "$(realpath -m "$2")" ;;
  *) usage ;;
esac
