#!/usr/bin/env bash
# The updater doing its job on this machine: builds it, publishes server/sample/ with
# server/publish and starts the bundled update server (nginx with
# server/nginx/velmora-update.conf, serving the published release) in a private network
# sandbox where the update server's name points to it, and runs VelmoraUpdater.exe in terminal
# mode under Wine. Log lines appear as they come; Ctrl+C stops the updater, and the files it
# stored are shown.
#   scripts/demo.sh          the 64-bit twin
#   scripts/demo.sh --x86    the shipped 32-bit program (32-bit Wine through qemu)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=windows-x64 arch=x64 setup=()
case "${1:-}" in
  "") ;;
  --x86) preset=windows-x86 arch=x86 setup=(--x86) ;;
  *) echo "usage: $0 [--x86]" >&2; exit 2 ;;
esac

if [ -z "${VELMORA_IN_SANDBOX:-}" ]; then
  scripts/setup.sh "${setup[@]}"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
  server=$(sed -n 's/^UPDATE_SERVER:STRING=//p' "build/$preset/CMakeCache.txt")
  exec scripts/sandbox.sh --server "$server" "$0" "$@"
fi

build=$PWD/build/$preset
prefix=$build/wineprefix
work=$build/demo
server=$(sed -n 's/^UPDATE_SERVER:STRING=//p' "$build/CMakeCache.txt")
data=$prefix/drive_c/ProgramData/Almerit/Velmora

echo "== preparing the Wine prefix (first time: about half a minute)"
scripts/wine-prefix.sh setup "$arch" "$prefix" "$build" "$server"
rm -f "$work/nginx/access.log"
# Laid out as on a real update server: a release folder per publication, current linking to it.
echo "== publishing server/sample into $work/root"
mkdir -p "$work/root"
server/publish "$work/root" server/sample | sed 's/^/   /'
tools/run-nginx.sh start "$work/nginx" "$build/certs" "$work/root" "$server"
cleanup() {
  tools/run-nginx.sh stop "$work/nginx"
  scripts/wine-prefix.sh teardown "$arch" "$prefix" "$build"
}
trap cleanup EXIT

rm -rf "$data"  # start from an empty data folder, as on a new machine
echo "== update server: https://$server/v1/NAME/ serving $work/root/current -> $(readlink "$work/root/current")"
echo "== data folder:   C:\\ProgramData\\Almerit\\Velmora = $data"
echo "== running VelmoraUpdater.exe in terminal mode; press Ctrl+C to stop it"
# Ctrl+C reaches the updater (Wine turns it into CTRL_C_EVENT); this script carries on after it.
trap 'true' INT
scripts/wine-run.sh "$arch" "$prefix" "$build/VelmoraUpdater.exe" || echo "== exit status $?"
trap - INT

echo
echo "== requests the update server saw:"
sed 's/^/   /' "$work/nginx/access.log" 2>/dev/null | tail -n 6
echo "== files in the data folder:"
for f in "$data"/*; do
  [ -e "$f" ] || { echo "   (none)"; break; }
  name=$(basename "$f") served=server/sample/$(basename "$f" .txt)
  same=""
  [ -f "$served" ] && same=", byte for byte as served: $(cmp -s "$f" "$served" && echo yes || echo no)"
  printf '   %-20s %6d bytes%s\n' "$name" "$(stat -c %s "$f")" "$same"
done
