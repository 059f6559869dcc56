"""The Windows Installer package: its tables as read back with msiinfo, and install, uninstall
and upgrade with Wine's msiexec in the test prefix, compared with what the program's own
"-service install" writes.

Wine's msiexec (64-bit, run natively) installs the 32-bit package; the program's own actions
run as the shipped 32-bit program. Under Wine a service that the service manager starts never
reports running (every process looks interactive), so the installs pass STARTSERVICE=0 except
in the one test of the start itself.
"""

import ntpath
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness
from test_control import DESCRIPTION, NAME, SERVICE_KEY, SOURCE_KEY

VERSION = os.environ.get("VELMORA_VERSION", "")
MSI = os.path.join(harness.BUILD, f"VelmoraUpdater-{VERSION}.msi")
BUILD_MSI = os.path.join(harness.SOURCE, "packaging", "build-msi.sh")
# Fixed for the product's whole life: every later package finds and replaces the earlier by it.
UPGRADE_CODE = "{D4689A24-2535-4E53-8333-0323534AEFE1}"
COMPONENT_ID = "{0A7F7921-ED8E-4E02-8B5F-06F5CC2C76B4}"
APPLICATION_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
EVENT_SOURCE_PATH = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + NAME
DOWNGRADE_MESSAGE = (f"A newer version of {NAME} is already installed. "
                     "Uninstall it first to install this older version.")
SAME_VERSION_MESSAGE = f"Another build of {NAME} {VERSION} is already installed. Uninstall it first to install this one."
NOT_OURS_MESSAGE = (f'The service "{NAME}" exists already and was not installed by this package. Run '
                    '"VelmoraUpdater.exe -service uninstall" with the program that installed it, then install '
                    'this package again.')
NOT_OURS_CONDITION = "REMOVE OR NOT VELMORA_SERVICE_IMAGE OR VELMORA_SERVICE_MARK OR VELMORA_UNMARKED_OWN"
# A 32-bit package on 64-bit Windows installs into the 32-bit program folder.
INSTALLED_EXE_WIN = "C:\\Program Files (x86)\\Almerit\\Velmora\\VelmoraUpdater.exe"
VENDOR_DIR = os.path.join(harness.PREFIX, "drive_c", "Program Files (x86)", "Almerit")
INSTALLED_EXE = os.path.join(VENDOR_DIR, "Velmora", "VelmoraUpdater.exe")
PROGRAMDATA = os.path.join(harness.PREFIX, "drive_c", "ProgramData")
DATA_VENDOR_DIR = os.path.dirname(harness.DEFAULT_DATA)

SETTINGS_PATH = "SOFTWARE\\Almerit\\Velmora"
# The settings key as a 32-bit package writes it on 64-bit Windows, read by 64-bit reg.exe.
SETTINGS_KEY_32 = "HKLM\\Software\\WOW6432Node\\Almerit\\Velmora"
SERVICE_PATH = "SYSTEM\\CurrentControlSet\\Services\\" + NAME
# The installer's own flag that makes a service entry that cannot be created fail the install.
SERVICE_ERROR_VITAL = 0x8000
PROTECTED_SDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
# A folder and copy of the program that the package knows nothing of.
OTHER_DIR = os.path.join(harness.PREFIX, "drive_c", "Other")
OTHER_EXE_WIN = "C:\\Other\\VelmoraUpdater.exe"
CUSTOM_DIR = os.path.join(harness.PREFIX, "drive_c", "Custom")
CUSTOM_FOLDER_WIN = "C:\\Custom\\Velmora\\"

# What the package runs with the system's sc.exe (after the installer's "[SystemFolder]sc.exe").
SC_RECOVERY = f'failure "{NAME}" reset= 86400 actions= restart/60000/restart/60000/restart/600000'
SC_FAILURE_FLAG = f'failureflag "{NAME}" 1'
SC_KEEP_DISABLED = f'config "{NAME}" start= disabled'
# A 32-bit package's [SystemFolder] on 64-bit Windows (and in the 64-bit test prefix).
SYSTEM_FOLDER_WIN = "C:\\windows\\syswow64\\"
SYSTEM_FOLDER = os.path.join(harness.PREFIX, "drive_c", "windows", "syswow64")
load_tests = harness.wine_only_module(
    "it reads the tables with msitools and puts a stand-in sc.exe into the system folder (windows-ci.ps1 "
    "installs, repairs, upgrades, rolls back and removes the package with the system's sc.exe)")
# msidbCustomActionTypeExe + msidbCustomActionTypeDirectory (34), msidbCustomActionTypeInScript
# (1024: deferred), msidbCustomActionTypeNoImpersonate (2048); msidbCustomActionTypeContinue (64)
# would ignore the exit status.
SC_ACTION_TYPE = 34 | 1024 | 2048
CUSTOM_ACTION_CONTINUE = 64
SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_DISABLED, SERVICE_ERROR_NORMAL = 0x10, 2, 4, 1
STOPPED = 1
# How an action that failed ends in the log: Windows Installer writes 3, Wine's installer 0.
FAILED = r"Return value [03]\."
ERROR_INSTALL_FAILURE = 1603


def msi_table(path, table):
    """The rows of one table as dicts of text, as msiinfo exports it (after three header lines:
    column names, column types, table name and keys)."""
    out = subprocess.run(["msiinfo", "export", path, table], check=True, capture_output=True).stdout
    lines = out.decode("utf-8").replace("\r", "").split("\n")
    names = lines[0].split("\t")
    return [dict(zip(names, line.split("\t"))) for line in lines[3:] if line]


def tree(root):
    """Everything at and below `root`, links not followed: {relative path: (mode, extended
    attributes (where Wine keeps a security descriptor it was given), a file's bytes)}."""
    found = {}
    for folder, _, files in os.walk(root):
        for path in [folder, *(os.path.join(folder, name) for name in files)]:
            mode = os.lstat(path).st_mode
            content = None
            if stat.S_ISREG(mode):
                with open(path, "rb") as f:
                    content = f.read()
            attributes = {name: os.getxattr(path, name, follow_symlinks=False)
                          for name in os.listxattr(path, follow_symlinks=False)}
            found[os.path.relpath(path, root)] = (mode, attributes, content)
    return found


def is_signed(path):
    out = subprocess.run(["msiinfo", "streams", path], check=True, capture_output=True, text=True).stdout
    return "\x05DigitalSignature" in out.split()


def build_package(version, output, exe=harness.EXE):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_SIGN_")}
    subprocess.run([BUILD_MSI, version, exe, output], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def product_code(path):
    return next(row["Value"] for row in msi_table(path, "Property") if row["Property"] == "ProductCode")


def upgrade_rows(path):
    return [tuple(row.values()) for row in msi_table(path, "Upgrade")]


def expected_upgrade_rows(version):
    """(UpgradeCode, VersionMin, VersionMax, Language, Attributes, Remove, ActionProperty)"""
    return [
        # Older versions replaced: 1 migrates features; the maximum, this version, excluded.
        (UPGRADE_CODE, "", version, "", "1", "", "WIX_UPGRADE_DETECTED"),
        # Newer versions only detected (2), the minimum excluded: refused.
        (UPGRADE_CODE, version, "", "", "2", "", "WIX_DOWNGRADE_DETECTED"),
        # Another build of this version only detected (2), both bounds included (256 | 512): refused.
        (UPGRADE_CODE, version, version, "", "770", "", "VELMORA_SAME_VERSION_DETECTED"),
    ]


def bumped(version, step):
    major, minor, patch = (int(p) for p in version.split("."))
    return f"{major}.{minor}.{patch + step}"


def wine64(*args, timeout=120):
    """Runs a program of the prefix with 64-bit Wine (msiexec, reg, sc); returns (status, output)."""
    with tempfile.TemporaryFile() as out:
        status = subprocess.call([harness.WINE_RUN, "x64", harness.PREFIX, *args], stdout=out,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=timeout)
        out.seek(0)
        return status, out.read().decode("utf-8", "replace")


class Tables(unittest.TestCase):
    """The package as built by the msi target, read back table by table."""

    def setUp(self):
        self.assertTrue(VERSION, "VELMORA_VERSION not set")
        self.assertTrue(os.path.exists(MSI), f"{MSI} missing: build the msi target")

    def table(self, name):
        return msi_table(MSI, name)

    def test_summary_names_a_per_machine_32_bit_package(self):
        out = subprocess.run(["msiinfo", "suminfo", MSI], check=True, capture_output=True, text=True).stdout
        self.assertIn("Template: Intel;1033\n", out)
        self.assertIn(f"Subject: {NAME} {VERSION}\n", out)
        self.assertIn("Author: Almerit\n", out)
        props = {row["Property"]: row["Value"] for row in self.table("Property")}
        self.assertEqual(props["ALLUSERS"], "1")
        self.assertEqual(props["Manufacturer"], "Almerit")
        self.assertEqual(props["ProductName"], NAME)
        self.assertEqual(props["ProductVersion"], VERSION)
        self.assertEqual(props["UpgradeCode"], UPGRADE_CODE)
        self.assertRegex(props["ProductCode"], r"^\{[0-9A-F-]{36}\}$")
        # No default in the table: unset, the installed package's choice or "1" applies.
        self.assertNotIn("STARTSERVICE", props)
        self.assertEqual(props["ARPNOMODIFY"], "1")
        self.assertEqual(set(props["SecureCustomProperties"].split(";")),
                         {"WIX_UPGRADE_DETECTED", "WIX_DOWNGRADE_DETECTED", "STARTSERVICE", "INSTALLFOLDER",
                          "VELMORA_SAME_VERSION_DETECTED"})
        # The string pool's code page: the German description is stored as Windows-1252.
        codepage = subprocess.run(["msiinfo", "export", MSI, "_ForceCodepage"], check=True,
                                  capture_output=True, text=True).stdout
        self.assertEqual(codepage.replace("\0", "").split(), ["1252", "_ForceCodepage"])

    def test_one_file_in_the_vendor_folder_under_program_files(self):
        # No folder under ProgramData (CommonAppDataFolder): the service makes the data folders.
        self.assertEqual(self.table("Directory"), [
            {"Directory": "INSTALLFOLDER", "Directory_Parent": "AlmeritFolder", "DefaultDir": "Velmora"},
            {"Directory": "AlmeritFolder", "Directory_Parent": "ProgramFilesFolder", "DefaultDir": "Almerit"},
            {"Directory": "ProgramFilesFolder", "Directory_Parent": "TARGETDIR", "DefaultDir": "."},
            {"Directory": "TARGETDIR", "Directory_Parent": "", "DefaultDir": "SourceDir"},
            {"Directory": "SystemFolder", "Directory_Parent": "TARGETDIR", "DefaultDir": "."},
        ])
        # Attributes 0: a 32-bit component installed locally; its key path is the program (and
        # with it the service entry's program).
        self.assertEqual(self.table("Component"), [
            {"Component": "Service", "ComponentId": COMPONENT_ID, "Directory_": "INSTALLFOLDER",
             "Attributes": "0", "Condition": "", "KeyPath": "VelmoraUpdater.exe"}])
        self.assertEqual(self.table("FeatureComponents"), [{"Feature_": "Complete", "Component_": "Service"}])
        # Nor does it remove a file or folder anywhere (an upgrade keeps the data folders an
        # earlier package made).
        self.assertEqual(self.table("RemoveFile"), [])
        [file] = self.table("File")
        self.assertEqual((file["File"], file["Component_"], file["FileName"]),
                         ("VelmoraUpdater.exe", "Service", "VelmoraUpdater.exe"))
        # A versioned file: its version decides replacement, and it has no hash row.
        self.assertEqual((file["Version"], file["Language"]), (f"{VERSION}.0", "1033"))
        self.assertEqual(self.table("MsiFileHash"), [])
        # Installed, never advertised (msidbFeatureAttributesDisallowAdvertise).
        [feature] = self.table("Feature")
        self.assertEqual((feature["Feature"], feature["Level"], feature["Attributes"]), ("Complete", "1", "8"))
        packed = tempfile.mkdtemp(prefix="velmora-msi-")
        self.addCleanup(shutil.rmtree, packed)
        subprocess.run(["msiextract", "-C", packed, MSI], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(packed, "Program Files", "Almerit", "Velmora", "VelmoraUpdater.exe"), "rb") as f:
            content = f.read()
        self.assertEqual(int(file["FileSize"]), len(content))
        if not is_signed(MSI):  # a signed build packs a signed copy
            with open(harness.EXE, "rb") as f:
                self.assertEqual(content, f.read())

    def test_service_entry_has_the_programs_install_values(self):
        # Empty StartName and Password: LocalSystem, as the program's install leaves them.
        self.assertEqual(self.table("ServiceInstall"), [{
            "ServiceInstall": "Service", "Name": NAME, "DisplayName": NAME,
            "ServiceType": str(SERVICE_WIN32_OWN_PROCESS), "StartType": str(SERVICE_AUTO_START),
            "ErrorControl": str(SERVICE_ERROR_VITAL | SERVICE_ERROR_NORMAL), "LoadOrderGroup": "", "Dependencies": "",
            "StartName": "", "Password": "", "Arguments": "", "Component_": "Service",
            "Description": DESCRIPTION}])
        # Stopped with a wait on install and uninstall, deleted on uninstall (2 | 32 | 128);
        # started on install (1), waiting for the start to be reported.
        self.assertEqual(self.table("ServiceControl"), [
            {"ServiceControl": "StopAndRemove", "Name": NAME, "Event": "162", "Arguments": "",
             "Wait": "1", "Component_": "Service"},
            {"ServiceControl": "Start", "Name": NAME, "Event": "1", "Arguments": "", "Wait": "1",
             "Component_": "Service"}])
        sequence = {row["Action"]: row for row in self.table("InstallExecuteSequence")}
        # Not started when the administrator says so, nor when the entry being replaced was disabled.
        self.assertEqual(sequence["StartServices"]["Condition"],
                         'STARTSERVICE <> "0" AND VELMORA_SERVICE_START <> "#4"')

    def test_event_source_has_the_programs_three_values_and_goes_as_a_whole(self):
        # "#" an integer (REG_DWORD), "#%" an expandable string (REG_EXPAND_SZ); the "-" row
        # deletes the key with everything in it on uninstall.
        rows = {row["Registry"]: (row["Root"], row["Key"], row["Name"], row["Value"], row["Component_"])
                for row in self.table("Registry")}
        hklm = "2"
        self.assertEqual(rows, {
            "CustomSource": (hklm, EVENT_SOURCE_PATH, "CustomSource", "#1", "Service"),
            "EventMessageFile": (hklm, EVENT_SOURCE_PATH, "EventMessageFile",
                                 "#%%SystemRoot%\\System32\\EventCreate.exe", "Service"),
            "TypesSupported": (hklm, EVENT_SOURCE_PATH, "TypesSupported", "#7", "Service"),
            "EventSource": (hklm, EVENT_SOURCE_PATH, "-", "", "Service"),
            # The package's mark in its own service entry, and the choices an upgrade keeps.
            "ServiceMark": (hklm, SERVICE_PATH, "InstalledByPackage", "#1", "Service"),
            "SavedFolder": (hklm, SETTINGS_PATH, "InstallFolder", "[INSTALLFOLDER]", "Service"),
            "SavedStart": (hklm, SETTINGS_PATH, "StartService", "[STARTSERVICE]", "Service"),
        })

    def test_major_upgrade_replaces_older_versions_and_refuses_newer_and_other_builds(self):
        self.assertEqual(sorted(upgrade_rows(MSI)), sorted(expected_upgrade_rows(VERSION)))
        conditions = {row["Condition"]: row["Description"] for row in self.table("LaunchCondition")}
        self.assertEqual(conditions["NOT WIX_DOWNGRADE_DETECTED"], DOWNGRADE_MESSAGE)
        self.assertEqual(conditions["Installed OR NOT VELMORA_SAME_VERSION_DETECTED"], SAME_VERSION_MESSAGE)
        order = [row["Action"] for row in sorted(self.table("InstallExecuteSequence"),
                                                 key=lambda row: int(row["Sequence"]))]
        self.assertLess(order.index("FindRelatedProducts"), order.index("LaunchConditions"))
        # The old product goes inside the new one's transaction, before anything of the new one
        # is installed: a failed upgrade rolls back to it.
        self.assertEqual(order[order.index("InstallInitialize") + 1], "RemoveExistingProducts")

    def test_a_raised_version_names_only_itself(self):
        # No version is kept by hand: the package of the next version detects and refuses by its
        # own version only, and the ownership of the entry does not depend on any version.
        raised = bumped(VERSION, 1)
        folder = tempfile.mkdtemp(prefix="velmora-msi-")
        self.addCleanup(shutil.rmtree, folder)
        package = os.path.join(folder, "raised.msi")
        build_package(raised, package)
        self.assertEqual(sorted(upgrade_rows(package)), sorted(expected_upgrade_rows(raised)))
        for table in ("LaunchCondition", "CustomAction", "InstallExecuteSequence", "InstallUISequence",
                      "RegLocator", "CompLocator", "Property"):
            text = "".join("\t".join(row.values()) for row in msi_table(package, table)
                           if row.get("Property") not in ("ProductVersion", "ProductCode"))
            self.assertNotIn(VERSION, text.replace(raised, ""), table)

    def test_an_entry_the_package_did_not_make_stops_the_install(self):
        # The entry's program and the package's mark, searched before the launch conditions.
        self.assertEqual(sorted(tuple(row.values()) for row in self.table("RegLocator")), sorted([
            ("ServiceImage", "2", SERVICE_PATH, "ImagePath", "2"),
            ("ServiceMark", "2", SERVICE_PATH, "InstalledByPackage", "2"),
            ("ServiceStart", "2", SERVICE_PATH, "Start", "2"),
            ("SavedFolder", "2", SETTINGS_PATH, "InstallFolder", "2"),
            ("SavedStart", "2", SETTINGS_PATH, "StartService", "2"),
        ]))
        conditions = {row["Condition"]: row["Description"] for row in self.table("LaunchCondition")}
        self.assertEqual(conditions[NOT_OURS_CONDITION], NOT_OURS_MESSAGE)
        # An unmarked entry is an older package's only when the product being replaced wrote it:
        # the program of the installed component (its folder, from the installer's registration)
        # is the entry's, and that product saved no settings. Decided before the launch
        # conditions, in both sequences; no version anywhere.
        self.assertEqual(self.table("CompLocator"), [
            {"Signature_": "InstalledProgram", "ComponentId": COMPONENT_ID, "Type": "1"}])
        self.assertEqual(self.table("Signature"), [])
        self.assertIn({"Property": "VELMORA_INSTALLED_FOLDER", "Signature_": "InstalledProgram"}, self.table("AppSearch"))
        actions = {row["Action"]: (row["Type"], row["Source"], row["Target"]) for row in self.table("CustomAction")}
        # The entry's ImagePath read raw, in each form it can take: the path, quoted or not, as
        # REG_SZ or (as the service manager keeps it) REG_EXPAND_SZ, "#%" in front.
        program = "[VELMORA_INSTALLED_FOLDER]VelmoraUpdater.exe"
        forms = {"VelmoraInstalledImage": ("VELMORA_INSTALLED_IMAGE", program),
                 "VelmoraInstalledQuoted": ("VELMORA_INSTALLED_QUOTED", f'"{program}"'),
                 "VelmoraInstalledImageX": ("VELMORA_INSTALLED_IMAGE_X", f"#%{program}"),
                 "VelmoraInstalledQuotedX": ("VELMORA_INSTALLED_QUOTED_X", f'#%"{program}"')}
        for action, (name, target) in forms.items():
            self.assertEqual(actions[action], ("51", name, target))
        self.assertEqual(actions["VelmoraUnmarkedOwn"], ("51", "VELMORA_UNMARKED_OWN", "1"))
        for name in ("InstallExecuteSequence", "InstallUISequence"):
            sequence = {row["Action"]: (int(row["Sequence"]), row["Condition"]) for row in self.table(name)}
            self.assertEqual(sequence["VelmoraUnmarkedOwn"][1],
                             "WIX_UPGRADE_DETECTED AND VELMORA_INSTALLED_FOLDER AND NOT VELMORA_SAVED_FOLDER AND "
                             "NOT VELMORA_SERVICE_MARK AND (" +
                             " OR ".join(f"VELMORA_SERVICE_IMAGE ~= {form}" for form, _ in forms.values()) + ")")
            order = [sequence[action][0] for action in ("FindRelatedProducts", "AppSearch", *forms,
                                                         "VelmoraUnmarkedOwn", "LaunchConditions")]
            self.assertEqual(order, sorted(order), name)

    def test_custom_actions_keep_the_administrators_choices(self):
        actions = {row["Action"]: (row["Type"], row["Source"], row["Target"]) for row in self.table("CustomAction")}
        self.assertEqual(actions, {
            # 51: set a property
            "VelmoraSavedFolder": ("51", "INSTALLFOLDER", "[VELMORA_SAVED_FOLDER]"),
            "VelmoraSavedStart": ("51", "STARTSERVICE", "[VELMORA_SAVED_START]"),
            "VelmoraDefaultStart": ("51", "STARTSERVICE", "1"),
            "VelmoraInstallLocation": ("51", "ARPINSTALLLOCATION", "[INSTALLFOLDER]"),
            # Read back in test_an_entry_the_package_did_not_make_stops_the_install.
            **{action: actions[action] for action in ("VelmoraInstalledImage", "VelmoraInstalledQuoted",
                                                      "VelmoraInstalledImageX", "VelmoraInstalledQuotedX",
                                                      "VelmoraUnmarkedOwn")},
            # The system's sc.exe, deferred, as LocalSystem; its exit status counts.
            "VelmoraKeepDisabled": (str(SC_ACTION_TYPE), "SystemFolder", f'"[SystemFolder]sc.exe" {SC_KEEP_DISABLED}'),
            "VelmoraRecovery": (str(SC_ACTION_TYPE), "SystemFolder", f'"[SystemFolder]sc.exe" {SC_RECOVERY}'),
            "VelmoraRecoveryFlag": (str(SC_ACTION_TYPE), "SystemFolder", f'"[SystemFolder]sc.exe" {SC_FAILURE_FLAG}'),
        })
        self.assertEqual(SC_ACTION_TYPE, 3106)
        self.assertFalse(SC_ACTION_TYPE & CUSTOM_ACTION_CONTINUE)
        execute = {row["Action"]: (int(row["Sequence"]), row["Condition"])
                   for row in self.table("InstallExecuteSequence")}
        ui = {row["Action"]: (int(row["Sequence"]), row["Condition"]) for row in self.table("InstallUISequence")}
        # The saved choices apply before the folders are resolved, in both sequences, in this order.
        for sequence in (execute, ui):
            order = [sequence[name] for name in ("AppSearch", "VelmoraSavedFolder", "VelmoraSavedStart",
                                                 "VelmoraDefaultStart", "CostFinalize")]
            self.assertEqual(order, sorted(order))
            self.assertEqual([sequence[name][1] for name in ("VelmoraSavedFolder", "VelmoraSavedStart", "VelmoraDefaultStart")],
                             ["VELMORA_SAVED_FOLDER AND NOT INSTALLFOLDER", "VELMORA_SAVED_START AND NOT STARTSERVICE",
                              "NOT STARTSERVICE"])
        # An entry disabled before the upgrade: set back to disabled after it is created, not started.
        self.assertLess(execute["InstallServices"][0], execute["VelmoraKeepDisabled"][0])
        self.assertLess(execute["VelmoraKeepDisabled"][0], execute["StartServices"][0])
        # Whenever the component is installed: install, upgrade and repair (a reinstall's action
        # state is the installed one), not on removal.
        self.assertEqual(execute["VelmoraKeepDisabled"][1], 'VELMORA_SERVICE_START = "#4" AND $Service = 3')
        # The mark goes into the service's key once the service exists.
        self.assertLess(execute["InstallServices"][0], execute["WriteRegistryValues"][0])
        self.assertGreater(execute["VelmoraInstallLocation"][0], execute["CostFinalize"][0])
        self.assertLess(execute["VelmoraInstallLocation"][0], execute["RegisterProduct"][0])

    def test_install_folder_is_protected_and_the_service_recovers(self):
        # The install folder gets its access list before the program goes in; it is the one
        # folder the package makes or locks (nothing under ProgramData).
        self.assertEqual([tuple(row.values()) for row in self.table("CreateFolder")], [("INSTALLFOLDER", "Service")])
        self.assertEqual([tuple(row.values()) for row in self.table("MsiLockPermissionsEx")], [
            ("InstallFolder", "INSTALLFOLDER", "CreateFolder", PROTECTED_SDDL, "")])
        # Recovery by sc.exe after the entry exists and before the start, whenever the component
        # is installed; Windows Installer's own recovery tables (documented as not working) are
        # gone, so there is one source.
        execute = {row["Action"]: (int(row["Sequence"]), row["Condition"])
                   for row in self.table("InstallExecuteSequence")}
        for action in ("VelmoraRecovery", "VelmoraRecoveryFlag"):
            self.assertEqual(execute[action][1], "$Service = 3")
            self.assertLess(execute["InstallServices"][0], execute[action][0])
            self.assertLess(execute[action][0], execute["StartServices"][0])
        self.assertNotIn("MsiConfigureServices", execute)
        tables = subprocess.run(["msiinfo", "tables", MSI], check=True, capture_output=True, text=True).stdout.split()
        self.assertNotIn("MsiServiceConfig", tables)
        self.assertNotIn("MsiServiceConfigFailureActions", tables)


class UnderWine(unittest.TestCase):
    """Install, uninstall and upgrade in the test prefix."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velmora-package-")
        cls.newer = os.path.join(cls.tmp, "newer.msi")
        cls.older = os.path.join(cls.tmp, "older.msi")
        cls.rebuilt = os.path.join(cls.tmp, "rebuilt.msi")
        build_package(bumped(VERSION, 1), cls.newer)
        build_package(bumped(VERSION, -1), cls.older)
        # A rebuild of the same version with other content (the program with a byte appended):
        # another product code.
        other = os.path.join(cls.tmp, "VelmoraUpdater.exe")
        with open(harness.EXE, "rb") as f, open(other, "wb") as out:
            out.write(f.read() + b"\0")
        build_package(VERSION, cls.rebuilt, other)
        # An older package from before packages marked their service entry: it leaves an entry
        # without the mark and saves no settings (the older package without those rows; its own
        # program, so its own product).
        cls.unmarked = os.path.join(cls.tmp, "unmarked.msi")
        with open(other, "wb") as out, open(harness.EXE, "rb") as f:
            out.write(f.read() + b"\1")
        build_package(bumped(VERSION, -1), cls.unmarked, other)
        for row in ("ServiceMark", "SavedFolder", "SavedStart"):
            subprocess.run(["msibuild", cls.unmarked, "-q", f"DELETE FROM `Registry` WHERE `Registry` = '{row}'"],
                           check=True)
        # An older package from before the service alone made the data folders: Almerit and
        # Velmora under ProgramData, each a permanent (16) component with the protected list
        # (its rows put back into an older package; its own program, so its own product).
        cls.folders = os.path.join(cls.tmp, "folders.msi")
        with open(other, "wb") as out, open(harness.EXE, "rb") as f:
            out.write(f.read() + b"\2")
        build_package(bumped(VERSION, -1), cls.folders, other)
        for query in (
                "INSERT INTO `Directory` (`Directory`, `Directory_Parent`, `DefaultDir`) VALUES ('CommonAppDataFolder', 'TARGETDIR', '.')",
                "INSERT INTO `Directory` (`Directory`, `Directory_Parent`, `DefaultDir`) VALUES ('DATAVENDORFOLDER', 'CommonAppDataFolder', 'Almerit')",
                "INSERT INTO `Directory` (`Directory`, `Directory_Parent`, `DefaultDir`) VALUES ('DATAFOLDER', 'DATAVENDORFOLDER', 'Velmora')",
                "INSERT INTO `Component` (`Component`, `ComponentId`, `Directory_`, `Attributes`) VALUES ('DataVendorFolder', '{2CFCD2F3-5BC1-43FC-8337-E31567C5C8FF}', 'DATAVENDORFOLDER', 16)",
                "INSERT INTO `Component` (`Component`, `ComponentId`, `Directory_`, `Attributes`) VALUES ('DataFolder', '{8E9B748F-7E25-4435-9AC0-F5EFF1639EAE}', 'DATAFOLDER', 16)",
                *(f"INSERT INTO `{table}` (`{first}`, `Component_`) VALUES ('{a}', '{b}')"
                  for table, first, rows in (("CreateFolder", "Directory_", (("DATAVENDORFOLDER", "DataVendorFolder"), ("DATAFOLDER", "DataFolder"))),
                                             ("FeatureComponents", "Feature_", (("Complete", "DataVendorFolder"), ("Complete", "DataFolder"))))
                  for a, b in rows),
                *(f"INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('{folder}', '{folder}', 'CreateFolder', '{PROTECTED_SDDL}')"
                  for folder in ("DATAVENDORFOLDER", "DATAFOLDER"))):
            subprocess.run(["msibuild", cls.folders, "-q", query], check=True)
        # The system's sc.exe of a 32-bit package, which a fresh prefix lacks: a stand-in that
        # notes each command line and fails on request (one left by an interrupted run is replaced).
        shutil.copy(os.path.join(harness.BUILD, "scstandin.exe"), os.path.join(SYSTEM_FOLDER, "sc.exe"))

    @classmethod
    def tearDownClass(cls):
        for name in ("sc.exe", "sc-calls.log", "sc-fail.txt"):
            if os.path.exists(os.path.join(SYSTEM_FOLDER, name)):
                os.unlink(os.path.join(SYSTEM_FOLDER, name))
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def sc_calls(self):
        """What the package ran with [SystemFolder]sc.exe since the last call: the arguments after
        the program, one entry per run."""
        log = os.path.join(SYSTEM_FOLDER, "sc-calls.log")
        if not os.path.exists(log):
            return []
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        os.unlink(log)
        program = f'"{SYSTEM_FOLDER_WIN}sc.exe" '
        for line in lines:
            self.assertTrue(line.startswith(program), line)
        return [line[len(program):] for line in lines]

    def fail_sc(self, text):
        """The stand-in fails (status 1060) on every command line that contains `text`."""
        with open(os.path.join(SYSTEM_FOLDER, "sc-fail.txt"), "w") as f:
            f.write(text)

    def setUp(self):
        self.assertTrue(os.path.exists(MSI), f"{MSI} missing: build the msi target")
        self.clean()
        self.addCleanup(self.clean)
        self.sc_calls()

    def clean(self):
        for code in self.installed():
            wine64("msiexec", "/x", code, "/qn")
        wine64("sc", "delete", NAME)
        wine64("reg", "delete", SOURCE_KEY, "/f")
        # Wine's installer also removes parent keys left empty, and the Application key of a
        # fresh prefix is empty; the program's own install needs it.
        wine64("reg", "add", APPLICATION_KEY, "/f")
        wine64("reg", "delete", "HKLM\\Software\\Almerit", "/f", "/reg:32")
        for folder in (VENDOR_DIR, OTHER_DIR, CUSTOM_DIR, DATA_VENDOR_DIR):
            shutil.rmtree(folder, ignore_errors=True)
        if os.path.exists(os.path.join(SYSTEM_FOLDER, "sc-fail.txt")):
            os.unlink(os.path.join(SYSTEM_FOLDER, "sc-fail.txt"))

    def msiexec(self, *args):
        """Runs msiexec with a verbose log; returns (status, log text)."""
        log = os.path.join(self.tmp, "msiexec.log")
        if os.path.exists(log):
            os.unlink(log)
        status, out = wine64("msiexec", *args, "/l*v", harness.winpath(log))
        if "ShellExecuteEx failed" in out and not os.path.exists(log):
            # Wine's launcher could not start msiexec at all (seen once under load): nothing ran,
            # so one more try is the same request.
            status, out = wine64("msiexec", *args, "/l*v", harness.winpath(log))
        text = ""
        if os.path.exists(log):
            with open(log, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        return status, text + out

    def install(self, package, *properties):
        return self.msiexec("/i", harness.winpath(package), "/qn", *properties)

    def repair(self, package):
        # msiexec /fa with Windows Installer; Wine's msiexec takes the repair as properties only.
        return self.msiexec("/i", harness.winpath(package), "/qn", "REINSTALL=ALL", "REINSTALLMODE=vomus")

    def assert_refused(self, package, *properties):
        """The launch conditions stop the install: nothing of the package is run."""
        self.sc_calls()
        status, log = self.install(package, *properties)
        self.assertEqual(status, ERROR_INSTALL_FAILURE & 0xFF, log)  # Wine's exit status keeps 8 bits
        # Wine's log shows the condition failing, not its message, which Windows shows and logs
        # (the messages are read back in Tables).
        self.assertRegex(log, r"Action ended [\d:]+: LaunchConditions\. Return value 0\.")
        self.assertNotRegex(log, r"Action start [\d:]+: InstallInitialize\.")
        self.assertEqual(self.sc_calls(), [])
        return log

    def assert_installs(self, package, *properties):
        status, log = self.install(package, *properties)
        self.assertEqual(status, 0, log)
        return log

    def uninstall(self, package):
        status, log = self.msiexec("/x", harness.winpath(package), "/qn")
        self.assertEqual(status, 0, log)

    def installed(self):
        """{product code: version} of every installed product of this package's name."""
        return {code: values.get("DisplayVersion") for code, values in self.uninstall_entries().items()}

    def uninstall_entries(self):
        """{product code: {value name: text}} of the Programs and Features entries of this name."""
        products = {}
        for view in ("/reg:32", "/reg:64"):
            _, out = wine64("reg", "query", UNINSTALL_KEY, "/s", view)
            for block in re.split(r"\r?\n(?=HKEY_)", out):
                code = re.match(r"HKEY_\S+\\Uninstall\\(\{[0-9A-F-]+\})", block)
                values = dict(re.findall(r"^[ \t]+(\w+)[ \t]+REG_\w+[ \t]*(.*?)\r?$", block, re.M))
                if code and values.get("DisplayName") == NAME:
                    products[code.group(1)] = values
        return products

    def read_key(self, key):
        return harness.read_key(key, self.tmp, lambda *args: wine64("reg", *args))

    def service_state(self):
        status, out = wine64("sc", "query", NAME)
        if status != 0:
            return None
        return int(re.search(r"STATE\s+:\s+(\d+)", out).group(1))

    def program_install_values(self):
        """The service entry and event source that the program's own install writes from the
        place where the package puts it, removed again by its own uninstall."""
        os.makedirs(os.path.dirname(INSTALLED_EXE))
        shutil.copy(harness.EXE, INSTALLED_EXE)
        status, out, err = harness.run(["-service", "install"], program=INSTALLED_EXE_WIN)
        self.assertEqual((status, out, err), (0, "", ""))
        values = self.read_key(SERVICE_KEY), self.read_key(SOURCE_KEY)
        status, out, err = harness.run(["-service", "uninstall"], program=INSTALLED_EXE_WIN)
        self.assertEqual((status, out, err), (0, "", ""))
        shutil.rmtree(VENDOR_DIR)
        return values

    def test_install_writes_what_the_program_writes_and_uninstall_keeps_the_data(self):
        program_service, program_source = self.program_install_values()

        program_data = tree(PROGRAMDATA)
        log = self.assert_installs(MSI, "STARTSERVICE=0")
        self.assertNotRegex(log, r"Action start [\d:]+: StartServices\.")
        # Nothing made under ProgramData: the service makes the data folders at its first store.
        self.assertEqual(tree(PROGRAMDATA), program_data)
        self.assertFalse(os.path.exists(DATA_VENDOR_DIR))
        # The recovery actions, by the system's sc.exe, exactly so (whether they take effect only
        # Windows shows: "sc qfailure", "sc qfailureflag").
        self.assertEqual(self.sc_calls(), [SC_RECOVERY, SC_FAILURE_FLAG])
        with open(INSTALLED_EXE, "rb") as installed, open(harness.EXE, "rb") as built:
            if not is_signed(MSI):
                self.assertEqual(installed.read(), built.read())
        self.assertEqual(self.service_state(), STOPPED)
        self.assertEqual(self.installed(), {product_code(MSI): VERSION})
        package_service = self.read_key(SERVICE_KEY)
        package_source = self.read_key(SOURCE_KEY)

        self.assertEqual(package_source, program_source)
        # Two differences that come from Wine, not from the package (the package has no say in
        # either): Wine's installer registers the program's path without the quotes that a path
        # with blanks needs (Windows Installer is expected to quote it; only Windows shows), and
        # Wine's service manager marks an entry that a 32-bit program created with a "WOW64"
        # value of its own.
        expected = dict(program_service)
        if harness.ARCH == "x86":
            self.assertEqual(expected.pop("WOW64"), ("REG_DWORD", 1))
        self.assertEqual(expected["ImagePath"], ("REG_SZ", f'"{INSTALLED_EXE_WIN}"'))
        self.assertIn(package_service.get("ImagePath"), [expected["ImagePath"], ("REG_SZ", INSTALLED_EXE_WIN)])
        expected["ImagePath"] = package_service["ImagePath"]
        # The package's mark: the one value the program's own install does not write.
        self.assertEqual(package_service.pop("InstalledByPackage"), ("REG_DWORD", 1))
        self.assertEqual(package_service, expected)
        [entry] = self.uninstall_entries().values()
        self.assertEqual(entry.get("InstallLocation"), ntpath.dirname(INSTALLED_EXE_WIN) + "\\")

        # The data folders the service made are the machine's: uninstall leaves them and their files.
        os.makedirs(harness.DEFAULT_DATA)
        for name in ("allowedEntities", "restrictedEntities", "updateinfo.txt"):
            with open(os.path.join(harness.DEFAULT_DATA, name), "w") as f:
                f.write(name)
        self.uninstall(MSI)
        self.assertFalse(os.path.exists(INSTALLED_EXE))
        self.assertIsNone(self.service_state())
        self.assertIsNone(self.read_key(SERVICE_KEY))
        self.assertIsNone(self.read_key(SOURCE_KEY))
        self.assertEqual(self.installed(), {})
        self.assertEqual(sorted(os.listdir(harness.DEFAULT_DATA)),
                         ["allowedEntities", "restrictedEntities", "updateinfo.txt"])

    def test_an_existing_vendor_folder_and_its_other_products_entries_stay_as_they_are(self):
        # Another Almerit product's vendor folder, with a file and a subfolder of its own: the
        # package neither makes a folder in it nor locks it (Windows Installer would replace its
        # access list, not add to it), on install, repair or uninstall.
        os.makedirs(os.path.join(DATA_VENDOR_DIR, "Other", "Data"))
        for name in ("readme.txt", os.path.join("Other", "settings.ini"), os.path.join("Other", "Data", "list")):
            with open(os.path.join(DATA_VENDOR_DIR, name), "w") as f:
                f.write(name)
        os.chmod(os.path.join(DATA_VENDOR_DIR, "Other"), 0o750)
        before = tree(PROGRAMDATA)
        self.assert_installs(MSI, "STARTSERVICE=0")
        self.assertEqual(tree(PROGRAMDATA), before)
        status, log = self.repair(MSI)
        self.assertEqual(status, 0, log)
        self.assertEqual(tree(PROGRAMDATA), before)
        self.uninstall(MSI)
        self.assertEqual(tree(PROGRAMDATA), before)

    def test_an_upgrade_keeps_the_data_folders_an_older_package_made(self):
        # Before the service's first store (empty) and after it. The older package's folders are
        # permanent components, which no uninstall removes, the upgrade's removal of the older
        # product included; and Windows Installer removes a folder it made only when empty.
        # (Wine's installer leaves every folder it made, permanent or not: only Windows tells
        # the attribute's effect.) The newer package neither removes nor locks them.
        for files in ((), ("allowedEntities", "disableUpdateCheck.txt")):
            with self.subTest(files=files):
                self.assert_installs(self.folders, "STARTSERVICE=0")
                self.assertTrue(os.path.isdir(harness.DEFAULT_DATA))
                for name in files:
                    with open(os.path.join(harness.DEFAULT_DATA, name), "w") as f:
                        f.write(name)
                before = tree(PROGRAMDATA)
                self.assert_installs(MSI, "STARTSERVICE=0")
                self.assertEqual(self.installed(), {product_code(MSI): VERSION})
                self.assertEqual(tree(PROGRAMDATA), before)
                self.uninstall(MSI)
                self.assertEqual(tree(PROGRAMDATA), before)
                self.clean()

    def test_same_package_twice_and_another_build_of_the_version_refused_both_ways(self):
        self.assert_installs(MSI, "STARTSERVICE=0")
        self.sc_calls()
        entry = self.read_key(SERVICE_KEY)
        # The same package again is already installed: nothing changes. (Windows Installer runs
        # nothing; Wine's reinstalls the component and so sets the recovery actions again.)
        self.assert_installs(MSI, "STARTSERVICE=0")
        self.assertEqual(self.installed(), {product_code(MSI): VERSION})
        self.assertEqual(self.read_key(SERVICE_KEY), entry)
        self.assertIn(self.sc_calls(), [[], [SC_RECOVERY, SC_FAILURE_FLAG]])
        # Another build of the same version (another product code) replaces neither way round:
        # which of the two is newer cannot be told, and a version is released once.
        self.assertNotEqual(product_code(self.rebuilt), product_code(MSI))
        for installed, other in ((MSI, self.rebuilt), (self.rebuilt, MSI)):
            with self.subTest(installed=os.path.basename(installed)):
                if self.installed() != {product_code(installed): VERSION}:
                    self.clean()
                    self.assert_installs(installed, "STARTSERVICE=0")
                    self.sc_calls()
                entry = self.read_key(SERVICE_KEY)
                log = self.assert_refused(other, "STARTSERVICE=0")
                self.assertIn(f"VELMORA_SAME_VERSION_DETECTED = {product_code(installed)}", log)
                self.assertEqual(self.installed(), {product_code(installed): VERSION})
                self.assertEqual(self.read_key(SERVICE_KEY), entry)
                self.assertTrue(os.path.exists(INSTALLED_EXE))

    def test_repair_sets_the_recovery_actions_again(self):
        self.assert_installs(MSI, "STARTSERVICE=0")
        self.sc_calls()
        status, log = self.repair(MSI)
        self.assertEqual(status, 0, log)
        self.assertEqual(self.sc_calls(), [SC_RECOVERY, SC_FAILURE_FLAG])
        self.assertEqual(self.read_key(SERVICE_KEY)["InstalledByPackage"], ("REG_DWORD", 1))

    def test_newer_replaces_older_and_older_over_newer_is_refused(self):
        self.assert_installs(self.older, "STARTSERVICE=0")
        self.sc_calls()
        self.assert_installs(MSI, "STARTSERVICE=0")
        self.assertEqual(self.installed(), {product_code(MSI): VERSION})
        # The upgrade's new entry gets the recovery actions again.
        self.assertEqual(self.sc_calls(), [SC_RECOVERY, SC_FAILURE_FLAG])
        self.assert_installs(self.newer, "STARTSERVICE=0")
        self.assertEqual(self.installed(), {product_code(self.newer): bumped(VERSION, 1)})
        entry = self.read_key(SERVICE_KEY)
        source = self.read_key(SOURCE_KEY)
        self.assertEqual(entry["DisplayName"], ("REG_SZ", NAME))
        self.assertIsNotNone(source)
        self.assertTrue(os.path.exists(INSTALLED_EXE))

        log = self.assert_refused(MSI, "STARTSERVICE=0")
        self.assertIn(f"WIX_DOWNGRADE_DETECTED = {product_code(self.newer)}", log)
        self.assertEqual(self.installed(), {product_code(self.newer): bumped(VERSION, 1)})
        self.assertEqual(self.read_key(SERVICE_KEY), entry)
        self.assertEqual(self.read_key(SOURCE_KEY), source)
        self.assertTrue(os.path.exists(INSTALLED_EXE))

        self.uninstall(self.newer)
        self.assertEqual(self.installed(), {})
        self.assertIsNone(self.read_key(SERVICE_KEY))
        self.assertIsNone(self.read_key(SOURCE_KEY))

    def test_without_the_property_the_install_starts_the_service(self):
        # Wine's service manager starts the program, which finds itself interactive and never
        # connects as a service: the start fails and the install is rolled back. On Windows the
        # service runs. Either way the start is the installer's last step.
        status, log = self.install(MSI)
        self.assertRegex(log, r"Action start [\d:]+: StartServices\.\r?\nService: " + re.escape(NAME))
        if status != 0:
            self.assertEqual(self.installed(), {})
            self.assertIsNone(self.read_key(SERVICE_KEY))
            self.assertFalse(os.path.exists(INSTALLED_EXE))

    def test_an_entry_the_program_made_stops_the_install_and_stays(self):
        os.makedirs(OTHER_DIR)
        shutil.copy(harness.EXE, os.path.join(OTHER_DIR, "VelmoraUpdater.exe"))
        self.assertEqual(harness.run(["-service", "install"], program=OTHER_EXE_WIN), (0, "", ""))
        entry, source = self.read_key(SERVICE_KEY), self.read_key(SOURCE_KEY)

        self.assert_refused(MSI, "STARTSERVICE=0")
        self.assertEqual(self.installed(), {})
        self.assertEqual(self.read_key(SERVICE_KEY), entry)
        self.assertEqual(self.read_key(SOURCE_KEY), source)
        self.assertFalse(os.path.exists(INSTALLED_EXE))

        # Done as the message says, the package installs.
        self.assertEqual(harness.run(["-service", "uninstall"], program=OTHER_EXE_WIN), (0, "", ""))
        self.assert_installs(MSI, "STARTSERVICE=0")
        self.assertEqual(self.read_key(SERVICE_KEY)["InstalledByPackage"], ("REG_DWORD", 1))

    def assert_failed_before_the_start(self, log, action):
        """The deferred action failed when the installer ran its script, before any service
        start: the script runs within InstallFinalize (the actions logged before it are only
        being scheduled, and those after the failure are the rollback's)."""
        failed = re.search(rf"Action ended [\d:]+: {action}\. {FAILED}", log)
        self.assertIsNotNone(failed, log)
        running = log.rfind("Action start", 0, log.rfind(": InstallFinalize.", 0, failed.start()))
        self.assertGreater(running, 0, log)
        self.assertNotRegex(log[running:failed.start()], r"Action start [\d:]+: StartServices\.")

    def set_image_path(self, kind, value):
        status, out = wine64("reg", "add", SERVICE_KEY, "/v", "ImagePath", "/t", kind, "/d", value, "/f")
        self.assertEqual(status, 0, out)
        # The registry export gives an expandable string as its bytes: UTF-16LE with the NUL.
        expected = value.encode("utf-16-le") + b"\0\0" if kind == "REG_EXPAND_SZ" else value
        self.assertEqual(self.read_key(SERVICE_KEY)["ImagePath"], (kind, expected))

    def other_entry(self):
        """An entry made by the program's own "-service install" from a folder of its own."""
        os.makedirs(OTHER_DIR, exist_ok=True)
        shutil.copy(harness.EXE, os.path.join(OTHER_DIR, "VelmoraUpdater.exe"))
        self.assertEqual(harness.run(["-service", "install"], program=OTHER_EXE_WIN), (0, "", ""))
        return self.read_key(SERVICE_KEY), self.read_key(SOURCE_KEY)

    def replace_entry(self):
        """An administrator deletes the package's entry and makes one of their own."""
        status, out = wine64("sc", "delete", NAME)
        self.assertEqual(status, 0, out)
        self.assertIsNone(self.read_key(SERVICE_KEY))
        wine64("reg", "delete", SOURCE_KEY, "/f")
        return self.other_entry()

    def test_an_entry_made_in_place_of_the_packages_own_is_not_taken_over(self):
        # Package installed; the administrator replaces its entry by one of "-service install";
        # the next package, of a higher version or another build of the same, must leave it.
        self.assert_installs(MSI, "STARTSERVICE=0")
        entry, source = self.replace_entry()
        self.assertNotIn("InstalledByPackage", entry)
        for package in (self.newer, self.rebuilt):
            with self.subTest(package=os.path.basename(package)):
                self.assert_refused(package, "STARTSERVICE=0")
                self.assertEqual(self.read_key(SERVICE_KEY), entry)
                self.assertEqual(self.read_key(SOURCE_KEY), source)
                self.assertEqual(self.installed(), {product_code(MSI): VERSION})
        # Also when the administrator's entry runs the package's own program: a package that
        # marks its entries is installed, so an unmarked entry is not its own. (Its ImagePath
        # unquoted and REG_EXPAND_SZ, as "sc create" may leave it: Wine's installer reads a
        # quoted one without its closing quote, which would match no form.)
        self.assertEqual(harness.run(["-service", "uninstall"], program=OTHER_EXE_WIN), (0, "", ""))
        self.assertEqual(harness.run(["-service", "install"], program=INSTALLED_EXE_WIN), (0, "", ""))
        self.set_image_path("REG_EXPAND_SZ", INSTALLED_EXE_WIN)
        entry = self.read_key(SERVICE_KEY)
        self.assert_refused(self.newer, "STARTSERVICE=0")
        self.assertEqual(self.read_key(SERVICE_KEY), entry)
        # Nor does a repair of the installed package rewrite it.
        status, log = self.repair(MSI)
        self.assertEqual(status, ERROR_INSTALL_FAILURE & 0xFF, log)
        self.assertEqual(self.read_key(SERVICE_KEY), entry)
        self.assertEqual(self.sc_calls(), [])

    def test_upgrades_from_a_marked_and_from_an_unmarked_older_package(self):
        # Marked: the mark says it is a package's.
        self.assert_installs(self.older, "STARTSERVICE=0")
        self.assertEqual(self.read_key(SERVICE_KEY)["InstalledByPackage"], ("REG_DWORD", 1))
        self.assertIsNotNone(self.read_key(SETTINGS_KEY_32))
        self.assert_installs(MSI, "STARTSERVICE=0")
        self.assertEqual(self.installed(), {product_code(MSI): VERSION})
        self.assertEqual(self.read_key(SERVICE_KEY)["InstalledByPackage"], ("REG_DWORD", 1))
        self.clean()

        # Unmarked: the entry runs the program of the older product being replaced, which saved
        # no settings: that product made it. Its ImagePath as Wine's installer writes it, and as
        # Windows' service manager keeps it (REG_EXPAND_SZ).
        for kind in (None, "REG_EXPAND_SZ"):
            with self.subTest(image_path=kind or "as written"):
                self.assert_installs(self.unmarked, "STARTSERVICE=0")
                self.assertNotIn("InstalledByPackage", self.read_key(SERVICE_KEY))
                self.assertIsNone(self.read_key(SETTINGS_KEY_32))
                if kind:
                    self.set_image_path(kind, INSTALLED_EXE_WIN)
                log = self.assert_installs(MSI, "STARTSERVICE=0")
                self.assertIn(f"VELMORA_INSTALLED_FOLDER = {ntpath.dirname(INSTALLED_EXE_WIN)}\\", log)
                self.assertIn("VELMORA_UNMARKED_OWN = 1", log)
                self.assertEqual(self.installed(), {product_code(MSI): VERSION})
                self.assertEqual(self.read_key(SERVICE_KEY)["InstalledByPackage"], ("REG_DWORD", 1))
                self.clean()

        # Unmarked, but the entry is one the administrator made in its place from elsewhere: the
        # older product is installed, yet it did not write this entry.
        self.assert_installs(self.unmarked, "STARTSERVICE=0")
        entry, source = self.replace_entry()
        self.assert_refused(MSI, "STARTSERVICE=0")
        self.assertEqual(self.read_key(SERVICE_KEY), entry)
        self.assertEqual(self.read_key(SOURCE_KEY), source)
        self.assertEqual(self.installed(), {product_code(self.unmarked): bumped(VERSION, -1)})

    def test_a_failing_sc_fails_the_install_and_rolls_it_back(self):
        for failing in ("failure", "failureflag"):
            with self.subTest(failing=failing):
                self.fail_sc(f'{failing} "')
                status, log = self.install(MSI)
                self.assertNotEqual(status, 0, log)
                self.assert_failed_before_the_start(log, r"VelmoraRecovery(Flag)?")
                self.assertEqual(self.sc_calls()[-1].split()[0], failing)
                self.assertEqual(self.installed(), {})
                self.assertIsNone(self.read_key(SERVICE_KEY))
                self.assertFalse(os.path.exists(INSTALLED_EXE))
                self.clean()

    def test_a_disabled_service_that_cannot_be_kept_disabled_fails_the_upgrade_and_never_starts(self):
        self.assert_installs(MSI, "STARTSERVICE=0")
        status, out = wine64("reg", "add", SERVICE_KEY, "/v", "Start", "/t", "REG_DWORD", "/d", "4", "/f")
        self.assertEqual(status, 0, out)
        self.sc_calls()
        self.fail_sc("start= disabled")
        status, log = self.install(self.newer, "STARTSERVICE=1")
        self.assertNotEqual(status, 0, log)
        self.assertEqual(self.sc_calls(), [SC_KEEP_DISABLED])
        self.assert_failed_before_the_start(log, "VelmoraKeepDisabled")
        self.assertNotIn(product_code(self.newer), self.installed())
        # Windows Installer rolls back to the older product with its disabled entry; Wine's
        # removes the old product outside the transaction and leaves no entry. Either way nothing
        # runs and nothing is set to start.
        entry = self.read_key(SERVICE_KEY)
        if entry is not None:
            self.assertEqual(entry["Start"], ("REG_DWORD", SERVICE_DISABLED))
        self.assertIn(self.service_state(), [None, STOPPED])

    def test_a_failed_upgrade_removes_the_old_product_inside_its_transaction(self):
        self.assert_installs(MSI, "STARTSERVICE=0")
        # Under Wine every start by the service manager fails (see above), which fails the upgrade
        # at its last step, after the old product was removed.
        status, log = self.install(self.newer, "STARTSERVICE=1")
        self.assertNotEqual(status, 0, log)
        started = re.findall(r"Action start [\d:]+: (\w+)\.", log)
        self.assertLess(started.index("InstallInitialize"), started.index("RemoveExistingProducts"))
        self.assertLess(started.index("RemoveExistingProducts"), started.index("StartServices"))
        # Windows Installer then rolls the removal back with the rest, and the installed version
        # and its entry are as before. Wine's installer removes the old product outside the
        # transaction and does not restore it, so only Windows shows that.

    def test_upgrades_keep_the_folder_the_start_choice_and_a_disabled_entry(self):
        custom_exe = os.path.join(CUSTOM_DIR, "Velmora", "VelmoraUpdater.exe")
        self.assert_installs(self.older, "INSTALLFOLDER=" + CUSTOM_FOLDER_WIN, "STARTSERVICE=0")
        self.assertTrue(os.path.exists(custom_exe))
        [entry] = self.uninstall_entries().values()
        self.assertEqual(entry.get("InstallLocation"), CUSTOM_FOLDER_WIN)

        # Neither property given: the installed package's folder and STARTSERVICE=0 apply (a start
        # would fail the install under Wine).
        log = self.assert_installs(MSI)
        self.assertNotRegex(log, r"Action start [\d:]+: StartServices\.")
        self.assertEqual(self.installed(), {product_code(MSI): VERSION})
        self.assertTrue(os.path.exists(custom_exe))
        self.assertFalse(os.path.exists(INSTALLED_EXE))
        self.assertIn(CUSTOM_FOLDER_WIN + "VelmoraUpdater.exe", self.read_key(SERVICE_KEY)["ImagePath"][1])

        # An administrator disables the service; an upgrade asked to start it leaves it disabled.
        # (Wine's sc has no "config": the value that Windows' "sc config ... start= disabled"
        # leaves is set directly; the package reads the same value.)
        status, out = wine64("reg", "add", SERVICE_KEY, "/v", "Start", "/t", "REG_DWORD", "/d", "4", "/f")
        self.assertEqual(status, 0, out)
        self.sc_calls()
        log = self.assert_installs(self.newer, "STARTSERVICE=1")
        self.assertEqual(self.installed(), {product_code(self.newer): bumped(VERSION, 1)})
        self.assertNotRegex(log, r"Action start [\d:]+: StartServices\.")
        # Set back to disabled (by the system's sc.exe on Windows; here the stand-in notes it),
        # before the recovery actions.
        self.assertEqual(self.sc_calls(), [SC_KEEP_DISABLED, SC_RECOVERY, SC_FAILURE_FLAG])
        self.assertEqual(self.service_state(), STOPPED)
