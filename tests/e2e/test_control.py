"""The control actions of the real executable against Wine's service manager and registry.

The actions work on the one fixed service name, so every test starts and ends with no such
entry, no event source and no "WaitToKillServiceTimeout". Running services come from
testservice.exe under the same name: one that stops on request, one that never reaches
SERVICE_STOPPED.
"""

import os
import re
import shutil
import tempfile
import time
import unittest

import harness

NAME = "Almerit - Holmfarn Velmora Updater"
DESCRIPTION = ("Dieser Dienst überprüft regelmäßig im Hintergrund auf eine neue Version und aktualisiert "
               "die als sicher eingestuften Maildomänen")
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + NAME
SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\" + NAME
CONTROL_KEY = "HKLM\\System\\CurrentControlSet\\Control"
TIMEOUT_VALUE = "WaitToKillServiceTimeout"
TESTSERVICE = os.path.join(harness.BUILD, "testservice.exe")
# Programs are installed from the prefix's C: drive, whose root and folders only their owner
# may change (the default places of Windows pass the same rule: see docs/admin.md).
DRIVE_C = os.path.join(harness.PREFIX, "drive_c")
load_tests = harness.wine_only_module(
    "Wine's service manager; it also clears the machine's WaitToKillServiceTimeout (windows-ci.ps1 runs the "
    "control actions against the real service manager)")
SAFE_FOLDER = "C:\\Program Files (x86)\\Almerit\\Velmora"
ADVICE = ("; copy VelmoraUpdater.exe into a folder that only administrators can change, such as "
          f"{SAFE_FOLDER}, and install it from there")
VALID = 'Valid actions: ["start" "stop" "restart" "install" "uninstall"]'
PROCESS_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")

STOPPED, STOP_PENDING, RUNNING = 1, 3, 4
ERROR_FILE_NOT_FOUND = 2
ERROR_SERVICE_ALREADY_RUNNING = 1056
ERROR_SERVICE_NOT_ACTIVE = 1062

# Loose bounds: a process start under Wine takes up to a few seconds; the default wait is 20 s.
SHORT_WAIT = 10
LONG_WAIT = (19, 60)


def c_path(path):
    """The C: form of a path below the prefix's drive_c, as a program started there sees it."""
    return "C:\\" + os.path.relpath(path, DRIVE_C).replace("/", "\\")


def testservice(*args):
    status, out, _ = harness.run(list(args), program=TESTSERVICE)
    return status, out.strip()


def error_text(code):
    """The system's text for a code, as the program under test finds it."""
    return testservice("errortext", str(code))[1]


def service_state():
    """(state, process id) of the entry, or None when there is none."""
    out = testservice("state", NAME)[1]
    if out == "absent":
        return None
    state, pid = out.split()
    return int(state), int(pid)


def wait_for_state(want, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        current = service_state()
        if current and current[0] == want:
            return current
        time.sleep(0.2)
    raise AssertionError(f"service never reached state {want}; last {service_state()}")


def reg(*args):
    return harness.run(list(args), program="reg")


def set_stop_timeout(kind, data):
    if kind is None:
        reg("delete", CONTROL_KEY, "/v", TIMEOUT_VALUE, "/f")
    else:
        status, out, err = reg("add", CONTROL_KEY, "/v", TIMEOUT_VALUE, "/t", kind, "/d", data, "/f")
        assert status == 0, out + err


class ControlActions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Copies of the real program: one in a folder whose name holds a blank, one without.
        cls.tmp = tempfile.mkdtemp(prefix="velmora-control-", dir=DRIVE_C)
        os.chmod(cls.tmp, 0o755)
        cls.plain_exe = cls.copy_program("plain")
        cls.blank_exe = cls.copy_program("Almerit Updater")

    @classmethod
    def copy_program(cls, folder):
        """A copy of the program in `folder` (below the class's folder), both only the owner's to change."""
        path = os.path.join(cls.tmp, folder, "VelmoraUpdater.exe")
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        os.chmod(os.path.dirname(path), 0o755)
        shutil.copy(harness.EXE, path)
        os.chmod(path, 0o755)
        return path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.clean()
        self.addCleanup(self.clean)

    def clean(self):
        testservice("remove", NAME)  # stops (and releases) a running one first
        reg("delete", SOURCE_KEY, "/f")
        set_stop_timeout(None, None)

    def read_key(self, key):
        return harness.read_key(key, self.tmp, reg)

    def control(self, action, exe=None):
        """Runs -service <action>; returns (status, stdout, stderr, seconds)."""
        start = time.monotonic()
        status, out, err = harness.run(["-service", action], program=c_path(exe or self.plain_exe))
        return status, out, err, time.monotonic() - start

    def assert_succeeds(self, action, exe=None):
        status, out, err, seconds = self.control(action, exe)
        self.assertEqual((status, out, err), (0, "", ""), f"-service {action}")
        return seconds

    def assert_fails(self, action, message, exe=None):
        status, out, err, seconds = self.control(action, exe)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        lines = err.split("\n")
        self.assertEqual(lines[-1], "", err)
        texts = [PROCESS_LINE.match(line) for line in lines[:-1]]
        self.assertTrue(all(texts), err)
        self.assertEqual([m.group(1) for m in texts], [VALID, f"Failed to {action} {NAME}: {message}"])
        return seconds

    def assert_refused_creating_nothing(self, exe, named, finding="can be changed by Everyone"):
        """Install refused, naming `named`, with no service entry and no event source made."""
        self.assert_fails("install", f"{c_path(named)} {finding}{ADVICE}", exe)
        self.assertIsNone(service_state())
        self.assertIsNone(self.read_key(SERVICE_KEY))
        self.assertIsNone(self.read_key(SOURCE_KEY))


class Install(ControlActions):


    def test_install_twice_then_uninstall_twice(self):
        self.assert_succeeds("install", self.blank_exe)
        service = self.read_key(SERVICE_KEY)
        self.assertEqual(service["ImagePath"], ("REG_SZ", '"' + c_path(self.blank_exe) + '"'))
        self.assertEqual(service["Type"], ("REG_DWORD", 0x10))
        self.assertEqual(service["Start"], ("REG_DWORD", 2))
        self.assertEqual(service["ErrorControl"], ("REG_DWORD", 1))
        self.assertEqual(service["DisplayName"], ("REG_SZ", NAME))
        self.assertEqual(service["Description"], ("REG_SZ", DESCRIPTION))
        self.assertEqual(service["ObjectName"], ("REG_SZ", "LocalSystem"))
        self.assertNotIn("DependOnService", service)
        source = self.read_key(SOURCE_KEY)
        self.assertEqual(source, {
            "CustomSource": ("REG_DWORD", 1),
            "EventMessageFile": ("REG_EXPAND_SZ", "%SystemRoot%\\System32\\EventCreate.exe\0".encode("utf-16-le")),
            "TypesSupported": ("REG_DWORD", 7),
        })
        self.assertEqual(service_state()[0], STOPPED)  # installed, not started

        # A second install, from elsewhere, changes nothing.
        self.assert_fails("install", f"service {NAME} already exists", self.plain_exe)
        self.assertEqual(self.read_key(SERVICE_KEY), service)
        self.assertEqual(self.read_key(SOURCE_KEY), source)

        self.assert_succeeds("uninstall")
        self.assertIsNone(service_state())
        self.assertIsNone(self.read_key(SERVICE_KEY))
        self.assertIsNone(self.read_key(SOURCE_KEY))
        self.assert_fails("uninstall", f"service {NAME} is not installed")

    def test_install_from_folder_without_blank_registers_the_path_unchanged(self):
        self.assert_succeeds("install", self.plain_exe)
        self.assertEqual(self.read_key(SERVICE_KEY)["ImagePath"], ("REG_SZ", c_path(self.plain_exe)))

    def test_install_from_a_place_others_may_change_is_refused_and_creates_nothing(self):
        exe = self.copy_program("open to all")
        folder = os.path.dirname(exe)
        cases = [(0o777, 0o755, folder),  # anyone may add a DLL beside it or replace it
                 (0o755, 0o777, exe)]     # anyone may rewrite it
        for folder_mode, exe_mode, named in cases:
            with self.subTest(named=named):
                os.chmod(folder, folder_mode)
                os.chmod(exe, exe_mode)
                self.assert_refused_creating_nothing(exe, named)
        # Both only the owner's to change: installed as from any other place.
        os.chmod(folder, 0o755)
        os.chmod(exe, 0o755)
        self.assert_succeeds("install", exe)
        self.assertEqual(self.read_key(SERVICE_KEY)["ImagePath"], ("REG_SZ", '"' + c_path(exe) + '"'))

    def test_left_over_event_source_is_kept_as_it_was(self):
        for args in (["/v", "EventMessageFile", "/t", "REG_SZ", "/d", "C:\\old\\messages.dll"],
                     ["/v", "Marker", "/t", "REG_DWORD", "/d", "5"]):
            self.assertEqual(reg("add", SOURCE_KEY, *args, "/f")[0], 0)
        left_over = self.read_key(SOURCE_KEY)
        self.assertEqual(left_over["Marker"], ("REG_DWORD", 5))

        self.assert_fails("uninstall", f"service {NAME} is not installed")
        self.assertEqual(self.read_key(SOURCE_KEY), left_over)

        self.assert_succeeds("install")
        self.assertEqual(self.read_key(SOURCE_KEY), left_over)
        self.assertEqual(self.read_key(SERVICE_KEY)["Description"], ("REG_SZ", DESCRIPTION))

    def test_uninstall_without_event_source_deletes_the_entry_and_fails(self):
        self.assert_succeeds("install")
        self.assertEqual(reg("delete", SOURCE_KEY, "/f")[0], 0)
        self.assert_fails("uninstall", "RemoveEventLogSource() failed: " + error_text(ERROR_FILE_NOT_FOUND))
        self.assertIsNone(service_state())
        self.assertIsNone(self.read_key(SERVICE_KEY))


class InstallPath(ControlActions):
    """The whole path is judged as the system resolves it, link by link: a folder above the
    program that others may change lets them rename the program's folder away and put their own
    in its place. A Unix mode 0777 stands for "Everyone may change it", a Unix symbolic link for
    a junction (one whose target Wine does not tell)."""

    def place(self, *parts, mode=0o755):
        """A folder below a fresh folder of this test, with `mode`."""
        path = os.path.join(self.root, *parts)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def program_in(self, folder):
        exe = os.path.join(folder, "VelmoraUpdater.exe")
        shutil.copy(harness.EXE, exe)
        os.chmod(exe, 0o755)
        return exe

    def setUp(self):
        super().setUp()
        self.root = tempfile.mkdtemp(prefix="place-", dir=self.tmp)
        os.chmod(self.root, 0o755)
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_a_folder_above_that_others_may_change_is_refused(self):
        cases = [("Tools", "Velmora"),          # C:\Tools open to all, C:\Tools\Velmora and the program protected
                 ("Tools2", "Velmora", "bin")]  # two levels below such a folder
        for parts in cases:
            with self.subTest(parts=parts):
                self.clean()  # what an accepted case left
                tools = self.place(parts[0], mode=0o777)
                for depth in range(2, len(parts) + 1):
                    folder = self.place(*parts[:depth])
                self.assert_refused_creating_nothing(self.program_in(folder), tools)

    def test_a_volume_root_that_others_may_change_is_refused(self):
        # The walk starts at the volume's root: a C:\ that Everyone may change lets them rename
        # any folder below it away, however well those folders are protected themselves.
        exe = self.program_in(self.place("Protected", "Velmora"))
        mode = os.stat(DRIVE_C).st_mode & 0o7777
        os.chmod(DRIVE_C, 0o777)
        try:
            self.assert_fails("install", f"C:\\ can be changed by Everyone{ADVICE}", exe)
        finally:
            os.chmod(DRIVE_C, mode)
        self.assertIsNone(service_state())
        self.assertIsNone(self.read_key(SERVICE_KEY))
        self.assertIsNone(self.read_key(SOURCE_KEY))
        self.clean()
        self.assert_succeeds("install", exe)  # the same program with C:\ as it was

    def test_a_link_on_the_path_is_judged_where_it_lies_and_where_it_leads(self):
        safe = self.program_in(self.place("Safe", "Velmora"))
        # The program reached through a link that lies in a folder open to all.
        open_folder = self.place("Open", mode=0o777)
        os.symlink(os.path.dirname(safe), os.path.join(open_folder, "Velmora"))
        # The program itself a link to a copy in a folder open to all (Wine shows a link to a
        # file as a plain file: the system's own resolution of the path finds the folder).
        open_copy = self.program_in(self.place("Open3", mode=0o777))
        os.symlink(open_copy, os.path.join(self.place("Safe3", "Velmora"), "VelmoraUpdater.exe"))
        cases = [(os.path.join(open_folder, "Velmora", "VelmoraUpdater.exe"), open_folder),
                 (os.path.join(self.root, "Safe3", "Velmora", "VelmoraUpdater.exe"), os.path.dirname(open_copy))]
        for exe, named in cases:
            with self.subTest(exe=exe):
                self.clean()
                self.assert_refused_creating_nothing(exe, named)

    def test_a_link_whose_target_the_system_does_not_tell_is_refused(self):
        """Wine tells no link's target (FSCTL_GET_REPARSE_POINT fails on its links), so the links
        met on the way cannot be followed one by one: each such link is refused. (On Windows
        the walk follows them; the native tests hold the cases it judges.)"""
        safe = self.program_in(self.place("Safe", "Velmora"))
        # A chain: safe\L1 -> open\L2 -> safe2\Velmora. Whoever may change open may re-point L2
        # at a program of their own, which the service would then run as LocalSystem.
        self.program_in(self.place("safe2", "Velmora"))
        os.symlink(os.path.join(self.root, "safe2", "Velmora"), os.path.join(self.place("open", mode=0o777), "L2"))
        os.symlink(os.path.join(self.root, "open", "L2"), os.path.join(self.place("safe"), "L1"))
        # A link below a folder open to all, reached through a protected link.
        below_open = self.place("Open2", mode=0o777)
        self.program_in(self.place("Open2", "Velmora"))
        os.symlink(os.path.join(below_open, "Velmora"), os.path.join(self.place("Safe2"), "Velmora"))
        # A link in a protected folder to a protected program.
        os.symlink(os.path.dirname(safe), os.path.join(self.place("Safe4"), "Velmora"))
        for link in (os.path.join(self.root, "safe", "L1"), os.path.join(self.root, "Safe2", "Velmora"),
                     os.path.join(self.root, "Safe4", "Velmora")):
            with self.subTest(link=link):
                self.clean()
                self.assert_refused_creating_nothing(os.path.join(link, "VelmoraUpdater.exe"), link,
                                                     "is a link that cannot be followed")


class StartStop(ControlActions):
    def test_stop_and_restart_of_a_stopped_service_fail_at_once(self):
        # No "WaitToKillServiceTimeout": a wait would take 20 s.
        self.assert_succeeds("install")
        not_active = error_text(ERROR_SERVICE_NOT_ACTIVE)
        self.assertLess(self.assert_fails("stop", not_active), SHORT_WAIT)
        self.assertLess(self.assert_fails("restart", not_active), SHORT_WAIT)
        self.assertEqual(service_state()[0], STOPPED)  # restart did not start it

    def test_round_trip_with_a_running_service(self):
        # The entry the program installs, with the test service as its executable: Wine gives
        # every process the interactive group, so the program itself would not enter service mode.
        self.assert_succeeds("install", self.blank_exe)
        self.assertEqual(testservice("retarget", NAME, "stops")[0], 0)
        self.assert_succeeds("start")
        _, first_pid = wait_for_state(RUNNING)
        self.assert_fails("start", error_text(ERROR_SERVICE_ALREADY_RUNNING))

        self.assert_succeeds("restart")
        _, second_pid = wait_for_state(RUNNING)
        self.assertNotEqual(second_pid, first_pid)  # a new process: it was stopped and started

        self.assert_succeeds("stop")
        self.assertEqual(service_state()[0], STOPPED)  # stop returned only once the service had stopped

        self.assert_succeeds("uninstall", self.blank_exe)
        self.assertIsNone(service_state())
        self.assertIsNone(self.read_key(SOURCE_KEY))

    def test_uninstall_of_a_running_service_marks_it_without_stopping_it(self):
        self.assert_succeeds("install")
        self.assertEqual(testservice("retarget", NAME, "stops")[0], 0)
        self.assert_succeeds("start")
        _, pid = wait_for_state(RUNNING)

        self.assert_succeeds("uninstall")
        self.assertEqual(service_state(), (RUNNING, pid))  # still there and still running
        self.assertIsNone(self.read_key(SOURCE_KEY))

        self.assert_succeeds("stop")
        self.assertIsNone(service_state())  # removed once it stopped

    def test_service_that_never_stops_ends_the_wait_at_the_time_out(self):
        # (registry type, data, the wait is the 20 s default)
        cases = [
            ("REG_SZ", "0", False),
            ("REG_EXPAND_SZ", "0", False),
            ("REG_SZ", "-5000", False),
            ("REG_DWORD", "0", True),
            (None, None, True),
        ]
        for kind, data, long_wait in cases:
            with self.subTest(kind=kind, data=data):
                self.clean()
                self.assertEqual(testservice("install", NAME, "hangs")[0], 0)
                self.assert_succeeds("start")
                wait_for_state(RUNNING)
                set_stop_timeout(kind, data)
                seconds = self.assert_succeeds("stop")
                if long_wait:
                    self.assertGreater(seconds, LONG_WAIT[0])
                    self.assertLess(seconds, LONG_WAIT[1])
                else:
                    self.assertLess(seconds, SHORT_WAIT)
                self.assertEqual(service_state()[0], STOP_PENDING)  # the time-out ended the wait

    def test_restart_of_a_service_that_never_stops_reports_the_start_failure(self):
        self.assertEqual(testservice("install", NAME, "hangs")[0], 0)
        self.assert_succeeds("start")
        wait_for_state(RUNNING)
        set_stop_timeout("REG_SZ", "0")
        self.assertLess(self.assert_fails("restart", error_text(ERROR_SERVICE_ALREADY_RUNNING)), SHORT_WAIT)
        self.assertEqual(service_state()[0], STOP_PENDING)


if __name__ == "__main__":
    unittest.main()
