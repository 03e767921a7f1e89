#!/usr/bin/env bash
# The .exe may import only Windows system DLLs: no MinGW runtime DLL may travel with it.
set -euo pipefail
exe=$1
allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|mswsock|crypt32|bcrypt|ncrypt|iphlpapi|wininet|shlwapi|msvcrt|ntdll|rpcrt4|secur32|userenv|version|comctl32|comdlg32|dnsapi|wldap32|normaliz)\.dll$|^api-ms-win-'
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
echo "$exe imports: $(echo $imports)"
bad=$(grep -Ev "$allowed" <<<"$imports" || true)
if [[ -n "$bad" ]]; then
  echo "not a system DLL: $bad" >&2
  exit 1
fi
