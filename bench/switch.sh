#!/usr/bin/env bash
# Builds the line-switch benchmark in Release and runs it: the time from the line watch's
# switch to the first answer through the new line, with a warm spare ready and without one,
# through the real client and core against Reality nodes on loopback.
#   bench/switch.sh [--rounds=N] [--nodes=N]
# The build goes to build-release/ (or $BRAE_BENCH_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${BRAE_BENCH_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target switch_bench
"$build_dir/bench/switch_bench" "$@"
