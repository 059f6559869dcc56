"""A local user who once could write to the data folder tries to turn the service's writes and
removals against files elsewhere, as measured: a Unix hard link stands in for an NTFS hard link,
a Unix symbolic link for a junction, `chmod 777` for a folder that others can change, and
holdfile.exe for a reader that holds a file or folder with a chosen sharing, and a thread that
renames without replacing for a user racing the service for a freed name."""

import ctypes
import glob
import os
import re
import stat
import subprocess
import sys
import tempfile
import threading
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
FETCH = os.path.join(harness.BUILD, "fetchfile.exe")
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


def hold(test, path, sharing="rw"):
    """Another program holding `path` (a file or a folder) open for reading with `sharing`
    ("rw", "r" or "none"); returns a function that lets it go and waits for it to end."""
    go = tempfile.mktemp(prefix="go-", dir=test.elsewhere)
    holder = harness.Background([sharing, harness.winpath(path), harness.winpath(go)], program=HOLD)
    test.addCleanup(holder.close)
    deadline = time.monotonic() + 30
    while not read(holder.out_file.name).startswith(b"held\n"):
        test.assertLess(time.monotonic(), deadline, "the holder did not open it: " + holder.stderr())
        test.assertIsNone(holder.proc.poll(), holder.stderr())
        time.sleep(0.05)

    def release():
        write(go, b"")
        holder.proc.wait(timeout=30)
    return release


# A rename that never replaces what is at the new name, as Windows renames (Linux's own rename
# replaces an empty folder there): renameat2 with RENAME_NOREPLACE.
_libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_NOREPLACE = -100, 1


def rename_no_replace(old, new):
    return _libc.renameat2(AT_FDCWD, os.fsencode(old), AT_FDCWD, os.fsencode(new), RENAME_NOREPLACE) == 0


class Racer(threading.Thread):
    """A user who renames a folder prepared with their own list (at `inner` below it) into
    `target` the moment the name is free, for each of `count` prepared folders."""

    def __init__(self, target, count, list_content, inner=os.path.join("Velmora", "allowedEntities")):
        super().__init__(daemon=True)
        self.target = target
        self.prepared = []
        self.wins = 0
        self.stopped = False
        for i in range(count):
            folder = f"{target}.prepared-{i}"
            os.makedirs(os.path.dirname(os.path.join(folder, inner)))
            os.chmod(folder, 0o777)
            write(os.path.join(folder, inner), list_content)
            self.prepared.append(folder)

    def run(self):
        for folder in self.prepared:
            while not self.stopped and not rename_no_replace(folder, self.target):
                pass
            if self.stopped:
                return
            self.wins += 1

    def finish(self):
        self.stopped = True
        if self.is_alive():
            self.join()
        for folder in self.prepared:
            update_fixture.remove_tree(folder)


class DataFolderAttacks(update_fixture.DataFolderTest):
    def start(self, programdata=None):
        proc = harness.Background([], programdata=programdata)
        self.addCleanup(proc.close)
        return proc

    def finish(self, proc, text, programdata=None):
        return harness.entries(harness.end_at(self, proc, text, programdata))

    def hold(self, path):
        """A reader holding `path`, sharing reading and writing but not deletion."""
        return hold(self, path)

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
        for path in glob.glob(os.path.join(PROGRAMDATA, "Almerit.*")):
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

    def test_dangling_links_at_the_move_aside_names_never_stop_the_move(self):
        # Every name the next two minutes would give, taken beforehand by a link to nothing: a
        # folder renamed onto one fails with another error than "already exists".
        for name in ("Almerit", "Velmora"):
            with self.subTest(folder=name):
                self.clear()
                self.clear_moved()
                path = VENDOR if name == "Almerit" else DATA
                os.makedirs(path)
                os.chmod(path, 0o777)
                self.plant_list(DATA)
                now = time.time()
                for second in range(-5, 120):
                    stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(now + second))
                    os.symlink(os.path.join(self.elsewhere, "nothing-" + stamp),
                               os.path.join(os.path.dirname(path), f"{name}.untrusted-{stamp}"))
                log = self.first_attempt()
                self.assert_server_lists(log)
                moved = [p for p in glob.glob(os.path.join(os.path.dirname(path), f"{name}.untrusted-*"))
                         if not os.path.islink(p)]
                self.assertEqual(len(moved), 1)
                inside = os.path.join(moved[0], "allowedEntities") if name == "Velmora" else \
                    os.path.join(moved[0], "Velmora", "allowedEntities")
                self.assertEqual(read(inside), b"the planter's list\n")
                for link in glob.glob(os.path.join(os.path.dirname(path), f"{name}.untrusted-*")):
                    if os.path.islink(link):
                        os.unlink(link)

    def test_a_racer_for_the_freed_name_loses_within_the_pass(self):
        # A user's folder at either name, and a user who renames a prepared folder into that name
        # the moment it is free, four times over: the first pass still takes the name back.
        for name in ("Almerit", "Velmora"):
            with self.subTest(folder=name):
                self.clear()
                self.clear_moved()
                path = VENDOR if name == "Almerit" else DATA
                inner = os.path.join("Velmora", "allowedEntities") if name == "Almerit" else "allowedEntities"
                os.makedirs(path)
                os.chmod(path, 0o777)
                self.plant_list(DATA)
                racer = Racer(path, 4, b"the racer's list\n", inner)
                self.addCleanup(racer.finish)
                racer.start()
                log = self.first_attempt()
                racer.finish()
                self.assert_server_lists(log)
                moved = glob.glob(os.path.join(os.path.dirname(path), f"{name}.untrusted-*"))
                self.assertEqual(len(moved), 1 + racer.wins, log)
                self.assertEqual(sorted(read(os.path.join(m, inner)) for m in moved),
                                 [b"the planter's list\n"] + [b"the racer's list\n"] * racer.wins)

    def test_a_racer_who_wins_every_time_costs_a_bounded_number_of_tries_and_leaves_no_fresh_folder(self):
        # More prepared folders than one file's tries: the guard gives up on that file after its
        # bounded tries (the next files race on with what is left), and deletes the fresh folder
        # it made for a name it could not take.
        os.makedirs(VENDOR)
        os.chmod(VENDOR, 0o777)
        self.plant_list(DATA)
        racer = Racer(VENDOR, 12, b"the racer's list\n")
        self.addCleanup(racer.finish)
        racer.start()
        log = self.first_attempt()
        racer.finish()
        self.assertEqual(glob.glob(os.path.join(PROGRAMDATA, "Almerit.new-*")), [], log)
        gave_up = [line for line in log if line.endswith(": the folder was replaced again and again while it was "
                                                         "checked")]
        if racer.wins == 12:  # it won every time: the first file gave up, no file waited for ever
            self.assertTrue(gave_up, log)
        self.assertLessEqual(len(glob.glob(os.path.join(PROGRAMDATA, "Almerit.untrusted-*"))), 13)

    def test_a_reader_holding_the_folders_sharing_nothing_never_stops_a_pass(self):
        for held in (VENDOR, DATA):
            with self.subTest(held=os.path.basename(held)):
                self.clear()
                self.assert_server_lists(self.first_attempt())  # the service's own folders
                write(os.path.join(DATA, "allowedEntities"), b"an older list\n")
                os.unlink(os.path.join(DATA, "restrictedEntities"))
                release = hold(self, held, "none")
                log = self.first_attempt()
                release()
                self.assert_server_lists(log)
                self.assertEqual(glob.glob(os.path.join(PROGRAMDATA, "Almerit.*")), [])

    def test_a_users_vendor_folder_held_open_names_its_holder_each_pass_and_is_taken_back_after(self):
        os.makedirs(VENDOR)
        os.chmod(VENDOR, 0o777)
        self.plant_list(DATA)
        release = hold(self, VENDOR, "rw")
        fetch = ["--update", "allowedEntities", WIN_DATA, "allowedEntities"]
        held = re.compile("^" + re.escape(f"open {WIN_VENDOR}: the folder lets S-1-1-0 change it and cannot be moved "
                                          "aside: it is held open by ") + "(.+)" +
                          re.escape(". Nothing is stored until that program lets it go") + "$")
        for _ in range(2):  # each pass
            status, out, err = harness.run(fetch, program=FETCH)
            self.assertEqual(status, 1, out + err)
            self.assertRegex(out.strip(), held)
            self.assertEqual(read(os.path.join(DATA, "allowedEntities")), b"the planter's list\n")
            self.assertEqual(stat.S_IMODE(os.stat(VENDOR).st_mode), 0o777)  # nothing of the user's changed
            self.assertEqual(glob.glob(os.path.join(PROGRAMDATA, "Almerit.*")), [])
        holders = held.match(out.strip()).group(1)
        if holders != "a program the system does not name":
            self.assertRegex(holders, r"holdfile\.exe \(process \d+")
        release()
        status, out, err = harness.run(fetch, program=FETCH)
        self.assertEqual((status, out.strip()), (0, "ok"), err)
        self.assertEqual(read(os.path.join(DATA, "allowedEntities")), FILES["allowedEntities"])
        moved = glob.glob(os.path.join(PROGRAMDATA, "Almerit.untrusted-*"))
        self.assertEqual(len(moved), 1)
        self.assertEqual(read(os.path.join(moved[0], "Velmora", "allowedEntities")), b"the planter's list\n")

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
