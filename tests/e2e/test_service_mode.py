"""Service mode for real: servicemode.exe (the updater's service-mode run, entered directly,
since every Wine token holds the Interactive group) installed in Wine's service manager,
started and driven through scmtool.exe.

Wine prints what a service does on the debug channels: +service shows every SetServiceStatus
with its seven fields, +eventlog every ReportEventW entry (the line before it, from the
advapi channel, gives its type and event ID). A service inherits the standard error and the
environment of services.exe, so the class restarts Wine's background processes with those
channels on and their standard error in a file."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

SERVICE_EXE = os.path.join(harness.BUILD, "servicemode.exe")
DRIVE_C = os.path.join(harness.PREFIX, "drive_c")
SCMTOOL = os.path.join(harness.BUILD, "scmtool.exe")
WINESERVER = "/usr/lib/wine/wineserver64"
load_tests = harness.wine_only_module(
    "it reads the service's status reports and events on Wine's debug channels (windows-ci.ps1 runs service "
    "mode under the real service manager and reads the events back)")

STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4
INFO, ERROR = 0x4, 0x1  # EVENTLOG_INFORMATION_TYPE, EVENTLOG_ERROR_TYPE
RUNNING_TEXT = "Running under service manager."
STOPPING_TEXT = "Stopping service"


def status(state, accepted=0, win32=0, specific=0):
    """A status as scmtool prints it and as SetServiceStatus is traced: type 0x10, check point
    and wait hint 0 always."""
    return (state, 0x10, accepted, win32, specific, 0, 0)


def wineserver(*args):
    subprocess.run([WINESERVER, *args], env=dict(os.environ, WINEPREFIX=harness.PREFIX),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def restart_background(env=None, stderr=subprocess.DEVNULL):
    """A fresh persistent wineserver whose background processes (services.exe, and through it
    every service) get `env` and `stderr` from the first process, which starts them."""
    wineserver("-k")
    wineserver("-p")
    subprocess.run(harness.wine_command(SCMTOOL, ["query", "velmora-none"]), env=dict(os.environ, **(env or {})),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr, check=False, timeout=120)


def scm(*args):
    """scmtool's status lines as tuples (state, type, accepted, win32, specific, checkpoint,
    wait), or the failing call's error code as an int."""
    code, out, err = harness.run(list(args), program=SCMTOOL)
    out = out.replace("\r", "")
    failure = re.search(r"^error \S+ (\d+)$", out, re.M)
    if failure:
        return int(failure.group(1))
    assert code == 0, (args, code, out, err)
    return [tuple(int(v) for v in re.findall(r"=(\d+)", line)) for line in out.splitlines()
            if line.startswith("status ")]


class Trace:
    """The debug output of services.exe and the services it starts."""

    def __init__(self, path):
        self.path = path

    def text(self):
        with open(self.path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def tids(self, name):
        """(main thread, service-main thread) of the service process for `name`."""
        text = self.text()
        main = re.findall(r'^(\w+):fixme:advapi:RegisterEventSourceW \(\(null\),L"%s"\)' % re.escape(name), text, re.M)
        routine = re.findall(r'^(\w+):trace:service:RegisterServiceCtrlHandlerExW L"%s"' % re.escape(name), text, re.M)
        return main[-1] if main else None, routine[-1] if routine else None

    def reports(self, tid):
        """Every status the thread reported, in order, in scmtool's field order (the trace
        has the service type first)."""
        reports = []
        for m in re.findall(r"^%s:trace:service:SetServiceStatus \w+ (.*)$" % tid, self.text(), re.M):
            kind, state, *rest = (int(v, 0) for v in m.split())
            reports.append((state, kind, *rest))
        return reports

    def controls(self, name):
        return [int(c) for c in re.findall(r'service_handle_control L"%s" control (\d+)' % re.escape(name), self.text())]

    def events(self, tids, after=None):
        """(thread, type, event ID, category, strings, text) of each entry the threads wrote (all
        threads: None); with `after`, only the entries from the last one with that text on. Wine
        shows a long text cut short ("..." after its quote): then the text is its beginning."""
        events = []
        pending = {}
        seen = after is None
        for line in self.text().splitlines():
            tid, _, rest = line.partition(":")
            if tids is not None and tid not in tids:
                continue
            m = re.match(r"fixme:advapi:ReportEventW \(\w+,0x(\w+),0x(\w+),0x(\w+),\w+,0x(\w+),", rest)
            if m:
                pending[tid] = tuple(int(v, 16) for v in m.groups())
                continue
            m = re.match(r'(?:trace|err):eventlog:ReportEventW L"(.*)"(?:\.\.\.)?$', rest)
            if m and tid in pending:
                kind, category, event_id, strings = pending.pop(tid)
                text = re.sub(r'\\([\\"])', r"\1", m.group(1))  # Wine's debug form escapes these
                if text == after:
                    seen, events = True, []
                events.append((tid, kind, event_id, category, strings, text))
        return events if seen else []

    def wait_for_report(self, tid, state, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(r[0] == state for r in self.reports(tid)):
                return
            time.sleep(0.1)
        raise AssertionError(f"thread {tid} never reported state {state}:\n{self.text()[-3000:]}")


class ServiceMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.trace_file = tempfile.NamedTemporaryFile(delete=False)
        cls.trace = Trace(cls.trace_file.name)
        cls.names = []
        restart_background({"WINEDEBUG": "+service,+eventlog"}, cls.trace_file)

    @classmethod
    def tearDownClass(cls):
        for name in cls.names:
            scm("control", name, "1")
            scm("delete", name)
        restart_background()  # the fixture's state, without debug channels
        cls.trace_file.close()
        os.unlink(cls.trace_file.name)

    def install(self, name, *args, exe=None):
        command = " ".join([exe or harness.winpath(SERVICE_EXE), name, *args])
        scm("delete", name)  # a leftover of an interrupted run
        self.assertEqual(scm("create", name, command), [])
        self.names.append(name)

    def assertOnlyInEventLog(self, *texts):
        """The texts occur only as event-log entries, never as console-logger lines."""
        text = self.trace.text()
        self.assertIsNone(re.search(r"^[IE]: \d\d:\d\d:\d\d ", text, re.M), "a console-logger line")
        for t in texts:
            for line in text.splitlines():
                if t in line:
                    self.assertRegex(line, r'^\w+:(trace|err):eventlog:ReportEventW L"')

    def test_start_interrogate_unaccepted_controls_and_stop(self):
        name = "velmora-sm-run"
        self.install(name, "delay=1500")  # so that both pending states can be seen
        seen = scm("start", name, "20000")
        self.assertEqual(seen, [status(START_PENDING), status(RUNNING, accepted=5)])

        self.assertEqual(scm("control", name, "4"), [status(RUNNING, accepted=5)])  # interrogate
        self.assertEqual(scm("control", name, "2"), 1052)  # pause: refused, not accepted
        self.assertEqual(scm("control", name, "3"), 1052)  # continue
        self.assertEqual(scm("control", name, "128"), [status(RUNNING, accepted=5)])  # taken and ignored
        self.assertEqual(scm("query", name), [status(RUNNING, accepted=5)])

        seen = scm("control", name, "1", "20000")
        self.assertEqual(seen[-1], status(STOPPED))
        self.assertIn(status(STOP_PENDING), seen)
        self.assertEqual(scm("query", name), [status(STOPPED)])

        main, routine = self.trace.tids(name)
        self.trace.wait_for_report(routine, STOPPED)
        self.assertEqual(self.trace.reports(routine), [
            status(START_PENDING),
            status(RUNNING, accepted=5),
            status(RUNNING, accepted=5),  # the interrogate's report
            status(STOP_PENDING),
            status(STOPPED),
        ])
        self.assertEqual(self.trace.controls(name)[1:], [4, 128, 1])  # after the start request
        ours = [e[1:] for e in self.trace.events({main, routine}) if e[5] in (RUNNING_TEXT, STOPPING_TEXT)]
        self.assertEqual(ours, [(INFO, 1, 0, 1, RUNNING_TEXT), (INFO, 1, 0, 1, STOPPING_TEXT)])
        self.assertOnlyInEventLog(RUNNING_TEXT, STOPPING_TEXT)

    def test_failing_start_and_stop_give_their_exit_codes(self):
        cases = [
            ("velmora-sm-failstart", "fail-start", 1, "Start failed on request", [START_PENDING]),
            ("velmora-sm-failstop", "fail-stop", 2, "Stop failed on request", [START_PENDING, RUNNING, STOP_PENDING]),
        ]
        for name, arg, code, error, before in cases:
            with self.subTest(arg):
                self.install(name, arg)
                seen = scm("start", name, "20000")
                if code == 2:
                    self.assertEqual(seen[-1], status(RUNNING, accepted=5))
                    seen = scm("control", name, "1", "20000")
                self.assertEqual(seen[-1], status(STOPPED, win32=1066, specific=code))
                self.assertEqual(scm("query", name), [status(STOPPED, win32=1066, specific=code)])

                main, routine = self.trace.tids(name)
                self.trace.wait_for_report(routine, STOPPED)
                self.assertEqual([r[0] for r in self.trace.reports(routine)], before + [STOPPED])
                self.assertEqual(self.trace.reports(routine)[-1], status(STOPPED, win32=1066, specific=code))
                # The run returns the error and start-up logs it as an error event, ID 3.
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not any(e[5] == error for e in self.trace.events({main})):
                    time.sleep(0.1)
                self.assertIn((main, ERROR, 3, 0, 1, error), self.trace.events({main}))
                texts = [e[5] for e in self.trace.events({main, routine})]
                print([l for l in self.trace.text().splitlines() if "eventlog" in l][-12:])
                self.assertEqual(RUNNING_TEXT in texts, code == 2)

    def test_a_program_others_could_replace_is_reported_once_and_updates_go_on(self):
        # The program in C:\p-...\<name>\Velmora, the folder above it open to all (mode 0777) or
        # not; or reached through a chain of links, <name>\safe\L1 -> <name>\open\L2 ->
        # <name>\safe2\Velmora, where whoever may change `open` may re-point L2 (Wine tells no
        # link's target, so L1 is a link that cannot be followed).
        root = tempfile.mkdtemp(prefix="p-", dir=DRIVE_C)
        os.chmod(root, 0o755)
        self.addCleanup(shutil.rmtree, root, True)
        win = lambda path: "C:\\" + os.path.relpath(path, DRIVE_C).replace("/", "\\")
        for name, mode, chain in (("velmora-sm-open", 0o777, False), ("velmora-sm-safe", 0o755, False),
                                  ("velmora-sm-chain", 0o755, True)):
            with self.subTest(name):
                above = os.path.join(root, name)
                folder = os.path.join(above, "safe2" if chain else "", "Velmora")
                os.makedirs(folder)
                os.chmod(folder, 0o755)
                os.chmod(above, mode)
                exe = os.path.join(folder, "servicemode.exe")
                shutil.copy(SERVICE_EXE, exe)
                os.chmod(exe, 0o755)
                finding = None if mode == 0o755 else (above, "can be changed by Everyone")
                if chain:
                    for part in ("safe", "open"):
                        os.makedirs(os.path.join(above, part), mode=0o755)
                    os.chmod(os.path.join(above, "open"), 0o777)
                    os.symlink(os.path.dirname(folder), os.path.join(above, "open", "L2"))
                    os.symlink(os.path.join(above, "open", "L2"), os.path.join(above, "safe", "L1"))
                    exe = os.path.join(above, "safe", "L1", "Velmora", "servicemode.exe")
                    finding = (os.path.join(above, "safe", "L1"), "is a link that cannot be followed")
                self.install(name, exe=win(exe))
                self.assertEqual(scm("start", name, "20000")[-1], status(RUNNING, accepted=5))

                # Updates go on: the worker's first download (it fails, no server here) follows.
                main, routine = self.trace.tids(name)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not any(
                        e[5].startswith("Updating allowedEntities") for e in self.trace.events(None, RUNNING_TEXT)):
                    time.sleep(0.1)
                self.assertTrue(any(e[5].startswith("Updating allowedEntities")
                                    for e in self.trace.events(None, RUNNING_TEXT)), self.trace.text()[-3000:])

                # One error event, ID 3, naming the program, the place and what is wrong with it.
                found = [e[1:] for e in self.trace.events({main, routine}) if "could replace" in e[5]]
                if finding is None:
                    self.assertEqual(found, [])
                else:
                    notice = (f"The service runs {win(exe)}, which others could replace: {win(finding[0])} "
                              f"{finding[1]}; copy servicemode.exe into a folder that only administrators can "
                              "change, such as C:\\Program Files (x86)\\Almerit\\Velmora, and install it from there")
                    self.assertEqual(len(found), 1, found)
                    self.assertEqual(found[0][:4], (ERROR, 3, 0, 1))
                    shown = found[0][4]  # as much as Wine shows of it
                    self.assertTrue(notice.startswith(shown) and f" {finding[1]}; copy" in shown, (shown, notice))

                self.assertEqual(scm("control", name, "1", "20000")[-1], status(STOPPED))

    def test_not_started_by_the_service_manager(self):
        # Connecting fails; the error is an error event with ID 3, Start never runs, status 0.
        code, _, err = harness.run(["velmora-sm-direct"], program=SERVICE_EXE, env={"WINEDEBUG": "+eventlog"})
        self.assertEqual(code, 0)
        # Wine's text for ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (Windows words it otherwise).
        self.assertRegex(err, r"fixme:advapi:ReportEventW \(\w+,0x0001,0x0000,0x00000003,\w+,0x0001,")
        self.assertRegex(err, r'err:eventlog:ReportEventW L"Service controller connect failed\."')
        self.assertNotIn(RUNNING_TEXT, err)


if __name__ == "__main__":
    unittest.main()
