#!/usr/bin/env bash
# Installs everything the build, the package, the tests and the demo need, when it is missing.
# Safe to run again: it only installs what is absent.
#   scripts/setup.sh          64-bit toolchains, wine64, test tools
#   scripts/setup.sh --x86    also 32-bit Wine and qemu-i386 to run the shipped 32-bit program
#   scripts/setup.sh --fuzz   also clang with libFuzzer for scripts/fuzz.sh
#   scripts/setup.sh --bench  also the load generator of the benchmark (h2load)
set -euo pipefail

want_x86=0
want_fuzz=0
want_bench=0
for a in "$@"; do
  case "$a" in
    --x86) want_x86=1 ;;
    --fuzz) want_fuzz=1 ;;
    --bench) want_bench=1 ;;
    *) echo "usage: $0 [--x86] [--fuzz] [--bench]" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/quiet.sh"
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

packages=(
  cmake ninja-build make python3 openssl iproute2 util-linux curl ca-certificates
  zlib1g-dev g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  mingw-w64-tools libz-mingw-w64-dev
  wine64 googletest g++ nginx-light
  wixl msitools osslsigncode
  softhsm2 libengine-pkcs11-openssl
)
[ "$want_fuzz" = 0 ] || packages+=(clang libclang-rt-14-dev)
[ "$want_bench" = 0 ] || packages+=(nghttp2-client)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

updated=0
apt_update() {
  [ "$updated" = 1 ] && return 0
  quiet $sudo apt-get update -qq
  updated=1
}

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  quiet $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The distribution's nginx service would hold port 80 for nothing; tests start their own
# instances in a private network namespace.
if [ "${#missing[@]}" -gt 0 ] && printf '%s\n' "${missing[@]}" | grep -qx nginx-light; then
  $sudo service nginx stop >/dev/null 2>&1 || true
fi

# The release tooling's SBOM validator (tools/release) and the CI tooling's workflow validator
# (tools/ci), each at the versions of its lock file. Node and npm from Debian unless the machine
# already has them (another source's nodejs brings npm).
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  apt_update
  quiet $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi
if [ ! -d "$root/tools/release/node_modules" ]; then
  echo "setup: installing the release tooling (npm)"
  quiet npm ci --prefix "$root/tools/release" --no-audit --no-fund
fi
if [ ! -d "$root/tools/ci/node_modules" ]; then
  echo "setup: installing the CI tooling (npm)"
  quiet npm ci --prefix "$root/tools/ci" --no-audit --no-fund
fi

if [ "$want_x86" = 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
    updated=0
  fi
  if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed'; then
    echo "setup: installing 32-bit Wine"
    apt_update
    quiet $sudo apt-get install -y -qq --no-install-recommends wine wine32:i386
  fi
  # The release after this one has a statically linked qemu-i386 fast enough to run 32-bit Wine;
  # take just that binary from its package without touching the system's apt configuration.
  qemu="$root/build/tools/qemu-i386"
  if [ ! -x "$qemu" ]; then
    echo "setup: fetching qemu-i386"
    tmp=$(mktemp -d)
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$uri" ] || uri=http://deb.debian.org/debian
    echo "deb $uri trixie main" > "$tmp/sources.list"
    mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial"
    aptopts=(-o Dir::Etc::SourceList="$tmp/sources.list" -o Dir::Etc::SourceParts=/nonexistent
             -o Dir::State::Lists="$tmp/lists" -o Dir::Cache="$tmp/cache" -o APT::Architecture=amd64
             -o APT::Architectures=amd64 -o APT::Sandbox::User=root)
    quiet apt-get "${aptopts[@]}" update -qq
    (cd "$tmp" && quiet apt-get "${aptopts[@]}" download qemu-user/trixie)
    quiet dpkg -x "$tmp"/qemu-user_*.deb "$tmp/x"
    mkdir -p "$(dirname "$qemu")"
    cp "$tmp/x/usr/bin/qemu-i386" "$qemu"
    rm -rf "$tmp"
  fi
fi
echo "setup: ready"
