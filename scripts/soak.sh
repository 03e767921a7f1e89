#!/usr/bin/env bash
# A soak of the real program against the sandbox and its real nodes, by hand (CI never runs it):
# the program connects, two loops fetch pages through its entry port without pause, and every
# minute the Reality node is made to refuse connections, to serve, to stall and to serve again
# (the live line is put on it whenever it serves, so its failures hit the traffic). Every 10 s
# it records the program's resident memory and open descriptors; at the end it reports bytes
# carried and failed fetches, and fails when memory grew more than 30 % or descriptors more
# than 20: the medians of the last quarter of the samples against those of the first quarter
# after the warm-up (the first minute). Medians, so that one node event does not decide.
#   scripts/soak.sh [--minutes N (30)] [--build DIR (build)]
# Needs DIR/brae and DIR/tools/sandbox/brae-sandbox (bash scripts/test.sh --sanitize none
# builds them), curl, and gsettings with GNOME's proxy schema. Loopback only. The sandbox uses
# fixed ports: never run it beside another sandbox, e2e or kill test.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=30
build=build
while (($#)); do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--build DIR]" >&2; exit 2 ;;
  esac
done
brae="$build/brae" sandbox="$build/tools/sandbox/brae-sandbox" keys=tools/sandbox/keys
for file in "$brae" "$sandbox"; do
  [[ -x "$file" ]] || { echo "soak: no $file (build it first)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "soak: curl is missing" >&2; exit 2; }
command -v gsettings >/dev/null && gsettings list-keys org.gnome.system.proxy >/dev/null 2>&1 ||
  { echo "soak: gsettings with GNOME's proxy schema is missing" >&2; exit 2; }
if pgrep -x brae-sandbox >/dev/null; then
  echo "soak: another sandbox is running (its ports are fixed); try again later" >&2
  exit 2
fi

out=$(mktemp -d)
# A home of its own: the program's data and the proxy settings' key file are the soak's.
export HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" GSETTINGS_BACKEND=keyfile
export PATH="$out/bin:$PATH"
mkdir -p "$HOME" "$out/bin"
printf '#!/bin/sh\nexit 0\n' >"$out/bin/xdg-open" && chmod +x "$out/bin/xdg-open"
report="$build/soak-$(date +%Y%m%d-%H%M%S).log"

sandbox_pid="" brae_pid="" loops=()
source tests/sandbox_lib.sh
finish() {
  local pid
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_children
}
trap finish EXIT

"$sandbox" -keys "$keys" -policy-key "$keys/policy-signing.pem" >"$out/sandbox.out" 2>"$out/sandbox.err" &
sandbox_pid=$!
origin=$(wait_line "$out/sandbox.out" 'api: ') || fail "the sandbox announced no origin"
origin=${origin#api: }
node=$(wait_line "$out/sandbox.out" 'node: sg-01') || fail "the sandbox runs no Reality node"

"$brae" -window=false -api "$origin" >"$out/brae.out" 2>"$out/brae.err" &
brae_pid=$!
control=$(wait_line "$out/brae.out" http://) || fail "the program printed no control URL"

api() {  # api <path> [json body]: the control server's answer, empty when none came
  if (($# > 1)); then
    curl -s --max-time 60 -H "Origin: $control" -H 'Content-Type: application/json' --data "$2" "$control$1" || true
  else
    curl -s --max-time 60 "$control$1" || true
  fi
}
connected() { api /api/state | grep -q '"state":"connected"'; }
sandbox_node() { curl -s --max-time 10 -X POST "$origin/sandbox/node?id=sg-01&mode=$1" >/dev/null || true; }

# A guest session comes by itself; then connect.
for _ in $(seq 1 60); do
  api /api/state | grep -q '"guest":true' && break
  sleep 1
done
for _ in $(seq 1 10); do
  connected && break
  api /api/connect '{}' >/dev/null
  sleep 2
done
connected || fail "the program did not connect"
entry=$(gsettings get org.gnome.system.proxy.socks port)
((entry > 0)) || fail "the system proxy does not point at the entry port"

# fetch_loop <name>: fetches without pause; one line per fetch: "ok <bytes>" or "failed".
fetch_loop() {
  local bytes
  while :; do
    if bytes=$(curl -sf -o /dev/null -w '%{size_download}' --max-time 20 \
      --proxy "socks5h://127.0.0.1:$entry" "$origin/v1/billing/offer"); then
      echo "ok $bytes"
    else
      echo "failed"
    fi
  done >"$out/fetch-$1.log"
}
fetch_loop a &
loops+=($!)
fetch_loop b &
loops+=($!)

sample() {  # "<rss kB> <fds>" of the program
  printf '%s %s' "$(awk '/^VmRSS:/ {print $2}' "/proc/$brae_pid/status")" "$(ls "/proc/$brae_pid/fd" | wc -l)"
}

echo "soak: $minutes minutes; program $brae_pid, entry port $entry, $node" | tee "$report"
echo "# seconds rss_kB fds fetched failed state event" >>"$report"
modes=(refuse up stall up)
event=0 rss_samples=() fds_samples=()
warmup=$((minutes * 60 / 5 < 60 ? minutes * 60 / 5 : 60))
start=$SECONDS
while ((SECONDS - start < minutes * 60)); do
  sleep 10
  kill -0 "$brae_pid" 2>/dev/null || fail "the program ended"
  elapsed=$((SECONDS - start)) note=""
  if ((elapsed / 60 > event)); then
    mode=${modes[$((event % ${#modes[@]}))]}
    event=$((event + 1))
    sandbox_node "$mode"
    note="sg-01:$mode"
    if [[ "$mode" == up ]]; then
      # The live line goes back on the node that fails next; reconnect if the failure ended it.
      connected || api /api/connect '{}' >/dev/null
      api /api/line '{"id":"sg-01"}' >/dev/null
    fi
  fi
  read -r rss fds <<<"$(sample)"
  fetched=$(cat "$out"/fetch-*.log | grep -c '^ok' || true)
  failed=$(cat "$out"/fetch-*.log | grep -c '^failed' || true)
  state=$(api /api/state | grep -o '"state":"[a-z]*"' | head -n 1 | cut -d'"' -f4)
  echo "$elapsed $rss $fds $fetched $failed ${state:-none} $note" | tee -a "$report"
  if ((elapsed >= warmup)); then
    rss_samples+=("$rss")
    fds_samples+=("$fds")
  fi
done
sandbox_node up

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
quarter=$(((${#rss_samples[@]} + 3) / 4))
base_rss=$(median "${rss_samples[@]:0:quarter}") base_fds=$(median "${fds_samples[@]:0:quarter}")
end_rss=$(median "${rss_samples[@]: -quarter}") end_fds=$(median "${fds_samples[@]: -quarter}")
bytes=$(cat "$out"/fetch-*.log | awk '$1 == "ok" {sum += $2} END {print sum + 0}')
{
  echo "soak: $fetched fetches carried $bytes bytes, $failed failed"
  echo "soak: medians of the first quarter after the warm-up: rss $base_rss kB, fds $base_fds;" \
    "of the last quarter: rss $end_rss kB, fds $end_fds"
} | tee -a "$report"
if ((end_rss * 10 > base_rss * 13)); then
  fail "resident memory grew from $base_rss kB to $end_rss kB (more than 30 %); see $report"
fi
if ((end_fds > base_fds + 20)); then
  fail "open descriptors grew from $base_fds to $end_fds (more than 20); see $report"
fi
echo "soak: memory and descriptors stayed flat; figures in $report"
