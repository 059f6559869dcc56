#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's private prefix.
#   wine-run.sh x64|x86 PREFIX program.exe [args...]
# x64 programs run natively under wine64; x86 programs need 32-bit Wine and, on this CPU,
# qemu-i386 registered for 32-bit ELF files (scripts/sandbox.sh does that).
set -eu
arch=$1 prefix=$2
shift 2
export WINEPREFIX=$prefix WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
case "$arch" in
  x64) exec /usr/lib/wine/wine64 "$@" ;;
  x86) exec /usr/bin/wine "$@" ;;
  *) echo "wine-run.sh: unknown arch $arch" >&2; exit 2 ;;
esac
