#!/usr/bin/env bash
# Builds the libraries that the Windows build needs and Debian does not package for MinGW, from
# Debian *source* packages pinned to versions whose files are complete, into a cache outside
# the work tree. zlib comes from Debian's MinGW package; asio and nlohmann-json are header-only
# and are linked in from the Linux packages; GoogleTest is built from Debian's googletest.
#
# Prints the prefix (with include/ and lib/) as its last line. Reuses a finished prefix while
# the pinned versions and this script stay the same.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
openssl_version=3.0.17-1~deb12u2
curl_version=7.88.1-10+deb12u15
httplib_version=0.11.4+ds-1+deb12u1
qrencode_version=4.1.1-1
# Raise when the way the libraries are built changes, so cached builds are made anew.
recipe=1
triple=x86_64-w64-mingw32
jobs=$(nproc)

say() { echo "windows-deps: $*" >&2; }
fail() { say "$*"; exit 1; }

stamp=$(printf '%s\n' "$openssl_version" "$curl_version" "$httplib_version" "$qrencode_version" \
  "$recipe" | sha256sum | cut -c1-16)
cache=${BRAE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brae/windows-deps}
prefix=$cache/$stamp
bash "$root/scripts/install-deps.sh" windows >&2
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

# Source packages need a deb-src entry for the same archive as the machine's deb entries.
ensure_deb_src() {
  if apt-cache showsrc openssl 2>/dev/null | grep -qx "Version: $openssl_version"; then return; fi
  local list=/etc/apt/sources.list.d/debian.sources
  [[ -f "$list" ]] || fail "no $list to derive a deb-src entry from"
  say "adding deb-src entries for Debian's archive"
  sed 's/^Types: deb$/Types: deb-src/' "$list" >/etc/apt/sources.list.d/brae-deb-src.sources
  apt-get -o DPkg::Lock::Timeout=600 -q update >&2
}

# fetch <package> <version> <tarball glob>: downloads the source package, keeps its tarball.
fetch() {
  local package=$1 version=$2 pattern=$3
  if ! compgen -G "$pattern" >/dev/null; then
    say "fetching source package $package=$version"
    apt-get source --download-only -q "$package=$version" >&2 || true
  fi
  compgen -G "$pattern" >/dev/null ||
    fail "source package $package=$version could not be downloaded (its tarball $pattern is missing)"
}

unpack() {  # unpack <tarball> <dir>
  rm -rf "$2" && mkdir -p "$2"
  tar -xf "$1" -C "$2" --strip-components=1
}

work=$cache/work-$stamp
rm -rf "$prefix" "$work"
mkdir -p "$prefix/include" "$prefix/lib" "$work/src"
cd "$work/src"
ensure_deb_src
fetch openssl "$openssl_version" 'openssl_*.orig.tar.gz'
fetch curl "$curl_version" 'curl_*.orig.tar.gz'
fetch cpp-httplib "$httplib_version" 'cpp-httplib_*.orig.tar.*'
fetch qrencode "$qrencode_version" 'qrencode_*.orig.tar.*'

toolchain=$root/cmake/mingw-w64-x86_64.cmake
cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBRAE_WINDOWS_DEPS="$prefix"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

say "building OpenSSL"
unpack openssl_*.orig.tar.gz "$work/openssl"
(cd "$work/openssl" &&
  ./Configure mingw64 --cross-compile-prefix=$triple- no-shared no-tests \
    --prefix="$prefix" --libdir=lib >&2 &&
  make -j"$jobs" build_libs >&2 && make install_dev >&2)

say "building curl"
unpack curl_*.orig.tar.gz "$work/curl"
cmake -S "$work/curl" -B "$work/curl/build" "${cmake_cross[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
  -DCURL_ZLIB=ON -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include \
  -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_DISABLE_LDAP=ON -DUSE_NGHTTP2=OFF \
  -DCURL_STATICLIB=ON -DENABLE_MANUAL=OFF >&2
cmake --build "$work/curl/build" -j"$jobs" >&2
cmake --install "$work/curl/build" >&2

say "installing the cpp-httplib header"
unpack cpp-httplib_*.orig.tar.* "$work/httplib"
install -m 644 "$work/httplib/httplib.h" "$prefix/include/httplib.h"

say "building qrencode"
unpack qrencode_*.orig.tar.* "$work/qrencode"
cmake -S "$work/qrencode" -B "$work/qrencode/build" "${cmake_cross[@]}" \
  -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON >&2
cmake --build "$work/qrencode/build" -j"$jobs" >&2
cmake --install "$work/qrencode/build" >&2

say "building GoogleTest"
cmake -S /usr/src/googletest -B "$work/googletest" "${cmake_cross[@]}" -DINSTALL_GTEST=ON >&2
cmake --build "$work/googletest" -j"$jobs" >&2
cmake --install "$work/googletest" >&2

# Header-only libraries: link just their headers, never all of /usr/include.
ln -sfn /usr/include/asio "$prefix/include/asio"
ln -sfn /usr/include/asio.hpp "$prefix/include/asio.hpp"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"

rm -rf "$work"
touch "$prefix/.complete"
say "done"
echo "$prefix"
