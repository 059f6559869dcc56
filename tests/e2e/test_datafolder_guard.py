"""The data-folder guard under Wine: a vendor or data folder that is a link is never written
through, and updateinfo.txt as a link never costs its target anything. Wine shows a Unix
symbolic link to a folder as a reparse point; it keeps no access lists (it maps them to and
from the Unix mode), so a folder that others can change is made here with chmod 777."""

import os
import re
import stat
import sys
import tempfile
import unittest

import harness
import update_fixture

sys.path.insert(0, os.path.join(harness.SOURCE, "tools"))
import update_server as us  # noqa: E402

DATA = harness.DEFAULT_DATA
VENDOR = os.path.dirname(DATA)
WIN_DATA = "C:\\ProgramData\\Almerit\\Velmora"
WIN_VENDOR = "C:\\ProgramData\\Almerit"
FILES = harness.FILES
LOCAL = harness.LOCAL
RETRY = "Fetching failed, sleeping 5 minutes and try again"
FOUND = "File disableUpdateCheck.txt found; don't check for updates."


def snapshot(folder):
    """Every entry under `folder` with its content (None for a folder) and permission bits."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            content = None
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    content = f.read()
            found[os.path.relpath(path, folder)] = (content, stat.S_IMODE(os.lstat(path).st_mode))
    return found


class DataFolderGuard(update_fixture.DataFolderTest):
    def run_until(self, text, programdata=None, cwd=None):
        """Runs the program until its log shows `text`; returns its log entries."""
        return harness.entries(harness.run_until(self, text, programdata, cwd))

    def stored(self, local):
        return harness.stored(local, DATA)

    def plant(self, folder, files):
        os.makedirs(folder, exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)

    def assert_refused(self, log, folder):
        # Nothing is present in a refused folder, a switch neither: all three files are
        # requested, each failing with the folder's error. A link at either folder's name:
        # Windows moves the link itself aside (tests/win/folderguard_test.cpp); Wine cannot open
        # a link itself, only its target, which must not move: the folder is refused instead.
        refusal = (re.escape(f"open {folder}: the folder is a link; moving it aside to {folder}.untrusted-")
                   + r"\d{8}T\d{6}Z" + re.escape(" failed: this system opens only what the link points to, which "
                                                  "stays as it is. Nothing is written into it"))
        if log[-1:] == ["I: Stopping service"]:
            log = log[:-1]
        self.assertEqual(len(log), 5, log)
        self.assertEqual(log[0], "I: Init: Update files")
        for line, name in zip(log[1:4], FILES):
            self.assertRegex(line, f"^E: Updating {name}: {refusal}$")
        self.assertEqual(log[4], "I: " + RETRY)
        self.assertEqual([r.path for r in self.server.requests], [f"/v1/{n}/" for n in FILES])

    # --- an ordinary run -------------------------------------------------------------------

    def test_ordinary_run_creates_the_folders_and_stores_all_three_files(self):
        log = self.run_until("Executing update process every")
        self.assertEqual(log[:2], ["I: Init: Update files", "I: Init: successfully done."])
        for name, body in FILES.items():
            self.assertEqual(self.stored(LOCAL[name]), body)
        # Made by the program, and then checked and repaired at every write (Wine keeps no
        # access list): still plain folders the next run can use.
        self.assertFalse(os.path.islink(VENDOR) or os.path.islink(DATA))
        self.server.reset()
        for name, body in FILES.items():
            self.server.routes[f"/v1/{name}/"] = us.ok(body + b"2")
        log = self.run_until("Executing update process every")
        self.assertEqual(log[:2], ["I: Init: Update files", "I: Init: successfully done."])
        for name, body in FILES.items():
            self.assertEqual(self.stored(LOCAL[name]), body + b"2")

    # --- links in the folders' place -------------------------------------------------------

    @harness.wine_only(harness.WINE_LINKS)
    def test_data_folder_as_a_link_is_never_written_through(self):
        # The link's target holds a switch and an updateinfo.txt: whoever controls a refused
        # folder switches nothing, and nothing there is removed or written.
        old = {"allowedEntities": b"victim's own file\n", "disableUpdateCheck.txt": b"", "updateinfo.txt": b"keep\n"}
        self.plant(self.elsewhere, old)
        os.makedirs(VENDOR)
        os.symlink(self.elsewhere, DATA)
        before = snapshot(self.elsewhere)
        log = self.run_until(RETRY)
        self.assert_refused(log, WIN_DATA)
        self.assertNotIn("I: " + FOUND, log)
        self.assertEqual(snapshot(self.elsewhere), before)
        self.assertTrue(os.path.islink(DATA))

    @harness.wine_only(harness.WINE_LINKS)
    def test_vendor_folder_as_a_link_is_never_written_through(self):
        # Velmora exists in the link's target; nothing under it may change, nor may Velmora be made.
        for velmora in (True, False):
            with self.subTest(velmora_in_target=velmora):
                self.clear()
                update_fixture.remove_tree(self.elsewhere)
                os.makedirs(self.elsewhere)
                if velmora:
                    self.plant(os.path.join(self.elsewhere, "Velmora"), {"restrictedEntities": b"old\n"})
                os.makedirs(os.path.dirname(VENDOR), exist_ok=True)
                os.symlink(self.elsewhere, VENDOR)
                before = snapshot(self.elsewhere)
                self.server.reset()
                for name, body in FILES.items():
                    self.server.routes[f"/v1/{name}/"] = us.ok(body)
                self.assert_refused(self.run_until(RETRY), WIN_VENDOR)
                self.assertEqual(snapshot(self.elsewhere), before)
                self.assertTrue(os.path.islink(VENDOR))

    @harness.wine_only(harness.WINE_LINKS)
    def test_relative_data_folder_is_checked_the_same_way(self):
        # Empty PROGRAMDATA: the data folder is Almerit\Velmora below the working directory.
        with tempfile.TemporaryDirectory(dir=harness.DRIVE_C) as cwd:
            os.makedirs(os.path.join(cwd, "Almerit"))
            os.symlink(self.elsewhere, os.path.join(cwd, "Almerit", "Velmora"))
            self.assert_refused(self.run_until(RETRY, programdata="", cwd=cwd), "Almerit\\Velmora")
            self.assertEqual(os.listdir(self.elsewhere), [])

    # --- links in the files' place ----------------------------------------------------------

    def test_a_stored_file_that_is_a_link_is_replaced_not_written_through(self):
        victim = os.path.join(self.elsewhere, "victim.txt")
        self.plant(self.elsewhere, {"victim.txt": b"not the service's\n"})
        os.makedirs(DATA)
        os.symlink(victim, os.path.join(DATA, "allowedEntities"))
        log = self.run_until("Executing update process every")
        self.assertEqual(log[:2], ["I: Init: Update files", "I: Init: successfully done."])
        self.assertFalse(os.path.islink(os.path.join(DATA, "allowedEntities")))
        self.assertEqual(self.stored("allowedEntities"), FILES["allowedEntities"])
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"not the service's\n")

    # --- updateinfo.txt as a link ----------------------------------------------------------

    def test_removing_updateinfo_never_touches_a_read_only_link_target(self):
        self.plant(self.elsewhere, {"precious.txt": b"not the service's\n"})
        precious = os.path.join(self.elsewhere, "precious.txt")
        os.chmod(precious, 0o444)
        self.plant(DATA, {"disableUpdateCheck.txt": b""})
        os.symlink(precious, os.path.join(DATA, "updateinfo.txt"))
        log = self.run_until("Executing update process every")
        self.assertEqual(log[:2], ["I: Init: Update files", "I: " + FOUND])
        self.assertIn("I: Init: successfully done.", log)
        self.assertEqual(self.stored("allowedEntities"), FILES["allowedEntities"])
        with open(precious, "rb") as f:
            self.assertEqual(f.read(), b"not the service's\n")
        self.assertEqual(stat.S_IMODE(os.stat(precious).st_mode), 0o444)
        self.assertEqual([r.path for r in self.server.requests], ["/v1/allowedEntities/", "/v1/restrictedEntities/"])


if __name__ == "__main__":
    unittest.main()
