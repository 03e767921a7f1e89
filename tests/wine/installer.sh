#!/usr/bin/env bash
# The setup program under wine (run by scripts/test-windows.sh inside Xvfb): it imports only
# system DLLs; a silent install puts brae.exe where the "Add or remove programs" entry says,
# with a Start-menu shortcut, and it starts; an install over the running program makes it quit
# the orderly way (the user's proxy setting back), replaces it, and starts the new one when
# autostart is on; a silent uninstall removes the files, the Run entry, the shortcut and the
# entry, keeps the user's data, and leaves the Internet Settings the user's own.
#   installer.sh <Brae-Setup-<version>.exe> <version> [<brae-sandbox> <sandbox keys folder>]
# With the Linux sandbox the running program is connected first, so that the proxy setting it
# must give back points at it. Exits 77 (skipped) when the setup program has not been built.
set -euo pipefail
setup=$1 version=$2 sandbox=${3:-} keys=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

if [[ ! -f "$setup" ]]; then
  echo "SKIP: no $setup; scripts/package-windows.sh builds it"
  exit 77
fi

control=http://127.0.0.1:19731
out=$(mktemp -d)
sandbox_pid="" brae_pid=""
source "$here/../sandbox_lib.sh"
# The setup starts brae.exe by itself; whatever is left of it (a crash under wine may leave a
# process holding the control port) must not reach the tests after this one.
cleanup() {
  pkill -KILL -f 'Programs.Brae.brae\.exe' 2>/dev/null || true
  stop_children
}
trap cleanup EXIT

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brae'
folders_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders'

# No single wine call may hang the test.
w() { timeout 120 wine "$@"; }
# query <key> <value>: the value's data, empty when absent.
query() {
  { w reg query "$1" /v "$2" 2>/dev/null || true; } | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
unix_path() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }
user_settings() {
  printf '%s|%s|%s' "$(reg_value ProxyEnable)" "$(reg_value ProxyServer)" "$(reg_value ProxyOverride)"
}
answers() { curl -s --max-time 2 "$control/api/state" >/dev/null; }
# until <seconds> <command...>: runs the command every 0.2 s until it succeeds.
until_true() {
  local tries=$(($1 * 5))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
brae_ended() { ! kill -0 "$brae_pid" 2>/dev/null; }
silent() { ! answers; }
gone() { [[ -z "$(query "$uninstall_key" DisplayName)" && ! -e "$install_dir" ]]; }

install() {  # install <log name>: a silent install, which must succeed
  local status=0
  w "$setup" /S >"$out/$1.out" 2>"$out/$1.err" || status=$?
  ((status == 0)) || fail "the silent install ($1) ended with status $status"
}

start_brae() {  # start_brae <log name>: the installed program, as the user starts it
  local extra=()
  [[ -n "$origin" ]] && extra=(-api "$origin" -mirror "$origin/no-mirror/brae.bin")
  wine "$exe_win" -window=false "${extra[@]}" >"$out/$1.out" 2>"$out/$1.err" &
  brae_pid=$!
  local url
  url=$(wait_line "$out/$1.out" http://) || fail "the installed brae.exe printed no control URL"
  [[ "$url" == "$control" ]] || fail "control URL $url"
}

# Waits for the program started by start_brae to end by itself; its status must be 0.
ended() {
  until_true 60 brae_ended || fail "brae.exe still runs after $1"
  local status=0
  wait "$brae_pid" || status=$?
  brae_pid=""
  ((status == 0)) || fail "brae.exe ended with status $status after $1"
}

# The setup program itself: only system DLLs.
bash "$here/imports.sh" "$setup"

# The sandbox, when there is one: the running program can then connect.
origin=""
if [[ -n "$sandbox" && -x "$sandbox" ]]; then
  head -c 1000 /dev/urandom | base64 >"$out/page"
  "$sandbox" -keys "$keys" -policy-key "$keys/policy-signing.pem" -blob "$out/page" \
    >"$out/sandbox.out" 2>"$out/sandbox.err" &
  sandbox_pid=$!
  origin=$(wait_line "$out/sandbox.out" 'api: ') || fail "the sandbox announced no origin"
  origin=${origin#api: }
else
  echo "note: no Linux sandbox; the running program is not connected, so its proxy setting is the user's throughout"
fi

# The user's own proxy settings.
w reg add "$internet_settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
w reg add "$internet_settings" /v ProxyServer /t REG_SZ /d 'http=corp.example:3128' /f >/dev/null 2>&1
w reg add "$internet_settings" /v ProxyOverride /t REG_SZ /d '*.corp.example;<local>' /f >/dev/null 2>&1
own=$(user_settings)
[[ "$own" == "0x1|http=corp.example:3128|*.corp.example;<local>" ]] || fail "the user's settings: $own"
w reg delete "$run_key" /v Brae /f >/dev/null 2>&1 || true

# A fresh install.
install first-install
install_dir_win=$(query "$uninstall_key" InstallLocation)
install_dir=$(unix_path "$install_dir_win")
exe=$install_dir/brae.exe
exe_win=$install_dir_win\\brae.exe
[[ -n "$install_dir_win" && -f "$exe" ]] || fail "no brae.exe where the entry says: \"$install_dir_win\""
[[ "$(query "$uninstall_key" DisplayIcon)" == "$install_dir_win\\brae.exe,0" ]] || fail "DisplayIcon"
[[ "$(query "$uninstall_key" DisplayVersion)" == "$version" ]] ||
  fail "DisplayVersion $(query "$uninstall_key" DisplayVersion), not $version"
[[ "$(query "$uninstall_key" Publisher)" == Brae ]] || fail "no publisher in the entry"
size=$(($(query "$uninstall_key" EstimatedSize)))  # reg prints a DWORD in hex
((size > 100)) || fail "EstimatedSize $size KB"
uninstaller=$(query "$uninstall_key" UninstallString)
[[ "$uninstaller" == "\"$install_dir_win\\uninstall.exe\"" && -f "$install_dir/uninstall.exe" ]] ||
  fail "UninstallString $uninstaller"
[[ -n "$(ls "$install_dir/licenses")" ]] || fail "no licence texts"
bash "$here/imports.sh" "$install_dir/uninstall.exe"
shortcut=$(unix_path "$(query "$folders_key" Programs)\\Brae.lnk")
[[ -f "$shortcut" ]] || fail "no Start-menu shortcut at $shortcut"
data_dir=$(unix_path "$(query "$folders_key" AppData)\\brae")
echo "ok: installed into $install_dir_win, $size KB, version $version"

# It starts, and serves.
start_brae installed
state=$(curl -s --max-time 10 "$control/api/state")
[[ "$state" == *'"platform":"windows"'* ]] || fail "no state from the installed program: $state"
echo "ok: the installed program starts and answers"

# Installed again over the running program, autostart off: it quits, is replaced, not started.
if [[ -n "$origin" ]]; then
  until_true 60 bash -c "curl -s --max-time 5 $control/api/state | grep -q '\"guest\":true'" ||
    fail "no guest session"
  answer=$(curl -s --max-time 90 -H "Origin: $control" -H 'Content-Type: application/json' \
    --data '{}' "$control/api/connect")
  [[ "$answer" == *'"ok":true'* ]] || fail "connect: $answer"
  [[ "$(reg_value ProxyServer)" == socks=127.0.0.1:* ]] || fail "the proxy does not point at the program"
  echo "ok: connected; the system proxy points at the program"
fi
# A second name keeps the old file alive, so that its inode cannot be reused for the new one.
ln "$exe" "$out/old-brae.exe"
install update
ended "the update"
[[ "$(user_settings)" == "$own" ]] || fail "the user's settings are not back after the update: $(user_settings)"
[[ -f "$exe" && ! "$exe" -ef "$out/old-brae.exe" ]] || fail "brae.exe was not replaced"
rm -f "$out/old-brae.exe"
silent || fail "something answers on the control port: the update started the program without autostart"
echo "ok: the update quit the running program, gave the proxy setting back and replaced it"

# Again with autostart on: the new one runs afterwards as it would at login.
w reg add "$run_key" /v Brae /t REG_SZ /d "\"$install_dir_win\\brae.exe\" -window=false" /f >/dev/null
start_brae before-restart
install restart
ended "the update with autostart on"
until_true 60 answers || fail "the update did not start the new program"
if [[ -n "$origin" ]]; then
  # The user was connected: the new program picks the connection up, as at login.
  proxy_points_at_program() { [[ "$(reg_value ProxyServer)" == socks=127.0.0.1:* ]]; }
  until_true 60 proxy_points_at_program || fail "the new program did not resume the connection: $(user_settings)"
else
  [[ "$(user_settings)" == "$own" ]] || fail "the user's settings changed: $(user_settings)"
fi
echo "ok: with autostart on, the update started the new program"

# A silent uninstall. It quits the running program, and ends before its copy in the temporary
# folder has done the work: wait for the entry and the folder to go.
mkdir -p "$data_dir"
: >"$data_dir/keep-me"
w reg add "$approved_key" /v Brae /t REG_BINARY /d 020000000000000000000000 /f >/dev/null
w "$install_dir_win\\uninstall.exe" /S >"$out/uninstall.out" 2>"$out/uninstall.err" || fail "the silent uninstall failed"
until_true 60 gone || fail "still there after the uninstall: $(ls "$install_dir" 2>/dev/null) $(query "$uninstall_key" DisplayName)"
until_true 30 silent || fail "the program still answers after the uninstall"
[[ -z "$(query "$run_key" Brae)" ]] || fail "the Run entry is left"
[[ -z "$(query "$approved_key" Brae)" ]] || fail "the StartupApproved marker is left"
[[ ! -e "$shortcut" ]] || fail "the Start-menu shortcut is left"
[[ -f "$data_dir/keep-me" ]] || fail "the silent uninstall removed the user's data"
[[ "$(user_settings)" == "$own" ]] || fail "the user's settings after the uninstall: $(user_settings)"
rm -rf "$data_dir"
echo "ok: uninstalled; the user's data and Internet Settings are the user's own"
echo "1 passed, 0 failed"
