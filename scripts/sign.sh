#!/usr/bin/env bash
# Signs Windows files (programs, installer packages) in place with an Authenticode SHA-256
# signature, using osslsigncode.
#   sign.sh FILE...
# Settings, from the environment (the key and certificate never live in the source tree):
#   VELMORA_SIGN_CERT           PEM file: the code-signing certificate, then its intermediates
#   VELMORA_SIGN_KEY            PEM file: the certificate's private key
#   VELMORA_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamping server, so that the
#                               signature stays valid after the certificate expires
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 FILE..." >&2
  exit 2
fi
missing=()
[ -n "${VELMORA_SIGN_CERT:-}" ] || missing+=(VELMORA_SIGN_CERT)
[ -n "${VELMORA_SIGN_KEY:-}" ] || missing+=(VELMORA_SIGN_KEY)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "sign.sh: not signing: ${missing[*]} not set (VELMORA_SIGN_CERT: PEM certificate chain, VELMORA_SIGN_KEY: PEM private key)" >&2
  exit 1
fi
for f in "$VELMORA_SIGN_CERT" "$VELMORA_SIGN_KEY"; do
  [ -r "$f" ] || { echo "sign.sh: cannot read $f" >&2; exit 1; }
done

options=(-h sha256 -certs "$VELMORA_SIGN_CERT" -key "$VELMORA_SIGN_KEY"
         -n "Almerit - Holmfarn Velmora Updater")
if [ -n "${VELMORA_SIGN_TIMESTAMP_URL:-}" ]; then
  options+=(-ts "$VELMORA_SIGN_TIMESTAMP_URL")
fi

for file in "$@"; do
  # osslsigncode writes a new file; the signed copy replaces the original only when complete.
  tmp=$(mktemp "$file.XXXXXX")
  rm -f "$tmp"
  if ! osslsigncode sign "${options[@]}" -in "$file" -out "$tmp" >"$tmp.log" 2>&1; then
    cat "$tmp.log" >&2
    rm -f "$tmp" "$tmp.log"
    echo "sign.sh: signing $file failed" >&2
    exit 1
  fi
  rm -f "$tmp.log"
  chmod --reference="$file" "$tmp"
  mv -f "$tmp" "$file"
  echo "sign.sh: signed $file"
done
