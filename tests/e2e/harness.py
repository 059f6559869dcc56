"""Shared pieces of the end-to-end tests: run Windows programs of the build, under Wine here
and directly on Windows.

Under Wine the tests run inside scripts/sandbox.sh (private loopback network, the update
server's name mapped to 127.0.0.1) with the build tree's prefix set up by scripts/wine-prefix.sh.
On Windows scripts/windows-ci.ps1 maps the names in the hosts file and trusts the test CA in the
machine's root store for the run. CMake (or windows-ci.ps1) passes the build's facts in the
environment. The platform picks the backend; the tests see the same functions either way.
"""

import ntpath
import os
import posixpath
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARCH = os.environ.get("VELMORA_ARCH", "x64")
BUILD = os.environ.get("VELMORA_BUILD", "")
SOURCE = os.environ.get("VELMORA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PREFIX = os.environ.get("WINEPREFIX", os.path.join(BUILD, "wineprefix"))
SERVER = os.environ.get("VELMORA_UPDATE_SERVER", "updates.almerit.de")
# The program's version as the build sets it (project(VERSION)): "major.minor.patch".
VERSION = os.environ.get("VELMORA_VERSION", "")
SERVER_HOST = SERVER.split(":")[0]
SERVER_PORT = int(SERVER.split(":")[1]) if ":" in SERVER else 443
EXE = os.path.join(BUILD, "VelmoraUpdater.exe")
WINE_RUN = os.path.join(SOURCE, "scripts", "wine-run.sh")
CERTS = os.path.join(BUILD, "certs")

# Gives a Ctrl+C to the console of the process whose id is its argument, as a key press there
# would: it leaves its own console, joins that one, ignores the event itself and sends it to
# every process of the console (an event cannot be aimed at one process group).
CTRL_C_SCRIPT = """import ctypes, sys
k = ctypes.WinDLL("kernel32", use_last_error=True)
k.FreeConsole()
if not k.AttachConsole(int(sys.argv[1])):
    sys.exit(f"AttachConsole: error {ctypes.get_last_error()}")
k.SetConsoleCtrlHandler(None, True)
if not k.GenerateConsoleCtrlEvent(0, 0):
    sys.exit(f"GenerateConsoleCtrlEvent: error {ctypes.get_last_error()}")
"""
CREATE_NEW_CONSOLE = 0x10


class WineBackend:
    """Programs run through scripts/wine-run.sh in the build tree's prefix, whose C: drive is
    PREFIX/drive_c and whose Z: drive is the Unix root."""

    name = "wine"
    # Background programs share the test's terminal; Wine turns SIGINT into CTRL_C_EVENT.
    background_flags = 0

    def __init__(self, arch, prefix, wine_run):
        self.arch, self.prefix, self.wine_run = arch, prefix, wine_run

    def winpath(self, path):
        return "Z:" + posixpath.abspath(path).replace("/", "\\")

    def drive_c(self):
        return posixpath.join(self.prefix, "drive_c")

    def default_data(self):
        # Wine sets PROGRAMDATA to C:\ProgramData.
        return posixpath.join(self.prefix, "drive_c", "ProgramData", "Almerit", "Velmora")

    def command(self, program, args=(), programdata=None, env=None):
        """(command line, environment) that run `program`. Wine ignores the Unix PROGRAMDATA,
        so a given one is set through cmd (and signals then reach cmd, not the program: tests
        that interrupt a program use the default root and DEFAULT_DATA)."""
        if programdata is None:
            return [self.wine_run, self.arch, self.prefix, program, *args], env
        root = self.winpath(programdata) if programdata else ""
        inner = " ".join(_cmd_quote(a) for a in [self.winpath(program), *args])
        return [self.wine_run, self.arch, self.prefix, "cmd", "/c", f"set PROGRAMDATA={root}&& {inner}"], env

    def interrupt(self, proc):
        proc.send_signal(signal.SIGINT)


class WindowsBackend:
    """Programs run directly on Windows: paths are already Windows paths, C: is the system
    drive, PROGRAMDATA is set in the program's environment, and a background program gets a
    console of its own so that its Ctrl+C reaches no one else."""

    name = "windows"
    background_flags = CREATE_NEW_CONSOLE

    def __init__(self, environ, python):
        self.environ, self.python = environ, python

    def _get(self, name, default):
        # Windows' environment names ignore case.
        return next((v for k, v in self.environ.items() if k.upper() == name.upper()), default)

    def winpath(self, path):
        return ntpath.normpath(path) if ntpath.isabs(path) else ntpath.abspath(path)

    def drive_c(self):
        return self._get("SystemDrive", "C:") + "\\"

    def default_data(self):
        return ntpath.join(self._get("ProgramData", "C:\\ProgramData"), "Almerit", "Velmora")

    def command(self, program, args=(), programdata=None, env=None):
        """(command line, environment): "" for programdata leaves PROGRAMDATA out, as
        `set PROGRAMDATA=` does in cmd."""
        if programdata is None:
            return [program, *args], env
        env = {k: v for k, v in (env if env is not None else self.environ).items() if k.upper() != "PROGRAMDATA"}
        if programdata:
            env["PROGRAMDATA"] = self.winpath(programdata)
        return [program, *args], env

    def interrupt_command(self, pid):
        return [self.python, "-c", CTRL_C_SCRIPT, str(pid)]

    def interrupt(self, proc):
        done = subprocess.run(self.interrupt_command(proc.pid), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError(f"Ctrl+C to process {proc.pid} failed: {done.stderr.strip()}")


def choose_backend(platform=sys.platform, environ=os.environ):
    """The backend for this platform: Windows runs the programs directly, everything else
    through Wine."""
    if platform == "win32":
        return WindowsBackend(environ, sys.executable)
    return WineBackend(environ.get("VELMORA_ARCH", "x64"), environ.get("WINEPREFIX", PREFIX), WINE_RUN)


BACKEND = choose_backend()
ON_WINDOWS = BACKEND.name == "windows"
# The C: drive as the programs see it, and the data folder a program sees without an override.
DRIVE_C = BACKEND.drive_c()
DEFAULT_DATA = BACKEND.default_data()

# The three files the update server offers (plain bodies), and the local names they are stored under.
FILES = {"allowedEntities": b"allowed\n", "restrictedEntities": b"restricted\n", "updateinfo": b"1.0.13\n"}
LOCAL = {"allowedEntities": "allowedEntities", "restrictedEntities": "restrictedEntities", "updateinfo": "updateinfo.txt"}


# Why a test of a Wine model is skipped on Windows.
UNIX_MODES = ("it makes a folder or file others can change with chmod, which Wine maps to an access list "
              "(0777: Everyone may modify) and Windows does not")
WINE_LINKS = ("it expects Wine's answer to a link at the folder's name: Wine opens only the link's target, "
              "Windows moves the link itself aside")


def wine_only(reason):
    """Skips a test or class on Windows, where only `reason`'s platform can run it."""
    return unittest.skipIf(ON_WINDOWS, f"Wine only: {reason}")


def windows_only(reason):
    """Skips a test or class under Wine, where `reason` says what Wine lacks; on Windows it runs."""
    return unittest.skipUnless(ON_WINDOWS, f"Windows only: {reason}")


def wine_only_module(reason):
    """A load_tests for a module whose every test only Wine (or Linux) can run: on Windows the
    module is one skipped test that says why."""
    def load_tests(loader, tests, pattern):
        if not ON_WINDOWS:
            return tests

        @wine_only(reason)
        class WineOnly(unittest.TestCase):
            def test_module(self):
                pass
        return loader.loadTestsFromTestCase(WineOnly)
    return load_tests


def winpath(path):
    """The Windows form of a path: under Wine, Z: is the Unix root in every prefix."""
    return BACKEND.winpath(path)


def wine_command(program, args=(), programdata=None):
    """The command line that runs `program` (see WineBackend.command; on Windows PROGRAMDATA
    goes into the environment, which only run and Background pass on)."""
    return BACKEND.command(program, args, programdata)[0]


def _cmd_quote(arg):
    if arg and not any(c in arg for c in ' \t"&|<>^'):
        return arg
    return '"' + arg.replace('"', '\\"') + '"'


def run(args=(), program=None, programdata=None, timeout=120, env=None, cwd=None):
    """Runs a program of the build to its end; returns (status, stdout, stderr) as text.
    Output goes through files: Wine's helper processes inherit pipes and keep them open."""
    command, full_env = BACKEND.command(program or EXE, args, programdata, _env(env))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.call(command, stdout=out, stderr=err,
                                 stdin=subprocess.DEVNULL, timeout=timeout, env=full_env, cwd=cwd)
        out.seek(0)
        err.seek(0)
        return status, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


class Background:
    """A program of the build running in the background, its standard error in a file."""

    def __init__(self, args=(), program=None, programdata=None, env=None, cwd=None):
        self.interrupted = False
        self.err_file = tempfile.NamedTemporaryFile(delete=False)
        self.out_file = tempfile.NamedTemporaryFile(delete=False)
        command, full_env = BACKEND.command(program or EXE, args, programdata, _env(env))
        self.proc = subprocess.Popen(command, stdout=self.out_file, stderr=self.err_file, stdin=subprocess.DEVNULL,
                                     env=full_env, cwd=cwd, creationflags=BACKEND.background_flags)

    def stderr(self):
        with open(self.err_file.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, timeout=60):
        """Waits until standard error holds `text`; returns the whole error output."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            current = self.stderr()
            if text in current:
                return current
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"{text!r} did not appear (exit status {self.proc.poll()}); stderr so far:\n"
                             f"{self.stderr()}")

    def interrupt(self):
        """Ctrl+C: Wine turns SIGINT into CTRL_C_EVENT for the program; on Windows it is sent
        to the program's own console."""
        self.interrupted = True
        BACKEND.interrupt(self.proc)

    def wait(self, timeout=30):
        status = self.proc.wait(timeout=timeout)
        if self.interrupted and not ON_WINDOWS:
            # Seen rarely under Wine: a program started right after an interrupted one ended at
            # once, silently, as if it had received that Ctrl+C. Give Wine a moment to finish
            # delivering it before the next program starts.
            time.sleep(0.5)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.err_file, self.out_file):
            f.close()
            os.unlink(f.name)


def _env(extra):
    env = dict(os.environ)
    if extra:
        env.update(extra)
    return env


def entries(stderr):
    """The program's log entries as "I: message" / "E: message", without the time and without
    "Running in terminal."."""
    return [f"{m.group(1)}: {m.group(2)}" for m in re.finditer(r"^([IE]): \d{2}:\d{2}:\d{2} (.*)$", stderr, re.M)
            if m.group(2) != "Running in terminal."]


def stored(local, folder=DEFAULT_DATA):
    """The content of the file `local` in `folder`; None when there is no such file."""
    path = os.path.join(folder, local)
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def run_until(test, text, programdata=None, cwd=None, timeout=90):
    """Runs the program until its log shows `text`, then ends it as end_at does; returns its
    standard error."""
    proc = Background([], programdata=programdata, cwd=cwd)
    test.addCleanup(proc.close)
    return end_at(test, proc, text, programdata, timeout)


def end_at(test, proc, text, programdata=None, timeout=90):
    """Waits until the log of `proc` (a Background run of the program) shows `text`, then ends
    it: Ctrl+C with the default root (it must end with 0), else a kill (Ctrl+C would reach cmd,
    not the program). Returns its standard error."""
    proc.wait_for(text, timeout=timeout)
    if programdata is None:
        proc.interrupt()
        test.assertEqual(proc.wait(timeout=30), 0)
    else:
        proc.proc.kill()
        proc.proc.wait()
    return proc.stderr()


def _reg_string(text, i):
    """The quoted .reg string starting at text[i]; returns (value, index after it)."""
    assert text[i] == '"'
    i += 1
    value = []
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
        value.append(text[i])
        i += 1
    return "".join(value), i + 1


def parse_reg_export(text):
    """{value name: (type, data)} of the one key in a .reg export; strings as text, DWORDs as
    numbers, REG_EXPAND_SZ as its raw bytes (to see the terminating NUL)."""
    text = re.sub(r"\\\r?\n\s*", "", text)
    values = {}
    for line in text.splitlines():
        if not line.startswith('"'):
            continue
        name, i = _reg_string(line, 0)
        assert line[i] == "=", line
        data = line[i + 1:]
        if data.startswith('"'):
            values[name] = ("REG_SZ", _reg_string(data, 0)[0])
        elif data.startswith("dword:"):
            values[name] = ("REG_DWORD", int(data[6:], 16))
        elif data.startswith("hex(2):"):
            values[name] = ("REG_EXPAND_SZ", bytes(int(b, 16) for b in data[7:].split(",") if b))
        else:
            values[name] = ("other", data)
    return values


def read_key(key, folder, reg):
    """The values of registry `key` as parse_reg_export gives them, exported into `folder` by
    `reg` (runs reg.exe with its arguments, returns the status first); None when it fails."""
    path = os.path.join(folder, "export.reg")
    if os.path.exists(path):
        os.unlink(path)
    if reg("export", key, winpath(path), "/y")[0] != 0:
        return None
    with open(path, "rb") as f:
        return parse_reg_export(f.read().decode("utf-16"))
