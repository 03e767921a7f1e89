#!/usr/bin/env bash
# Builds the Windows setup program, Brae-Setup-<version>.exe, with NSIS from the release build
# in build-windows/ (or $BRAE_WINDOWS_BUILD_DIR) that scripts/build-windows.sh makes: brae.exe,
# wintun.dll when the build has TUN mode, and the licence texts of everything they carry.
# The version is the project's (CMakeLists.txt). Prints the setup program's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(cd "${BRAE_WINDOWS_BUILD_DIR:-build-windows}" && pwd)

say() { echo "package-windows: $*" >&2; }
fail() { say "$*"; exit 1; }

command -v makensis >/dev/null || bash scripts/install-deps.sh windows >&2
cache=$build_dir/CMakeCache.txt
[[ -f "$cache" && -f "$build_dir/brae.exe" && -f "$build_dir/version.txt" ]] ||
  fail "no Windows build in $build_dir: run scripts/build-windows.sh first"
setting() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
[[ "$(setting CMAKE_BUILD_TYPE)" == Release ]] || fail "$build_dir is not a release build"
version=$(tr -d '[:space:]' <"$build_dir/version.txt")
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "unexpected version \"$version\" in $build_dir/version.txt"

stage=$build_dir/setup
rm -rf "$stage"
mkdir -p "$stage/licenses"

# The licence texts: Debian's copyright file of each library linked into brae.exe (the Windows
# build compiles the same Debian source packages), and the common licence texts they refer to.
common=()
licence() {  # name, Debian package
  local file=/usr/share/doc/$2/copyright
  [[ -f "$file" ]] || fail "no $file (the licence of $1): is $2 installed?"
  cp "$file" "$stage/licenses/$1.txt"
  mapfile -t -O "${#common[@]}" common < <(grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*' "$file" || true)
}
licence openssl libssl3
licence curl libcurl4
licence cpp-httplib libcpp-httplib-dev
licence qrencode libqrencode4
licence zlib libz-mingw-w64
licence asio libasio-dev
licence nlohmann-json nlohmann-json3-dev
licence gcc-runtime gcc-mingw-w64-base
licence mingw-w64-runtime mingw-w64-common
if [[ "$(setting BRAE_WITH_QUIC)" == ON ]]; then
  licence ngtcp2 libngtcp2-9
  licence nghttp3 libnghttp3-3
  licence gnutls libgnutls30
  licence nettle libnettle8
  licence gmp libgmp10
  licence libtasn1 libtasn1-6
  licence libsodium libsodium23
fi
for text in $(printf '%s\n' "${common[@]}" | sed 's/[.]$//' | sort -u); do
  [[ -f "$text" ]] && cp "$text" "$stage/licenses/common-$(basename "$text").txt"
done
if [[ -f "$build_dir/wintun.dll" ]]; then
  wintun_licence=$(setting BRAE_WINTUN_DIR)/share/licenses/wintun/LICENSE.txt
  [[ -f "$wintun_licence" ]] || fail "no $wintun_licence: wintun.dll may ship only with its licence"
  cp "$wintun_licence" "$stage/licenses/wintun.txt"
fi

setup=$build_dir/Brae-Setup-$version.exe
rm -f "$setup"
# makensis reads the script as UTF-8 (its texts are Chinese); -V2 keeps warnings and errors.
makensis -V2 -INPUTCHARSET UTF8 -WX \
  "-DVERSION=$version" "-DBUILD_DIR=$build_dir" "-DLICENSES=$stage/licenses" \
  "-DICON=$PWD/src/app/brae.ico" "-DOUTFILE=$setup" installer/brae.nsi >&2
[[ -f "$setup" ]] || fail "makensis wrote no $setup"
say "$setup ($(du -k "$setup" | cut -f1) KB)"
echo "$setup"
