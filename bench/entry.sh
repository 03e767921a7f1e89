#!/usr/bin/env bash
# Builds the entry benchmark in Release and runs it: bulk throughput through the local SOCKS5
# entry against plain loopback TCP, and resident memory with 1,000 idle flows. Loopback only.
#   bench/entry.sh [--gib=N] [--rounds=N] [--flows=N]
# The build goes to build-release/ (or $BRAE_BENCH_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${BRAE_BENCH_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target entry_bench
"$build_dir/bench/entry_bench" "$@"
