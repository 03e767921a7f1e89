#!/usr/bin/env bash
# Installs the reference servers that the `interop` tests run as servers on 127.0.0.1, each
# with Go's ordinary `go install` at a pinned version. Idempotent: a peer already installed at
# its version is left alone. Nothing here is linked into or shipped with the program. A peer
# that cannot be had is reported and its interop tests skip.
#   install-test-peers.sh              every peer
#   install-test-peers.sh vless|hy2    one peer
# Peers land in $BRAE_TEST_PEERS (default /opt/brae-test-peers)/bin.
set -euo pipefail

peers_dir=${BRAE_TEST_PEERS:-/opt/brae-test-peers}
# Go's own installer puts it here, outside the usual PATH.
[[ -x /usr/local/go/bin/go ]] && PATH=$PATH:/usr/local/go/bin

# go install names the binary after the package directory; put it under the name we want.
go_install_as() {
  local name=$1 module_path=$2 version=$3 built=$4
  local stamp="$peers_dir/$name.version"
  if [[ -x "$peers_dir/bin/$name" && "$(cat "$stamp" 2>/dev/null)" == "$version" ]]; then
    return 0
  fi
  command -v go >/dev/null || { echo "install-test-peers: go is not installed" >&2; return 1; }
  local gobin
  gobin=$(mktemp -d)
  if ! GOBIN="$gobin" GOFLAGS=-mod=mod go install "$module_path@$version"; then
    echo "install-test-peers: could not install $module_path@$version; its interop tests will skip" >&2
    rm -rf "$gobin"
    return 1
  fi
  mkdir -p "$peers_dir/bin"
  mv "$gobin/$built" "$peers_dir/bin/$name"
  rm -rf "$gobin"
  echo "$version" >"$stamp"
}

# The protocols' reference implementation: its one binary serves VLESS with Reality and Vision
# (core/vless interop tests) and Hysteria 2 (core/hysteria2 interop tests).
install_reference_peer() {
  go_install_as xray github.com/xtls/xray-core/main v1.260327.0 main
}

status=0
case "${1:-all}" in
  vless | hy2 | all) install_reference_peer || status=1 ;;
  *) echo "install-test-peers: unknown peer ${1}" >&2; exit 2 ;;
esac
exit "$status"
