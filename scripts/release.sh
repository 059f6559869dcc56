#!/usr/bin/env bash
# Cuts a release of the shipped 32-bit program: a clean build of the committed source, signed
# when the signing settings of scripts/sign.sh are in the environment, and DIST (default dist/)
# with the program, the package, SHA256SUMS and a CycloneDX 1.5 bill of materials.
#   scripts/release.sh [--build-dir DIR] [DIST]
# --build-dir takes the program from an existing build tree of the windows-x86 preset instead
# of building it afresh (the tests use it; a real release builds clean).
# SOURCE_DATE_EPOCH (default: the last commit's time) sets every time stamp, so that
# scripts/verify-release.sh can rebuild the same bytes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=""
if [ "${1:-}" = --build-dir ]; then build=$(cd "$2" && pwd); shift 2; fi
[ "$#" -le 1 ] || { echo "usage: $0 [--build-dir DIR] [DIST]" >&2; exit 2; }
dist=${1:-$top/dist}

commit=$(git -C "$top" rev-parse HEAD)
if [ -z "$build" ]; then
  if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
    echo "release.sh: the work tree has uncommitted changes; a release is built from a commit" >&2
    exit 1
  fi
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  build=$scratch/build
  echo "release.sh: clean build of $commit in $build"
  (cd "$top" && cmake --preset windows-x86 -B "$build" -DBUILD_TESTING=OFF >"$scratch/configure.log" 2>&1) ||
    { cat "$scratch/configure.log" >&2; exit 1; }
  cmake --build "$build" --target VelmoraUpdater -j"${VELMORA_JOBS:-2}" >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log" >&2; exit 1; }
fi
exe=$build/VelmoraUpdater.exe
[ -f "$exe" ] || { echo "release.sh: $exe missing" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
epoch=$(cat "$build/source-date-epoch.txt")
cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -1)

# Signing settings: a certificate or a key, as build-msi.sh decides (a half-given setting makes
# sign.sh fail, and with it the release). A release signature needs a time stamp (sign.sh's
# release rule) unless VELMORA_SIGN_NO_TIMESTAMP=1 waives it.
signing=0
if [ -n "${VELMORA_SIGN_CERT:-}${VELMORA_SIGN_KEY:-}" ]; then
  signing=1
fi
sign() { VELMORA_SIGN_RELEASE=1 "$top/scripts/sign.sh" "$@"; }

rm -rf "$dist"
mkdir -p "$dist"
msi=VelmoraUpdater-$version.msi
cp "$exe" "$dist/VelmoraUpdater.exe"
if [ "$signing" = 1 ]; then
  sign "$dist/VelmoraUpdater.exe"
fi
# The package packs the program as released (signed or not) and is signed on its own.
env $(env | sed -n 's/^\(VELMORA_SIGN_[A-Z0-9_]*\)=.*/-u \1/p') SOURCE_DATE_EPOCH="$epoch" \
  "$top/packaging/build-msi.sh" "$version" "$dist/VelmoraUpdater.exe" "$dist/$msi"
if [ "$signing" = 1 ]; then
  sign "$dist/$msi"
  echo "release.sh: program and package signed"
else
  echo "release.sh: NOT SIGNED: no signing settings (VELMORA_SIGN_CERT and VELMORA_SIGN_KEY, see scripts/sign.sh) in the environment" >&2
fi
files=(VelmoraUpdater.exe "$msi")
if [ -f "$build/update-server.txt" ]; then
  cp "$build/update-server.txt" "$dist/update-server.txt"
  files+=(update-server.txt)
fi

python3 "$top/tools/release/make-sbom.py" --exe "$dist/VelmoraUpdater.exe" --msi "$dist/$msi" \
  --version "$version" --commit "$commit" --epoch "$epoch" --cxx "$cxx" --output "$dist/sbom.cdx.json"
files+=(sbom.cdx.json)
[ -d "$top/tools/release/node_modules" ] ||
  { echo "release.sh: the SBOM validator is not installed: run scripts/setup.sh" >&2; exit 1; }
node "$top/tools/release/validate-sbom.js" "$dist/sbom.cdx.json"
(cd "$dist" && sha256sum "${files[@]}" > SHA256SUMS)

echo "release.sh: hardening of the shipped program:"
python3 "$top/tools/release/pe-hardening.py" "$dist/VelmoraUpdater.exe" || true
twin=$top/build/windows-x64/VelmoraUpdater.exe
if [ -f "$twin" ]; then
  echo "release.sh: and of the 64-bit twin in build/windows-x64 (not released):"
  python3 "$top/tools/release/pe-hardening.py" "$twin" || true
fi
echo "release.sh: $dist for $commit (SOURCE_DATE_EPOCH=$epoch):"
cat "$dist/SHA256SUMS"
