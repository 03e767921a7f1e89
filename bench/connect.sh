#!/usr/bin/env bash
# Builds the program, the sandbox and the connect benchmark in Release and runs it: the time of
# a connect through the real program against the sandbox's real nodes, from cold and with warm
# spares, by phase; then the program's resident memory and threads, idle, connected and with
# 1,000 flows open through the node. Loopback only; the sandbox's ports are fixed, so never
# beside another sandbox, e2e or kill test.
#   bench/connect.sh [--rounds=N] [--cold=N] [--flows=N]
# The build goes to build-release/ (or $BRAE_BENCH_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${BRAE_BENCH_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target connect_bench
"$build_dir/bench/connect_bench" "$@"
