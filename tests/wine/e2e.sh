#!/usr/bin/env bash
# brae.exe under wine against the Linux sandbox service and its real nodes on 127.0.0.1-5:
# a guest session, a connect through a Hysteria2 seed line, a page served on Linux fetched
# through the program's entry port, a line switch, a disconnect that gives the user's Internet
# Settings back; then a hard kill while connected, and a restart that repairs the settings
# before it serves anything.
#   e2e.sh <brae.exe> <brae-sandbox (a Linux build)> <sandbox keys folder>
# Exits 77 (skipped) when the Linux sandbox binary has not been built.
set -euo pipefail
exe=$1 sandbox=$2 keys=$3

if [[ ! -x "$sandbox" ]]; then
  echo "SKIP: no Linux sandbox at $sandbox; build it first (scripts/test.sh or" \
    "cmake --build build --target brae-sandbox)"
  exit 77
fi

control=http://127.0.0.1:19731
out=$(mktemp -d)
sandbox_pid="" brae_pid=""
source "$(dirname "$0")/../sandbox_lib.sh"
trap stop_children EXIT

# field <json> <path like .status.state>: a text or true/false member of the control server's
# JSON; without jq, the first member of the path's last name.
field() {
  if command -v jq >/dev/null; then
    jq -r "$2 // empty" <<<"$1" 2>/dev/null || true
  else
    grep -o "\"${2##*.}\":\(\"[^\"]*\"\|true\|false\)" <<<"$1" | head -n 1 | cut -d: -f2- |
      tr -d '"'
  fi
}

state() { curl -s --max-time 10 "$control/api/state"; }
post() {
  curl -s --max-time 90 -H "Origin: $control" -H 'Content-Type: application/json' \
    --data "$2" "$control$1"
}

# wait_state <path> <value>: polls the state until the field has the value, up to 60 s.
wait_state() {
  local doc
  for _ in $(seq 1 300); do
    doc=$(state || true)
    [[ "$(field "$doc" "$1")" == "$2" ]] && { echo "$doc"; return 0; }
    sleep 0.2
  done
  echo "$doc"
  return 1
}

user_settings() {
  printf '%s|%s|%s|%s' "$(reg_value ProxyEnable)" "$(reg_value ProxyServer)" \
    "$(reg_value ProxyOverride)" "$(reg_value AutoConfigURL)"
}

start_brae() {  # start_brae <log name>
  wine "$exe" -window=false -api "$origin" -mirror "$origin/no-mirror/brae.bin" \
    >"$out/$1.out" 2>"$out/$1.err" &
  brae_pid=$!
  local url
  url=$(wait_line "$out/$1.out" http://) || fail "brae.exe printed no control URL"
  [[ "$url" == "$control" ]] || fail "control URL $url"
}

fetch_page() {  # the page through the entry port, SOCKS5 with the name resolved remotely
  curl -s --max-time 30 --socks5-hostname "127.0.0.1:$1" "$page_url" >"$out/fetched" ||
    fail "fetch through 127.0.0.1:$1 failed"
  cmp -s "$out/fetched" "$out/page" || fail "the page came back changed through 127.0.0.1:$1"
}

# The page lives at the sandbox's mirror path, served from Linux.
head -c 30000 /dev/urandom | base64 >"$out/page"
"$sandbox" -keys "$keys" -policy-key "$keys/policy-signing.pem" -blob "$out/page" \
  >"$out/sandbox.out" 2>"$out/sandbox.err" &
sandbox_pid=$!
origin=$(wait_line "$out/sandbox.out" 'api: ') || fail "the sandbox announced no origin"
origin=${origin#api: }
page_url=$(wait_line "$out/sandbox.out" 'mirror: ') || fail "the sandbox announced no page"
page_url=${page_url#mirror: }

# The user's own proxy settings, which the program must give back.
wine reg add "$internet_settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
wine reg add "$internet_settings" /v ProxyServer /t REG_SZ /d 'http=corp.example:3128;https=corp.example:3129' /f >/dev/null 2>&1
wine reg add "$internet_settings" /v ProxyOverride /t REG_SZ /d '*.corp.example;<local>' /f >/dev/null 2>&1
wine reg add "$internet_settings" /v AutoConfigURL /t REG_SZ /d 'http://wpad.example/proxy.pac' /f >/dev/null 2>&1
own=$(user_settings)
[[ "$own" == "0x1|http=corp.example:3128;https=corp.example:3129|*.corp.example;<local>|http://wpad.example/proxy.pac" ]] ||
  fail "the user's settings did not go into the registry: $own"

start_brae brae
doc=$(wait_state .account.guest true) || fail "no guest session: $doc"

answer=$(post /api/connect '{}')
[[ "$(field "$answer" .ok)" == true ]] || fail "connect: $answer"
doc=$(state)
[[ "$(field "$doc" .status.state)" == connected ]] || fail "not connected: $doc"
[[ "$(field "$doc" .status.protocol)" == hy2 ]] || fail "not through Hysteria2: $doc"
echo "connected through $(field "$doc" .status.node)"

proxy=$(reg_value ProxyServer)
[[ "$(reg_value ProxyEnable)" == 0x1 && "$proxy" == socks=127.0.0.1:* ]] ||
  fail "the system proxy does not point at the program: $(user_settings)"
entry=${proxy##*:}
fetch_page "$entry"

first=$(field "$doc" .status.node)
other=us-01
[[ "$first" == us-01 ]] && other=jp-01
answer=$(post /api/line "{\"id\":\"$other\"}")
[[ "$(field "$answer" .ok)" == true ]] || fail "line $other: $answer"
doc=$(wait_state .status.node "$other") || fail "still not on $other: $doc"
fetch_page "$entry"
echo "switched to $other"

answer=$(post /api/disconnect '{}')
[[ "$(field "$answer" .ok)" == true ]] || fail "disconnect: $answer"
[[ "$(user_settings)" == "$own" ]] || fail "the user's settings are not back: $(user_settings)"
echo "disconnected; the user's settings are back"

# Crash repair: connected, killed without any shutdown, started again.
answer=$(post /api/connect '{}')
[[ "$(field "$answer" .ok)" == true ]] || fail "second connect: $answer"
dead_port=$(reg_value ProxyServer)
kill -KILL "$brae_pid"
wait "$brae_pid" 2>/dev/null || true
brae_pid=""
for _ in $(seq 1 100); do
  curl -s --max-time 1 "$control/api/state" >/dev/null || break
  sleep 0.1
done
[[ "$(reg_value ProxyEnable)" == 0x1 && "$(reg_value ProxyServer)" == "$dead_port" ]] ||
  fail "after the kill the registry should still point at $dead_port: $(user_settings)"
echo "killed; the registry still points at the dead $dead_port"

# The user's last act was to connect, so the restarted program connects again by itself
# (the resume at login) once it has repaired the settings: what it serves is the user's own
# settings or its new entry port, never the dead one.
start_brae brae-again
now=$(user_settings)
[[ "$now" == "$own" || "$(reg_value ProxyServer)" != "$dead_port" ]] ||
  fail "the restarted program serves without repairing the settings: $now"
doc=$(wait_state .status.state connected) || fail "the restarted program did not resume: $doc"
# Had the repair not happened, the resumed connection would have taken the dead port for the
# user's own settings, and a disconnect would give that back.
answer=$(post /api/disconnect '{}')
[[ "$(field "$answer" .ok)" == true ]] || fail "disconnect after the restart: $answer"
[[ "$(user_settings)" == "$own" ]] ||
  fail "after the restart the user's settings are not back: $(user_settings)"
echo "restarted; the settings were repaired, the connection resumed, and the user's own came back"
