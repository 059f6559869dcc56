"""A local user who once could write to the data folder tries to turn the service's writes and
removals against files elsewhere, as measured: a Unix hard link stands in for an NTFS hard link,
a Unix symbolic link for a junction, `chmod 777` for a folder that others can change, and
holdfile.exe for a reader that shares reading and writing but not deletion."""

import glob
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import update_fixture

sys.path.insert(0, os.path.join(harness.SOURCE, "tools"))
import update_server as us  # noqa: E402

DATA = harness.DEFAULT_DATA
VENDOR = os.path.dirname(DATA)
WIN_DATA = "C:\\ProgramData\\Almerit\\Velmora"
HOLD = os.path.join(harness.BUILD, "holdfile.exe")
FILES = harness.FILES
RETRY = "Fetching failed, sleeping 5 minutes and try again"
DONE = "Executing update process every"
FOUND = "File disableUpdateCheck.txt found; don't check for updates."


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, content, mode=None):
    with open(path, "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(path, mode)


class DataFolderAttacks(update_fixture.DataFolderTest):
    def start(self, programdata=None):
        proc = harness.Background([], programdata=programdata)
        self.addCleanup(proc.close)
        return proc

    def finish(self, proc, text, programdata=None):
        return harness.entries(harness.end_at(self, proc, text, programdata))

    def hold(self, path):
        """A reader holding `path`, sharing reading and writing but not deletion."""
        go = os.path.join(self.elsewhere, "go")
        holder = harness.Background(["rw", harness.winpath(path), harness.winpath(go)], program=HOLD)
        self.addCleanup(holder.close)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if read(holder.out_file.name).startswith(b"held\n"):
                return holder
            time.sleep(0.05)
        self.fail("the holder did not open the file: " + holder.stderr())

    def moved_aside(self):
        return glob.glob(os.path.join(VENDOR, "Velmora.untrusted-*"))

    def assert_moved_aside(self, log):
        moved = self.moved_aside()
        self.assertEqual(len(moved), 1, os.listdir(VENDOR))
        notice = (f"E: The data folder {WIN_DATA} lets S-1-1-0 change it; moved it aside to "
                  f"{WIN_DATA}.untrusted-{os.path.basename(moved[0]).split('-', 1)[1]} and made a new one")
        self.assertIn(notice, log)
        return moved[0]

    # --- the service's writes --------------------------------------------------------------

    def test_hard_link_held_by_a_reader_never_receives_the_list(self):
        victim = os.path.join(self.elsewhere, "victim")
        write(victim, b"not the service's\n")
        os.makedirs(DATA)
        os.link(victim, os.path.join(DATA, "allowedEntities"))
        self.hold(victim)
        log = self.finish(self.start(), RETRY)
        self.assertIn(f"E: Updating allowedEntities: open {WIN_DATA}\\allowedEntities: not the service's own file "
                      "(it has 2 links) and held open by another program; left as it is", log)
        self.assertEqual(read(victim), b"not the service's\n")
        self.assertEqual(read(os.path.join(DATA, "restrictedEntities")), FILES["restrictedEntities"])

    def test_planted_held_file_in_a_folder_others_may_change_is_never_stored_into(self):
        os.makedirs(DATA)
        os.chmod(DATA, 0o777)
        planted = os.path.join(DATA, "allowedEntities")
        write(planted, b"the planter's\n", 0o666)
        self.hold(planted)
        log = self.finish(self.start(), DONE)
        moved = self.assert_moved_aside(log)
        self.assertEqual(read(os.path.join(moved, "allowedEntities")), b"the planter's\n")
        self.assertEqual(read(os.path.join(DATA, "allowedEntities")), FILES["allowedEntities"])
        self.assertEqual(stat.S_IMODE(os.stat(DATA).st_mode) & 0o002, 0)  # the fresh folder: others may not write

    def test_planted_read_only_file_does_not_stop_the_update(self):
        os.makedirs(DATA)
        os.chmod(DATA, 0o777)
        write(os.path.join(DATA, "restrictedEntities"), b"the planter's\n", 0o444)
        log = self.finish(self.start(), DONE)
        self.assertEqual(log[:1], ["I: Init: Update files"])
        self.assertIn("I: Init: successfully done.", log)
        moved = self.assert_moved_aside(log)
        self.assertEqual(read(os.path.join(moved, "restrictedEntities")), b"the planter's\n")
        for name in ("allowedEntities", "restrictedEntities"):
            self.assertEqual(read(os.path.join(DATA, name)), FILES[name])

    def test_folder_swapped_for_a_link_during_the_body_stores_nothing_there(self):
        os.makedirs(DATA)
        body = b"allowed\n" * 1000
        self.server.routes["/v1/allowedEntities/"] = us.Reply("HTTP/1.1 200 OK", body=body, stall=6, stall_after=100)
        proc = self.start()
        # The temporary file shows that the folder was checked and the body is on its way.
        deadline = time.monotonic() + 60
        while not glob.glob(os.path.join(DATA, "~allowedEntities.*.tmp")):
            self.assertLess(time.monotonic(), deadline, proc.stderr())
            time.sleep(0.05)
        moved = os.path.join(self.elsewhere, "moved")
        os.rename(DATA, moved)
        os.symlink(moved, DATA)
        log = self.finish(proc, RETRY)
        self.assertIn(f"E: Updating allowedEntities: open {WIN_DATA}: the folder was moved or replaced while the "
                      "file was on its way; nothing is stored", log)
        self.assertFalse(os.path.exists(os.path.join(moved, "allowedEntities")))
        self.assertTrue(os.path.islink(DATA))

    # --- the removal -----------------------------------------------------------------------

    def test_removing_a_hard_linked_updateinfo_keeps_the_other_files_read_only(self):
        precious = os.path.join(self.elsewhere, "precious")
        write(precious, b"not the service's\n", 0o444)
        os.makedirs(DATA)
        write(os.path.join(DATA, "disableUpdateCheck.txt"), b"")
        os.link(precious, os.path.join(DATA, "updateinfo.txt"))
        log = self.finish(self.start(), DONE)
        self.assertEqual(log[:2], ["I: Init: Update files", "I: " + FOUND])
        self.assertEqual(read(precious), b"not the service's\n")
        self.assertEqual(stat.S_IMODE(os.stat(precious).st_mode), 0o444)


class FullDisk(DataFolderAttacks):
    """The in-place write on a disk that fills up: a small file system mounted as the root above
    the guarded folders (the sandbox lets a test mount one)."""

    def setUp(self):
        self.server.reset()
        self.root = tempfile.mkdtemp(prefix="fullroot-", dir=os.path.join(harness.PREFIX, "drive_c"))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.root], check=True)
        self.addCleanup(lambda: (subprocess.run(["umount", "-l", self.root]), os.rmdir(self.root)))
        self.elsewhere = tempfile.mkdtemp(prefix="elsewhere-", dir=os.path.join(harness.PREFIX, "drive_c"))
        self.addCleanup(update_fixture.remove_tree, self.elsewhere)

    def test_a_full_disk_never_leaves_the_target_cut(self):
        data = os.path.join(self.root, "Almerit", "Velmora")
        os.makedirs(data)
        target = os.path.join(data, "allowedEntities")
        old = b"old list\n" * 10000      # 90 KB
        new = b"new list\n" * 70000      # 630 KB: the temporary file fits, a second copy does not
        write(target, old)
        self.server.routes["/v1/allowedEntities/"] = us.ok(new)
        for name in ("restrictedEntities", "updateinfo"):
            self.server.routes[f"/v1/{name}/"] = us.ok(FILES[name])
        self.hold(target)
        log = self.finish(self.start(programdata=self.root), RETRY, programdata=self.root)
        errors = [line for line in log if line.startswith("E: Updating allowedEntities: ")]
        self.assertEqual(len(errors), 1, log)
        self.assertTrue(errors[0].startswith("E: Updating allowedEntities: write "), errors)
        content = read(target)
        self.assertTrue(content in (old, new), f"cut: {len(content)} bytes, {content[:18]!r}...{content[-18:]!r}")

    # The attack cases run once, in the class above.
    test_hard_link_held_by_a_reader_never_receives_the_list = None
    test_planted_held_file_in_a_folder_others_may_change_is_never_stored_into = None
    test_planted_read_only_file_does_not_stop_the_update = None
    test_folder_swapped_for_a_link_during_the_body_stores_nothing_there = None
    test_removing_a_hard_linked_updateinfo_keeps_the_other_files_read_only = None


if __name__ == "__main__":
    unittest.main()
