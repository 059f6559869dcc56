#!/usr/bin/env bash
# Signs Windows files (programs, installer packages) in place with an Authenticode SHA-256
# signature, using osslsigncode.
#   sign.sh FILE...
#   sign.sh --check    checks the settings below as signing would, and signs nothing (the PIN
#                      and the time-stamping server are tried only by signing)
# Settings, from the environment (the key, its PIN and the certificate never live in the source tree):
#   VELMORA_SIGN_CERT           PEM file: the code-signing certificate, then its intermediates
#   VELMORA_SIGN_KEY            the certificate's private key: a PEM file, or the PKCS#11 URI of a
#                               key held in a token, e.g. "pkcs11:token=Release;object=signing"
#   VELMORA_SIGN_PKCS11_MODULE  with a PKCS#11 key: the token's PKCS#11 module (a .so file)
#   VELMORA_SIGN_PIN            with a PKCS#11 key: the token's user PIN. osslsigncode reads it
#                               from a pipe, so it shows on no command line and in no child's
#                               environment; it is never printed. A URI that carries a PIN itself
#                               (pin-value, pin-source) is refused. A refused PIN stops sign.sh at
#                               the first file, as tokens lock after a few wrong tries.
#   VELMORA_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping server, so that the signature stays
#                               valid after the certificate expires; optional, except:
#   VELMORA_SIGN_RELEASE        1: this signs a release, which must carry a time stamp: without
#                               VELMORA_SIGN_TIMESTAMP_URL nothing is signed and sign.sh fails
#   VELMORA_SIGN_NO_TIMESTAMP   1: sign a release without a time stamp all the same (its
#                               signature then ends with the certificate)
# The two switches take 0 or 1 (empty is 0). The signature's description, the program name that
# Windows shows when it asks for elevation, is the service's display name, read from the
# program's own source (src/common/config.h) so that the two cannot drift apart.
set -euo pipefail

check=0
if [ "${1:-}" = --check ] && [ "$#" -eq 1 ]; then
  check=1
  shift
elif [ "$#" -eq 0 ]; then
  echo "usage: $0 FILE... | --check" >&2
  exit 2
fi
fail() {
  echo "sign.sh: $*" >&2
  exit 1
}
missing=()
[ -n "${VELMORA_SIGN_CERT:-}" ] || missing+=(VELMORA_SIGN_CERT)
[ -n "${VELMORA_SIGN_KEY:-}" ] || missing+=(VELMORA_SIGN_KEY)
if [ "${#missing[@]}" -gt 0 ]; then
  fail "not signing: ${missing[*]} not set (VELMORA_SIGN_CERT: PEM certificate chain," \
       "VELMORA_SIGN_KEY: PEM private key or pkcs11: URI)"
fi

switch() {  # the value of a 0/1 setting; anything else is a mistake, not a silent "no"
  case "${!1:-0}" in
    0 | 1) echo "${!1:-0}" ;;
    *) echo "sign.sh: $1 must be 0 or 1, not '${!1}'" >&2; return 1 ;;
  esac
}
release=$(switch VELMORA_SIGN_RELEASE)
no_timestamp=$(switch VELMORA_SIGN_NO_TIMESTAMP)
timestamp=${VELMORA_SIGN_TIMESTAMP_URL:-}
if [ "$no_timestamp" = 1 ] && [ -n "$timestamp" ]; then
  fail "VELMORA_SIGN_NO_TIMESTAMP=1 and VELMORA_SIGN_TIMESTAMP_URL are both set; unset one"
fi
if [ "$release" = 1 ] && [ -z "$timestamp" ] && [ "$no_timestamp" = 0 ]; then
  fail "not signing: a release (VELMORA_SIGN_RELEASE=1) needs a time stamp: set" \
       "VELMORA_SIGN_TIMESTAMP_URL, or VELMORA_SIGN_NO_TIMESTAMP=1 to sign without one"
fi

cert=$VELMORA_SIGN_CERT key=$VELMORA_SIGN_KEY pin=""
case "$cert" in
  pkcs11:*) fail "not signing: VELMORA_SIGN_CERT must be a PEM file: export the certificate chain from the token" ;;
esac
[ -r "$cert" ] || fail "cannot read $cert"
options=(-h sha256 -certs "$cert" -key "$key")
case "$key" in
  pkcs11:*)
    # A PIN inside the URI would show on osslsigncode's command line (and in
    # the messages below).
    if [[ "$key" =~ [:\;?]pin-(value|source)= ]]; then
      fail "not signing: VELMORA_SIGN_KEY carries a PIN; give it in VELMORA_SIGN_PIN instead"
    fi
    module=${VELMORA_SIGN_PKCS11_MODULE:-}
    [ -n "$module" ] || fail "not signing: VELMORA_SIGN_PKCS11_MODULE not set (the token's PKCS#11 module for $key)"
    [ -r "$module" ] || fail "cannot read $module"
    [ -n "${VELMORA_SIGN_PIN:-}" ] || fail "not signing: VELMORA_SIGN_PIN not set (the PIN of the token holding $key)"
    # Kept in this shell only: osslsigncode and the token's module do not inherit it.
    pin=$VELMORA_SIGN_PIN
    unset VELMORA_SIGN_PIN
    options+=(-pkcs11module "$module" -readpass -)
    ;;
  *)
    [ -r "$key" ] || fail "cannot read $key"
    ;;
esac

# The program's display name, from the line of config.h that the program itself compiles.
config=$(cd "$(dirname "$0")/.." && pwd)/src/common/config.h
name=$(sed -n 's/^inline constexpr std::string_view displayName = "\([^"\\]*\)";$/\1/p' "$config" 2>/dev/null || true)
[ -n "$name" ] && [ "$(printf '%s\n' "$name" | wc -l)" = 1 ] ||
  fail "cannot read the display name from $config (expected one plain string literal)"
options+=(-n "$name")
[ -z "$timestamp" ] || options+=(-ts "$timestamp")
if [ "$check" = 1 ]; then
  echo "sign.sh: the signing settings are complete"
  exit 0
fi

# The text of a failed osslsigncode run, with the PIN blanked should a module ever echo it.
without_pin() {
  if [ -n "$pin" ]; then printf '%s\n' "${1//"$pin"/(PIN)}"; else printf '%s\n' "$1"; fi
}

for file in "$@"; do
  # osslsigncode writes a new file; the signed copy replaces the original only when complete.
  tmp=$(mktemp "$file.XXXXXX")
  rm -f "$tmp"
  # The PIN goes through a pipe from the shell's own printf: no command line, no file.
  if ! out=$(printf '%s' "$pin" | osslsigncode sign "${options[@]}" -in "$file" -out "$tmp" 2>&1); then
    rm -f "$tmp"
    without_pin "$out" >&2
    # The token's answer, as PKCS#11 names it or as the OpenSSL engine words it.
    case "$out" in
      *CKR_PIN_INCORRECT* | *"PIN incorrect"* | *CKR_PIN_LEN_RANGE* | *"PIN len range"*)
        fail "signing $file failed: the token refused the PIN (VELMORA_SIGN_PIN is wrong); $file is unchanged" ;;
      *CKR_PIN_LOCKED* | *"PIN locked"*)
        fail "signing $file failed: the token's PIN is locked; $file is unchanged" ;;
    esac
    fail "signing $file failed"
  fi
  chmod --reference="$file" "$tmp"
  mv -f "$tmp" "$file"
  echo "sign.sh: signed $file"
done
