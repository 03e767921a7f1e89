#!/usr/bin/env bash
# Cross-compiles the program and its unit tests for 64-bit Windows into build-windows/
# (or $BRAE_WINDOWS_BUILD_DIR), with QUIC (Hysteria2) unless BRAE_WINDOWS_QUIC=OFF.
# BRAE_LINUX_SANDBOX names the Linux build's brae-sandbox that the wine end-to-end test runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BRAE_WINDOWS_BUILD_DIR:-build-windows}

prefix=$(bash scripts/windows-deps.sh | tail -n 1)
# Every seed line is Hysteria2, so a build without QUIC cannot connect; OFF is for quick
# builds of everything else.
quic=(-DBRAE_WITH_QUIC=OFF)
case "${BRAE_WINDOWS_QUIC:-ON}" in
  ON)
    quic_prefix=$(bash scripts/windows-deps.sh quic | tail -n 1)
    quic=(-DBRAE_WITH_QUIC=ON -DBRAE_WINDOWS_QUIC_DEPS="$quic_prefix")
    ;;
  OFF) ;;
  *) echo "build-windows: BRAE_WINDOWS_QUIC must be ON or OFF" >&2; exit 2 ;;
esac
# Wintun (the TUN adapter) ships beside brae.exe; without it the program uses the system proxy.
wintun=()
if wintun_prefix=$(bash scripts/windows-deps.sh wintun | tail -n 1); then
  wintun=(-DBRAE_WINTUN_DIR="$wintun_prefix")
else
  echo "build-windows: no wintun.dll (see above): this build has no TUN mode, only the system proxy" >&2
  wintun=(-DBRAE_WINTUN_DIR=)
fi
sandbox=()
[[ -n "${BRAE_LINUX_SANDBOX:-}" ]] && sandbox=(-DBRAE_LINUX_SANDBOX="$BRAE_LINUX_SANDBOX")
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DBRAE_WINDOWS_DEPS="$prefix" "${quic[@]}" "${wintun[@]}" "${sandbox[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir"
