#!/usr/bin/env bash
# Starts brae.exe under wine with -window=false, reads its control URL and asks for the state
# document from Linux over 127.0.0.1.
set -euo pipefail
exe=$1
out=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$out"' EXIT

# The files exist before the loop reads them: the background job opens them only when it runs.
: >"$out/stdout"
: >"$out/stderr"
wine "$exe" -window=false >"$out/stdout" 2>"$out/stderr" &
pid=$!

url=""
for _ in $(seq 1 600); do  # up to 60 s: the first wine start in a prefix is slow
  url=$(head -n 1 "$out/stdout" | tr -d '\r')
  [[ -n "$url" ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ "$url" != http://127.0.0.1:* ]]; then
  echo "no control URL; stderr:" >&2
  cat "$out/stderr" >&2
  exit 1
fi
port=${url##*:}

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/state HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&3
answer=$(cat <&3)
exec 3<&-
status=$(head -n 1 <<<"$answer" | tr -d '\r')
body=$(tail -n 1 <<<"$answer")
echo "$url: $status"
echo "$body"
[[ "$status" == "HTTP/1.1 200 OK" ]] || { echo "unexpected status" >&2; exit 1; }
[[ "$body" == *'"platform":"windows"'* ]] || { echo "no windows platform in the state" >&2; exit 1; }
[[ "$body" == *'"headline":"未连接"'* ]] || { echo "no idle headline in the state" >&2; exit 1; }
