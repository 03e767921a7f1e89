#!/usr/bin/env bash
# Installs the reference servers of the node protocols as test peers, with Go's ordinary
# `go install` at pinned versions, into ${BRAE_TEST_PEERS:-$HOME/.cache/brae/test-peers}/bin.
# Tests labelled `interop` run them as servers on 127.0.0.1 only; without them they skip.
# Idempotent: a peer already installed at its pinned version is left alone.
set -euo pipefail

peers=${BRAE_TEST_PEERS:-$HOME/.cache/brae/test-peers}
bin="$peers/bin"
mkdir -p "$bin"

if ! command -v go >/dev/null; then
  echo "install-test-peers: go is not installed; interop tests will skip" >&2
  exit 0
fi

# name, module, pinned version, the binary `go install` makes
install_peer() {
  local name=$1 module=$2 version=$3 built=$4
  if [[ -x "$bin/$name" && "$(cat "$bin/$name.version" 2>/dev/null)" == "$module@$version" ]]; then
    return 0
  fi
  local tmp
  tmp=$(mktemp -d)
  if GOBIN="$tmp" GOFLAGS=-buildvcs=false go install "$module@$version"; then
    mv "$tmp/$built" "$bin/$name"
    echo "$module@$version" >"$bin/$name.version"
    echo "install-test-peers: $name from $module@$version" >&2
  else
    echo "install-test-peers: could not install $module@$version; its interop tests will skip" >&2
  fi
  rm -rf "$tmp"
}

install_peer hysteria github.com/apernet/hysteria/app/v2 v2.6.1 app
