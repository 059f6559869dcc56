#!/usr/bin/env bash
# Notes the signing settings of the build's environment in FILE, rewriting it only when they
# changed, so that the package is rebuilt (and signed or not) when they change. The PIN of a
# token is never noted: a wrong one fails the build, and a corrected one is a new build run.
#   signing-state.sh FILE
set -eu
file=$1
describe() {  # a file's name, size and time: a changed certificate or key rebuilds too
  [ -n "$1" ] || { echo "(none)"; return; }
  case "$1" in  # a key in a token: its URI, unless it carries a PIN (which sign.sh refuses)
    pkcs11:*pin-value=* | pkcs11:*pin-source=*) echo "pkcs11: URI with a PIN"; return ;;
    pkcs11:*) echo "$1"; return ;;
  esac
  stat -c '%n %s %Y' "$1" 2>/dev/null || echo "$1 (unreadable)"
}
state=$(printf 'cert %s\nkey %s\nmodule %s\ntimestamp %s\nrelease %s\nno-timestamp %s\n' \
  "$(describe "${VELMORA_SIGN_CERT:-}")" "$(describe "${VELMORA_SIGN_KEY:-}")" \
  "$(describe "${VELMORA_SIGN_PKCS11_MODULE:-}")" "${VELMORA_SIGN_TIMESTAMP_URL:-(none)}" \
  "${VELMORA_SIGN_RELEASE:-0}" "${VELMORA_SIGN_NO_TIMESTAMP:-0}")
if [ ! -f "$file" ] || [ "$(cat "$file")" != "$state" ]; then
  printf '%s\n' "$state" > "$file"
fi
