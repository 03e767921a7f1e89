#!/usr/bin/env bash
# Generates fresh development provisioning values and their private halves, in step:
#   provisioning/dev.json          public values embedded into development builds
#   tools/sandbox/keys/            signing keys and node certificate keys for the sandbox
# Development values only: nothing here may be used for a real service.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
keys="$root/tools/sandbox/keys"
out="$root/provisioning/dev.json"
server_name="www.example.com"
seed_ids=(jp-01 us-01 th-01 tcn-01)

mkdir -p "$keys"
chmod 700 "$keys"
umask 077

hex_of() { od -An -v -tx1 | tr -d ' \n'; }
random_hex() { openssl rand "$1" | hex_of; }
ed25519_key() {  # <name>: writes keys/<name>.pem, prints the raw public key in hex
  openssl genpkey -algorithm ed25519 -out "$keys/$1.pem"
  openssl pkey -in "$keys/$1.pem" -pubout -outform DER | tail -c 32 | hex_of
}
json_text() {  # reads stdin, prints it as a JSON string
  awk 'BEGIN { ORS = "" } { gsub(/\\/, "\\\\"); gsub(/"/, "\\\""); if (NR > 1) print "\\n"; print }' |
    { printf '"'; cat; printf '"'; }
}
node_cert() {  # <id>: self-signed certificate usable as its own trust anchor for $server_name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=$server_name" -addext "subjectAltName=DNS:$server_name" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,digitalSignature,keyCertSign" \
    -addext "extendedKeyUsage=serverAuth" \
    -keyout "$keys/node-$1.key" -out "$keys/node-$1.crt" 2>/dev/null
}

trusted_a=$(ed25519_key config-signing-a)
trusted_b=$(ed25519_key config-signing-b)
policy=$(ed25519_key policy-signing)
blob_key=$(random_hex 32)
fleet_key=$(random_hex 32)
printf '%s' "$blob_key" >"$keys/blob.key"

{
  printf '{\n'
  printf '  "api": "https://api.brae.invalid",\n'
  printf '  "mirrors": [\n'
  printf '    "https://m1.brae.invalid/brae.bin",\n    "https://m2.brae.invalid/brae.bin",\n'
  printf '    "https://m3.brae.invalid/brae.bin",\n    "https://m4.brae.invalid/brae.bin"\n  ],\n'
  printf '  "blob_key": "%s",\n' "$blob_key"
  printf '  "trusted_keys": ["%s", "%s"],\n' "$trusted_a" "$trusted_b"
  printf '  "policy_key": "%s",\n' "$policy"
  printf '  "fleet_key": "%s",\n' "$fleet_key"
  printf '  "probe_url": "http://127.0.0.1:19790/generate_204",\n'
  printf '  "server_name": "%s",\n' "$server_name"
  printf '  "seed_nodes": {\n'
  for i in "${!seed_ids[@]}"; do
    id=${seed_ids[$i]}
    node_cert "$id"
    password=$(random_hex 16)
    obfs=$(random_hex 16)
    printf '%s\n%s\n' "$password" "$obfs" >"$keys/node-$id.secrets"
    sep=$([[ $i -lt $((${#seed_ids[@]} - 1)) ]] && echo "," || echo "")
    printf '    "%s": {\n' "$id"
    printf '      "host": "127.0.0.%d",\n' $((i + 1))
    printf '      "password": "%s",\n' "$password"
    printf '      "obfs_password": "%s",\n' "$obfs"
    printf '      "tls_cert": %s\n' "$(json_text <"$keys/node-$id.crt")"
    printf '    }%s\n' "$sep"
  done
  printf '  }\n}\n'
} >"$out.tmp"
chmod 644 "$out.tmp"
mv "$out.tmp" "$out"
echo "wrote $out and $keys" >&2
