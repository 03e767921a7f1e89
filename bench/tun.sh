#!/usr/bin/env bash
# Builds the TUN benchmark in Release and runs it as root: single-stream TCP throughput
# through the TUN forwarder against the same path through the entry port, in network
# namespaces the benchmark creates and removes.
#   bench/tun.sh [--mib=N] [--rounds=N]
# The build goes to build-release/ (or $BRAE_BENCH_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${BRAE_BENCH_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target tun_bench
"$build_dir/bench/tun_bench" "$@"
