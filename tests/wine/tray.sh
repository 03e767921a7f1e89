#!/usr/bin/env bash
# brae.exe as a tray program under wine (run by scripts/test-windows.sh inside Xvfb):
# a GUI-subsystem program; a Run entry naming a missing file is moved to it at start; its icon
# shows in wine's tray window; "开机自启动" writes and removes the Run entry; "断网保护" turns
# the kill switch on and off (the state document tells); "退出 Brae" ends it with the system
# proxy as it was; WM_ENDSESSION ends it as well.
set -euo pipefail
exe=$1
post=$2
fixtures="$(cd "$(dirname "$0")/../../src/app/testdata/tray" && pwd)"
out=$(mktemp -d)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$out"' EXIT
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
inet_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'

# No single wine call may hang the test: a stuck wine server would otherwise hold it until
# ctest's own limit.
w() { timeout 60 wine "$@"; }

fail() {
  echo "FAIL: $*" >&2
  [[ -f "$out/stderr" ]] && sed 's/^/  brae: /' "$out/stderr" >&2
  exit 1
}
# A missing value reads as empty.
run_value() { { w reg query "$run_key" /v Brae 2>/dev/null || true; } | tr -d '\r' | sed -n 's/.*REG_SZ[[:space:]]*//p'; }
proxy_enable() { { w reg query "$inet_key" /v ProxyEnable 2>/dev/null || true; } | tr -d '\r' | sed -n 's/.*REG_DWORD[[:space:]]*//p'; }

start() {
  wine "$exe" -window=false >"$out/stdout" 2>"$out/stderr" &
  pid=$!
  w "$post" find || fail "no tray window"
}
# Waits for brae to end by itself; its exit status must be 0.
ended() {
  local status=0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "still running 30 s after $1"
  wait "$pid" || status=$?
  pid=""
  ((status == 0)) || fail "exit status $status after $1"
  w "$post" gone || fail "the tray window outlived $1"
  echo "ok: $1 ends the program"
}

# No console window: the executable is a GUI-subsystem program.
headers=$(x86_64-w64-mingw32-objdump -p "$exe")  # not piped to grep -q: pipefail and SIGPIPE
grep -q 'Subsystem.*Windows GUI' <<<"$headers" || fail "brae.exe is not a GUI program"
echo "ok: GUI subsystem"

w reg delete "$run_key" /v Brae /f >/dev/null 2>&1 || true
w reg add "$run_key" /v Brae /t REG_SZ /d '"C:\nowhere\brae.exe" -window=false' /f >/dev/null
proxy_before=$(proxy_enable)

start
# The entry named a file that is gone: it now starts this program.
entry=$(run_value)
[[ "$entry" == *'brae.exe" -window=false' && "$entry" != *nowhere* ]] || fail "Run entry not moved: $entry"
echo "ok: Run entry moved to $entry"

# The icon: the opaque pixels of the idle 16-pixel image somewhere on the screen.
found=""
for _ in $(seq 1 20); do
  xwd -root -silent | convert xwd:- "$out/screen.png"
  if bash "$(dirname "$0")/find_icon.sh" "$fixtures/off-16.txt" "$out/screen.png"; then
    found=yes
    break
  fi
  sleep 0.5
done
[[ -n "$found" ]] || fail "the icon is not on the screen"
cp "$out/screen.png" "${BRAE_TRAY_SCREENSHOT:-/dev/null}" 2>/dev/null || true
echo "ok: icon on the screen"

# "开机自启动" (command 3) switches the entry off, and on again.
toggle_until() {  # $1: "on" or "off"
  for _ in $(seq 1 10); do
    w "$post" command 3 >/dev/null
    for _ in $(seq 1 30); do
      local value
      value=$(run_value)
      if [[ "$1" == on && -n "$value" ]] || [[ "$1" == off && -z "$value" ]]; then
        echo "ok: autostart $1"
        return 0
      fi
      sleep 0.1
    done
  done
  fail "autostart did not turn $1"
}
toggle_until off
sleep 1.5  # the menu's check mark follows the entry at the next refresh
toggle_until on
[[ "$(run_value)" == *-window=false* ]] || fail "Run entry without -window=false"

# "断网保护" (command 5) turns the kill switch on, and off again.
kill_switch() { curl -s --max-time 10 http://127.0.0.1:19731/api/state | jq -r '.kill_switch.on' 2>/dev/null || true; }
kill_switch_until() {  # $1: "true" or "false"
  for _ in $(seq 1 10); do
    w "$post" command 5 >/dev/null
    for _ in $(seq 1 30); do
      if [[ "$(kill_switch)" == "$1" ]]; then
        echo "ok: kill switch $1"
        return 0
      fi
      sleep 0.1
    done
  done
  fail "the kill switch did not turn $1"
}
[[ "$(kill_switch)" == false ]] || fail "the kill switch is on before it was asked for"
kill_switch_until true
sleep 1.5  # the menu's check mark follows the setting at the next refresh
kill_switch_until false

# "退出 Brae" (command 4).
w "$post" command 4 >/dev/null
ended "退出 Brae"
[[ "$(proxy_enable)" == "$proxy_before" ]] || fail "ProxyEnable changed: $(proxy_enable), was $proxy_before"

# A Windows logoff.
start
w "$post" endsession || fail "WM_QUERYENDSESSION refused"
ended "WM_ENDSESSION"
[[ "$(proxy_enable)" == "$proxy_before" ]] || fail "ProxyEnable changed after logoff"
w reg delete "$run_key" /v Brae /f >/dev/null 2>&1 || true
echo "1 passed, 0 failed"
