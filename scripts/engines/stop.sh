# shellcheck shell=bash
# What the engine scripts share; they source it.

# stop_pid_file FILE SIGNAL SECONDS: sends SIGNAL to the process FILE names,
# waits up to SECONDS for it to end, then SIGKILLs it (bounded wait again);
# removes FILE. Nothing to do when FILE is missing or names no live process.
stop_pid_file() {
  local file=$1 signal=$2 seconds=$3 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  if [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
    kill -"$signal" "$pid" 2>/dev/null || true
    for _ in $(seq $((seconds * 10))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "$(basename "$0"): $(basename "$file" .pid) did not stop in $seconds s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  rm -f "$file"
}
