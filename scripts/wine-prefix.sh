#!/usr/bin/env bash
# Creates the build tree's Wine prefix, trusts the test CA in it and keeps one wineserver
# running for the whole test run (process starts then take a tenth of a second).
#   wine-prefix.sh setup|teardown x64|x86 PREFIX BUILD_DIR [SERVER_NAME]
set -eu
action=$1 arch=$2 prefix=$3 build=$4 name=${5:-updates.almerit.de}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/quiet.sh"
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
server=/usr/lib/wine/wineserver64
# Z: is the Unix root in every prefix.
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

case "$action" in
  setup)
    if [ ! -f "$prefix/system.reg" ]; then
      mkdir -p "$prefix"
      quiet /usr/lib/wine/wine64 wineboot -i
      # A fresh prefix can leave two services.exe, each with its own service database, which
      # answer alternately; end the boot's server and wait for it, so that exactly one runs.
      "$server" -k </dev/null >/dev/null 2>&1 || true
      "$server" -w </dev/null >/dev/null 2>&1 || true
    fi
    # Wine's daemons inherit standard handles: keep them off the caller's pipes, or the
    # caller (ctest) waits for an end-of-file that never comes.
    "$server" -p </dev/null >/dev/null 2>&1 || true  # fails when one runs already
    # The first process starts services.exe and friends, which keep its standard handles:
    # start them here, away from the pipes of the test that would run first.
    quiet /usr/lib/wine/wine64 cmd /c exit
    "$here/../tools/make-certs.sh" "$build/certs" "$name"
    if [ -f "$build/trustca.exe" ] && [ ! -f "$prefix/.velmora-ca-trusted" ]; then
      quiet "$here/wine-run.sh" "$arch" "$prefix" "$build/trustca.exe" "$(winpath "$build/certs/ca.der")"
      touch "$prefix/.velmora-ca-trusted"
    fi
    ;;
  teardown)
    "$server" -k 2>/dev/null || true
    ;;
  *) echo "usage: $0 setup|teardown x64|x86 PREFIX BUILD_DIR" >&2; exit 2 ;;
esac
