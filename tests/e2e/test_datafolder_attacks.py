"""A local user who once could write to the data folder tries to turn the service's writes and
removals against files elsewhere, as measured: a Unix hard link stands in for an NTFS hard link,
a Unix symbolic link for a junction, `chmod 777` for a folder that others can change, and
holdfile.exe for a reader that shares reading and writing but not deletion."""

import glob
import os
import re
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

    @harness.wine_only(harness.UNIX_MODES)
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

    @harness.wine_only(harness.UNIX_MODES)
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


PROGRAMDATA = os.path.dirname(VENDOR)
WIN_VENDOR = "C:\\ProgramData\\Almerit"
FIRST_ATTEMPT = re.compile(r"^I: \d\d:\d\d:\d\d (Init: successfully done\.|" + RETRY + ")$", re.M)


class PathAttacks(update_fixture.DataFolderTest):
    """The folders above the data file: a user may create entries in ProgramData, so `Almerit`
    (or a file of that name) may be theirs before the service ever runs. After one run a reader
    opening the data file by its path must get the server's list, through folders no user can
    change, and nothing outside them may be touched."""

    def setUp(self):
        super().setUp()
        self.clear_moved()
        self.addCleanup(self.clear_moved)

    def clear_moved(self):
        for path in glob.glob(os.path.join(PROGRAMDATA, "Almerit.untrusted-*")):
            if os.path.isdir(path) and not os.path.islink(path):
                update_fixture.remove_tree(path)
            else:
                os.unlink(path)

    def first_attempt(self):
        """Runs the program through its first start-up attempt; returns its log entries."""
        proc = harness.Background([])
        self.addCleanup(proc.close)
        deadline = time.monotonic() + 90
        while not FIRST_ATTEMPT.search(proc.stderr()):
            self.assertLess(time.monotonic(), deadline, proc.stderr())
            self.assertIsNone(proc.proc.poll(), proc.stderr())
            time.sleep(0.1)
        proc.interrupt()
        self.assertEqual(proc.wait(timeout=30), 0)
        return harness.entries(proc.stderr())

    def assert_server_lists(self, log):
        self.assertEqual(log[:1], ["I: Init: Update files"])
        self.assertIn("I: Init: successfully done.", log)
        for name, body in FILES.items():
            self.assertEqual(harness.stored(harness.LOCAL[name], DATA), body, name)
        for folder in (VENDOR, DATA):  # real folders that others may not change
            self.assertFalse(os.path.islink(folder), folder)
            self.assertTrue(os.path.isdir(folder), folder)
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode) & 0o002, 0, folder)

    def assert_vendor_moved(self, log):
        """The one error entry of the move; returns where the vendor folder went."""
        moved = glob.glob(os.path.join(PROGRAMDATA, "Almerit.untrusted-*"))
        self.assertEqual(len(moved), 1, os.listdir(PROGRAMDATA))
        to = WIN_VENDOR + os.path.basename(moved[0])[len("Almerit"):]
        errors = [line for line in log if line.startswith("E: ")]
        self.assertEqual(errors, [f"E: The vendor folder {WIN_VENDOR} lets S-1-1-0 change it; moved it aside to {to}, "
                                  "with everything in it, and made a new one"])
        return moved[0]

    def plant_list(self, folder):
        os.makedirs(folder, exist_ok=True)
        write(os.path.join(folder, "allowedEntities"), b"the planter's list\n")

    # --- a vendor folder a user made ------------------------------------------------------

    @harness.wine_only(harness.UNIX_MODES)
    def test_user_made_vendor_folder_holding_a_link_as_data_folder(self):
        self.plant_list(self.elsewhere)
        os.makedirs(VENDOR)
        os.chmod(VENDOR, 0o777)
        os.symlink(self.elsewhere, DATA)
        log = self.first_attempt()
        self.assert_server_lists(log)
        moved = self.assert_vendor_moved(log)
        self.assertTrue(os.path.islink(os.path.join(moved, "Velmora")))  # moved with it, not followed
        self.assertEqual(sorted(os.listdir(self.elsewhere)), ["allowedEntities"])
        self.assertEqual(read(os.path.join(self.elsewhere, "allowedEntities")), b"the planter's list\n")

    @harness.wine_only(harness.UNIX_MODES)
    def test_user_made_vendor_folder_holding_a_real_data_folder(self):
        os.makedirs(VENDOR)
        os.chmod(VENDOR, 0o777)
        self.plant_list(DATA)
        write(os.path.join(VENDOR, "other product's file"), b"theirs\n")
        log = self.first_attempt()
        self.assert_server_lists(log)
        moved = self.assert_vendor_moved(log)
        self.assertEqual(read(os.path.join(moved, "Velmora", "allowedEntities")), b"the planter's list\n")
        self.assertEqual(read(os.path.join(moved, "other product's file")), b"theirs\n")

    @harness.wine_only(harness.UNIX_MODES)
    def test_file_at_a_folders_name_that_others_may_change_is_moved_aside(self):
        for name in ("Almerit", "Velmora"):
            with self.subTest(file=name):
                self.clear()
                self.clear_moved()
                path = VENDOR if name == "Almerit" else DATA
                os.makedirs(os.path.dirname(path), exist_ok=True)
                write(path, b"a user's file\n", 0o666)
                log = self.first_attempt()
                self.assert_server_lists(log)
                pattern = os.path.join(os.path.dirname(path), name + ".untrusted-*")
                moved = glob.glob(pattern)
                self.assertEqual(len(moved), 1, os.listdir(os.path.dirname(path)))
                self.assertEqual(read(moved[0]), b"a user's file\n")
                win = WIN_VENDOR if name == "Almerit" else WIN_DATA
                to = win + os.path.basename(moved[0])[len(name):]
                self.assertEqual([line for line in log if line.startswith("E: ")],
                                 [f"E: The file {win}, where the {'vendor' if name == 'Almerit' else 'data'} "
                                  f"folder belongs, lets S-1-1-0 change it; moved it aside to {to} and made the folder"])

    def test_file_only_trusted_accounts_may_change_stops_every_file_with_the_folder_error(self):
        # An administrator's file: left as it is. No switch can be in a folder that cannot exist,
        # so all three files are requested, each failing with the folder's error.
        for name in ("Almerit", "Velmora"):
            with self.subTest(file=name):
                self.clear()
                self.server.requests.clear()
                path = VENDOR if name == "Almerit" else DATA
                os.makedirs(os.path.dirname(path), exist_ok=True)
                write(path, b"an administrator's file\n", 0o644)
                log = self.first_attempt()[:-1]  # without "Stopping service"
                win = WIN_VENDOR if name == "Almerit" else WIN_DATA
                self.assertEqual(len(log), 5, log)
                self.assertEqual(log[0], "I: Init: Update files")
                reason = log[1].split(f"E: Updating allowedEntities: mkdir {win}: ", 1)
                self.assertEqual(len(reason), 2, log[1])
                self.assertEqual(log[1:4], [f"E: Updating {n}: mkdir {win}: {reason[1]}" for n in FILES])
                self.assertEqual(log[4], "I: " + RETRY)
                self.assertEqual([r.path for r in self.server.requests], [f"/v1/{n}/" for n in FILES])
                self.assertEqual(read(path), b"an administrator's file\n")

    # --- names and leftovers ----------------------------------------------------------------

    @harness.wine_only(harness.UNIX_MODES)
    def test_a_taken_move_aside_name_never_stops_the_move(self):
        os.makedirs(DATA)
        os.chmod(DATA, 0o777)
        write(os.path.join(DATA, "allowedEntities"), b"the planter's list\n", 0o666)
        # Every name the next two minutes would give, taken beforehand (a user could do this
        # in a folder they may add to).
        now = time.time()
        for second in range(-5, 120):
            stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(now + second))
            os.makedirs(os.path.join(VENDOR, f"Velmora.untrusted-{stamp}"), exist_ok=True)
        log = self.first_attempt()
        self.assert_server_lists(log)
        moved = [path for path in glob.glob(os.path.join(VENDOR, "Velmora.untrusted-*")) if os.listdir(path)]
        self.assertEqual(len(moved), 1)
        self.assertEqual(read(os.path.join(moved[0], "allowedEntities")), b"the planter's list\n")
        self.assertIn(f"E: The data folder {WIN_DATA} lets S-1-1-0 change it; moved it aside to "
                      f"{WIN_DATA}{os.path.basename(moved[0])[len('Velmora'):]} and made a new one", log)

    def test_a_link_with_a_temporary_files_name_is_never_deleted_through(self):
        victim = os.path.join(self.elsewhere, "victim")
        write(victim, b"not the service's\n")
        os.makedirs(DATA)
        os.symlink(victim, os.path.join(DATA, "~allowedEntities.0123456789abcdef.tmp"))
        log = self.first_attempt()
        self.assert_server_lists(log)
        self.assertEqual(read(victim), b"not the service's\n")

    def test_read_only_hard_link_refusal_has_one_prefix(self):
        victim = os.path.join(self.elsewhere, "victim")
        write(victim, b"not the service's\n", 0o444)
        os.makedirs(DATA)
        os.link(victim, os.path.join(DATA, "allowedEntities"))
        log = self.first_attempt()
        self.assertIn(f"E: Updating allowedEntities: open {WIN_DATA}\\allowedEntities: the file is read-only and "
                      "has 2 links; clearing the attribute would clear it for the other names too, so it stays", log)
        self.assertEqual(read(victim), b"not the service's\n")


@harness.wine_only("it mounts a small tmpfs in the sandbox's mount namespace")
class FullDisk(DataFolderAttacks):
    """The in-place write on a disk that fills up: a small file system mounted as the root above
    the guarded folders (the sandbox lets a test mount one)."""

    def setUp(self):
        self.server.reset()
        self.root = tempfile.mkdtemp(prefix="fullroot-", dir=harness.DRIVE_C)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.root], check=True)
        self.addCleanup(lambda: (subprocess.run(["umount", "-l", self.root]), os.rmdir(self.root)))
        self.elsewhere = tempfile.mkdtemp(prefix="elsewhere-", dir=harness.DRIVE_C)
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
