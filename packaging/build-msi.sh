#!/usr/bin/env bash
# Builds the Windows Installer package of the service from VelmoraUpdater.wxs with wixl.
#   build-msi.sh VERSION EXE OUTPUT.msi
# With the signing settings of scripts/sign.sh in the environment, the program is signed before
# it is packed and the package after; without them both stay unsigned.
# The same input gives the same bytes: the product and package codes are name-based UUIDs, the
# times come from SOURCE_DATE_EPOCH (default: the time of the source's last commit).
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

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
# The cabinet records the file's time.
touch -d "@$epoch" "$stage/VelmoraUpdater.exe"
# Name-based (SHA-1, version 5) UUIDs in the UpgradeCode's namespace: the same version and
# packed program give the same product code; another build of the program is another product
# (which the upgrade rows below replace when older and refuse when of the same version).
upgrade_code=D4689A24-2535-4E53-8333-0323534AEFE1
name_uuid() {
  python3 -c 'import sys, uuid; print("{%s}" % str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' "$upgrade_code" "$1"
}
# The service's name, display name and description: the program's own, from its config.h, as
# definitions in a file that the package source includes (wixl takes only ASCII on its command
# line, and the description is German).
{ read -r service_name; read -r display_name; read -r description; } < <(
  python3 "$here/config-values.py" "$here/../src/common/config.h" serviceName displayName description)
for value in "$service_name" "$display_name" "$description"; do
  case "$value" in *[\"\'\<\>\&\$]*) echo "build-msi.sh: a quote or markup character in: $value" >&2; exit 1 ;; esac
done
cat > "$stage/service.wxi" <<WXI
<?xml version="1.0" encoding="utf-8"?>
<Include>
  <?define ServiceName = "$service_name" ?>
  <?define DisplayName = "$display_name" ?>
  <?define ServiceDescription = "$description" ?>
  <?define ServiceKey = "SYSTEM\CurrentControlSet\Services\\$service_name" ?>
  <?define EventSourceKey = "SYSTEM\CurrentControlSet\Services\EventLog\Application\\$service_name" ?>
</Include>
WXI

exe_sha256=$(sha256sum "$stage/VelmoraUpdater.exe" | cut -d' ' -f1)
product_code=$(name_uuid "product $version $exe_sha256")

# wixl takes a file's Source relative to the working folder. It skips attributes it does not
# know with no more than a warning; a package missing one of them is not the package described
# in the source, so any warning fails the build.
(cd "$stage" && wixl -a x86 -I "$stage" -D Version="$version" -D SourceExe=VelmoraUpdater.exe \
   -D ProductCode="$product_code" -D UpgradeCode="$upgrade_code" \
   -o package.msi "$here/VelmoraUpdater.wxs") 2>"$stage/wixl.log" || { cat "$stage/wixl.log" >&2; exit 1; }
if [ -s "$stage/wixl.log" ]; then
  cat "$stage/wixl.log" >&2
  echo "build-msi.sh: wixl warned; fix the package source" >&2
  exit 1
fi

# What wixl 0.101 cannot express, set in its tables afterwards:
msi=$stage/package.msi
sql() { msibuild "$msi" -q "$1"; }
sequence() { msiinfo export "$msi" InstallExecuteSequence | awk -F'\t' -v name="$1" '$1 == name { sub(/\r$/, "", $3); print $3 }'; }
# The protected descriptor, the one the service's folder guard gives the data folders.
protected_sddl='D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)'
property() { msiinfo export "$msi" Property | awk -F'\t' -v name="$1" '$1 == name { sub(/\r$/, "", $2); print $2 }'; }
component_id() { msiinfo export "$msi" Component | awk -F'\t' -v name="$1" '$1 == name { print $2 }'; }
source_key="SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$service_name"
# - the event message file as REG_EXPAND_SZ: a value "#%" followed by the text;
sql "UPDATE \`Registry\` SET \`Value\` = '#%%SystemRoot%\\System32\\EventCreate.exe' WHERE \`Registry\` = 'EventMessageFile'"
# - the event source key removed as a whole on uninstall, as "-service uninstall" does;
sql "INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('EventSource', 2, '$source_key', '-', 'Service')"
# - the upgrade rows: older versions are replaced (1: migrate features; the maximum, this
#   version, excluded). Another build of this same version (another product code) is only
#   detected (2) with both bounds included (256 | 512) and refused by a launch condition: a
#   version is released once, and two builds of it cannot tell which is the newer, so neither
#   replaces the other silently (nor installs beside it: two products would own one service).
#   Newer versions stay WiX's detect-only row, which the downgrade condition refuses;
upgrade_code=$(property UpgradeCode)
sql "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
sql "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', 1, 'WIX_UPGRADE_DETECTED')"
sql "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', '$version', 770, 'VELMORA_SAME_VERSION_DETECTED')"
# - the public properties passed to the installation's server side also in managed (elevated)
#   installs, and the property of the same-version row;
secure=$(property SecureCustomProperties)
sql "UPDATE \`Property\` SET \`Value\` = '$secure;STARTSERVICE;INSTALLFOLDER;VELMORA_SAME_VERSION_DETECTED' WHERE \`Property\` = 'SecureCustomProperties'"
# - an entry without the mark is an older package's own only when the product being replaced
#   wrote it: that product saved no settings (the packages that mark their entry save them),
#   and the entry runs the program of that product's installed component, found through
#   Windows Installer's registration of the component (CompLocator without a Signature row
#   gives the key file's folder). The entry's ImagePath, read raw, is compared whole with each
#   form it can take: the path, quoted or not, as REG_SZ or as REG_EXPAND_SZ ("#%" in front;
#   the service manager keeps ImagePath so). Decided in both sequences before the launch
#   conditions; never by version;
sql "CREATE TABLE \`CompLocator\` (\`Signature_\` CHAR(72) NOT NULL, \`ComponentId\` CHAR(38) NOT NULL, \`Type\` SHORT PRIMARY KEY \`Signature_\`)"
sql "INSERT INTO \`CompLocator\` (\`Signature_\`, \`ComponentId\`, \`Type\`) VALUES ('InstalledProgram', '$(component_id Service)', 1)"
sql "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('VELMORA_INSTALLED_FOLDER', 'InstalledProgram')"
images=(
  "VelmoraInstalledImage VELMORA_INSTALLED_IMAGE [VELMORA_INSTALLED_FOLDER]VelmoraUpdater.exe"
  "VelmoraInstalledQuoted VELMORA_INSTALLED_QUOTED \"[VELMORA_INSTALLED_FOLDER]VelmoraUpdater.exe\""
  "VelmoraInstalledImageX VELMORA_INSTALLED_IMAGE_X #%[VELMORA_INSTALLED_FOLDER]VelmoraUpdater.exe"
  "VelmoraInstalledQuotedX VELMORA_INSTALLED_QUOTED_X #%\"[VELMORA_INSTALLED_FOLDER]VelmoraUpdater.exe\""
)
matches=""
for image in "${images[@]}"; do
  read -r action name target <<<"$image"
  sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('$action', 51, '$name', '$target')"
  matches+="${matches:+ OR }VELMORA_SERVICE_IMAGE ~= $name"
done
sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('VelmoraUnmarkedOwn', 51, 'VELMORA_UNMARKED_OWN', '1')"
unmarked_own="WIX_UPGRADE_DETECTED AND VELMORA_INSTALLED_FOLDER AND NOT VELMORA_SAVED_FOLDER AND NOT VELMORA_SERVICE_MARK AND ($matches)"
conditions=$(sequence LaunchConditions)
for table in InstallUISequence InstallExecuteSequence; do
  at=$((conditions - ${#images[@]} - 1))
  for image in "${images[@]}"; do
    read -r action _ <<<"$image"
    sql "INSERT INTO \`$table\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('$action', 'VELMORA_INSTALLED_FOLDER', $at)"
    at=$((at + 1))
  done
  sql "INSERT INTO \`$table\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('VelmoraUnmarkedOwn', '$unmarked_own', $at)"
done
# - the old product removed inside the new one's transaction (right after InstallInitialize),
#   so that a failed upgrade rolls back to it instead of leaving nothing installed;
initialize=$(sequence InstallInitialize)
sql "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = $((initialize + 1)) WHERE \`Action\` = 'RemoveExistingProducts'"
# - the service vital: msidbServiceInstallErrorControlVital (0x8000) with SERVICE_ERROR_NORMAL,
#   so an entry that cannot be created fails the install;
sql "UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769"
# - the string pool's code page, so that the German description reads right on every system
#   locale (the database holds it as Windows-1252);
printf '\r\n\r\n1252\t_ForceCodepage\r\n' > "$stage/_ForceCodepage.idt"
msibuild "$msi" -i "$stage/_ForceCodepage.idt"
# - the program is a versioned file: its version and language from its own version resource,
#   and no hash row (which Windows Installer allows only for unversioned files); the version,
#   not a hash, then decides whether a repair or upgrade replaces it;
read -r file_version file_language < <(python3 "$here/pe-version.py" "$stage/VelmoraUpdater.exe")
sql "UPDATE \`File\` SET \`Version\` = '$file_version', \`Language\` = '$file_language' WHERE \`File\` = 'VelmoraUpdater.exe'"
sql "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = 'VelmoraUpdater.exe'"
# - the feature cannot be advertised (msidbFeatureAttributesDisallowAdvertise): the service
#   must be on the disk, not installed on first use;
sql "UPDATE \`Feature\` SET \`Attributes\` = 8 WHERE \`Feature\` = 'Complete'"
# - the install folder's access list replaced by the protected one the service gives the data
#   folders (SYSTEM and Administrators full control, Users read and execute, nothing inherited),
#   wherever the administrator puts it: the folder holds a program that runs as LocalSystem;
sql "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` CHAR(0) NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
sql "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('InstallFolder', 'INSTALLFOLDER', 'CreateFolder', '$protected_sddl')"
# - the choices of the installed package kept by an upgrade or repair that does not repeat
#   them (both sequences, before the folders are resolved): the install folder, and
#   STARTSERVICE ("1" when neither the command line nor the installed package says);
sql "DELETE FROM \`Property\` WHERE \`Property\` = 'STARTSERVICE'"
sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('VelmoraSavedFolder', 51, 'INSTALLFOLDER', '[VELMORA_SAVED_FOLDER]')"
sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('VelmoraSavedStart', 51, 'STARTSERVICE', '[VELMORA_SAVED_START]')"
sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('VelmoraDefaultStart', 51, 'STARTSERVICE', '1')"
launch=$(sequence LaunchConditions)
for table in InstallUISequence InstallExecuteSequence; do
  sql "INSERT INTO \`$table\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('VelmoraSavedFolder', 'VELMORA_SAVED_FOLDER AND NOT INSTALLFOLDER', $((launch + 1)))"
  sql "INSERT INTO \`$table\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('VelmoraSavedStart', 'VELMORA_SAVED_START AND NOT STARTSERVICE', $((launch + 2)))"
  sql "INSERT INTO \`$table\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('VelmoraDefaultStart', 'NOT STARTSERVICE', $((launch + 3)))"
done
# - the registry written after the services are created: the mark goes into the service's own
#   key, which must not exist before the service does (a key left in the way is refused as an
#   existing service by some service managers);
sql "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = $(( $(sequence InstallServices) + 20 )) WHERE \`Action\` = 'WriteRegistryValues'"
# - Programs and Features shows where it went;
sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('VelmoraInstallLocation', 51, 'ARPINSTALLLOCATION', '[INSTALLFOLDER]')"
sql "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('VelmoraInstallLocation', $(( $(sequence CostFinalize) + 1 )))"
# - the service's configuration that ServiceInstall cannot hold, set by the system's sc.exe as
#   LocalSystem inside the transaction, after the entry is created (or re-created by an upgrade,
#   or rewritten by a repair) and before the start. Type 3106 = 34 (msidbCustomActionTypeExe +
#   msidbCustomActionTypeDirectory: a program by its full path, the folder its working folder)
#   + 1024 (msidbCustomActionTypeInScript: deferred) + 2048
#   (msidbCustomActionTypeNoImpersonate). Without msidbCustomActionTypeContinue (64): a non-zero
#   exit status, or no sc.exe to run, fails the install and rolls it back. Nothing the package
#   promises is skipped silently: an automatic start type left on a service the administrator
#   had disabled would start it at the next boot, and a fleet without recovery actions would
#   not know it.
#   * an administrator's "disabled" kept: the old product's removal deleted the entry, the new
#     one is created with an automatic start (and not started: StartServices' condition);
#   * recovery: restart after one minute, again after one minute, then after ten minutes, the
#     count starting over after a day without failure; and a stop with a non-zero exit code
#     counting as a failure (failureflag). Windows Installer's own MsiServiceConfigFailureActions
#     does not work as documented, so this is the one source.
sql "INSERT INTO \`Directory\` (\`Directory\`, \`Directory_Parent\`, \`DefaultDir\`) VALUES ('SystemFolder', 'TARGETDIR', '.')"
sc_action() {  # NAME CONDITION SEQUENCE ARGUMENTS
  sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('$1', 3106, 'SystemFolder', '\"[SystemFolder]sc.exe\" $4')"
  sql "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('$1', '$2', $3)"
}
services=$(sequence InstallServices)
configured='$Service = 3'
sc_action VelmoraKeepDisabled "VELMORA_SERVICE_START = \"#4\" AND $configured" $((services + 10)) "config \"$service_name\" start= disabled"
sc_action VelmoraRecovery "$configured" $((services + 30)) "failure \"$service_name\" reset= 86400 actions= restart/60000/restart/60000/restart/600000"
sc_action VelmoraRecoveryFlag "$configured" $((services + 31)) "failureflag \"$service_name\" 1"

# The summary's times from SOURCE_DATE_EPOCH and entry times cleared; the package code is named
# after everything else in the package, so that any other content is another package code.
zero='{00000000-0000-0000-0000-000000000000}'
python3 "$here/msi-stamp.py" "$msi" "$epoch" "$zero"
python3 "$here/msi-stamp.py" "$msi" "$epoch" "$(name_uuid "package $(sha256sum "$msi" | cut -d' ' -f1)")"

[ "$signing" = 0 ] || "$sign" "$msi"
mv -f "$msi" "$output"
