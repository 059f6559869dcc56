"""Shared pieces of the end-to-end tests: run Windows programs of the build under Wine.

The tests run inside scripts/sandbox.sh (private loopback network, the update server's name
mapped to 127.0.0.1) with the build tree's prefix set up by scripts/wine-prefix.sh. CMake
passes the build's facts in the environment.
"""

import os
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
