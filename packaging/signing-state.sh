#!/usr/bin/env bash
# Notes the signing settings of the build's environment in FILE, rewriting it only when they
# changed, so that the package is rebuilt (and signed or not) when they change.
#   signing-state.sh FILE
set -eu
file=$1
describe() {  # a file's name, size and time: a changed certificate or key rebuilds too
  [ -n "$1" ] || { echo "(none)"; return; }
  stat -c '%n %s %Y' "$1" 2>/dev/null || echo "$1 (unreadable)"
}
state=$(printf 'cert %s\nkey %s\ntimestamp %s\n' "$(describe "${VELMORA_SIGN_CERT:-}")" \
  "$(describe "${VELMORA_SIGN_KEY:-}")" "${VELMORA_SIGN_TIMESTAMP_URL:-(none)}")
if [ ! -f "$file" ] || [ "$(cat "$file")" != "$state" ]; then
  printf '%s\n' "$state" > "$file"
fi
