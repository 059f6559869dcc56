#!/usr/bin/env bash
# Runs one Windows test, or one case of it, under Wine: builds the tree, and inside the
# sandbox sets the tree's Wine prefix up around it and tears it down afterwards.
#   scripts/wine-test.sh [--x86] win.PROGRAM[:GTEST_FILTER]
#   scripts/wine-test.sh [--x86] e2e.MODULE[.Class[.test_case]]
# Examples:
#   scripts/wine-test.sh win.store_test
#   scripts/wine-test.sh win.folderguard_test:FolderGuardTest.HoldsOnlyTheFolderThatWasJudged
#   scripts/wine-test.sh e2e.test_terminal.TerminalRun.test_ctrl_c_stops_with_status_zero
#   scripts/wine-test.sh --x86 e2e.test_shipped_file
# The 64-bit twin's tree (windows-x64) unless --x86 names the shipped program's (windows-x86).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 [--x86] win.PROGRAM[:GTEST_FILTER] | e2e.MODULE[.Class[.test]]" >&2; exit 2; }
args=("$@")  # as given, for the run inside the sandbox
preset=windows-x64 arch=x64
if [ "${1:-}" = --x86 ]; then preset=windows-x86 arch=x86; shift; fi
[ $# -eq 1 ] || usage
test=$1
case "$test" in
  win.?* | e2e.test_?*) ;;
  *) usage ;;
esac

build=$top/build/$preset
if [ -z "${VELMORA_IN_SANDBOX:-}" ]; then
  [ "$arch" = x64 ] || "$top/scripts/setup.sh" --x86 >/dev/null
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
  server=$(cat "$build/update-server.txt")
  exec "$top/scripts/sandbox.sh" --server "$server" "$0" "${args[@]}"
fi

server=$(cat "$build/update-server.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
prefix=$build/wineprefix
"$top/scripts/wine-prefix.sh" setup "$arch" "$prefix" "$build" "$server"
trap '"$top/scripts/wine-prefix.sh" teardown "$arch" "$prefix" "$build"' EXIT
status=0
case "$test" in
  win.*)
    name=${test#win.}
    program=${name%%:*}
    filter=()
    [ "$program" = "$name" ] || filter=(--gtest_filter="${name#*:}")
    "$top/scripts/wine-run.sh" "$arch" "$prefix" "$build/tests/$program.exe" "${filter[@]}" || status=$?
    ;;
  e2e.*)
    (cd "$top/tests/e2e" &&
      VELMORA_ARCH=$arch VELMORA_BUILD=$build VELMORA_SOURCE=$top WINEPREFIX=$prefix \
      VELMORA_UPDATE_SERVER=$server VELMORA_VERSION=$version \
      python3 -m unittest -v "${test#e2e.}") || status=$?
    ;;
esac
exit "$status"
