"""Shared pieces of the end-to-end tests: run Windows programs of the build under Wine.

The tests run inside scripts/sandbox.sh (private loopback network, the update server's name
mapped to 127.0.0.1) with the build tree's prefix set up by scripts/wine-prefix.sh. CMake
passes the build's facts in the environment.
"""

import os
import re
import signal
import subprocess
import tempfile
import time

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
# The data folder a program sees without an override: Wine sets PROGRAMDATA to C:\ProgramData.
DEFAULT_DATA = os.path.join(PREFIX, "drive_c", "ProgramData", "Almerit", "Velmora")

# The three files the update server offers (plain bodies), and the local names they are stored under.
FILES = {"allowedEntities": b"allowed\n", "restrictedEntities": b"restricted\n", "updateinfo": b"1.0.13\n"}
LOCAL = {"allowedEntities": "allowedEntities", "restrictedEntities": "restrictedEntities", "updateinfo": "updateinfo.txt"}


def winpath(path):
    """The Windows form of a Unix path: Z: is the Unix root in every prefix."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_command(program, args=(), programdata=None):
    """The command line that runs `program` under Wine. With programdata (a Unix path, or ""
    for an empty root) the program sees PROGRAMDATA set to it; Wine ignores the Unix variable,
    so the value is set through cmd (and signals then reach cmd, not the program: tests that
    interrupt a program use the default root and DEFAULT_DATA)."""
    if programdata is None:
        return [WINE_RUN, ARCH, PREFIX, program, *args]
    root = winpath(programdata) if programdata else ""
    inner = " ".join(_cmd_quote(a) for a in [winpath(program), *args])
    return [WINE_RUN, ARCH, PREFIX, "cmd", "/c", f"set PROGRAMDATA={root}&& {inner}"]


def _cmd_quote(arg):
    if arg and not any(c in arg for c in ' \t"&|<>^'):
        return arg
    return '"' + arg.replace('"', '\\"') + '"'


def run(args=(), program=None, programdata=None, timeout=120, env=None, cwd=None):
    """Runs a program of the build to its end; returns (status, stdout, stderr) as text.
    Output goes through files: Wine's helper processes inherit pipes and keep them open."""
    program = program or EXE
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.call(wine_command(program, args, programdata), stdout=out, stderr=err,
                                 stdin=subprocess.DEVNULL, timeout=timeout, env=_env(env), cwd=cwd)
        out.seek(0)
        err.seek(0)
        return status, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


class Background:
    """A program of the build running in the background, its standard error in a file."""

    def __init__(self, args=(), program=None, programdata=None, env=None, cwd=None):
        self.interrupted = False
        self.err_file = tempfile.NamedTemporaryFile(delete=False)
        self.out_file = tempfile.NamedTemporaryFile(delete=False)
        self.proc = subprocess.Popen(wine_command(program or EXE, args, programdata), stdout=self.out_file,
                                     stderr=self.err_file, stdin=subprocess.DEVNULL, env=_env(env), cwd=cwd)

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
        """Ctrl+C: Wine turns SIGINT into CTRL_C_EVENT for the program."""
        self.interrupted = True
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=30):
        status = self.proc.wait(timeout=timeout)
        if self.interrupted:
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
