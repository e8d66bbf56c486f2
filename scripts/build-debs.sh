#!/usr/bin/env bash
# Builds the Debian packages libchunkup0, libchunkup-dev, chunkup and
# chunkup-service (and their -dbgsym packages) from this tree with debhelper,
# and checks them with lintian: any error fails.
#
#   bash scripts/build-debs.sh [OUT_DIR]        -> build-deb/*.deb
#
# The package version is the project version in CMakeLists.txt; the tree as
# it stands (tracked and new files, not the ignored build folders) is built
# in a scratch copy, so nothing is written beside the checkout.
#   JOBS   parallel build jobs (default 2)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=${1:-$ROOT/build-deb}
JOBS=${JOBS:-2}
started=$(date +%s)

bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/install-deps.sh" debhelper dpkg-dev fakeroot lintian

version=$(sed -n 's/^project(chunkup VERSION \([0-9][0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
maintainer=$(sed -n 's/^Maintainer: //p' "$ROOT/debian/control")

work=$(mktemp -d "${TMPDIR:-/tmp}/chunkup-debs-XXXXXX")
trap 'rm -rf "$work"' EXIT
src="$work/chunkup-$version"
mkdir -p "$src"
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$src" -xf -

# The changelog carries the version to dpkg; its date is the last commit's,
# so the same tree builds the same packages.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}
cat > "$src/debian/changelog" <<CHANGES
chunkup ($version) unstable; urgency=medium

  * chunkup $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
CHANGES

(cd "$src" && DEB_BUILD_OPTIONS="parallel=$JOBS ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b --no-sign > "$work/build.log" 2>&1) || { tail -60 "$work/build.log"; exit 1; }

mkdir -p "$OUT"
rm -f "$OUT"/*.deb "$OUT"/*.changes "$OUT"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$OUT"/

lintian --fail-on error --tag-display-limit 0 \
  "$OUT"/*.changes || { echo "lintian reports errors" >&2; exit 1; }
echo "== Debian packages in $OUT ($(( $(date +%s) - started ))s):"
ls "$OUT"/*.deb
