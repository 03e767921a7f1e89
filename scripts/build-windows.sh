#!/usr/bin/env bash
# Cross-compiles the program and its unit tests for 64-bit Windows into build-windows/
# (or $BRAE_WINDOWS_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BRAE_WINDOWS_BUILD_DIR:-build-windows}

prefix=$(bash scripts/windows-deps.sh | tail -n 1)
quic_prefix=$(bash scripts/windows-deps.sh quic | tail -n 1)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DBRAE_WINDOWS_DEPS="$prefix" -DBRAE_WINDOWS_QUIC_DEPS="$quic_prefix" -DBRAE_WITH_QUIC=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir"
