#!/usr/bin/env bash
# Builds the Windows Installer package of the service from VelmoraUpdater.wxs with wixl.
#   build-msi.sh VERSION EXE OUTPUT.msi
# With the signing settings of scripts/sign.sh in the environment, the program is signed before
# it is packed and the package after; without them both stay unsigned.
set -euo pipefail
if [ "$#" -ne 3 ]; then
  echo "usage: $0 VERSION EXE OUTPUT.msi" >&2
  exit 2
fi
version=$1 exe=$2 output=$3
here=$(cd "$(dirname "$0")" && pwd)
sign=$here/../scripts/sign.sh
signing=0
if [ -n "${VELMORA_SIGN_CERT:-}${VELMORA_SIGN_KEY:-}" ]; then
  signing=1  # a half-given setting makes sign.sh fail, and with it the build
fi

stage=$(mktemp -d "$(dirname "$output")/msi-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/VelmoraUpdater.exe"
[ "$signing" = 0 ] || "$sign" "$stage/VelmoraUpdater.exe"

# wixl takes a file's Source relative to the working folder. It skips attributes it does not
# know with no more than a warning; a package missing one of them is not the package described
# in the source, so any warning fails the build.
(cd "$stage" && wixl -a x86 -D Version="$version" -D SourceExe=VelmoraUpdater.exe \
   -o package.msi "$here/VelmoraUpdater.wxs") 2>"$stage/wixl.log" || { cat "$stage/wixl.log" >&2; exit 1; }
if [ -s "$stage/wixl.log" ]; then
  cat "$stage/wixl.log" >&2
  echo "build-msi.sh: wixl warned; fix the package source" >&2
  exit 1
fi

# What wixl 0.101 cannot express, set in its tables afterwards:
msi=$stage/package.msi
sql() { msibuild "$msi" -q "$1"; }
property() { msiinfo export "$msi" Property | awk -F'\t' -v name="$1" '$1 == name { sub(/\r$/, "", $2); print $2 }'; }
source_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\Almerit - Holmfarn Velmora Updater'
# - the event message file as REG_EXPAND_SZ: a value "#%" followed by the text;
sql "UPDATE \`Registry\` SET \`Value\` = '#%%SystemRoot%\\System32\\EventCreate.exe' WHERE \`Registry\` = 'EventMessageFile'"
# - the event source key removed as a whole on uninstall, as "-service uninstall" does;
sql "INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('EventSource', 2, '$source_key', '-', 'Service')"
# - a rebuilt package of the same version replaces the installed one instead of installing
#   beside it (two products would own one service): the older-versions row includes its bound;
upgrade_code=$(property UpgradeCode)
sql "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
sql "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
# - STARTSERVICE passed to the installation's server side also in managed (elevated) installs.
secure=$(property SecureCustomProperties)
sql "UPDATE \`Property\` SET \`Value\` = '$secure;STARTSERVICE' WHERE \`Property\` = 'SecureCustomProperties'"

[ "$signing" = 0 ] || "$sign" "$msi"
mv -f "$msi" "$output"
