"""Junctions on a real Windows machine, through the real program: a junction at the vendor
folder's or the data folder's name is moved aside as the link itself, nothing is written or
deleted through it and its target stays as it was; a junction at updateinfo.txt's name is
removed as the link; a junction on the program's path is followed and judged where it lies and
where it leads by -service install. The junctions are made with cmd's mklink /J, as an
administrator makes them. Wine makes no junctions (a Unix symbolic link stands in, and Wine
opens only its target): there these tests are skipped, and the Wine forms are in
test_datafolder_guard, test_datafolder_attacks and test_control."""

import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness
import update_fixture
from test_datafolder_guard import snapshot

sys.path.insert(0, os.path.join(harness.SOURCE, "tools"))
import update_server as us  # noqa: E402

NO_JUNCTIONS = "Wine makes no junctions; the Wine forms with Unix links are in test_datafolder_guard, " \
               "test_datafolder_attacks and test_control"
DATA = harness.DEFAULT_DATA
VENDOR = os.path.dirname(DATA)
PROGRAMDATA = os.path.dirname(VENDOR)
FILES = harness.FILES
LOCAL = harness.LOCAL
DONE = "Executing update process every"
FOUND = "File disableUpdateCheck.txt found; don't check for updates."
STAMP = r"\d{8}T\d{6}Z"
# The service's name and the control actions' output (as test_control has them).
NAME = "Almerit - Holmfarn Velmora Updater"
VALID = 'Valid actions: ["start" "stop" "restart" "install" "uninstall"]'
PROCESS_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + NAME
ERROR_SERVICE_DOES_NOT_EXIST = 1060
# icacls grants: only the trusted accounts may change a folder; Everyone may, too.
PROTECTED = ["*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-32-545:(OI)(CI)RX"]
EVERYONE_MAY_CHANGE = ["*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "*S-1-1-0:(OI)(CI)M"]


def tool(*args):
    """Runs a Windows tool; fails the test with its output when it fails."""
    done = subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: exit {done.returncode}: {done.stdout}{done.stderr}")


def make_junction(link, target):
    tool("cmd", "/c", "mklink", "/J", link, target)
    assert is_link(link), link


def is_link(path):
    """Whether the name itself is a reparse point (a junction or symbolic link), not followed."""
    try:
        return bool(os.lstat(path).st_file_attributes & stat.FILE_ATTRIBUTE_REPARSE_POINT)
    except FileNotFoundError:
        return False


def set_list(path, grants):
    """Replaces the access list of the folder `path` by `grants`, nothing inherited."""
    tool("icacls", path, "/inheritance:r", "/grant:r", *grants)


def unlink_links(paths):
    """Removes each link among `paths` as the link, never through it."""
    for path in paths:
        if is_link(path):
            # The link's own attributes: a junction is a folder even when its target is gone.
            if os.lstat(path).st_file_attributes & stat.FILE_ATTRIBUTE_DIRECTORY:
                os.rmdir(path)  # RemoveDirectoryW removes a junction itself
            else:
                os.unlink(path)


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)


@harness.windows_only(NO_JUNCTIONS)
class DataFolderJunctions(update_fixture.DataFolderTest):
    def setUp(self):
        self.moved_before = set(glob.glob(os.path.join(PROGRAMDATA, "Almerit.untrusted-*")))
        super().setUp()

    def clear(self):
        # The links first, as links: the recursive removals below would walk through a junction.
        moved_vendors = set(glob.glob(os.path.join(PROGRAMDATA, "Almerit.untrusted-*"))) - getattr(self, "moved_before", set())
        unlink_links([DATA, VENDOR, *glob.glob(os.path.join(VENDOR, "*")), *glob.glob(os.path.join(DATA, "*")),
                      *moved_vendors, *[p for m in moved_vendors if not is_link(m) for p in glob.glob(os.path.join(m, "*"))]])
        for path in moved_vendors:
            if os.path.exists(path):
                update_fixture.remove_tree(path)
        super().clear()

    def run_until(self, text=DONE):
        return harness.entries(harness.run_until(self, text))

    def assert_server_lists(self, log):
        self.assertEqual(log[:1], ["I: Init: Update files"])
        self.assertIn("I: Init: successfully done.", log)
        self.assertNotIn("I: " + FOUND, log)
        for name, body in FILES.items():
            self.assertEqual(harness.stored(LOCAL[name], DATA), body, name)
        for folder in (VENDOR, DATA):
            self.assertTrue(os.path.isdir(folder) and not is_link(folder), folder)
        self.assertEqual([r.path for r in self.server.requests], [f"/v1/{n}/" for n in FILES])

    def assert_moved_link(self, log, folder, notice):
        """The one error entry: `folder` moved aside as a link; returns where it went, still a
        link to self.elsewhere."""
        moved = [path for path in glob.glob(folder + ".untrusted-*") if path not in self.moved_before]
        self.assertEqual(len(moved), 1, moved)
        errors = [line for line in log if line.startswith("E: ")]
        self.assertEqual(len(errors), 1, log)
        self.assertRegex(errors[0], "^E: " + re.escape(notice.format(folder=folder, moved=moved[0])) + "$")
        self.assertRegex(moved[0], re.escape(folder + ".untrusted-") + STAMP + "$")
        self.assertTrue(is_link(moved[0]), moved[0])
        self.assertTrue(os.path.samefile(moved[0], self.elsewhere))  # still leads where it led
        return moved[0]

    def test_a_junction_at_the_data_folders_name_is_moved_aside_and_never_written_through(self):
        # Its target holds the switch and an updateinfo.txt: whoever points it there switches
        # nothing, and nothing there is removed or written.
        for name, content in {"allowedEntities": b"the victim's own file\n", "disableUpdateCheck.txt": b"",
                              "updateinfo.txt": b"keep\n"}.items():
            write(os.path.join(self.elsewhere, name), content)
        os.makedirs(VENDOR)  # an administrator's, with ProgramData's defaults: kept
        make_junction(DATA, self.elsewhere)
        before = snapshot(self.elsewhere)
        log = self.run_until()
        self.assert_server_lists(log)
        self.assert_moved_link(log, DATA, "The data folder {folder} is a link; moved it aside to {moved} and made a new one")
        self.assertEqual(snapshot(self.elsewhere), before)

    def test_a_junction_at_the_vendor_folders_name_is_moved_aside_and_never_written_through(self):
        for velmora in (True, False):
            with self.subTest(velmora_in_target=velmora):
                self.clear()
                self.server.reset()
                for name, body in FILES.items():
                    self.server.routes[f"/v1/{name}/"] = us.ok(body)
                if velmora:
                    os.makedirs(os.path.join(self.elsewhere, "Velmora"))
                    write(os.path.join(self.elsewhere, "Velmora", "restrictedEntities"), b"old\n")
                make_junction(VENDOR, self.elsewhere)
                before = snapshot(self.elsewhere)
                log = self.run_until()
                self.assert_server_lists(log)
                self.assert_moved_link(log, VENDOR, "The vendor folder {folder} is a link; moved it aside to {moved}, "
                                                    "with everything in it, and made a new one")
                self.assertEqual(snapshot(self.elsewhere), before)
                update_fixture.remove_tree(os.path.join(self.elsewhere, "Velmora"))

    def test_a_junction_at_updateinfos_name_is_removed_as_the_link(self):
        self.run_until()  # the service's own folders, with their protected lists
        kept = os.path.join(self.elsewhere, "kept")
        write(kept, b"not the service's\n")
        os.chmod(kept, stat.S_IREAD)  # read-only
        self.addCleanup(os.chmod, kept, stat.S_IREAD | stat.S_IWRITE)
        os.unlink(os.path.join(DATA, "updateinfo.txt"))
        make_junction(os.path.join(DATA, "updateinfo.txt"), self.elsewhere)
        write(os.path.join(DATA, "disableUpdateCheck.txt"), b"")
        before = snapshot(self.elsewhere)
        self.server.reset()
        log = self.run_until()
        self.assertEqual(log[:2], ["I: Init: Update files", "I: " + FOUND])
        self.assertIn("I: Init: successfully done.", log)
        self.assertFalse(os.path.lexists(os.path.join(DATA, "updateinfo.txt")))
        self.assertEqual(snapshot(self.elsewhere), before)
        self.assertEqual([r.path for r in self.server.requests], ["/v1/allowedEntities/", "/v1/restrictedEntities/"])

    def test_a_symbolic_link_at_a_stored_files_name_is_replaced_not_written_through(self):
        # A junction leads only to a folder; at a file's name an administrator's symbolic link.
        self.run_until()
        victim = os.path.join(self.elsewhere, "victim.txt")
        write(victim, b"not the service's\n")
        os.unlink(os.path.join(DATA, "allowedEntities"))
        os.symlink(victim, os.path.join(DATA, "allowedEntities"))
        self.server.reset()
        self.server.routes["/v1/allowedEntities/"] = us.ok(b"allowed 2\n")
        log = self.run_until()
        self.assertEqual(log[:2], ["I: Init: Update files", "I: Init: successfully done."])
        self.assertFalse(is_link(os.path.join(DATA, "allowedEntities")))
        self.assertEqual(harness.stored("allowedEntities", DATA), b"allowed 2\n")
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"not the service's\n")


def service_exists():
    return subprocess.run(["sc.exe", "query", NAME], stdin=subprocess.DEVNULL, capture_output=True).returncode \
        != ERROR_SERVICE_DOES_NOT_EXIST


def event_source_exists():
    import winreg
    try:
        winreg.CloseKey(winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, SOURCE_KEY))
        return True
    except FileNotFoundError:
        return False


@harness.windows_only(NO_JUNCTIONS)
class InstallPathJunctions(unittest.TestCase):
    """-service install from a path through junctions, in a folder below C:\\ that only the
    trusted accounts may change: a junction to a protected folder passes, one that lies in or
    leads into a folder others may change is refused, naming that folder, and nothing is made."""

    def setUp(self):
        self.assertFalse(service_exists(), f"the service {NAME} exists before the test")
        self.root = tempfile.mkdtemp(prefix="velmora-e2e-test-", dir=harness.DRIVE_C)
        self.addCleanup(self.remove_root)
        set_list(self.root, PROTECTED)
        for folder in ("Safe\\Velmora", "sound2", "open", "Open3", "Safe3\\Velmora"):
            os.makedirs(self.at(folder))
        for folder in ("Safe\\Velmora", "sound2", "Open3"):
            shutil.copy(harness.EXE, self.program(folder))
        for folder in ("open", "Open3"):
            set_list(self.at(folder), EVERYONE_MAY_CHANGE)
        self.addCleanup(self.remove_service)
        self.safe_folder = os.path.join(os.environ.get("ProgramFiles(x86)") or os.environ["ProgramFiles"],
                                        "Almerit", "Velmora")

    def at(self, relative):
        return os.path.join(self.root, relative)

    def program(self, folder):
        return os.path.join(self.at(folder), "VelmoraUpdater.exe")

    def remove_root(self):
        unlink_links([self.at(p) for p in ("toSafe", "open\\Velmora", "open\\L2", "Safe\\L1")]
                     + [self.program("Safe3\\Velmora")])
        shutil.rmtree(self.root, ignore_errors=True)

    def remove_service(self):
        if service_exists():
            subprocess.run(["sc.exe", "delete", NAME], stdin=subprocess.DEVNULL, capture_output=True)

    def install(self, exe):
        return harness.run(["-service", "install"], program=exe)

    def assert_refused_creating_nothing(self, exe, named):
        status, out, err = self.install(exe)
        self.assertEqual((status, out), (1, ""), err)
        lines = err.split("\n")
        self.assertEqual(lines[-1], "", err)
        texts = [PROCESS_LINE.match(line) for line in lines[:-1]]
        self.assertTrue(all(texts), err)
        self.assertEqual([m.group(1) for m in texts],
                         [VALID, f"Failed to install {NAME}: {named} can be changed by Everyone; copy VelmoraUpdater.exe "
                                 f"into a folder that only administrators can change, such as {self.safe_folder}, "
                                 "and install it from there"])
        self.assertFalse(service_exists())
        self.assertFalse(event_source_exists())

    def test_a_junction_to_a_protected_folder_is_followed_and_passes(self):
        make_junction(self.at("toSafe"), self.at("Safe\\Velmora"))
        exe = os.path.join(self.at("toSafe"), "VelmoraUpdater.exe")
        self.assertEqual(self.install(exe), (0, "", ""))
        self.assertTrue(service_exists())
        self.assertEqual(harness.run(["-service", "uninstall"], program=exe), (0, "", ""))
        self.assertFalse(service_exists())

    def test_a_link_that_lies_in_or_leads_through_a_folder_others_may_change_is_refused(self):
        # The program reached through a junction lying in a folder open to all.
        make_junction(self.at("open\\Velmora"), self.at("Safe\\Velmora"))
        # The program itself a symbolic link (a junction leads only to a folder) to a copy in a
        # folder open to all.
        os.symlink(self.program("Open3"), self.program("Safe3\\Velmora"))
        # A chain: Safe\L1 -> open\L2 -> sound2. Whoever may change `open` may re-point L2.
        make_junction(self.at("open\\L2"), self.at("sound2"))
        make_junction(self.at("Safe\\L1"), self.at("open\\L2"))
        for through, named in (("open\\Velmora", "open"), ("Safe3\\Velmora", "Open3"), ("Safe\\L1", "open")):
            with self.subTest(through=through):
                self.assert_refused_creating_nothing(self.program(through), self.at(named))


if __name__ == "__main__":
    unittest.main()
