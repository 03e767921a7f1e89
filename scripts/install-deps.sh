#!/usr/bin/env bash
# Installs what the Linux build and its tests need, from Debian's packages only.
#   install-deps.sh            the Linux build and its tests
#   install-deps.sh windows    also the Windows cross build and its tests under wine
#   install-deps.sh fuzz       also clang and libFuzzer for scripts/fuzz.sh
# Idempotent: packages already present are left alone and apt is not asked at all.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache mold git python3 ca-certificates
  # libraries
  libasio-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  libqrencode-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev
  libsodium-dev libnftables-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # page tests: headless Chromium driven over WebDriver, a Chinese font for their screenshots
  chromium chromium-driver fonts-wqy-microhei
  # the system proxy on Linux is GNOME's, set through gsettings
  libglib2.0-bin gsettings-desktop-schemas
)
if [[ "${1:-}" == windows ]]; then
  packages+=(
    g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 libz-mingw-w64-dev
    wine wine64 xvfb xauth
    # the end-to-end wine test reads the state document with jq
    jq curl
    # the tray test's screenshots
    imagemagick x11-apps
    # the setup program (scripts/package-windows.sh)
    nsis
    # building the Debian source packages
    dpkg-dev make perl googletest
  )
fi
if [[ "${1:-}" == fuzz ]]; then
  packages+=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_prefix=()
if ((EUID != 0)); then
  sudo_prefix=(sudo)
fi

# Another apt (unattended upgrades, a parallel install) may hold the lock; wait for it.
apt_options=(-o DPkg::Lock::Timeout=600 -y -q)
export DEBIAN_FRONTEND=noninteractive

echo "install-deps: installing ${missing[*]}" >&2
"${sudo_prefix[@]}" apt-get "${apt_options[@]}" update
"${sudo_prefix[@]}" apt-get "${apt_options[@]}" install --no-install-recommends "${missing[@]}"
