"""A second, ordinary local account on a real Windows machine, through the real program. The
account is made for the class by tools/win/otheraccount.exe (a member of Users only; deleted
with its profile at the end) and plants, through tools/win/attacker.exe started as itself, a
vendor folder with a data folder and a list, a data folder with a list in a vendor folder an
administrator made, or a file at either name, before the program runs. The program must name
the account as the owner in its one error line, move the account's object aside as it was,
write nothing below it, and store the server's files in fresh folders of its own. Wine keeps no
owners and cannot log on another account: the Wine forms (chmod 777 standing for a folder
others can change) are in test_datafolder_guard and test_datafolder_attacks."""

import glob
import os
import re
import shutil
import subprocess
import tempfile

import harness
import update_fixture

OTHER_ACCOUNT = os.path.join(harness.BUILD, "otheraccount.exe")
ATTACKER = os.path.join(harness.BUILD, "attacker.exe")
DATA = harness.DEFAULT_DATA
VENDOR = os.path.dirname(DATA)
PROGRAMDATA = os.path.dirname(VENDOR)
FILES = harness.FILES
DONE = "Executing update process every"
STAMP = r"\d{8}T\d{6}Z"
LIST = "the user's list"


def helper(*args, password=None):
    """Runs otheraccount.exe; (exit status, standard output), its standard error in a failure."""
    done = subprocess.run([OTHER_ACCOUNT, *args], input=None if password is None else password + "\n",
                          stdin=subprocess.DEVNULL if password is None else None, capture_output=True, text=True,
                          timeout=180)
    return done.returncode, done.stdout, done.stderr


@harness.windows_only("Wine keeps no owners and cannot log on another account (CreateProcessWithLogonW); the Wine "
                      "forms are in test_datafolder_guard and test_datafolder_attacks")
class AnotherAccountPlantsFirst(update_fixture.DataFolderTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            status, out, err = helper("add")
            if status != 0:
                raise AssertionError(f"otheraccount.exe add: exit {status}: {err}")
            cls.name, cls.sid, cls.password = out.split()
            # The account runs its own copy of attacker.exe, from a folder it may read.
            cls.tools = tempfile.mkdtemp(prefix="velmora-e2e-test-", dir=PROGRAMDATA)
            cls.attacker = os.path.join(cls.tools, "attacker.exe")
            shutil.copy(ATTACKER, cls.attacker)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if getattr(cls, "tools", None):
                shutil.rmtree(cls.tools, ignore_errors=True)
            if getattr(cls, "name", None):
                status, _, err = helper("delete", cls.name, cls.sid)
                assert status == 0, f"otheraccount.exe delete: exit {status}: {err}"
        finally:
            super().tearDownClass()

    def setUp(self):
        self.moved_before = set(glob.glob(os.path.join(PROGRAMDATA, "Almerit.untrusted-*")))
        super().setUp()

    def clear(self):
        for path in set(glob.glob(os.path.join(PROGRAMDATA, "Almerit.untrusted-*"))) - getattr(self, "moved_before", set()):
            if os.path.isdir(path):
                update_fixture.remove_tree(path)
            else:
                os.unlink(path)
        super().clear()

    def as_the_account(self, *args):
        status, _, err = helper("as", self.name, self.attacker, *args, password=self.password)
        self.assertEqual(status, 0, f"attacker.exe {' '.join(args)} as {self.name}: {err}")

    def test_what_the_account_plants_at_the_folders_names_is_moved_aside_as_it_was(self):
        allowed = os.path.join(DATA, "allowedEntities")
        vendor_notice = "The vendor folder {at} is owned by {sid}; moved it aside to {moved}, with everything in it, and made a new one"
        cases = [
            # (what, an administrator made the vendor folder first, the account's steps, its file, the notice)
            ("a vendor folder with a data folder and a list", False,
             [("mkdir", VENDOR), ("mkdir", DATA), ("write", allowed, LIST)], allowed, VENDOR, vendor_notice),
            ("a file at the vendor folder's name", False, [("write", VENDOR, LIST)], VENDOR, VENDOR,
             "The file {at}, where the vendor folder belongs, is owned by {sid}; moved it aside to {moved} and made the folder"),
            ("a data folder with a list, in a vendor folder an administrator made", True,
             [("mkdir", DATA), ("write", allowed, LIST)], allowed, DATA,
             "The data folder {at} is owned by {sid}; moved it aside to {moved} and made a new one"),
            ("a file at the data folder's name, in a vendor folder an administrator made", True,
             [("write", DATA, LIST)], DATA, DATA,
             "The file {at}, where the data folder belongs, is owned by {sid}; moved it aside to {moved} and made the folder"),
        ]
        for what, administrators_vendor, steps, planted, at, notice in cases:
            with self.subTest(what):
                self.clear()
                self.server.reset()
                if administrators_vendor:
                    os.makedirs(VENDOR)  # with ProgramData's defaults: users may add folders and files
                for step in steps:
                    self.as_the_account(*step)
                log = harness.entries(harness.run_until(self, DONE))

                moved = [path for path in glob.glob(at + ".untrusted-*") if path not in self.moved_before]
                self.assertEqual(len(moved), 1, moved)
                self.assertRegex(moved[0], re.escape(at + ".untrusted-") + STAMP + "$")
                errors = [line for line in log if line.startswith("E: ")]
                self.assertEqual(errors, ["E: " + notice.format(at=at, sid=self.sid, moved=moved[0])])
                # The account's object moved as it was, nothing else written below it.
                below = [os.path.relpath(os.path.join(d, f), moved[0]) for d, _, fs in os.walk(moved[0]) for f in fs]
                inside = os.path.relpath(planted, at)
                self.assertEqual(below, [] if inside == "." else [inside])
                with open(os.path.join(moved[0], inside) if inside != "." else moved[0], "rb") as f:
                    self.assertEqual(f.read(), LIST.encode())
                # The server's files in fresh folders of the service's own.
                self.assertEqual(log[:1], ["I: Init: Update files"])
                self.assertIn("I: Init: successfully done.", log)
                for name, body in FILES.items():
                    self.assertEqual(harness.stored(harness.LOCAL[name], DATA), body, name)
                self.assertEqual([r.path for r in self.server.requests], [f"/v1/{n}/" for n in FILES])
