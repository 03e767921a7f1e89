#!/usr/bin/env bash
# Kills the program hard at random points of connecting and disconnecting, against the sandbox
# and its real nodes, and checks after every round that the next start never serves with a dead
# proxy: the setting is the user's own, or (when the start resumes the connection, as one with
# -window=false does) the new instance's live entry. At the end a disconnect must give the
# user's own setting back exactly. On Linux the settings are GNOME's, kept in a
# private key file (gsettings' keyfile backend); for brae.exe they are the Internet Settings in
# wine's registry.
#   proxy_kill.sh <brae or brae.exe> <brae-sandbox (Linux)> <sandbox keys folder> [rounds (100)]
#                 [seconds (900)]
# Stops after `rounds` rounds or `seconds`, whichever comes first, and fails on the first round
# that leaves a dead proxy behind. Exits 77 (skipped) where the settings cannot be reached.
set -euo pipefail
brae=$1 sandbox=$2 keys=$3 rounds=${4:-100} budget=${5:-900}

windows=false
[[ "$brae" == *.exe ]] && windows=true
if [[ ! -x "$sandbox" ]]; then
  echo "SKIP: no Linux sandbox at $sandbox"
  exit 77
fi
if $windows; then
  command -v wine >/dev/null || { echo "SKIP: no wine"; exit 77; }
else
  command -v gsettings >/dev/null && gsettings list-keys org.gnome.system.proxy >/dev/null 2>&1 ||
    { echo "SKIP: no gsettings with GNOME's proxy schema"; exit 77; }
fi

out=$(mktemp -d)
if ! $windows; then
  # A home of its own, so that the program's data and the settings' key file are the test's.
  export HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" GSETTINGS_BACKEND=keyfile
  export PATH="$out/bin:$PATH"
  mkdir -p "$HOME" "$out/bin"
  # No browser window: the program is started with -window=false, but a stray one stays quiet.
  printf '#!/bin/sh\nexit 0\n' >"$out/bin/xdg-open" && chmod +x "$out/bin/xdg-open"
fi

sandbox_pid="" brae_pid=""
source "$(dirname "$0")/../sandbox_lib.sh"
trap stop_children EXIT

user_settings() {
  if $windows; then
    printf '%s|%s|%s' "$(reg_value ProxyEnable)" "$(reg_value ProxyServer)" "$(reg_value ProxyOverride)"
    return
  fi
  local schema=org.gnome.system.proxy
  printf '%s|%s:%s|%s:%s|%s' "$(gsettings get $schema mode)" "$(gsettings get $schema.http host)" \
    "$(gsettings get $schema.http port)" "$(gsettings get $schema.socks host)" \
    "$(gsettings get $schema.socks port)" "$(gsettings get $schema ignore-hosts)"
}

# The user's own manual proxy, which every round must leave as it found it.
set_user_settings() {
  if $windows; then
    wine reg add "$internet_settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
    wine reg add "$internet_settings" /v ProxyServer /t REG_SZ /d 'http=corp.example:3128' /f >/dev/null 2>&1
    wine reg add "$internet_settings" /v ProxyOverride /t REG_SZ /d '*.corp.example;<local>' /f >/dev/null 2>&1
    return
  fi
  gsettings set org.gnome.system.proxy.http host 'corp.example'
  gsettings set org.gnome.system.proxy.http port 3128
  gsettings set org.gnome.system.proxy ignore-hosts "['*.corp.example', 'localhost']"
  gsettings set org.gnome.system.proxy mode 'manual'
}

# The port the setting points at when it is the program's own, else nothing.
entry_port() {
  if $windows; then
    local server
    server=$(reg_value ProxyServer)
    [[ "$server" == socks=127.0.0.1:* ]] && echo "${server##*:}"
  else
    [[ "$(gsettings get org.gnome.system.proxy.socks host)" == "'127.0.0.1'" ]] &&
      gsettings get org.gnome.system.proxy.socks port
  fi
  return 0
}

# After a start: the user's own setting, or the new instance's own live entry (a start with
# -window=false resumes the connection the user left on). Never a dead port. The resuming
# instance may be in the middle of its writes when we look (the values are several), so a
# mixed setting gets a few seconds to settle; one that stays is the fault.
check_no_dead_proxy() {
  local now port tries
  for ((tries = 0; tries < 50; tries++)); do
    now=$(user_settings)
    [[ "$now" == "$own" ]] && return 0
    port=$(entry_port)
    [[ -n "$port" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.2
  done
  fail "round $round: the start serves with $now (nothing listens there), not $own"
}

control=""
start_brae() {  # starts the program; returns once it serves its control port
  : >"$out/brae.out"
  local launcher=()
  $windows && launcher=(wine)
  "${launcher[@]}" "$brae" -window=false -api "$origin" -mirror "$origin/no-mirror/brae.bin" \
    >"$out/brae.out" 2>"$out/brae.err" &
  brae_pid=$!
  control=$(wait_line "$out/brae.out" http://) || fail "the program printed no control URL"
}

post() {
  curl -s --max-time 60 -H "Origin: $control" -H 'Content-Type: application/json' \
    --data "$2" "$control$1" >/dev/null 2>&1 || true
}

kill_after() {  # kill_after <milliseconds>: a hard kill, no shutdown of any kind
  sleep "$(printf '0.%03d' "$1")"
  kill -KILL "$brae_pid" 2>/dev/null || true
  wait "$brae_pid" 2>/dev/null || true
  brae_pid=""
}

"$sandbox" -keys "$keys" -policy-key "$keys/policy-signing.pem" >"$out/sandbox.out" 2>"$out/sandbox.err" &
sandbox_pid=$!
origin=$(wait_line "$out/sandbox.out" 'api: ') || fail "the sandbox announced no origin"
origin=${origin#api: }

set_user_settings
own=$(user_settings)

start=$SECONDS
round=0 changed=0
while ((round < rounds && SECONDS - start < budget)); do
  round=$((round + 1))
  [[ -z "$brae_pid" ]] && start_brae
  check_no_dead_proxy
  request=""
  case $((RANDOM % 3)) in
    0)  # killed while connecting
      post /api/connect '{}' &
      request=$!
      kill_after $((RANDOM % 1000))
      ;;
    1)  # killed while disconnecting
      post /api/connect '{}'
      post /api/disconnect '{}' &
      request=$!
      kill_after $((RANDOM % 300))
      ;;
    *)  # killed while connected
      post /api/connect '{}'
      kill_after 0
      ;;
  esac
  [[ -n "$request" ]] && { wait "$request" 2>/dev/null || true; }
  [[ "$(user_settings)" != "$own" ]] && changed=$((changed + 1))
done
start_brae
check_no_dead_proxy
# The user's disconnect ends any resumed connection and gives their own setting back.
post /api/disconnect '{}'
[[ "$(user_settings)" == "$own" ]] || fail "after the last round and a disconnect: $(user_settings), not $own"
echo "$round rounds in $((SECONDS - start)) s; $changed kills left the setting changed, and no" \
  "start served with a dead proxy"
