#!/usr/bin/env bash
# Runs every benchmark once and ends with one table: each row a figure measured in this run,
# the ratio it is judged by and the aim it is held to. Each benchmark's own output comes
# first (kept in $BRAE_BENCH_LOG_DIR, default build-release/bench-logs/). The TUN benchmark and
# the node protocols over a delayed, lossy link (--netem) need root and are left out without it.
#   bench/all.sh [--quick]     --quick: smaller transfers and fewer rounds
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
[[ "${1:-}" == --quick ]] && quick=true
logs=${BRAE_BENCH_LOG_DIR:-${BRAE_BENCH_BUILD_DIR:-build-release}/bench-logs}
mkdir -p "$logs"

# run LOG SCRIPT [ARGS...]: runs bench/SCRIPT.sh, its output also in LOG.log.
run_as() {
  local log=$1 name=$2
  shift 2
  echo "== $log"
  if ! bash "bench/$name.sh" "$@" 2>&1 | tee "$logs/$log.log"; then
    echo "$log: failed (see $logs/$log.log)" >&2
  fi
}
run() { run_as "$1" "$@"; }

if $quick; then
  run entry --gib=1 --rounds=3
  run hysteria2 --mib=256 --rounds=3
  run vless --mib=256 --rounds=3
  run switch --rounds=3
  run connect --rounds=3 --cold=2 --flows=200
else
  run entry
  run hysteria2
  run vless
  run switch
  run connect
fi
# The same link made in user space, for kernels without netem (UDP only: Hysteria2).
if $quick; then lossy_rounds=1; else lossy_rounds=3; fi
run_as hysteria2-lossy hysteria2 --lossy --mib=32 --rounds=$lossy_rounds
if [[ $EUID -eq 0 ]]; then
  if $quick; then run tun --mib=256 --rounds=3; else run tun; fi
  if $quick; then rounds=1; else rounds=3; fi
  run_as hysteria2-netem hysteria2 --netem --mib=32 --rounds=$rounds
  run_as vless-netem vless --netem --mib=32 --rounds=$rounds
else
  for log in tun hysteria2-netem vless-netem; do
    echo "== $log: skipped (needs root)" | tee "$logs/$log.log"
  done
fi

# The figures, picked from each benchmark's summary lines.
field() { grep -m1 -E "$2" "$logs/$1.log" 2>/dev/null || true; }
row() { printf '%-44s %-60s %s\n' "$1" "$2" "$3"; }
ratio() { [[ -n "$1" && -n "$2" && "$2" != 0 ]] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }' || echo "?"; }

echo
row "figure" "measured" "aim"
row "------" "--------" "---"
reference_core=$(field entry 'through the reference core' | awk '{print $5}')
core=$(field entry 'through our core only' | awk '{print $5}')
both=$(field entry 'through entry and our core' | awk '{print $6}')
row "core SOCKS-to-direct relay (vs reference core)" "${core:-?} GB/s, ratio $(ratio "$core" "$reference_core")" ">= 1.2"
row "entry in front of our core (vs core alone)" "${both:-?} GB/s, ratio $(ratio "$both" "$core")" ">= 0.90 (costs < 10 %)"
# A protocol's path from its table: MiB/s, ratios to the reference pair and to plain TCP, CPU s/GiB.
path() {
  local line
  line=$(field "$1" "^$2 ")
  if [[ -z "$line" ]]; then
    # Why there is no table: the log's last line ("skipped (needs root)", or what failed).
    local why
    why=$(grep -v -E '^(ninja|\[)' "$logs/$1.log" 2>/dev/null | tail -n 1 | sed -E 's/^ *\| *//; s/^== [a-z0-9-]+: //' || true)
    echo "not run: ${why:-?}" | cut -c1-60
    return
  fi
  if [[ "$line" == *"not run:"* ]]; then echo "not run"; return; fi
  awk '{ printf "%s MiB/s, %s%sx plain, %s CPU s/GiB", $2, ($4 == "-" ? "" : $4 "x ref pair, "), $3, $5 }' <<<"$line"
}
row "Hysteria2, our pair" "$(path hysteria2 'ours->ours')" ">= 3x ref pair, CPU/GiB a third of today's"
row "Hysteria2, the reference pair" "$(path hysteria2 'ref->ref')" "-"
row "Hysteria2, our client, reference server" "$(path hysteria2 'ours->ref')" "-"
row "VLESS Reality, our pair" "$(path vless 'vless/ours->ours')" ">= 2x the ref pair"
row "VLESS Reality, the reference pair" "$(path vless 'vless/ref->ref')" "-"
row "VLESS Reality + Vision, our pair" "$(path vless 'vision/ours->ours')" ">= 2x the ref pair"
row "VLESS Reality + Vision, the reference pair" "$(path vless 'vision/ref->ref')" "-"
row "Hysteria2, user-space 50 ms / 1 % loss, ours" "$(path hysteria2-lossy 'ours->ours')" "-"
row "Hysteria2, user-space 50 ms / 1 % loss, ref" "$(path hysteria2-lossy 'ref->ref')" "-"
row "Hysteria2, 50 ms / 1 % loss, our pair" "$(path hysteria2-netem 'ours->ours')" "-"
row "Hysteria2, 50 ms / 1 % loss, ref pair" "$(path hysteria2-netem 'ref->ref')" "-"
row "VLESS + Vision, 50 ms / 1 % loss, our pair" "$(path vless-netem 'vision/ours->ours')" "-"
row "VLESS + Vision, 50 ms / 1 % loss, ref pair" "$(path vless-netem 'vision/ref->ref')" "-"
row "connect, cold (request ms; line, route)" "$(field connect '^cold ' | awk '{ printf "%s ms; line %s, route %s", $2, $7, $8 }')" "< 100 ms"
row "connect, warm spares (request ms; line, route)" "$(field connect '^warm ' | awk '{ printf "%s ms; line %s, route %s", $2, $7, $8 }')" "< 50 ms"
row "program memory, idle" "$(field connect '^idle, before' | awk '{ printf "%s MB", $4 }')" "< 15 MB"
row "program memory, flows open through a node" "$(field connect 'flows open' | awk '{ printf "%s MB (%s flows)", $4, $1 }')" "< 30 MB with 1,000 flows"
row "line switch, warm spare" "$(field switch '^warm' | sed -E 's/^warm +//')" "< 10 ms"
row "line switch, cold" "$(field switch '^cold' | sed -E 's/^cold +//')" "-"
row "TUN against the entry port" "$(field tun 'medians of' | sed -E 's/.*: //')" ">= 80 %"
row "entry memory, idle and with open flows" "$(field entry 'resident memory' | sed -E 's/.*memory: //; s/ +\(aim.*//')" "< 30 MB with 1,000 flows"
echo
echo "Each protocol's full table (plain TCP, each client against each server, ratios and CPU"
echo "per GiB with the reference processes' CPU) is in its log above; the lossy-link runs need"
echo "root and the kernel's netem qdisc (the user-space lossy link stands in for it where the"
echo "kernel has none). The connect benchmark's log also lists the program's threads by name."
