#!/usr/bin/env bash
# Installs the reference servers that the `interop` tests run as servers on 127.0.0.1, each
# with Go's ordinary `go install` at a pinned version. Idempotent: a peer already installed at
# its version is left alone. Nothing here is linked into or shipped with the program.
#   install-test-peers.sh          every peer
#   install-test-peers.sh vless    one peer
# Peers land in $BRAE_TEST_PEERS (default /opt/brae-test-peers)/bin.
set -euo pipefail

peers_dir=${BRAE_TEST_PEERS:-/opt/brae-test-peers}

# go install names the binary after the package directory; put it under the name we want.
go_install_as() {
  local name=$1 module_path=$2 version=$3
  local stamp="$peers_dir/$name.version"
  if [[ -x "$peers_dir/bin/$name" && "$(cat "$stamp" 2>/dev/null)" == "$version" ]]; then
    return
  fi
  command -v go >/dev/null || { echo "install-test-peers: go is not installed" >&2; return 1; }
  local gobin
  gobin=$(mktemp -d)
  GOBIN="$gobin" GOFLAGS=-mod=mod go install "$module_path@$version"
  mkdir -p "$peers_dir/bin"
  mv "$gobin/$(basename "$module_path")" "$peers_dir/bin/$name"
  rm -rf "$gobin"
  echo "$version" >"$stamp"
}

# The reference VLESS server with Reality and Vision (core/vless interop tests).
install_vless_peer() {
  go_install_as xray github.com/xtls/xray-core/main v1.260327.0
}

case "${1:-all}" in
  vless) install_vless_peer ;;
  all) install_vless_peer ;;
  *) echo "install-test-peers: unknown peer ${1}" >&2; exit 2 ;;
esac
