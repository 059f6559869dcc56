#!/usr/bin/env bash
# Stores a large body from the local test server with the updater's download and prints the
# time and peak working set, beside curl fetching the same URL. A benchmark, not a test.
#   scripts/sandbox.sh bench/download_bench.sh [BUILD_DIR] [MEGABYTES]
# BUILD_DIR defaults to build/windows-x64 (built, its prefix set up by ctest's wine_setup).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/windows-x64}" && pwd)
mb=${2:-256}
[ -n "${VELMORA_IN_SANDBOX:-}" ] || { echo "run inside scripts/sandbox.sh" >&2; exit 2; }
arch=x64; case "$build" in *x86*) arch=x86 ;; esac
prefix=$build/wineprefix
"$top/scripts/wine-prefix.sh" setup "$arch" "$prefix" "$build" updates.almerit.de

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
  "$top/scripts/wine-prefix.sh" teardown "$arch" "$prefix" "$build"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/data"
head -c "$((mb << 20))" /dev/urandom > "$work/root/big"
printf 'small' > "$work/root/small"

port=8443
python3 "$top/tools/update_server.py" --cert "$build/certs/server.pem" --key "$build/certs/server.key" \
  --port $port --root "$work/root" > "$work/server.log" &
server_pid=$!
for _ in $(seq 50); do grep -q serving "$work/server.log" 2>/dev/null && break; sleep 0.1; done

winpath() { local p=$1; echo "Z:${p//\//\\}"; }
fetch() {  # fetch NAME
  "$top/scripts/wine-run.sh" "$arch" "$prefix" "$build/fetchfile.exe" --stats \
    "https://updates.almerit.de:$port/v1/$1/" "$(winpath "$work/data")" "$1"
}

echo "== updater download, 5-byte body (the process's own baseline)"
fetch small
echo "== updater download, $mb MB body"
fetch big
cmp -s "$work/root/big" "$work/data/big" && echo "stored byte for byte" || echo "STORED FILE DIFFERS"
rm -f "$work/data/big"
echo "== curl, same URL, to a file"
curl -sS --cacert "$build/certs/ca.pem" -o "$work/data/big" \
  -w 'elapsed: %{time_total} s\n' "https://updates.almerit.de:$port/v1/big/"
/usr/bin/time -f 'curl peak resident set: %M KB' curl -sS --cacert "$build/certs/ca.pem" -o /dev/null \
  "https://updates.almerit.de:$port/v1/big/" 2>&1 || true
