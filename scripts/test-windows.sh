#!/usr/bin/env bash
# The Windows stage: builds chunkup.dll and its test programs
# (scripts/build-windows.sh), checks the DLL's export and import tables, and
# runs the Windows tests under wine (32-bit): the Win32 platform tests and the
# end-to-end cases against the reference service, which runs as a Linux
# program on 127.0.0.1:8642 (and, with TLS, on a free port for the HTTPS case).
#
#   bash scripts/test-windows.sh [ctest arguments]
#
#   BUILD_DIR        the Windows build (default: build-win); the cross-built
#                    dependencies and the wine prefix are cached inside it
#   LINUX_BUILD_DIR  where the Linux reference service is built (default: build)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
export BUILD_DIR=${BUILD_DIR:-$ROOT/build-win}
LINUX_BUILD_DIR=${LINUX_BUILD_DIR:-$ROOT/build}
started=$(date +%s)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Some machines cannot execute 32-bit x86 programs at all (the kernel answers
# "Exec format error", so wine32 cannot start). A tiny static 32-bit program
# tells: where it does not run, the DLL is still built and its tables checked,
# and only the runs under wine are left out.
bash scripts/install-deps.sh gcc-i686-linux-gnu libc6-dev-i386-cross
probe_dir=$(mktemp -d)
printf 'int main(void) { return 0; }\n' >"$probe_dir/probe.c"
runs_x86_32=1
if ! i686-linux-gnu-gcc -static -o "$probe_dir/probe" "$probe_dir/probe.c" 2>"$probe_dir/cc.log"; then
  cat "$probe_dir/cc.log" >&2
  echo "cannot build the 32-bit probe program" >&2
  exit 1
fi
probe_error=$( { "$probe_dir/probe"; } 2>&1 ) || { runs_x86_32=0; probe_error=${probe_error:-the probe program failed}; }
rm -rf "$probe_dir"

if [ "$runs_x86_32" = 1 ]; then
  # wine for 32-bit programs: the i386 architecture and wine32 from it.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  # wine's Schannel does its TLS with the 32-bit GnuTLS, which wine only recommends;
  # openssl makes the HTTPS case's throw-away certificates.
  bash scripts/install-deps.sh wine wine32:i386 libgnutls30:i386 curl openssl
fi

# The reference service the wine suite talks to is the Linux one.
bash scripts/install-deps.sh
if [ ! -f "$LINUX_BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$LINUX_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$LINUX_BUILD_DIR" -j2 --target chunkup-service
service=$(cd "$LINUX_BUILD_DIR" && pwd)/service/chunkup-service

CMAKE_ARGS="-DCHUNKUP_LINUX_SERVICE=$service ${CMAKE_ARGS:-}" bash scripts/build-windows.sh
built=$(date +%s)

cd "$BUILD_DIR"
status=0
if [ "$runs_x86_32" = 1 ]; then
  ctest --output-on-failure -j2 --timeout 900 "$@" || status=$?
  # The wine server of this build's prefix ends a few seconds after its last program.
  WINEPREFIX="$BUILD_DIR/wine-prefix" timeout 60 wineserver -w 2>/dev/null || true
else
  echo "== SKIPPED: the runs under wine; this machine cannot execute 32-bit x86 programs" \
       "(${probe_error##*: }). The DLL is built and its tables are checked."
  ctest --output-on-failure -j2 --timeout 900 -R '^dll_' "$@" || status=$?
fi
echo "== Windows stage: build $((built - started))s, tests $(($(date +%s) - built))s"
exit "$status"
