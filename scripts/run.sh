#!/usr/bin/env bash
# Installs what the build needs, builds the program and the sandbox service, starts the sandbox
# on 127.0.0.1 and the program pointed at it. Arguments go to the program. Ctrl-C stops both;
# the program restores the proxy settings on its way out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target brae brae-sandbox brae-publish

work=$(mktemp -d)
sandbox_pid=""
cleanup() {
  [[ -n "$sandbox_pid" ]] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

./build/tools/sandbox/brae-sandbox -blob "$work/brae.bin" -keys tools/sandbox/keys \
  -policy-key tools/sandbox/keys/policy-signing.pem >"$work/sandbox.out" &
sandbox_pid=$!
origin=""
for _ in $(seq 100); do
  origin=$(sed -n 's/^api: //p' "$work/sandbox.out")
  [[ -n "$origin" ]] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { echo "run: the sandbox did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$origin" ]] || { echo "run: the sandbox did not announce its origin" >&2; exit 1; }

# The mirror's document: a notice that says where the program is connected. Its control-plane
# origin must be https, so the program is pinned to the sandbox's plain-HTTP origin with -api.
cat >"$work/doc.json" <<DOC
{"api":"https://api.brae.invalid","invite":"${origin}/i/","mirrors":[],"notice":"已连接本机沙盒服务","serial":1}
DOC
./build/tools/sandbox/brae-publish -doc "$work/doc.json" -key tools/sandbox/keys/config-signing-a.pem \
  -blob-key tools/sandbox/keys/blob.key -out "$work/brae.bin"

echo "sandbox: $origin"
# In the foreground, so that Ctrl-C reaches the program and it shuts down in order.
./build/brae -api "$origin" -mirror "$origin/brae.bin" "$@"
