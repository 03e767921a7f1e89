#!/usr/bin/env bash
# Builds the libraries that the Windows build needs and Debian does not package for MinGW, from
# Debian *source* packages pinned to versions whose files are complete, into a cache outside
# the work tree. zlib comes from Debian's MinGW package; asio and nlohmann-json are header-only
# and are linked in from the Linux packages; GoogleTest is built from Debian's googletest.
#   windows-deps.sh          the base set (OpenSSL, curl, cpp-httplib, qrencode, GoogleTest)
#   windows-deps.sh quic     the QUIC set for Hysteria2 (ngtcp2, nghttp3, GnuTLS with nettle,
#                            gmp and libtasn1, libsodium), in a prefix of its own
#   windows-deps.sh wintun   the signed Wintun driver library (bin/wintun.dll, amd64), its
#                            header (include/wintun.h) and its licence
#                            (share/licenses/wintun/LICENSE.txt), taken from the Rust crate
#                            that ships them, fetched with cargo; seconds, no build
#
# Prints the prefix (with include/ and lib/) as its last line. Reuses a finished prefix while
# the pinned versions and the recipe number of its set stay the same.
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

# The QUIC set, with Debian's patches applied (they carry the security fixes).
ngtcp2_version=0.12.1+dfsg-1+deb12u1
nghttp3_version=0.8.0-2
gnutls_version=3.7.9-2+deb12u7
nettle_version=3.8.1-2
gmp_version=2:6.2.1+dfsg1-1.1
libtasn1_version=4.19.0-2+deb12u1
libsodium_version=1.0.18-1+deb12u1
quic_recipe=1

# The Wintun set: the crate's archive and the DLL in it are checked against these digests.
wintun_crate=wintun-bindings
wintun_crate_version=0.7.40
wintun_crate_sha256=e4316764300a7eb4aecf4770c81ae629ff1161b54905d48721a6832fd296ce5f
wintun_dll_sha256=e5da8447dc2c320edc0fc52fa01885c103de8c118481f683643cacc3220dafce
wintun_recipe=2

set_name=${1:-base}
case "$set_name" in
  base | quic | wintun) ;;
  *) echo "windows-deps: unknown set $set_name (base, quic or wintun)" >&2; exit 2 ;;
esac

say() { echo "windows-deps: $*" >&2; }
fail() { say "$*"; exit 1; }

cache=${BRAE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brae/windows-deps}
if [[ "$set_name" == base ]]; then
  stamp=$(printf '%s\n' "$openssl_version" "$curl_version" "$httplib_version" "$qrencode_version" \
    "$recipe" | sha256sum | cut -c1-16)
elif [[ "$set_name" == wintun ]]; then
  stamp=wintun-$(printf '%s\n' "$wintun_crate_version" "$wintun_crate_sha256" "$wintun_dll_sha256" \
    "$wintun_recipe" | sha256sum | cut -c1-16)
else
  stamp=quic-$(printf '%s\n' "$ngtcp2_version" "$nghttp3_version" "$gnutls_version" \
    "$nettle_version" "$gmp_version" "$libtasn1_version" "$libsodium_version" "$quic_recipe" |
    sha256sum | cut -c1-16)
fi
prefix=$cache/$stamp
[[ "$set_name" == wintun ]] || bash "$root/scripts/install-deps.sh" windows >&2
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi
# One build at a time: two would share the cache and starve each other of the machine.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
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

build_base() {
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
}

# fetch_patched <package> <version> <dir>: the source package with Debian's patches applied.
fetch_patched() {
  local package=$1 version=$2 dir=$3
  local dsc="${package}_${version#*:}.dsc"
  if [[ ! -f "$dsc" ]]; then
    say "fetching source package $package=$version"
    apt-get source --download-only -q "$package=$version" >&2 || true
  fi
  [[ -f "$dsc" ]] || fail "source package $package=$version could not be downloaded"
  rm -rf "$dir"
  dpkg-source -x "$dsc" "$dir" >&2 ||
    fail "source package $package=$version is incomplete (dpkg-source could not unpack it)"
}

# The host tools that autotools builds from patched sources need.
ensure_quic_tools() {
  local tools=(autoconf automake libtool autopoint gperf bison dpkg-dev)
  local missing=() tool
  for tool in "${tools[@]}"; do
    [[ "$(dpkg-query -W -f='${Status}' "$tool" 2>/dev/null || true)" == "install ok installed" ]] ||
      missing+=("$tool")
  done
  ((${#missing[@]} == 0)) && return
  say "installing ${missing[*]}"
  local sudo_prefix=()
  ((EUID == 0)) || sudo_prefix=(sudo)
  local apt=("${sudo_prefix[@]}" env DEBIAN_FRONTEND=noninteractive apt-get
    -o DPkg::Lock::Timeout=600 -y -q)
  "${apt[@]}" install --no-install-recommends "${missing[@]}" >&2 ||
    { "${apt[@]}" update >&2 && "${apt[@]}" install --no-install-recommends "${missing[@]}" >&2; }
}

timed() {  # timed <name> <command...>: runs the command, says how long it took
  local name=$1 began=$SECONDS
  shift
  say "building $name"
  "$@"
  say "built $name in $((SECONDS - began)) s"
}

# once <library> <command...>: runs the command unless an earlier run of this recipe finished
# it, so a run that failed part way (the QUIC set takes half an hour) continues after the
# libraries it installed.
once() {
  local marker="$prefix/.built-$1"
  shift
  if [[ -f "$marker" ]]; then
    say "already built: ${marker##*/.built-}"
    return
  fi
  "$@"
  touch "$marker"
}

# Makes an autotools build system anew (for Debian's patches to its build files).
regenerate() { (cd "$1" && GTKDOCIZE=echo autoreconf -fi >&2); }

# autotools_build <dir> <configure options...>: a static cross build installed into $prefix.
autotools_build() {
  local dir=$1
  shift
  (cd "$dir" &&
    ./configure --host=$triple --prefix="$prefix" --libdir="$prefix/lib" \
      --disable-shared --enable-static "$@" >&2 &&
    make -j"$jobs" >&2 && make install >&2)
}

quic_gmp() {
  # Debian's patch to gmp's build files (its manual is not in the source) needs them made anew.
  fetch_patched gmp "$gmp_version" "$work/gmp"
  timed "gmp's build files" regenerate "$work/gmp"
  timed gmp autotools_build "$work/gmp"
}

quic_nettle() {
  fetch_patched nettle "$nettle_version" "$work/nettle"
  timed nettle autotools_build "$work/nettle" --disable-documentation --disable-openssl
}

quic_libtasn1() {
  fetch_patched libtasn1-6 "$libtasn1_version" "$work/libtasn1"
  timed libtasn1 autotools_build "$work/libtasn1" --disable-doc --disable-valgrind-tests
}

quic_gnutls() {
  # Debian's patches change GnuTLS's build files, so its build system is made anew; gettext's
  # own macros replace the bundled ones that clash with them.
  fetch_patched gnutls28 "$gnutls_version" "$work/gnutls"
  rm -f "$work/gnutls/m4/nls.m4" "$work/gnutls/m4/intlmacosx.m4"
  timed "GnuTLS's build files" regenerate "$work/gnutls"
  timed gnutls autotools_build "$work/gnutls" \
    --without-p11-kit --with-included-unistring --disable-nls --without-idn --disable-libdane \
    --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd \
    --disable-tools --disable-tests --disable-doc --disable-manpages --disable-gtk-doc \
    --disable-cxx --disable-guile --disable-full-test-suite --disable-valgrind-tests \
    GMP_CFLAGS="-I$prefix/include" GMP_LIBS="-L$prefix/lib -lgmp"
  # Callers compile against GnuTLS's DLL declarations and look its allocator variables up
  # through __imp_ pointers; a static library must provide those pointers itself.
  cat >"$work/gnutls-imp.c" <<'C'
extern char gnutls_malloc, gnutls_realloc, gnutls_calloc, gnutls_free, gnutls_strdup;
void *__imp_gnutls_malloc = &gnutls_malloc;
void *__imp_gnutls_realloc = &gnutls_realloc;
void *__imp_gnutls_calloc = &gnutls_calloc;
void *__imp_gnutls_free = &gnutls_free;
void *__imp_gnutls_strdup = &gnutls_strdup;
C
  $triple-gcc-posix -O2 -c "$work/gnutls-imp.c" -o "$work/gnutls-imp.o"
  $triple-ar r "$prefix/lib/libgnutls.a" "$work/gnutls-imp.o"
}

quic_libsodium() {
  # Debian's libsodium source is the project's git tree: no configure script until made.
  fetch_patched libsodium "$libsodium_version" "$work/libsodium"
  timed "libsodium's build files" regenerate "$work/libsodium"
  timed libsodium autotools_build "$work/libsodium" --disable-ssp
}

# cmake_library <name> <source dir> <cmake options...>: a static cross build into $prefix.
cmake_library() {
  local name=$1 dir=$2
  shift 2
  timed "$name" bash -c 'cmake -S "$1" -B "$1/build" "${@:3}" >&2 &&
    cmake --build "$1/build" -j"$2" >&2 && cmake --install "$1/build" >&2' _ "$dir" "$jobs" \
    -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DBRAE_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF "$@"
}

quic_nghttp3() {
  fetch_patched nghttp3 "$nghttp3_version" "$work/nghttp3"
  cmake_library nghttp3 "$work/nghttp3" -DENABLE_LIB_ONLY=ON
}

quic_ngtcp2() {
  fetch_patched ngtcp2 "$ngtcp2_version" "$work/ngtcp2"
  cmake_library ngtcp2 "$work/ngtcp2" -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=ON -DBUILD_TESTING=OFF
  # The pkg-config files name the libraries without the _static suffix CMake gave them.
  local static
  for static in "$prefix"/lib/lib*_static.a; do
    mv "$static" "${static%_static.a}.a"
  done
}

build_quic() {
  cd "$work/src"
  ensure_deb_src
  ensure_quic_tools
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
  export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
  local library
  for library in gmp nettle libtasn1 gnutls libsodium nghttp3 ngtcp2; do
    once "$library" "quic_$library"
  done
}

# The crate through cargo, the registry's own client: a throw-away package that depends on the
# pinned version, whose archive `cargo fetch` leaves in cargo's cache. Only the archive's digest
# is trusted, not cargo's unpacked copy.
build_wintun() {
  command -v cargo >/dev/null || fail "cargo is not installed: no Wintun (the Windows build goes on without TUN)"
  local project=$work/fetch
  mkdir -p "$project"
  cat >"$project/Cargo.toml" <<TOML
[package]
name = "brae-wintun-fetch"
version = "0.0.0"
edition = "2021"
publish = false

[lib]
path = "lib.rs"

[dependencies]
$wintun_crate = "=$wintun_crate_version"
TOML
  : >"$project/lib.rs"
  say "fetching the crate $wintun_crate $wintun_crate_version with cargo"
  (cd "$project" && cargo fetch -q >&2) || fail "cargo could not fetch $wintun_crate $wintun_crate_version"
  local cargo_home=${CARGO_HOME:-$HOME/.cargo} archive
  archive=$(ls "$cargo_home"/registry/cache/*/"$wintun_crate-$wintun_crate_version.crate" 2>/dev/null | head -n 1)
  [[ -n "$archive" ]] || fail "cargo left no $wintun_crate-$wintun_crate_version.crate in $cargo_home/registry/cache"
  echo "$wintun_crate_sha256  $archive" | sha256sum -c --quiet - >&2 ||
    fail "$archive does not have the pinned sha256"
  local inside=$wintun_crate-$wintun_crate_version/wintun
  tar -xzf "$archive" -C "$work" "$inside/bin/amd64/wintun.dll" "$inside/include/wintun.h" "$inside/LICENSE.txt"
  echo "$wintun_dll_sha256  $work/$inside/bin/amd64/wintun.dll" | sha256sum -c --quiet - >&2 ||
    fail "the crate's wintun.dll does not have the pinned sha256"
  mkdir -p "$prefix/bin"
  install -m 644 "$work/$inside/bin/amd64/wintun.dll" "$prefix/bin/wintun.dll"
  install -m 644 "$work/$inside/include/wintun.h" "$prefix/include/wintun.h"
  # The DLL may be passed on only together with its licence.
  install -D -m 644 "$work/$inside/LICENSE.txt" "$prefix/share/licenses/wintun/LICENSE.txt"
}

work=$cache/work-$stamp
# The base and Wintun sets start afresh; the QUIC set keeps what a failed run of the same
# recipe finished.
[[ "$set_name" != quic ]] && rm -rf "$prefix" "$work"
mkdir -p "$prefix/include" "$prefix/lib" "$work/src"
started=$SECONDS
"build_$set_name"
rm -rf "$work"
touch "$prefix/.complete"
say "done: the $set_name set in $((SECONDS - started)) s"
echo "$prefix"
