#!/usr/bin/env bash
# Installs the Debian packages with apt, builds the outside C host against
# /usr (find_package and pkg-config, no paths given), uploads with it and
# with the packaged CLI to chunkup-service started from its systemd unit,
# then purges the packages and checks that nothing of them is left: no file,
# no data directory, no system user.
#
#   package_test.sh DEB_DIR CONSUMER_SOURCE_DIR
#
# Needs root and changes /usr for as long as it runs (a minute or so): meant
# for CI machines (scripts/test-packages.sh), and refuses to run where any of
# the packages is installed already. The service listens on
# CHUNKUP_PACKAGE_TEST_PORT (default: a free port). Where systemd is not
# running, the unit is checked with systemd-analyze verify and its ExecStart
# runs as its User=.
set -euo pipefail
debs="$1"
consumer="$2"
packages=(libchunkup0 libchunkup-dev chunkup chunkup-service)

fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "installing packages needs root"
for p in "${packages[@]}"; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed \
    || fail "$p is installed already; this test installs and purges it"
done
getent passwd chunkup-service > /dev/null && fail "a user chunkup-service exists already"
[ ! -e /var/lib/chunkup-service ] || fail "/var/lib/chunkup-service exists already"
files=()
for p in "${packages[@]}"; do
  deb=$(find "$debs" -maxdepth 1 -name "${p}_*.deb" | head -n 1)
  [ -n "$deb" ] || fail "no ${p}_*.deb in $debs"
  files+=("$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")")
done

work=$(mktemp -d "${TMPDIR:-/tmp}/chunkup-packages-XXXXXX")
service_pid=""
systemd_dropin=""
cleanup() {
  set +e
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; fi
  if [ -n "$systemd_dropin" ]; then
    systemctl stop chunkup-service 2>/dev/null
    rm -rf "$(dirname "$systemd_dropin")"
    systemctl daemon-reload 2>/dev/null
  fi
  # The packages never outlive the test, whatever happened.
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" > /dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Every path the packages bring that is not on the machine yet must be gone
# again after the purge.
for deb in "${files[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^\.\?$'
done | sort -u | while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || echo "$path"
done > "$work/new-paths"
[ -s "$work/new-paths" ] || fail "the packages bring no new paths"

# Only what the packages depend on comes from the archive.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${files[@]}" > "$work/apt.log" 2>&1 \
  || { cat "$work/apt.log"; fail "apt-get install of the packages"; }
echo "installed: ${packages[*]}"

# The packaged programs and the library carry the project version.
version=$(pkg-config --modversion chunkup) || fail "pkg-config finds no chunkup in /usr"
[ "$(dpkg-query -W -f='${Version}' libchunkup0)" = "$version" ] || fail "package and pkg-config versions differ"
[ "$(chunkup --version)" = "chunkup $version" ] || fail "chunkup --version is not chunkup $version"
[ "$(chunkup-service --version)" = "chunkup-service $version" ] || fail "chunkup-service --version is not $version"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ "$(readelf -d "/usr/lib/$multiarch/libchunkup.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')" = "libchunkup.so.${version%%.*}" ] \
  || fail "the SONAME is not libchunkup.so.${version%%.*}"

# The outside host, built against /usr with nothing but the defaults.
cmake -S "$consumer" -B "$work/with-cmake" -DCMAKE_BUILD_TYPE=Release > "$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log"; fail "configuring the consumer with find_package"; }
cmake --build "$work/with-cmake" > "$work/cmake-build.log" 2>&1 \
  || { cat "$work/cmake-build.log"; fail "building the consumer with find_package"; }
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -pedantic -Werror "$consumer/upload_one.c" $(pkg-config --cflags --libs chunkup) \
  -o "$work/upload_one_pc" || fail "building the consumer with pkg-config"

# The service, from its unit.
unit=$(dpkg-query -L chunkup-service | grep '/systemd/system/chunkup-service\.service$' | head -n 1)
[ -n "$unit" ] || fail "chunkup-service ships no systemd unit"
systemd-analyze verify "$unit" > "$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify $unit"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify has remarks on $unit"; }
user=$(sed -n 's/^User=//p' "$unit")
[ "$user" = chunkup-service ] || fail "the unit runs as '$user', not as its own user"
getent passwd "$user" > /dev/null || fail "the package made no user $user"
[ "$(stat -c %U /var/lib/chunkup-service)" = "$user" ] || fail "/var/lib/chunkup-service is not owned by $user"
grep -q '^StateDirectory=chunkup-service$' "$unit" && grep -q -- '--data-dir /var/lib/chunkup-service' "$unit" \
  || fail "the unit keeps its data elsewhere than /var/lib/chunkup-service"
for option in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes CapabilityBoundingSet=; do
  grep -qx "$option" "$unit" || fail "the unit lacks $option"
done

port=${CHUNKUP_PACKAGE_TEST_PORT:-$(perl -MIO::Socket::INET -e \
  'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport')}
listen="127.0.0.1:$port"
if [ -d /run/systemd/system ]; then
  systemd_dropin=/run/systemd/system/chunkup-service.service.d/test-port.conf
  mkdir -p "$(dirname "$systemd_dropin")"
  printf '[Service]\nEnvironment=CHUNKUP_SERVICE_LISTEN=%s\n' "$listen" > "$systemd_dropin"
  systemctl daemon-reload
  systemctl start chunkup-service || { journalctl -u chunkup-service --no-pager | tail -20; fail "systemctl start"; }
  echo "started chunkup-service with systemctl on $listen"
else
  # No systemd here: the unit's command line, as its user.
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  exec_start=${exec_start//'${CHUNKUP_SERVICE_LISTEN}'/$listen}
  read -r -a argv <<< "$exec_start"
  runuser -u "$user" -- "${argv[@]}" > "$work/service.log" 2>&1 &
  service_pid=$!
  echo "started the unit's ExecStart as $user on $listen (systemd is not running)"
fi
base="http://$listen"
for _ in $(seq 1 150); do
  curl --silent --noproxy '*' --max-time 2 -o /dev/null "$base/" && break
  [ -z "$service_pid" ] || kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
curl --silent --noproxy '*' --max-time 2 -o /dev/null "$base/" || { cat "$work/service.log" 2>/dev/null; fail "chunkup-service does not answer on $listen"; }

run=(env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY
     -u LD_LIBRARY_PATH CHUNKUP_FILE_SERVICE_HOST="$listen" CHUNKUP_WEB_BASE_URL="$base" CHUNKUP_OPEN_PAGE=0)
# shellcheck source=tests/install/upload_and_compare.sh
source "$(dirname "${BASH_SOURCE[0]}")/upload_and_compare.sh"
upload_and_compare find-package "$work/with-cmake/upload_one"
upload_and_compare pkg-config "$work/upload_one_pc"
upload_and_compare cli chunkup --quiet --no-open --service "$base"
[ -n "$(find /var/lib/chunkup-service -type f -user "$user" | head -n 1)" ] \
  || fail "the service kept nothing in /var/lib/chunkup-service"

if [ -n "$systemd_dropin" ]; then
  systemctl stop chunkup-service
else
  kill "$service_pid"; wait "$service_pid" 2>/dev/null || true
fi
service_pid=""

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" > "$work/purge.log" 2>&1 \
  || { cat "$work/purge.log"; fail "apt-get purge of the packages"; }
for p in "${packages[@]}"; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed || fail "$p is still installed"
done
left=$(while read -r path; do [ -e "$path" ] || [ -L "$path" ] && echo "$path"; done < "$work/new-paths") || true
[ -z "$left" ] || fail "left after the purge: $left"
[ ! -e /var/lib/chunkup-service ] || fail "/var/lib/chunkup-service is left after the purge"
! getent passwd chunkup-service > /dev/null || fail "the user chunkup-service is left after the purge"
! getent group chunkup-service > /dev/null || fail "the group chunkup-service is left after the purge"
echo "purged: nothing of the packages is left"
