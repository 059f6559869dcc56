#!/usr/bin/env bash
# Runs one Windows test program in a prefix of its own whose wineserver runs under umask 0, so
# that folders are made with the mode their security descriptor asks for (a folder made with
# default security reads back as one Everyone may change): the only way Wine shows whether the
# guard gives the folders it makes the protected access list.
#   wine-umask0.sh x64|x86 PREFIX BUILD_DIR program.exe [args...]
set -eu
arch=$1 prefix=$2 build=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
umask 0
export WINEPREFIX=$prefix
trap '"$here/wine-prefix.sh" teardown "$arch" "$prefix" "$build"' EXIT
"$here/wine-prefix.sh" setup "$arch" "$prefix" "$build"
"$here/wine-run.sh" "$arch" "$prefix" "$@"
