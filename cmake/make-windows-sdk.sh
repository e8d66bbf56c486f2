#!/usr/bin/env bash
# Puts the Windows SDK archive together from the cross-build:
#   chunkup-VERSION-win32/bin/chunkup.dll          the DLL, debug information split off
#   chunkup-VERSION-win32/debug/chunkup.dll.debug  its debug information (DWARF; gdb finds it
#                                                  through the DLL's .gnu_debuglink)
#   chunkup-VERSION-win32/lib/chunkup.lib          import library for MSVC (link.exe)
#   chunkup-VERSION-win32/lib/libchunkup.dll.a     import library for mingw-w64 (-lchunkup)
#   chunkup-VERSION-win32/lib/chunkup.def          the export table
#   chunkup-VERSION-win32/include/chunkup.h
#   chunkup-VERSION-win32/README.txt, sample/upload_one.c
# usage: make-windows-sdk.sh SOURCE_DIR VERSION DLL MINGW_IMPORT_LIB IMPORT_STUB_OBJECT OBJCOPY LLD_LINK OUT_ZIP
set -euo pipefail
source_dir="$1" version="$2" dll="$3" mingw_lib="$4" stub="$5" objcopy="$6" lld_link="$7" out="$8"

work=$(mktemp -d "${TMPDIR:-/tmp}/chunkup-sdk-XXXXXX")
trap 'rm -rf "$work"' EXIT
top="chunkup-$version-win32"
sdk="$work/$top"
mkdir -p "$sdk/bin" "$sdk/debug" "$sdk/lib" "$sdk/include" "$sdk/sample"

"$objcopy" --only-keep-debug "$dll" "$sdk/debug/chunkup.dll.debug"
"$objcopy" --strip-debug --add-gnu-debuglink="$sdk/debug/chunkup.dll.debug" "$dll" "$sdk/bin/chunkup.dll"

# MSVC reads a module-definition file by its own rules: an export name is
# the symbol's decorated name (_CancelUpload@4), or the undecorated base
# name of a __stdcall function (UploadFile, bound to _UploadFile@12). That is
# the left-hand side of each line of chunkup.def; the linker then writes the
# import records callers of the header need. (The object is mingw-w64's,
# without the table of safe exception handlers; the stand-in DLL is thrown away.)
sed -e 's/^\([[:space:]]*[^;[:space:]][^=]*[^=[:space:]]\)[[:space:]]*=[[:space:]]*[^[:space:]]*/\1/' \
  "$source_dir/api/chunkup.def" > "$work/chunkup-msvc.def"
"$lld_link" /dll /noentry /nodefaultlib /safeseh:no /machine:x86 /def:"$work/chunkup-msvc.def" "$stub" \
  /out:"$work/stub.dll" /implib:"$sdk/lib/chunkup.lib" > "$work/lld-link.log" 2>&1 \
  || { cat "$work/lld-link.log" >&2; exit 1; }

cp "$mingw_lib" "$sdk/lib/libchunkup.dll.a"
cp "$source_dir/api/chunkup.def" "$sdk/lib/chunkup.def"
cp "$source_dir/include/chunkup.h" "$sdk/include/"
sed "s/@VERSION@/$version/g" "$source_dir/docs/windows-sdk/README.txt" > "$sdk/README.txt"
cp "$source_dir/docs/windows-sdk/upload_one.c" "$sdk/sample/"

rm -f "$out"
(cd "$work" && cmake -E tar cf "$out" --format=zip -- "$top")
echo "Windows SDK archive: $out"
