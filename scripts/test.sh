#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the tests.
#   scripts/test.sh                              all tests under AddressSanitizer and
#                                                UndefinedBehaviorSanitizer, build in
#                                                build-address-undefined/
#   scripts/test.sh --sanitize thread --label unit
#                                                unit tests under ThreadSanitizer, build-thread/
#   scripts/test.sh --sanitize none              all tests, optimised build in build/
# With --label only that label's test executables are built.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize="address,undefined"
label=""
while (($#)); do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --label) label="$2"; shift 2 ;;
    *) echo "usage: $0 [--sanitize LIST] [--label LABEL]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
[[ "$sanitize" == none ]] && sanitize=""

build_dir=build
build_type=RelWithDebInfo
if [[ -n "$sanitize" ]]; then
  build_dir="build-${sanitize//,/-}"
  build_type=Debug
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DBRAE_SANITIZE="$sanitize" >/dev/null
if [[ -n "$label" ]]; then
  cmake --build "$build_dir" --target "${label}_tests"
else
  cmake --build "$build_dir"
fi

if [[ "$sanitize" == *thread* ]]; then
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1} suppressions=$PWD/cmake/tsan.supp"
fi

ctest_args=(--test-dir "$build_dir" --output-on-failure -j "$(nproc)")
[[ -n "$label" ]] && ctest_args+=(-L "$label")
ctest "${ctest_args[@]}"
