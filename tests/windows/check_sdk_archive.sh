#!/usr/bin/env bash
# Unpacks the Windows SDK archive into UNPACK_DIR and checks it as a host's
# developer would meet it:
#  - exactly the listed files, under chunkup-VERSION-win32/;
#  - bin/chunkup.dll: the export and import tables (check_dll_exports.sh),
#    no debug sections, a .gnu_debuglink to debug/chunkup.dll.debug, which
#    holds the debug information;
#  - the DLL's version resource, read back from the file: the version,
#    product name and description;
#  - lib/chunkup.lib binds exactly the five exports (check_import_lib.sh);
#  - the sample host builds from the archive alone, with mingw-w64 against
#    lib/libchunkup.dll.a and with clang and lld against lib/chunkup.lib, and
#    each program imports exactly the DLL's names for the functions it calls.
# Then it puts the given test programs next to the archive's DLL, so the wine
# suite runs against that DLL (UNPACK_DIR/bin), with the two sample builds.
#
# Usage: check_sdk_archive.sh ARCHIVE VERSION UNPACK_DIR OBJDUMP WINDRES LLVM_READOBJ MINGW_CC CLANG
#                             [PROGRAM...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
archive="$1" version="$2" unpack="$3" objdump="$4" windres="$5" readobj="$6" mingw_cc="$7" clang="$8"
shift 8

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$unpack"
mkdir -p "$unpack"
(cd "$unpack" && cmake -E tar xf "$archive") || { echo "FAIL: cannot unpack $archive" >&2; exit 1; }
top="chunkup-$version-win32"
sdk="$unpack/$top"

expected_files="$top/README.txt
$top/bin/chunkup.dll
$top/debug/chunkup.dll.debug
$top/include/chunkup.h
$top/lib/chunkup.def
$top/lib/chunkup.lib
$top/lib/libchunkup.dll.a
$top/sample/upload_one.c"
actual_files=$(cd "$unpack" && find . -mindepth 1 ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual_files" != "$expected_files" ]; then
  fail "the archive holds other files (expected / actual):"
  diff <(echo "$expected_files") <(echo "$actual_files") >&2 || true
fi
[ -f "$sdk/bin/chunkup.dll" ] || { echo "FAIL: no bin/chunkup.dll" >&2; exit 1; }

"$here/check_dll_exports.sh" "$sdk/bin/chunkup.dll" "$objdump" || failures=$((failures + 1))

# Debug information: apart from the DLL, and found from it.
sections=$("$objdump" -h "$sdk/bin/chunkup.dll")
! echo "$sections" | grep -q ' \.debug_' || fail "bin/chunkup.dll still carries debug sections"
"$objdump" -s -j .gnu_debuglink "$sdk/bin/chunkup.dll" 2>/dev/null | grep -q 'chunkup.dll.debu' \
  || fail "bin/chunkup.dll has no .gnu_debuglink to chunkup.dll.debug"
"$objdump" -h "$sdk/debug/chunkup.dll.debug" 2>/dev/null | grep -q ' \.debug_info' \
  || fail "debug/chunkup.dll.debug holds no debug information"

# The version resource, as Windows shows it in the file's properties.
IFS=. read -r major minor patch <<< "$version"
resource=$("$windres" -i "$sdk/bin/chunkup.dll" -O rc 2>&1) || fail "windres cannot read the DLL's resources: $resource"
for line in "FILEVERSION $major, $minor, ${patch:-0}, 0" "PRODUCTVERSION $major, $minor, ${patch:-0}, 0" \
            "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
            "VALUE \"ProductName\", \"chunkup\"" "VALUE \"OriginalFilename\", \"chunkup.dll\""; do
  echo "$resource" | grep -qF "$line" || fail "the version resource lacks: $line"
done
echo "$resource" | grep -q 'VALUE "FileDescription", "[^"]' || fail "the version resource has no description"

"$here/check_import_lib.sh" "$sdk/lib/chunkup.lib" "$readobj" || failures=$((failures + 1))

# The sample, built from the archive alone. It calls UploadFile and GetUploadInfo.
imports_of() {
  "$objdump" -p "$1" | sed -n '/DLL Name: chunkup.dll/,/^$/p' | awk 'NR > 2 && NF >= 3 { print $3 }' | LC_ALL=C sort | xargs
}
build="$unpack/sample-build"
mkdir -p "$build"
if "$mingw_cc" -municode -std=c11 -Wall -Wextra -pedantic -Werror -I"$sdk/include" "$sdk/sample/upload_one.c" \
     -L"$sdk/lib" -lchunkup -o "$build/upload_one_mingw.exe" 2> "$build/mingw.log"; then
  [ "$(imports_of "$build/upload_one_mingw.exe")" = "UploadFile _GetUploadInfo@8" ] \
    || fail "the sample linked with libchunkup.dll.a imports: $(imports_of "$build/upload_one_mingw.exe")"
else
  cat "$build/mingw.log" >&2; fail "the sample does not build with mingw-w64 and lib/libchunkup.dll.a"
fi
# clang and lld read chunkup.lib as MSVC's linker does; the C runtime is mingw-w64's.
gcc_libs=$(dirname "$("$mingw_cc" -print-libgcc-file-name)")
if "$clang" --target=i686-w64-mingw32 -fuse-ld=lld -municode -std=c11 -Wall -Wextra -Werror -I"$sdk/include" \
     "$sdk/sample/upload_one.c" "$sdk/lib/chunkup.lib" -L"$gcc_libs" -o "$build/upload_one_msvc_lib.exe" \
     2> "$build/clang.log"; then
  [ "$(imports_of "$build/upload_one_msvc_lib.exe")" = "UploadFile _GetUploadInfo@8" ] \
    || fail "the sample linked with chunkup.lib imports: $(imports_of "$build/upload_one_msvc_lib.exe")"
else
  cat "$build/clang.log" >&2; fail "the sample does not link with clang, lld and lib/chunkup.lib"
fi

# The wine suite's programs run next to the archive's DLL.
mkdir -p "$unpack/bin"
cp "$sdk/bin/chunkup.dll" "$build"/*.exe "$unpack/bin/" 2>/dev/null || true
for program in "$@"; do cp "$program" "$unpack/bin/"; done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of $archive failed" >&2
  exit 1
fi
echo "$archive: files, DLL tables, debug link, version $version, import libraries and sample host are right"
