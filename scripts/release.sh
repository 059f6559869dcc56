#!/usr/bin/env bash
# Cuts a release of the shipped 32-bit program: a clean build of the committed source, signed
# when the signing settings of scripts/sign.sh are in the environment, and DIST (default dist/)
# with the program, the package, SHA256SUMS and a CycloneDX 1.5 bill of materials; then tags
# the commit v<version>.
#   scripts/release.sh [--build-dir DIR] [DIST]
# --build-dir takes the program from an existing build tree of the windows-x86 preset instead
# of building it afresh (the tests use it; a real release builds clean).
# SOURCE_DATE_EPOCH (default: the last commit's time) sets every time stamp, so that
# scripts/verify-release.sh can rebuild the same bytes.
# A version is released once: a work tree with changes or untracked files, a version whose tag
# names another commit, a signing setting that would fail, and a DIST that holds anything but
# an earlier release are refused before anything is built or touched. DIST is written in a
# temporary folder beside it and put in place only when complete.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=""
if [ "${1:-}" = --build-dir ]; then build=$(cd "$2" && pwd); shift 2; fi
[ "$#" -le 1 ] || { echo "usage: $0 [--build-dir DIR] [DIST]" >&2; exit 2; }
dist=${1:-$top/dist}
fail() { echo "release.sh: $*" >&2; exit 1; }

# --- Everything checked before anything is built or written.
commit=$(git -C "$top" rev-parse HEAD)
changes=$(git -C "$top" status --porcelain --untracked-files=all)
[ -z "$changes" ] ||
  fail "the work tree has uncommitted changes or untracked files; a release is built from a commit:"$'\n'"$changes"
# The version as the build takes it: project(VERSION) in CMakeLists.txt.
version=$(sed -n 's/^project(VelmoraUpdater VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no project(VelmoraUpdater VERSION x.y.z) in $top/CMakeLists.txt"
tag=v$version
if tagged=$(git -C "$top" rev-parse -q --verify "refs/tags/$tag^{commit}"); then
  [ "$tagged" = "$commit" ] ||
    fail "version $version is released already: tag $tag is on commit $tagged, not on $commit; raise the version (docs/release.md)"
fi
if [ -n "$build" ]; then
  built=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  [ "$built" = "$version" ] || fail "$build is a build of version '${built}', the commit's version is $version"
fi
# Signing settings: a certificate or a key, as build-msi.sh decides. A release signature needs
# a time stamp (sign.sh's release rule) unless VELMORA_SIGN_NO_TIMESTAMP=1 waives it.
signing=0
if [ -n "${VELMORA_SIGN_CERT:-}${VELMORA_SIGN_KEY:-}" ]; then
  signing=1
  VELMORA_SIGN_RELEASE=1 "$top/scripts/sign.sh" --check >/dev/null || fail "nothing built: fix the signing settings"
fi
[ -d "$top/tools/release/node_modules" ] || fail "the SBOM validator is not installed: run scripts/setup.sh"
release_files='^(VelmoraUpdater\.exe|VelmoraUpdater-[0-9.]+\.msi|update-server\.txt|sbom\.cdx\.json|SHA256SUMS)$'
if [ -e "$dist" ]; then
  [ -d "$dist" ] || fail "$dist is not a folder"
  others=()
  for entry in "$dist"/* "$dist"/.*; do
    name=${entry##*/}
    case "$name" in . | .. | '*' | '.*') continue ;; esac
    [[ "$name" =~ $release_files ]] || others+=("$name")
  done
  [ "${#others[@]}" -eq 0 ] ||
    fail "$dist holds files that are not a release's (${others[*]}); give an empty or new folder"
fi

# --- Build.
scratch=$(mktemp -d)
stage=""
trap 'rm -rf "$scratch" ${stage:+"$stage"}' EXIT
if [ -z "$build" ]; then
  build=$scratch/build
  echo "release.sh: clean build of $commit in $build"
  (cd "$top" && cmake --preset windows-x86 -B "$build" -DBUILD_TESTING=OFF >"$scratch/configure.log" 2>&1) ||
    { cat "$scratch/configure.log" >&2; exit 1; }
  cmake --build "$build" --target VelmoraUpdater -j"${VELMORA_JOBS:-2}" >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log" >&2; exit 1; }
  [ "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" = "$version" ] ||
    fail "the build's version differs from $version"
fi
exe=$build/VelmoraUpdater.exe
[ -f "$exe" ] || fail "$exe missing"
[ -f "$build/VelmoraUpdater.map" ] || fail "$build/VelmoraUpdater.map (the link map) missing"
epoch=$(cat "$build/source-date-epoch.txt")
sign() { VELMORA_SIGN_RELEASE=1 "$top/scripts/sign.sh" "$@"; }

# --- The release, in a folder beside DIST (the same file system: a rename puts it in place).
mkdir -p "$(dirname "$dist")"
stage=$(mktemp -d "$(dirname "$dist")/.$(basename "$dist").new.XXXXXX")
chmod 755 "$stage"
msi=VelmoraUpdater-$version.msi
cp "$exe" "$stage/VelmoraUpdater.exe"
if [ "$signing" = 1 ]; then
  sign "$stage/VelmoraUpdater.exe"
fi
# The package packs the program as released (signed or not) and is signed on its own.
env $(env | sed -n 's/^\(VELMORA_SIGN_[A-Z0-9_]*\)=.*/-u \1/p') SOURCE_DATE_EPOCH="$epoch" \
  "$top/packaging/build-msi.sh" "$version" "$stage/VelmoraUpdater.exe" "$stage/$msi"
if [ "$signing" = 1 ]; then
  sign "$stage/$msi"
  echo "release.sh: program and package signed"
else
  echo "release.sh: NOT SIGNED: no signing settings (VELMORA_SIGN_CERT and VELMORA_SIGN_KEY, see scripts/sign.sh) in the environment" >&2
fi
files=(VelmoraUpdater.exe "$msi")
if [ -f "$build/update-server.txt" ]; then
  cp "$build/update-server.txt" "$stage/update-server.txt"
  files+=(update-server.txt)
fi

python3 "$top/tools/release/make-sbom.py" --exe "$stage/VelmoraUpdater.exe" --msi "$stage/$msi" \
  --version "$version" --commit "$commit" --epoch "$epoch" --map "$build/VelmoraUpdater.map" \
  --output "$stage/sbom.cdx.json"
files+=(sbom.cdx.json)
node "$top/tools/release/validate-sbom.js" "$stage/sbom.cdx.json"
(cd "$stage" && sha256sum "${files[@]}" > SHA256SUMS)

# Complete: in place of the old release (kept aside until the new one stands there).
if [ -e "$dist" ]; then
  old=$(mktemp -d "$(dirname "$dist")/.$(basename "$dist").old.XXXXXX")
  mv -T "$dist" "$old/dist"
  mv -T "$stage" "$dist"
  rm -rf "$old"
else
  mv -T "$stage" "$dist"
fi
stage=""
if [ -z "${tagged:-}" ]; then
  git -C "$top" tag "$tag" "$commit"
  echo "release.sh: tagged $commit as $tag"
fi

echo "release.sh: hardening of the shipped program:"
python3 "$top/tools/release/pe-hardening.py" "$dist/VelmoraUpdater.exe" || true
twin=$top/build/windows-x64/VelmoraUpdater.exe
if [ -f "$twin" ]; then
  echo "release.sh: and of the 64-bit twin in build/windows-x64 (not released):"
  python3 "$top/tools/release/pe-hardening.py" "$twin" || true
fi
echo "release.sh: $dist for $commit (SOURCE_DATE_EPOCH=$epoch):"
cat "$dist/SHA256SUMS"
