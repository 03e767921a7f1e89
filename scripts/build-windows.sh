#!/usr/bin/env bash
# Cross-compiles the program and its unit tests for 64-bit Windows into build-windows/
# (or $BRAE_WINDOWS_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BRAE_WINDOWS_BUILD_DIR:-build-windows}

prefix=$(bash scripts/windows-deps.sh | tail -n 1)
# Hysteria2 needs the QUIC set, whose build is not yet proven to fit CI: BRAE_WINDOWS_QUIC=ON
# builds it and turns QUIC on.
quic=(-DBRAE_WITH_QUIC=OFF)
if [[ "${BRAE_WINDOWS_QUIC:-OFF}" == ON ]]; then
  quic_prefix=$(bash scripts/windows-deps.sh quic | tail -n 1)
  quic=(-DBRAE_WITH_QUIC=ON -DBRAE_WINDOWS_QUIC_DEPS="$quic_prefix")
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DBRAE_WINDOWS_DEPS="$prefix" "${quic[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir"
