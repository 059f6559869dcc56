#!/usr/bin/env bash
# Builds the updater and runs it in terminal mode under Wine until Ctrl+C.
#   scripts/demo.sh [--x86]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=windows-x64 arch=x64 setup=()
if [ "${1:-}" = --x86 ]; then preset=windows-x86 arch=x86 setup=(--x86); fi
scripts/setup.sh "${setup[@]}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
build=$PWD/build/$preset
exec scripts/sandbox.sh bash -c "
  scripts/wine-prefix.sh setup $arch '$build/wineprefix' '$build' >/dev/null
  trap 'scripts/wine-prefix.sh teardown $arch \"$build/wineprefix\" \"$build\"' EXIT
  scripts/wine-run.sh $arch '$build/wineprefix' '$build/VelmoraUpdater.exe'
"
