#!/usr/bin/env bash
# Builds what the tests on a real Windows machine need and lays it out in OUT, which
# scripts/windows-ci.ps1 (copied to OUT) then runs on Windows:
#   windows-ci-pack.sh OUT
# Both Windows presets are built as scripts/test.sh builds them (warnings fail the build).
#   OUT/windows-ci.ps1        the script the Windows machine runs
#   OUT/pack.txt              version, update server, the packages and their product codes
#   OUT/x64, OUT/x86          each tree: the program, the test programs of tools/win and
#                             tests/win, the planted DLL, the files the e2e tests read, certs/
#   OUT/certs                 the test PKI for the update server's name (tools/make-certs.sh),
#                             without the CAs' keys
#   OUT/packages              the package; one of a raised version (an upgrade); one of a
#                             version above that which fails inside its transaction (rollback)
#   OUT/source                tests/e2e, tools/update_server.py, tools/sandbox-hosts.txt, server/sample,
#                             packaging/VelmoraUpdater.wxs and build-msi.sh, docs/admin.md
set -euo pipefail
if [ "$#" -ne 1 ]; then
  echo "usage: $0 OUT" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "$1")
cd "$root"

scripts/setup.sh
for preset in windows-x64 windows-x86; do
  echo "== build: $preset"
  cmake --preset "$preset" -DVELMORA_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
done

cache_value() {  # cache_value BUILD NAME
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
x86=$root/build/windows-x86
version=$(cache_value "$x86" CMAKE_PROJECT_VERSION)
server=$(cache_value "$x86" UPDATE_SERVER)
bumped() {  # bumped VERSION STEP: the patch number raised by STEP, as the package tests raise it
  local major minor patch
  IFS=. read -r major minor patch <<<"$1"
  echo "$major.$minor.$((patch + $2))"
}
raised=$(bumped "$version" 1)
failing=$(bumped "$version" 2)

rm -rf "$out"
mkdir -p "$out/packages" "$out/source/tests" "$out/source/tools" "$out/source/server" "$out/source/packaging" "$out/source/docs"
tools/make-certs.sh "$out/certs" "$server"
# The Windows machine trusts this CA for the run: its keys stay here, so that nobody who gets the
# artifact can issue a certificate that machine would trust should the CA be left behind.
rm -f "$out/certs/ca.key" "$out/certs/untrusted-ca.key"
for arch in x64 x86; do
  build=$root/build/windows-$arch
  tree=$out/$arch
  mkdir -p "$tree/tests" "$tree/planted"
  cp "$build"/*.exe "$tree/"
  cp "$build"/tests/*_test.exe "$tree/tests/"
  cp "$build/planted/winhttp.dll" "$tree/planted/"
  cp "$build/size-limits.json" "$build/update-server.txt" "$tree/"
  cp -r "$out/certs" "$tree/certs"
done

# The packages, unsigned like the package tests' own: the build's, one of a raised version of
# the same program (as test_package.py builds it), and one of a version above that which fails
# inside its transaction. Its failing action is one more deferred program action of the same
# kind as the package's sc.exe actions (run as LocalSystem, after the recovery actions, its exit
# status counting), so the installer rolls back the whole upgrade, the old product's removal
# included, as it would when sc.exe failed.
unsigned=()
while IFS= read -r name; do unsigned+=(-u "$name"); done < <(env | sed -n 's/^\(VELMORA_SIGN_[A-Z0-9_]*\)=.*/\1/p')
cp "$x86/VelmoraUpdater-$version.msi" "$out/packages/"
env "${unsigned[@]}" packaging/build-msi.sh "$raised" "$x86/VelmoraUpdater.exe" "$out/packages/VelmoraUpdater-$raised.msi" >/dev/null
failing_msi=$out/packages/VelmoraUpdater-$failing-fails.msi
env "${unsigned[@]}" packaging/build-msi.sh "$failing" "$x86/VelmoraUpdater.exe" "$failing_msi" >/dev/null
recovery_flag=$(msiinfo export "$failing_msi" InstallExecuteSequence |
  awk -F'\t' '$1 == "VelmoraRecoveryFlag" { sub(/\r$/, "", $3); print $3 }')
[ -n "$recovery_flag" ] || { echo "windows-ci-pack.sh: no VelmoraRecoveryFlag in the package" >&2; exit 1; }
msibuild "$failing_msi" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('VelmoraTestFails', 3106, 'SystemFolder', '\"[SystemFolder]cmd.exe\" /c exit 1')"
msibuild "$failing_msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('VelmoraTestFails', '\$Service = 3', $((recovery_flag + 1)))"

product_code() {
  msiinfo export "$1" Property | awk -F'\t' '$1 == "ProductCode" { sub(/\r$/, "", $2); print $2 }'
}
{
  echo "version=$version"
  echo "server=$server"
  echo "package=VelmoraUpdater-$version.msi $(product_code "$out/packages/VelmoraUpdater-$version.msi")"
  echo "raised=VelmoraUpdater-$raised.msi $(product_code "$out/packages/VelmoraUpdater-$raised.msi") $raised"
  echo "failing=$(basename "$failing_msi") $(product_code "$failing_msi") $failing"
} > "$out/pack.txt"

mkdir -p "$out/source/tests/e2e"
cp tests/e2e/*.py "$out/source/tests/e2e/"
cp tools/update_server.py tools/sandbox-hosts.txt "$out/source/tools/"
cp -r server/sample "$out/source/server/sample"
# What the script reads its expected values from: the package's downgrade message and locked
# access list, and the guide's data-folder scripts.
cp packaging/VelmoraUpdater.wxs packaging/build-msi.sh "$out/source/packaging/"
cp docs/admin.md "$out/source/docs/"
cp scripts/windows-ci.ps1 "$out/windows-ci.ps1"
echo "windows-ci-pack.sh: $out ready (version $version, raised $raised, failing $failing, server $server)"
