#!/usr/bin/env bash
# The Debian packages stage: builds them (scripts/build-debs.sh, lintian
# included), then installs them with apt, builds and runs an outside host
# against /usr, starts the service from its unit, and purges them again
# (tests/install/package_test.sh). Needs root: it changes /usr for about a
# minute, so it is meant for CI machines, not for a machine others build on.
#   OUT_DIR  where the packages go (default: build-deb)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT_DIR=${OUT_DIR:-$ROOT/build-deb}
started=$(date +%s)
# systemd-analyze checks the service unit; the test host is built with cmake and cc.
bash "$ROOT/scripts/install-deps.sh" systemd build-essential cmake pkg-config curl
bash "$ROOT/scripts/build-debs.sh" "$OUT_DIR"
built=$(date +%s)
bash "$ROOT/tests/install/package_test.sh" "$OUT_DIR" "$ROOT/tests/install/consumer"
echo "== Debian packages stage: build $((built - started))s, install test $(($(date +%s) - built))s"
