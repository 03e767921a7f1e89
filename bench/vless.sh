#!/usr/bin/env bash
# Builds the VLESS benchmark in Release and runs it: bulk throughput through our VLESS Reality
# client and server (with and without Vision) against plain loopback TCP. Loopback only.
#   bench/vless.sh [--mib=N] [--rounds=N]
# The build goes to build-release/ (or $BRAE_BENCH_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${BRAE_BENCH_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target vless_bench
"$build_dir/bench/vless_bench" "$@"
