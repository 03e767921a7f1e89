#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each for a bounded time from its seed corpus.
#   scripts/fuzz.sh                    every target, 30 s each (what CI runs)
#   scripts/fuzz.sh --seconds 3600 socks vless
#                                      a longer run of some targets
# New inputs the fuzzer finds go to build-fuzz/corpus/<target>/ (kept between runs, never into
# the repository's seeds); a crashing input is saved as build-fuzz/artifacts/<target>-crash-*,
# and the script fails. Add such an input to the target's seeds once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    -*) echo "usage: $0 [--seconds N] [target...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

bash scripts/install-deps.sh fuzz
build_dir=build-fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRAE_FUZZ=ON >/dev/null
cmake --build "$build_dir" --target fuzz_targets

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:abort_on_error=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1"
mkdir -p "$build_dir/artifacts"

# run_target <name> <executable> <seeds>: one bounded run; its summary or its failure.
run_target() {
  local name=$1 exe=$2 seeds=$3
  local corpus="$build_dir/corpus/$name" log="$build_dir/artifacts/$name.log"
  mkdir -p "$corpus"
  # The first directory collects what is new; the seeds are only read.
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/artifacts/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    echo "fuzz $name: ${runs:-?} runs, ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l) files"
  else
    {
      echo "fuzz $name: FAILED (see $log)"
      grep -E -A 30 'ERROR:|runtime error|deadly signal' "$log" | head -n 60 || tail -n 40 "$log"
    } >&2
    return 1
  fi
}

# One target per core at a time.
status=0
running=0
while read -r name exe seeds; do
  [[ -z "$name" ]] && continue
  if ((${#targets[@]})) && [[ " ${targets[*]} " != *" $name "* ]]; then continue; fi
  if ((running >= $(nproc))); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$name" "$exe" "$seeds" &
  running=$((running + 1))
done <"$build_dir/fuzz_targets.txt"
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
