#!/usr/bin/env bash
# Compares the ABI of a libchunkup.so build with the one stored in the tree:
# the five functions, UploadInfo, UploadTextSlot and every type they reach.
# Any difference fails, also one abidiff calls harmless (a renamed member
# breaks the hosts that name it); a deliberate change stores the new ABI in the same
# commit (--update) and says why in the commit message.
#   check_abi.sh STORED_XML LIBRARY HEADERS_DIR [--update]
set -euo pipefail
stored="$1"
library="$2"
headers="$3"
mode="${4:-}"

work=$(mktemp -d "${TMPDIR:-/tmp}/chunkup-abi-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Only what the library exports, without build paths or source locations, so
# the stored file changes when the interface does and not otherwise.
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --headers-dir "$headers" --drop-private-types \
  --drop-undefined-syms --exported-interfaces-only "$library" > "$work/current.xml" \
  || { echo "FAIL: abidw cannot read $library (built without debug information?)" >&2; exit 1; }
grep -q "<var-decl name='state'" "$work/current.xml" \
  || { echo "FAIL: $library has no debug information on UploadInfo; abidw saw only symbols" >&2; exit 1; }

if [ "$mode" = "--update" ]; then
  cp "$work/current.xml" "$stored"
  echo "stored the ABI of $library in $stored"
  exit 0
fi

status=0
abidiff --harmless "$stored" "$work/current.xml" > "$work/report.txt" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/report.txt"
  echo "FAIL: abi of $library differs from $stored (abidiff status $status)." >&2
  echo "If the change is deliberate: $0 $stored $library $headers --update, in the same commit." >&2
  exit 1
fi
echo "the ABI of $library matches $stored"
