#!/usr/bin/env bash
# Checks an MSVC import library of chunkup.dll (llvm-readobj): it holds
# exactly five short import records, all for chunkup.dll, and each binds the
# symbol a C caller of chunkup.h's __stdcall function refers to (_Name@N) to
# the name chunkup.dll exports it under.
# Usage: check_import_lib.sh LIB [LLVM_READOBJ]
set -euo pipefail
lib="$1"
readobj="${2:-llvm-readobj-14}"

# symbol, the name the loader looks up, the DLL
expected=$'_CancelUpload@4 _CancelUpload@4 chunkup.dll
_GetUploadInfo@8 _GetUploadInfo@8 chunkup.dll
_PauseUpload@4 _PauseUpload@4 chunkup.dll
_RestartUpload@4 _RestartUpload@4 chunkup.dll
_UploadFile@12 UploadFile chunkup.dll'

dump=$("$readobj" "$lib" 2>&1) || { echo "FAIL: import library: $readobj cannot read $lib: $dump" >&2; exit 1; }
# The name a record imports follows from its symbol and its name type:
# "name" is the symbol itself, "noprefix" drops its first character ("?", "@"
# or "_"), "undecorate" also drops the "@N" suffix.
actual=$(echo "$dump" | awk '
  /^File: /        { dll = substr($0, 7); kind = ""; type = ""; symbol = "" }
  /^Format: /      { kind = $2 }
  /^Name type: /   { type = $3 }
  /^Symbol: /      { if ($2 !~ /^__imp_/) symbol = $2 }
  kind == "COFF-import-file" && symbol != "" && type != "" {
    name = symbol
    if (type == "noprefix" || type == "undecorate") { if (name ~ /^[?@_]/) name = substr(name, 2) }
    if (type == "undecorate") sub(/@[0-9]+$/, "", name)
    print symbol, name, dll
    kind = ""
  }' | sort)
if [ "$actual" != "$expected" ]; then
  echo "FAIL: import library $lib binds other names (expected / actual):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "$lib binds the five exports of chunkup.dll"
