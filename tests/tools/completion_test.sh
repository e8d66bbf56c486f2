#!/usr/bin/env bash
# The bash completion as bash runs it: each case sets the words typed and the
# word being completed, calls _chunkup, and checks COMPREPLY.
set -u
completion=${1:?usage: $0 PATH-TO-chunkup.bash-completion}
# shellcheck source=/dev/null
source "$completion"
dir=$(mktemp -d "${TMPDIR:-/tmp}/chunkup-completion.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch "my file.txt" "other.bin"
failures=0

# complete WORDS...: the last word is the one being completed.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _chunkup chunkup "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
}

# expect NAME WANT...: COMPREPLY holds each WANT as one whole entry.
expect() {
  local name=$1 want found entry
  shift
  for want in "$@"; do
    found=0
    for entry in "${COMPREPLY[@]}"; do [[ $entry == "$want" ]] && found=1; done
    if [[ $found -eq 0 ]]; then
      echo "FAIL $name: '$want' not offered; got: $(printf "'%s' " "${COMPREPLY[@]}")"
      failures=$((failures + 1))
    fi
  done
}

# expect_none NAME: COMPREPLY is empty.
expect_none() {
  if [[ ${#COMPREPLY[@]} -ne 0 ]]; then
    echo "FAIL $1: expected nothing; got: $(printf "'%s' " "${COMPREPLY[@]}")"
    failures=$((failures + 1))
  fi
}

complete_words chunkup my;               expect "a name with a space is one entry" "my file.txt"
complete_words chunkup --jobs 2 o;       expect "files after options" "other.bin"
complete_words chunkup "";               expect "commands and files first" ls rm "my file.txt" other.bin
complete_words chunkup --pa;             expect "--parallel" --parallel
complete_words chunkup -;                expect "short options" -j -r -q -v -0 -h -V
complete_words chunkup --;               expect "new options" --retry-for --exclude --include --files-from --name
complete_words chunkup --parallel "";    expect "--parallel values" auto 1 16
complete_words chunkup rm "";            expect_none "rm offers no local files"
complete_words chunkup rm --;            expect "rm's options" --service
complete_words chunkup ls --;            expect "ls's options" --json --service

if [[ $failures -ne 0 ]]; then
  echo "$failures failed"
  exit 1
fi
echo "all completion cases passed"
