# Shell helpers of the tests that drive the real program against the sandbox; sourced. They
# expect $out (the test's scratch folder, where the children's *.err logs go), $brae_pid and
# $sandbox_pid (empty when not running).

# Stops both children and removes $out. Each step on its own: a killed child's status must not
# end the clean-up early under `set -e`.
stop_children() {
  local pid
  for pid in "${brae_pid:-}" "${sandbox_pid:-}"; do
    [[ -n "$pid" ]] || continue
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$out"
}

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$out"/*.err; do
    [[ -s "$log" ]] && { echo "--- $(basename "$log")" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# wait_line <file> <prefix>: the first line of the file that starts with prefix, up to 60 s.
wait_line() {
  local line
  for _ in $(seq 1 600); do
    line=$(grep -m 1 "^$2" "$1" 2>/dev/null | tr -d '\r' || true)
    [[ -n "$line" ]] && { echo "$line"; return 0; }
    sleep 0.1
  done
  return 1
}

# The value of one Internet Settings entry in wine's registry, empty when absent.
internet_settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
reg_value() {
  wine reg query "$internet_settings" /v "$1" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z_]* *//p" || true
}
