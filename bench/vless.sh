#!/usr/bin/env bash
# Builds the VLESS benchmark in Release and runs it: bulk throughput through VLESS Reality (with
# and without Vision) with our client and server, and with the reference implementation
# (installed by scripts/install-test-peers.sh) as server, client and both, against plain
# loopback TCP and the reference pair, with CPU time per GiB. Loopback only; with --netem (root,
# and the kernel's netem qdisc) across a link with 50 ms round trip and about 1 % loss between
# two namespaces.
#   bench/vless.sh [--mib=N] [--rounds=N] [--netem]
# The build goes to build-release/ (or $BRAE_BENCH_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${BRAE_BENCH_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target vless_bench
"$build_dir/bench/vless_bench" "$@"
