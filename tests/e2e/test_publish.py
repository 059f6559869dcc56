"""server/publish: the release layout, its refusals, the no-op, the history and rollback, sources
still being written, its output and lock, a kill before each program it runs and a full file
system; and, against the reference nginx configuration, that no client receives a torn list
while lists are published, where copying over the served file does hand out torn ones."""

import concurrent.futures
import fcntl
import gzip
import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness

PUBLISH = os.path.join(harness.SOURCE, "server", "publish")
SAMPLE = os.path.join(harness.SOURCE, "server", "sample")
RUN_NGINX = os.path.join(harness.SOURCE, "tools", "run-nginx.sh")
MAKE_CERTS = os.path.join(harness.SOURCE, "tools", "make-certs.sh")
NAMES = ("allowedEntities", "restrictedEntities", "updateinfo")
IN_SANDBOX = bool(os.environ.get("VELMORA_IN_SANDBOX"))


def publish(*args, check=True, env=None, timeout=60, **options):
    # In a session of its own: a run that hangs is killed with what it started, which would hold
    # the output pipes open.
    with subprocess.Popen([PUBLISH, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                          start_new_session=True, **options) as child:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, 9)
            child.communicate()
            raise AssertionError(f"publish {args} did not end within {timeout} s")
    proc = subprocess.CompletedProcess(child.args, child.returncode, out, err)
    if check and proc.returncode != 0:
        raise AssertionError(f"publish {args} failed ({proc.returncode}): {proc.stderr}")
    return proc


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_sums(folder, names=NAMES, bodies=None):
    """A SHA256SUMS as sha256sum writes it: of the files in folder, or of other bodies."""
    lines = []
    for name in names:
        body = bodies[name] if bodies and name in bodies else read(os.path.join(folder, name))
        lines.append(f"{hashlib.sha256(body).hexdigest()}  {name}\n")
    with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
        f.writelines(lines)


def snapshot(root):
    """Every path under root with its link target or size, modification time and content hash
    (a folder's own time changes with a refused release staged in it)."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if os.path.islink(path):
                seen[rel] = ("link", os.readlink(path), st.st_mtime_ns)
            elif os.path.isfile(path):
                seen[rel] = ("file", st.st_size, st.st_mtime_ns, hashlib.sha256(read(path)).hexdigest())
            else:
                seen[rel] = ("dir",)
    return seen


def served_line(proc):
    """The last line of a failure: what is served now."""
    lines = proc.stderr.strip().splitlines()
    return lines[-1] if lines else ""


class Root(unittest.TestCase):
    """A fresh root and source folders made from the sample files."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-publish-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "root")
        os.mkdir(self.root)
        self.count = 0

    def folder(self, name=None, sums=True, **changes):
        """A copy of the sample files with some replaced (bytes) or left out (None), with the
        SHA256SUMS a list producer writes beside them unless sums is False."""
        self.count += 1
        path = os.path.join(self.tmp, name or f"src{self.count}")
        os.mkdir(path)
        for file in NAMES:
            data = changes.get(file, read(os.path.join(SAMPLE, file)))
            if data is not None:
                write(os.path.join(path, file), data)
        if sums:
            write_sums(path, [n for n in NAMES if changes.get(n, b"") is not None])
        return path

    def version(self, k, **changes):
        """Source k: an allowedEntities of its own, the same size for every k, with its .gz."""
        return self.folder(allowedEntities=b"allowed list version %03d\n" % k * 12, **changes)

    def current(self):
        return os.readlink(os.path.join(self.root, "current"))

    def releases(self):
        return sorted(n for n in os.listdir(os.path.join(self.root, "releases")) if not n.startswith("."))

    def served(self, name="allowedEntities"):
        return read(os.path.join(self.root, "current", name))

    def listed(self):
        """--list as {release: state}."""
        out = publish("--list", self.root).stdout
        return dict(re.findall(r"^  (\d{8}T\d{6}Z)  (.+)$", out, re.M))


class Publish(Root):
    """The script on its own: what a publication leaves in ROOT and what it refuses."""

    def test_release_holds_the_files_and_their_gzip(self):
        big = b"".join(b"entity-%05d.example\n" % i for i in range(2000))
        src = self.folder("v1", allowedEntities=big)
        out = publish(self.root, src).stdout
        target = self.current()
        self.assertRegex(target, r"^releases/\d{8}T\d{6}Z$")
        release = os.path.join(self.root, target)
        for name in NAMES:
            body = read(os.path.join(src, name))
            self.assertEqual(read(os.path.join(release, name)), body)
            self.assertIn(f"sha256 {hashlib.sha256(body).hexdigest()}", out)
            self.assertRegex(out, rf"{name} +{len(body)} bytes")
        coded = read(os.path.join(release, "allowedEntities.gz"))
        self.assertEqual(gzip.decompress(coded), big)
        self.assertIn(f"gzip {len(coded)} bytes", out)
        # No name, no time, best compression: the same list always gives the same bytes.
        self.assertEqual(coded[3], 0, "header flags (a stored name)")
        self.assertEqual(coded[4:8], b"\0\0\0\0", "header time")
        self.assertEqual(coded[8], 2, "best compression")
        self.assertEqual(os.stat(os.path.join(release, "allowedEntities.gz")).st_mtime,
                         os.stat(os.path.join(release, "allowedEntities")).st_mtime)
        # Below nginx's gzip_min_length a file goes as it is and gets no .gz.
        self.assertFalse(os.path.exists(os.path.join(release, "updateinfo.gz")))
        self.assertTrue(os.path.islink(os.path.join(self.root, "current")))
        self.assertEqual(sorted(n for n in os.listdir(self.root) if not n.startswith(".")),
                         ["current", "history", "releases"])

    def test_refusals_leave_the_current_release_alone(self):
        first = self.folder("first")
        publish(self.root, first)
        before = snapshot(self.root)
        served = f"publish: served now: {self.current()}, as before"
        cases = [
            ("missing file", {"restrictedEntities": None}, [], "restrictedEntities is missing"),
            ("empty file", {"updateinfo": b""}, [], "updateinfo is empty"),
            ("unknown option", {}, ["--fast"], "unknown option"),
            ("no number to keep", {}, ["--keep", "0"], "--keep"),
            ("no number of seconds", {}, ["--wait", "soon"], "--wait"),
        ]
        for label, changes, options, message in cases:
            with self.subTest(label):
                src = self.folder(label.replace(" ", "-"), allowedEntities=b"changed\n" * 40, **changes)
                proc = publish(*options, self.root, src, check=False)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(message, proc.stderr)
                self.assertEqual(served_line(proc), served)
                self.assertEqual(snapshot(self.root), before)

    def test_options_that_would_do_nothing_are_refused(self):
        publish(self.root, self.version(1))
        publish(self.root, self.version(2))
        before = snapshot(self.root)
        served = f"publish: served now: {self.current()}, as before"
        name = self.releases()[0]
        cases = [
            (["--keep", "2", "--rollback"], "--keep does nothing with --rollback"),
            (["--keep=2", "--rollback-to", name], "--keep does nothing with --rollback-to"),
            (["--force", "--rollback"], "--force does nothing with --rollback"),
            (["--allow-empty", "--list"], "--allow-empty does nothing with --list"),
            (["--wait", "5", "--list"], "--wait does nothing with --list"),
            (["--rollback", "--list"], "exclude each other"),
            (["--rollback", "--rollback-to", name], "exclude each other"),
        ]
        for options, message in cases:
            with self.subTest(" ".join(options)):
                proc = publish(*options, self.root, check=False)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(message, proc.stderr)
                self.assertEqual(served_line(proc), served)
                self.assertEqual(snapshot(self.root), before)

    def test_help_goes_to_standard_output(self):
        proc = publish("--help")
        self.assertIn("usage: publish", proc.stdout)
        self.assertIn("--rollback-to NAME", proc.stdout)
        self.assertEqual(proc.stderr, "")

    def test_a_root_that_does_not_exist_is_named_with_what_to_do(self):
        missing = os.path.join(self.tmp, "srv", "velmora")
        proc = publish(missing, self.folder(), check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"{missing} does not exist: on a new server make it first (mkdir -p {missing})", proc.stderr)
        self.assertEqual(served_line(proc), f"publish: served now: nothing ({missing}/current does not exist)")
        self.assertFalse(os.path.exists(missing))

    def test_empty_file_with_its_option(self):
        publish(self.root, self.folder("first"))
        publish("--allow-empty", self.root, self.folder("empty", restrictedEntities=b""))
        self.assertEqual(self.served("restrictedEntities"), b"")

    def test_same_files_twice_change_nothing(self):
        src = self.folder("v1")
        publish(self.root, src)
        before = snapshot(self.root)
        out = publish(self.root, src).stdout
        self.assertIn("unchanged", out)
        self.assertEqual(snapshot(self.root), before)

    def test_unchanged_files_keep_their_time_and_so_their_etag(self):
        publish(self.root, self.folder(allowedEntities=b"first list\n" * 40, restrictedEntities=b"kept\n" * 60))
        first = os.path.join(self.root, self.current())
        time.sleep(1.1)  # the next release's time is a later second anyway; this makes it a real one
        publish(self.root, self.folder(allowedEntities=b"other list\n" * 40, restrictedEntities=b"kept\n" * 60))
        second = os.path.join(self.root, self.current())
        mtime = lambda d, n: os.stat(os.path.join(d, n)).st_mtime_ns  # noqa: E731
        for name in ("restrictedEntities", "restrictedEntities.gz", "updateinfo"):
            self.assertEqual(mtime(second, name), mtime(first, name), name)
        for name in ("allowedEntities", "allowedEntities.gz"):
            self.assertGreater(mtime(second, name), mtime(first, name), name)

    def test_publications_at_the_same_time_each_make_a_release(self):
        folders = [self.version(i) for i in range(4)]
        procs = [subprocess.Popen([PUBLISH, self.root, f], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for f in folders]
        ends = [(proc.communicate()[1], proc.returncode) for proc in procs]
        for err, status in ends:
            self.assertEqual(status, 0, err)
        self.assertEqual(len(self.releases()), 4)
        self.assertFalse([n for n in os.listdir(os.path.join(self.root, "releases")) if n.startswith(".")])
        # The newest release is the one served, and the history holds each switch once.
        self.assertEqual(self.current(), "releases/" + self.releases()[-1])
        events = [line.split()[1:] for line in read(os.path.join(self.root, "history")).decode().splitlines()]
        self.assertEqual(events, [["published", name] for name in self.releases()])

    def test_lock_is_waited_for_a_limited_time_and_said(self):
        publish(self.root, self.version(1))
        fd = os.open(os.path.join(self.root, ".publish.lock"), os.O_WRONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        start = time.monotonic()
        proc = publish("--wait", "1", self.root, self.version(2), check=False, timeout=30)
        self.assertGreaterEqual(time.monotonic() - start, 1)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("holds its lock: waiting up to 1 s", proc.stderr)
        self.assertIn("still holds", proc.stderr)
        self.assertEqual(served_line(proc), f"publish: served now: {self.current()}, as before")
        # Freed while it waits, the run goes on.
        threading.Timer(0.5, fcntl.flock, (fd, fcntl.LOCK_UN)).start()
        proc = publish("--wait", "20", self.root, self.version(3), timeout=30)
        self.assertIn("waiting up to 20 s", proc.stderr)
        self.assertIn("published", proc.stdout)

    def test_refuses_a_root_whose_current_is_a_folder(self):
        os.mkdir(os.path.join(self.root, "current"))
        proc = publish(self.root, self.folder("v1"), check=False)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("not a link", proc.stderr)
        self.assertIn("Moving a served folder to server/publish", proc.stderr)
        self.assertEqual(served_line(proc), f"publish: served now: the folder {self.root}/current, as before")


class CutSource(Root):
    """A source that is not complete is refused, the current release served on; a complete one
    is published."""

    LIST = b"".join(b"upload-%07d.entities.example\n" % i for i in range(70_000))  # 2.2 MB

    def uploading(self, folder, sums, every=0.15):
        """allowedEntities written as an upload writes it, 64 KB every 150 ms (or `every`
        seconds); with sums, the SHA256SUMS of the whole list is there from the start."""
        path = os.path.join(folder, "allowedEntities")
        if sums:
            write_sums(folder, bodies={"allowedEntities": self.LIST})
        stop = threading.Event()

        def upload():
            with open(path, "wb") as f:
                for at in range(0, len(self.LIST), 64 * 1024):
                    f.write(self.LIST[at:at + 64 * 1024])
                    f.flush()
                    if stop.wait(every):
                        return

        thread = threading.Thread(target=upload)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        time.sleep(0.5)

    def test_incomplete_sources_are_refused(self):
        publish(self.root, self.folder())
        before = snapshot(self.root)
        served = f"publish: served now: {self.current()}, as before"
        cases = [
            # (label, what makes the source from sample files without a SHA256SUMS, message)
            ("upload without SHA256SUMS", lambda f: self.uploading(f, sums=False), "still being written"),
            # A write a second: seen only by waiting for the files to stay unchanged a while.
            ("slow upload without SHA256SUMS", lambda f: self.uploading(f, sums=False, every=1.0),
             "still being written"),
            ("upload with the SHA256SUMS of the whole list", lambda f: self.uploading(f, sums=True),
             "does not match its SHA-256"),
            ("SHA256SUMS of other files", lambda f: write_sums(f, bodies={"updateinfo": b"version=0\n"}),
             "updateinfo does not match its SHA-256"),
            ("SHA256SUMS without the list", lambda f: write_sums(f, names=NAMES[1:]),
             "SHA256SUMS has no SHA-256 for allowedEntities"),
            ("SHA256SUMS cut in a line", lambda f: (write_sums(f), write(os.path.join(f, "SHA256SUMS"),
                                                    read(os.path.join(f, "SHA256SUMS"))[:-30])),
             "has no SHA-256 for updateinfo"),
        ]
        for label, make, message in cases:
            with self.subTest(label):
                src = self.folder(allowedEntities=b"x" * 300, sums=False)
                make(src)
                proc = publish(self.root, src, check=False)
                self.assertEqual(proc.returncode, 1, proc.stdout)
                self.assertIn(message, proc.stderr)
                self.assertEqual(served_line(proc), served)
                self.assertEqual(snapshot(self.root), before)

    def test_a_list_cut_to_under_three_quarters_needs_force(self):
        full = b"".join(b"listed-%05d.example\n" % i for i in range(400))  # 20 bytes a line
        publish(self.root, self.folder(allowedEntities=full))
        before = snapshot(self.root)
        proc = publish(self.root, self.folder(allowedEntities=full[:len(full) * 3 // 4 - 20]), check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"allowedEntities would shrink from {len(full)} to {len(full) * 3 // 4 - 20} bytes",
                      proc.stderr)
        self.assertIn("--force", proc.stderr)
        self.assertEqual(served_line(proc), f"publish: served now: {self.current()}, as before")
        self.assertEqual(snapshot(self.root), before)
        publish(self.root, self.folder(allowedEntities=full[:len(full) * 3 // 4]))  # at 3/4 it is accepted
        publish("--force", self.root, self.folder(allowedEntities=full[:100]))
        self.assertEqual(self.served(), full[:100])

    def test_complete_sources_are_published(self):
        publish(self.root, self.folder())
        # With a SHA256SUMS, in either of sha256sum's forms; without one, just written.
        src = self.folder(allowedEntities=b"y" * 300, sums=False)
        write_sums(src)
        sums = os.path.join(src, "SHA256SUMS")
        write(sums, read(sums).replace(b"  allowedEntities", b" *allowedEntities"))
        publish(self.root, src)
        self.assertEqual(self.served(), b"y" * 300)
        start = time.monotonic()
        publish(self.root, self.folder(allowedEntities=b"z" * 300, sums=False))
        self.assertEqual(self.served(), b"z" * 300)
        print(f"\n  a source written just before: published after {time.monotonic() - start:.1f} s", end="")


# Loaded with BASH_ENV: runs SWAP_COMMAND in the script's own shell just before it starts the
# program that copies the sources, after its own tests of them passed: a source replaced then.
SWAP_HOOK = r"""
set -T
trap '[ "$BASHPID" = "$$" ] && [[ "$BASH_COMMAND" == *"\$(perl "* ]] && eval "$SWAP_COMMAND"' DEBUG
"""


def not_leaked(test, root, secret):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                test.assertNotIn(secret, read(path), path)


class Sources(Root):
    """Only regular files are taken, each from one open that follows no link; names with any
    byte in them work; SHA256SUMS is read as sha256sum -c reads it, and only if unambiguous."""

    SECRET = b"secret-of-the-server\n" * 20

    def setUp(self):
        super().setUp()
        publish(self.root, self.folder("first"))
        self.before = snapshot(self.root)
        self.served_now = f"publish: served now: {self.current()}, as before"
        self.secret = os.path.join(self.tmp, "secret")
        write(self.secret, self.SECRET)

    def assert_refused(self, proc, message):
        self.assertEqual(proc.returncode, 1, proc.stdout)
        self.assertIn(message, proc.stderr)
        self.assertEqual(served_line(proc), self.served_now)
        self.assertEqual(snapshot(self.root), self.before)
        not_leaked(self, self.root, self.SECRET)

    def kinds(self):
        """(label, make the thing at a path, what the refusal calls it)"""
        return [
            ("link to a file outside", lambda p: os.symlink(self.secret, p), "a symbolic link"),
            ("link to a file inside", lambda p: os.symlink(os.path.join(self.src, "restrictedEntities"), p),
             "a symbolic link"),
            ("relative link inside", lambda p: os.symlink("updateinfo", p), "a symbolic link"),
            ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p), "a symbolic link"),
            ("dangling link", lambda p: os.symlink(os.path.join(self.tmp, "nowhere"), p), "a symbolic link"),
            ("folder", os.mkdir, "a folder"),
            ("named pipe", os.mkfifo, "a named pipe"),
        ]

    def test_what_is_not_a_regular_file_is_refused_naming_it(self):
        for name in NAMES + ("SHA256SUMS",):
            for label, make, what in self.kinds():
                with self.subTest(f"{name}: {label}"):
                    src = self.folder(allowedEntities=b"changed\n" * 40, restrictedEntities=b"other\n" * 40)
                    self.src = src
                    path = os.path.join(src, name)
                    os.remove(path) if os.path.exists(path) else None
                    make(path)
                    proc = publish(self.root, src, check=False, timeout=10)
                    self.assert_refused(proc, f"{path} is {what}, not a regular file: nothing published")

    @unittest.skipUnless(IN_SANDBOX, "needs scripts/sandbox.sh (a mount namespace of its own)")
    def test_a_device_at_a_name_is_refused(self):
        for name, device in (("allowedEntities", "/dev/zero"), ("SHA256SUMS", "/dev/zero"), ("updateinfo", "/dev/null")):
            with self.subTest(name, device=device):
                src = self.folder(allowedEntities=b"changed\n" * 40)
                path = os.path.join(src, name)
                subprocess.check_call(["mount", "--bind", device, path])  # the name is the device itself
                self.addCleanup(subprocess.call, ["umount", "-l", path])
                proc = publish(self.root, src, check=False, timeout=10)
                self.assert_refused(proc, f"{path} is a device, not a regular file: nothing published")

    def test_a_source_replaced_after_its_tests_is_refused_from_the_open_file(self):
        hook = os.path.join(self.tmp, "swap-hook.sh")
        write(hook, SWAP_HOOK.encode())
        cases = [
            ("allowedEntities", "a link", 'ln -sfn -- "$SWAP_TARGET" "$SWAP_PATH"', "a symbolic link"),
            ("SHA256SUMS", "a link", 'ln -sfn -- "$SWAP_TARGET" "$SWAP_PATH"', "a symbolic link"),
            ("updateinfo", "a pipe", 'rm -f -- "$SWAP_PATH"; mkfifo -- "$SWAP_PATH"', "a named pipe"),
            ("SHA256SUMS", "a pipe", 'rm -f -- "$SWAP_PATH"; mkfifo -- "$SWAP_PATH"', "a named pipe"),
            ("restrictedEntities", "a folder", 'rm -f -- "$SWAP_PATH"; mkdir -- "$SWAP_PATH"', "a folder"),
        ]
        for name, label, command, what in cases:
            for sums in (True, False):
                with self.subTest(f"{name} swapped for {label}", sums=sums):
                    if name == "SHA256SUMS" and not sums:
                        continue
                    src = self.folder(allowedEntities=b"changed\n" * 40, sums=sums)
                    path = os.path.join(src, name)
                    env = dict(os.environ, BASH_ENV=hook, SWAP_COMMAND=command, SWAP_PATH=path,
                               SWAP_TARGET=self.secret)
                    proc = publish(self.root, src, check=False, env=env, timeout=10)
                    self.assert_refused(proc, f"{path} is {what}, not a regular file: nothing published")

    def test_a_list_over_the_size_bound_is_refused_without_copying(self):
        src = self.folder(sums=False)
        with open(os.path.join(src, "allowedEntities"), "wb") as f:
            f.truncate(256 * 1024 * 1024 + 1)  # sparse: nothing of it is written
        start = time.monotonic()
        proc = publish(self.root, src, check=False, timeout=20)
        self.assert_refused(proc, f"{src}/allowedEntities is larger than 268435456 bytes: nothing published")
        self.assertLess(time.monotonic() - start, 10)

    def test_a_pipe_for_sums_ends_at_once_and_frees_the_lock(self):
        src = self.folder(allowedEntities=b"changed\n" * 40)
        os.remove(os.path.join(src, "SHA256SUMS"))
        os.mkfifo(os.path.join(src, "SHA256SUMS"))
        start = time.monotonic()
        proc = publish(self.root, src, check=False, timeout=10)
        self.assert_refused(proc, "SHA256SUMS is a named pipe, not a regular file")
        self.assertLess(time.monotonic() - start, 5)
        publish("--wait", "0", self.root, self.version(2), timeout=10)
        publish("--wait", "0", "--rollback", self.root, timeout=10)

    def test_paths_with_any_byte_in_them(self):
        # Without a SHA256SUMS a publication waits for the files to settle: one name for that.
        cases = [(label, True) for label in ("with space", "new\nline", "back\\slash", "-dash",
                                             "ends in newline\n", "tab\there")]
        cases.append(("-all at once: \\ \t\n", False))
        for label, sums in cases:
            with self.subTest(label, sums=sums):
                base = os.path.join(self.tmp, f"{label} {sums}")
                os.mkdir(base)
                root = os.path.join(base, label + "root")
                os.mkdir(root)
                src = os.path.join(base, label)
                os.mkdir(src)
                for name in NAMES:
                    write(os.path.join(src, name), read(os.path.join(SAMPLE, name)))
                write(os.path.join(src, "allowedEntities"), b"first version\n" * 30)
                if sums:
                    write_sums(src)
                # Relative names from inside base, so that they begin with the label.
                run = lambda *args: publish("--", *args, cwd=base)  # noqa: E731
                out = run(label + "root", label).stdout
                self.assertIn("published", out)
                first = os.readlink(os.path.join(root, "current"))
                write(os.path.join(src, "allowedEntities"), b"second version\n" * 30)
                write_sums(src)
                self.assertIn("published", run(label + "root", label).stdout)
                self.assertEqual(read(os.path.join(root, "current", "allowedEntities")), b"second version\n" * 30)
                self.assertIn("unchanged", run(label + "root", label).stdout)
                publish("--rollback", "--", label + "root", cwd=base)
                self.assertEqual(os.readlink(os.path.join(root, "current")), first)
                self.assertIn("served", publish("--list", "--", label + "root", cwd=base).stdout)

    def test_sums_read_as_sha256sum_reads_them(self):
        right = {n: hashlib.sha256(read(os.path.join(SAMPLE, n))).hexdigest() for n in NAMES}
        right["allowedEntities"] = hashlib.sha256(b"changed\n" * 40).hexdigest()
        wrong = hashlib.sha256(b"other bytes").hexdigest()
        lines = lambda *extra: "".join(f"{right[n]}  {n}\n" for n in NAMES[1:]) + "".join(extra)  # noqa: E731
        cases = [
            ("./ form", lines(f"{right['allowedEntities']}  ./allowedEntities\n"), None),
            ("./ form, binary mark", lines(f"{right['allowedEntities']} *./allowedEntities\n"), None),
            ("./ form of another file", lines(f"{right['allowedEntities']}  allowedEntities\n",
                                              f"{wrong}  ./README\n"), None),
            ("./ form with a wrong sum", lines(f"{wrong}  ./allowedEntities\n"),
             "allowedEntities does not match its SHA-256"),
            ("a wrong line, then the right one", lines(f"{wrong}  allowedEntities\n",
                                                       f"{right['allowedEntities']}  allowedEntities\n"),
             "SHA256SUMS has two lines for allowedEntities"),
            ("the right line, then a wrong one", lines(f"{right['allowedEntities']}  allowedEntities\n",
                                                       f"{wrong}  ./allowedEntities\n"),
             "SHA256SUMS has two lines for allowedEntities"),
            ("the same line twice", lines(f"{right['allowedEntities']}  allowedEntities\n" * 2),
             "SHA256SUMS has two lines for allowedEntities"),
        ]
        for label, text, message in cases:
            with self.subTest(label):
                src = self.folder(allowedEntities=b"changed\n" * 40, sums=False)
                write(os.path.join(src, "SHA256SUMS"), text.encode())
                if message is None:
                    root = os.path.join(self.tmp, f"root {label}".replace("/", "-"))
                    os.mkdir(root)
                    publish(root, src)
                    self.assertEqual(read(os.path.join(root, "current", "allowedEntities")), b"changed\n" * 40)
                else:
                    self.assert_refused(publish(self.root, src, check=False), message)


class History(Root):
    """Rollback follows what was served, not the names' order; pruning keeps what it needs."""

    def publish_versions(self, *ks, keep=None):
        names = {}
        for k in ks:
            publish(*(["--keep", str(keep)] if keep else []), self.root, self.version(k))
            names[k] = self.current().split("/")[1]
        return names

    def served_version(self):
        return int(self.served().split()[-1])

    def test_rollback_returns_to_what_was_served_before(self):
        n = self.publish_versions(1, 2, 3)  # 3 is bad
        publish("--rollback", self.root)
        self.assertEqual(self.served_version(), 2)
        n.update(self.publish_versions(4))  # bad again
        out = publish("--rollback", self.root).stdout
        self.assertEqual(self.served_version(), 2)  # not 3, rolled back from before
        self.assertIn(f"rolled back from releases/{n[4]} to releases/{n[2]}", out)
        self.assertEqual(self.listed(), {n[4]: "rolled back from", n[3]: "rolled back from", n[2]: "served",
                                         n[1]: "served before the current one (--rollback returns to it)"})
        publish("--rollback", self.root)
        self.assertEqual(self.served_version(), 1)
        proc = publish("--rollback", self.root, check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"no release was served before releases/{n[1]}", proc.stderr)
        self.assertEqual(served_line(proc), f"publish: served now: releases/{n[1]}, as before")

    def test_rollback_to_a_named_release(self):
        n = self.publish_versions(1, 2, 3, 4)
        publish("--rollback-to", n[2], self.root)
        self.assertEqual(self.served_version(), 2)
        publish("--rollback", self.root)  # what was served before 2, not 4 or 3
        self.assertEqual(self.served_version(), 1)
        publish("--rollback-to", f"releases/{n[3]}", self.root)  # rolled back from, then chosen again
        self.assertEqual(self.served_version(), 3)
        publish("--rollback", self.root)
        self.assertEqual(self.served_version(), 1)
        self.assertIn("served already", publish("--rollback-to", n[1], self.root).stdout)
        for wanted, message in (("20200101T000000Z", "is not kept"), ("latest", "is not a release name")):
            with self.subTest(wanted):
                proc = publish("--rollback-to", wanted, self.root, check=False)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(message, proc.stderr)
                self.assertEqual(served_line(proc), f"publish: served now: releases/{n[1]}, as before")

    def test_keep_never_prunes_the_release_a_rollback_returns_to(self):
        n = self.publish_versions(1, 2, 3, keep=2)
        # Each new release sorts after the one before, even within one second.
        self.assertEqual(list(n.values()), sorted(set(n.values())))
        self.assertEqual(self.releases(), [n[2], n[3]])
        publish("--rollback", self.root)
        proc = publish("--rollback", self.root, check=False)  # 1 was pruned: said, nothing changed
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"releases/{n[1]}, served before releases/{n[2]}, is no longer kept", proc.stderr)
        n.update(self.publish_versions(4, keep=2))
        # 2 is what a rollback returns to: kept; 3, rolled back from, goes first.
        self.assertEqual(self.releases(), [n[2], n[4]])
        publish("--rollback", self.root)
        self.assertEqual(self.served_version(), 2)
        # With one to keep, the current release and the one before it stay all the same.
        n.update(self.publish_versions(5, 6, keep=1))
        self.assertEqual(self.releases(), [n[5], n[6]])
        publish("--rollback", self.root)
        self.assertEqual(self.served_version(), 5)

    def test_a_root_without_history_takes_the_releases_up_to_the_served_one(self):
        # As an older publish left a root: releases and current, no history.
        n = self.publish_versions(1, 2, 3)
        publish("--rollback", self.root)
        os.remove(os.path.join(self.root, "history"))
        self.assertEqual(self.listed(), {n[3]: "never served (a publication cut off before its switch)",
                                         n[2]: "served",
                                         n[1]: "served before the current one (--rollback returns to it)"})
        proc = publish("--rollback-to", n[3], self.root, check=False)
        self.assertIn("was never served", proc.stderr)
        publish("--rollback", self.root)
        self.assertEqual(self.served_version(), 1)
        self.assertEqual([line.split()[1] for line in read(os.path.join(self.root, "history")).decode().splitlines()],
                         ["adopted", "adopted", "rollback"])


# Loaded with BASH_ENV into the script's shell: before each command of the script's own shell
# (not its subshells) it counts, logs the command (CRASH_LOG) and, at the CRASH_AT-th or at the
# first that matches the pattern CRASH_MATCH, kills the script's whole process group, as a crash
# would: no trap, no cleanup.
CRASH_HOOK = r"""
set -T
__crash_n=0
trap '[ "$BASHPID" = "$$" ] && { __crash_n=$((__crash_n + 1)); [ -z "${CRASH_LOG:-}" ] || printf "%s\0" "$BASH_COMMAND" >> "$CRASH_LOG"; [ "$__crash_n" != "${CRASH_AT:-0}" ] || kill -KILL 0; [ -z "${CRASH_MATCH:-}" ] || [[ "$BASH_COMMAND" != $CRASH_MATCH ]] || kill -KILL 0; }' DEBUG
"""


def script_words():
    """The shell's builtins and keywords, and the script's functions: what is not a program."""
    out = subprocess.run(["bash", "-c", "compgen -b; compgen -k"], capture_output=True, text=True, check=True).stdout
    functions = re.findall(r"^\s*(\w+)\(\) \{", read(PUBLISH).decode(), re.M)
    return set(out.split()) | set(functions)


class Crash(Root):
    """A kill before each program the script starts (and each file it writes itself) leaves the
    old release or the new one served, whole, and a history that the next run completes: a
    release that was never served is never what --rollback returns to."""

    def setUp(self):
        super().setUp()
        self.hook = os.path.join(self.tmp, "crash-hook.sh")
        write(self.hook, CRASH_HOOK.encode())

    def run_hooked(self, args, at=0, log=None, match=None):
        env = dict(os.environ, BASH_ENV=self.hook, CRASH_AT=str(at))
        if match:
            env["CRASH_MATCH"] = match
        if log:
            env["CRASH_LOG"] = log
        return subprocess.run([PUBLISH, *args], capture_output=True, text=True, env=env,
                              start_new_session=True, timeout=60)

    def crash_points(self, base, args):
        """The commands of one whole run on a copy of base: [(index, command)] of those that run
        a program or write a file, and the run's result."""
        log = os.path.join(self.tmp, "commands")
        work = self.copy(base, "counting")
        proc = self.run_hooked([a.replace(base, work) for a in args], log=log)
        builtins = script_words()
        points = []
        for i, command in enumerate(read(log).decode().split("\0")[:-1], 1):
            first = command.split()[0] if command.split() else ""
            if re.match(r"\w+(\[[^]]*\])?\+?=|\(\(", command):
                continue  # an assignment or arithmetic: a program it runs reads, in a subshell
            if first not in builtins or (first in ("exec", "printf") and re.search(r'\s\d?>>?\s*"', command)):
                points.append((i, command))
        return points, proc

    def copy(self, base, label):
        work = os.path.join(self.tmp, "work", label)
        shutil.copytree(base, work, symlinks=True)
        return work

    def sources(self, ks):
        return {k: self.version(k) for k in ks}

    def kill_table(self, base, args, check):
        points, whole = self.crash_points(base, args)
        self.assertEqual(whole.returncode, 0, whole.stderr)
        self.assertGreaterEqual(len(points), 5)
        print(f"\n  {args[0]}: {len(points)} kill points", end="")

        def one(point):
            i, command = point
            work = self.copy(base, f"kill-{i}")
            proc = self.run_hooked([a.replace(base, work) for a in args], at=i)
            return i, command, proc.returncode, check(work)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for i, command, status, problems in pool.map(one, points):
                with self.subTest(kill_before=f"{i}: {command}"):
                    self.assertEqual(status, -9)
                    self.assertEqual(problems, [])

    def test_kill_before_each_program_of_a_publication(self):
        src = self.sources([1, 2, 3, 4])
        for k in (1, 2):
            publish(self.root, src[k])
        time.sleep(1.1)  # every later release in a later second: each run takes the same steps
        bodies = {k: read(os.path.join(src[k], "allowedEntities")) for k in src}

        def check(work):
            problems = []
            served = read(os.path.join(work, "current", "allowedEntities"))
            switched = served == bodies[3]
            if served not in (bodies[2], bodies[3]):
                return [f"serves {served!r}"]
            for name in NAMES[1:]:
                if read(os.path.join(work, "current", name)) != read(os.path.join(src[3], name)):
                    problems.append(f"{name} not whole")
            # The next run completes the history: a publication, then a rollback to what was
            # served before it, which is the killed run's release only if it was served.
            for args in ([work, src[4]], ["--rollback", work]):
                proc = publish(*args, check=False)
                if proc.returncode != 0:
                    problems.append(f"{args[0]}: {proc.stderr}")
            back = read(os.path.join(work, "current", "allowedEntities"))
            if back != bodies[3 if switched else 2]:
                problems.append(f"rollback serves {back!r} after a kill that {'did' if switched else 'did not'} switch")
            left = [n for n in os.listdir(os.path.join(work, "releases")) if n.startswith(".")]
            left += [n for n in (".current.new", ".history.new") if os.path.lexists(os.path.join(work, n))]
            if left:
                problems.append(f"left over: {left}")
            return problems

        self.kill_table(self.root, ["--keep", "2", self.root, src[3]], check)

    def test_kill_before_each_program_of_a_rollback(self):
        src = self.sources([1, 2, 3])
        for k in (1, 2, 3):
            publish(self.root, src[k])
        bodies = {k: read(os.path.join(src[k], "allowedEntities")) for k in src}

        def check(work):
            served = read(os.path.join(work, "current", "allowedEntities"))
            if served not in (bodies[2], bodies[3]):
                return [f"serves {served!r}"]
            proc = publish("--rollback", work, check=False)
            if proc.returncode != 0:
                return [proc.stderr]
            back = read(os.path.join(work, "current", "allowedEntities"))
            want = bodies[1 if served == bodies[2] else 2]
            return [] if back == want else [f"the next rollback serves {back!r}, not {want!r}"]

        self.kill_table(self.root, ["--rollback", self.root], check)

    def test_a_release_a_crash_left_unserved_is_never_returned_to(self):
        src = self.sources([1, 2, 3, 4])
        for k in (1, 2):
            publish(self.root, src[k])
        # By the command itself, not its place in a counted run: a run on a loaded machine may
        # take other steps (a wait for the source to settle, another release name).
        proc = self.run_hooked([self.root, src[3]], match="mv *current.new*")
        self.assertEqual(proc.returncode, -9)
        self.assertEqual(self.served(), read(os.path.join(src[2], "allowedEntities")))
        unserved = max(self.releases())
        self.assertEqual(read(os.path.join(self.root, "releases", unserved, "allowedEntities")),
                         read(os.path.join(src[3], "allowedEntities")))
        publish(self.root, src[4])
        publish("--rollback", self.root)
        self.assertEqual(self.served(), read(os.path.join(src[2], "allowedEntities")))
        self.assertEqual(self.listed()[unserved], "never served (a publication cut off before its switch)")
        proc = publish("--rollback-to", unserved, self.root, check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("was never served", proc.stderr)
        # It is the first to go when releases are pruned.
        publish("--keep", "3", self.root, self.version(5))
        self.assertNotIn(unserved, self.releases())


class Output(Root):
    """The report comes last: a reader that went away changes nothing of the work."""

    def test_output_errors_change_nothing(self):
        def closed_pipe(args):
            r, w = os.pipe()
            os.close(r)
            try:
                return subprocess.run([PUBLISH, *args], stdout=w, stderr=subprocess.PIPE, timeout=60).returncode
            finally:
                os.close(w)

        def closed_stdout(args):
            return subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', PUBLISH, *args],
                                  stderr=subprocess.PIPE, timeout=60).returncode

        def full_device(args):
            with open("/dev/full", "w") as full:
                return subprocess.run([PUBLISH, *args], stdout=full, stderr=subprocess.PIPE, timeout=60).returncode

        for label, run in (("| head -1", closed_pipe), ("closed", closed_stdout), ("/dev/full", full_device)):
            with self.subTest(label):
                root = os.path.join(self.tmp, label.replace("/", "").replace(" ", ""))
                os.mkdir(root)
                for k in (1, 2, 3):
                    publish(root, self.version(k))
                self.assertEqual(run(["--keep", "1", root, self.version(4)]), 0)
                releases = sorted(os.listdir(os.path.join(root, "releases")))
                self.assertEqual(len(releases), 2)  # pruned: the new one and the one before it
                self.assertEqual(os.readlink(os.path.join(root, "current")), f"releases/{releases[-1]}")
                self.assertIn(f"published {releases[-1]}", read(os.path.join(root, "history")).decode())
                self.assertEqual(run(["--rollback", root]), 0)
                self.assertEqual(os.readlink(os.path.join(root, "current")), f"releases/{releases[0]}")
                self.assertEqual(run(["--list", root]), 0)
                self.assertEqual(run(["--help"]), 0)


@unittest.skipUnless(IN_SANDBOX, "needs scripts/sandbox.sh (a mount namespace of its own)")
class DiskFull(Root):
    """On a small file system filled to each amount of free space, and of free inodes, a
    publication is whole or not there, and a failure says what is served."""

    LIST = b"".join(b"full-%05d.entities.example\n" % i for i in range(600))  # 16 KB

    def setUp(self):
        super().setUp()
        self.mount = os.path.join(self.tmp, "small")
        os.mkdir(self.mount)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=512k,nr_inodes=64", "velmora-full", self.mount])
        self.addCleanup(subprocess.call, ["umount", "-l", self.mount])

    def body(self, k):
        return self.LIST.replace(b"full-", b"v%03d-" % k)

    def fill(self, spare_pages=None, spare_inodes=None):
        """Fills the file system but for so many 4 KB pages or inodes."""
        fill = os.path.join(self.mount, "fill")
        os.mkdir(fill)
        if spare_pages is not None:
            path = os.path.join(fill, "blocks")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(fd, b"\0" * 4096) == 4096:
                    pass
            except OSError:
                pass
            finally:
                os.close(fd)
            size = os.path.getsize(path)
            os.truncate(path, max(0, size - spare_pages * 4096))
        else:
            made = []
            try:
                while True:
                    made.append(os.path.join(fill, str(len(made))))
                    open(made[-1], "w").close()
            except OSError:
                made.pop()
            for path in made[len(made) - spare_inodes:] if spare_inodes else []:
                os.remove(path)
        return fill

    def test_each_amount_of_free_space_and_inodes(self):
        src = {k: self.folder(allowedEntities=self.body(k)) for k in (1, 2, 3)}
        base = os.path.join(self.tmp, "base")
        os.mkdir(base)
        for k in (1, 2):
            publish(base, src[k])
        time.sleep(1.1)
        outcomes = {}
        for kind in ("pages", "inodes"):
            published = 0
            spare = 0
            while published < 2:  # from nothing free up to where it fits, and once more
                self.assertLess(spare, 40)
                with self.subTest(f"{spare} {kind} free"):
                    for name in os.listdir(self.mount):
                        shutil.rmtree(os.path.join(self.mount, name))
                    root = os.path.join(self.mount, "root")
                    shutil.copytree(base, root, symlinks=True)
                    fill = self.fill(**{f"spare_{kind}": spare})
                    proc = publish(root, src[3], check=False)
                    served = read(os.path.join(root, "current", "allowedEntities"))
                    switched = served == self.body(3)
                    self.assertIn(served, (self.body(2), self.body(3)))
                    now = os.readlink(os.path.join(root, "current"))
                    if proc.returncode == 0:
                        self.assertTrue(switched)
                        published += 1
                        outcome = "published"
                    else:
                        self.assertEqual(proc.returncode, 1)
                        self.assertEqual(served_line(proc), f"publish: served now: {now}, as before" if not switched
                                         else f"publish: served now: {now} (switched to before the failure)")
                        lines = proc.stderr.strip().splitlines()
                        outcome = lines[-2] if len(lines) > 1 else ""
                    outcomes[f"{spare} {kind}"] = re.sub(r"/\S+/", "", outcome)[:70]
                    # Space again: a rollback goes to what was served before, whatever was left.
                    shutil.rmtree(fill)
                    publish("--rollback", root)
                    self.assertEqual(read(os.path.join(root, "current", "allowedEntities")),
                                     self.body(2 if switched else 1))
                spare += 1
        print("".join(f"\n  {k:10s} {v}" for k, v in outcomes.items()), end="")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The consistency test's list: every line carries its version, so a body that mixes two
# versions, or stops early, equals none of them.
LINES = 100_000  # 2.9 MB
VERSIONS = 100
TEMPLATE = b"".join(b"VVV-%07d.entities.example\n" % i for i in range(LINES))


def version(k):
    return TEMPLATE.replace(b"VVV", b"%03d" % k)


@unittest.skipUnless(os.environ.get("VELMORA_IN_SANDBOX"), "needs scripts/sandbox.sh (loopback, the server's name)")
class WithNginx(unittest.TestCase):
    """The reference configuration (tools/run-nginx.sh) on a free port."""

    @classmethod
    def setUpClass(cls):
        subprocess.check_call([MAKE_CERTS, harness.CERTS, harness.SERVER])
        # On tmpfs the flushes cost nothing: these tests are about what is served, not durability.
        base = "/dev/shm" if os.path.isdir("/dev/shm") else None
        cls.tmp = tempfile.mkdtemp(prefix="velmora-served-", dir=base)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def serve(self, data, name="allowedEntities"):
        port = free_port()
        work = os.path.join(self.tmp, f"nginx-{port}")
        subprocess.check_call([RUN_NGINX, "start", work, harness.CERTS, data, f"{harness.SERVER_HOST}:{port}"])
        self.addCleanup(subprocess.call, [RUN_NGINX, "stop", work])
        return f"https://{harness.SERVER_HOST}:{port}/v1/{name}/?version=1.0.12"

    def published(self, **bodies):
        """A root with the sample files published, some replaced by these bodies."""
        root = tempfile.mkdtemp(dir=self.tmp)
        src = tempfile.mkdtemp(dir=self.tmp)
        for name in NAMES:
            write(os.path.join(src, name), bodies.get(name, read(os.path.join(SAMPLE, name))))
        write_sums(src)
        publish(root, src)
        return root, src


class ServedAsPublished(WithNginx):
    """What the configuration sends for a published list: its .gz as it is, or the file."""

    def get(self, url, *options):
        head = os.path.join(self.tmp, "head")
        body = os.path.join(self.tmp, "body")
        subprocess.check_call(["curl", "-sS", "--http1.1", "--cacert", os.path.join(harness.CERTS, "ca.pem"),
                               "-D", head, "-o", body, *options, url])
        lines = read(head).decode().split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        headers = dict(line.lower().split(": ", 1) for line in lines[1:] if ": " in line)
        return headers, read(body)

    def test_list_goes_as_its_gz_or_as_it_is_with_its_cache_headers(self):
        big = b"".join(b"domain-%05d.example\n" % i for i in range(5000))
        root, _ = self.published(allowedEntities=big)
        release = os.path.join(root, "current")
        url = self.serve(root)
        gz = read(os.path.join(release, "allowedEntities.gz"))
        modified = time.strftime("%a, %d %b %Y %H:%M:%S gmt",
                                 time.gmtime(os.stat(os.path.join(release, "allowedEntities")).st_mtime)).lower()
        for label, options, coding, body in (("identity", [], None, big),
                                             ("gzip", ["-H", "Accept-Encoding: gzip"], "gzip", gz)):
            with self.subTest(label):
                headers, got = self.get(url, *options)
                self.assertEqual(got, body)  # the published .gz byte for byte: not compressed again
                self.assertEqual(headers.get("content-encoding"), coding)
                self.assertEqual(headers["cache-control"], "public, max-age=300")
                self.assertEqual(headers["vary"], "accept-encoding")
                self.assertEqual(headers["last-modified"], modified)
                self.assertRegex(headers["etag"], r'^"[0-9a-f]+-[0-9a-f]+"$')

    def test_file_without_its_gz_is_compressed_on_the_fly(self):
        big = b"".join(b"domain-%05d.example\n" % i for i in range(5000))
        root, _ = self.published(allowedEntities=big)
        os.remove(os.path.join(root, "current", "allowedEntities.gz"))
        headers, got = self.get(self.serve(root), "-H", "Accept-Encoding: gzip")
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(gzip.decompress(got), big)


class NoTornList(WithNginx):
    """Clients fetch a multi-megabyte list in a loop, with and without gzip, while 100 versions
    are published one after the other; every complete 200 body must be one of them."""

    MAX_REQUESTS = 400  # per client loop
    MAX_SECONDS = 90

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hashes = {hashlib.sha256(version(k)).hexdigest(): k for k in range(VERSIONS + 1)}

    def fetch_loop(self, url, compressed, stop, results):
        """curl, one process and one fresh TLS connection per request, as the updater makes them."""
        body = os.path.join(self.tmp, f"body-{compressed}-{threading.get_ident()}")
        deadline = time.monotonic() + self.MAX_SECONDS
        for _ in range(self.MAX_REQUESTS):
            if stop.is_set() or time.monotonic() > deadline:
                break
            args = ["curl", "-sS", "--http1.1", "--cacert", os.path.join(harness.CERTS, "ca.pem"),
                    "-o", body, "-w", "%{http_code} %header{content-encoding}"]
            if compressed:
                args.append("--compressed")
            proc = subprocess.run(args + [url], capture_output=True, text=True)
            code, _, coding = proc.stdout.partition(" ")
            if proc.returncode != 0:
                results["cut off"] += 1  # no client keeps a body its transfer did not complete
                continue
            if code != "200":
                results["other status"] += 1
                continue
            results["gzip" if coding.strip() == "gzip" else "identity"] += 1
            k = self.hashes.get(hashlib.sha256(read(body)).hexdigest())
            if k is None:
                results["torn"] += 1
            else:
                results["versions"].add(k)

    def run_clients(self, url, publish_all):
        results = {}
        stop = threading.Event()
        threads = []
        for compressed in (False, True):
            r = {"cut off": 0, "other status": 0, "gzip": 0, "identity": 0, "torn": 0, "versions": set()}
            results["gzip" if compressed else "identity"] = r
            t = threading.Thread(target=self.fetch_loop, args=(url, compressed, stop, r))
            t.start()
            threads.append(t)
        start = time.monotonic()
        try:
            publish_all()
        finally:
            stop.set()
            for t in threads:
                t.join()
        print(f"\n  {VERSIONS} versions in {time.monotonic() - start:.1f} s", end="")
        for label, r in results.items():
            print(f"\n  {label:8s}: {r['gzip'] + r['identity']:3d} complete 200 bodies ({r['gzip']} gzip-coded), "
                  f"{r['torn']} torn, {r['cut off']} cut off, {len(r['versions'])} versions seen", end="")
        print()
        return results

    def test_published_lists_are_never_torn(self):
        root = os.path.join(self.tmp, "root")
        src = os.path.join(self.tmp, "src")
        os.makedirs(root)
        os.makedirs(src)
        for name in ("restrictedEntities", "updateinfo"):
            shutil.copy(os.path.join(SAMPLE, name), src)
        write(os.path.join(src, "allowedEntities"), version(0))
        write_sums(src)
        publish(root, src)
        url = self.serve(root)

        def publish_all():
            for k in range(1, VERSIONS + 1):
                write(os.path.join(src, "allowedEntities"), version(k))
                write_sums(src)  # as a list producer does, after the files
                self.assertIn("published", publish(root, src).stdout)

        results = self.run_clients(url, publish_all)
        for label, r in results.items():
            with self.subTest(label):
                self.assertEqual(r["torn"], 0)
                self.assertEqual(r["other status"], 0)
                self.assertEqual(r["cut off"], 0)
                # The loop overlapped the publications, and the coding was the one asked for.
                self.assertGreaterEqual(len(r["versions"]), 5)
                self.assertEqual(r["gzip" if label == "identity" else "identity"], 0)

    def test_copying_over_the_served_file_tears_lists(self):
        # The control: the same server and clients, the list copied over the served file. A
        # copy that takes a while (an upload, a network share) is what makes the window wide.
        plain = os.path.join(self.tmp, "plain")
        os.makedirs(plain)
        for name in ("restrictedEntities", "updateinfo"):
            shutil.copy(os.path.join(SAMPLE, name), plain)
        served = os.path.join(plain, "allowedEntities")
        write(served, version(0))
        url = self.serve(plain)

        def copy_all():
            for k in range(1, VERSIONS + 1):
                data = version(k)
                with open(served, "wb") as f:
                    for at in range(0, len(data), 256 * 1024):
                        f.write(data[at:at + 256 * 1024])
                        f.flush()
                        time.sleep(0.005)
                time.sleep(0.02)

        results = self.run_clients(url, copy_all)
        torn = sum(r["torn"] for r in results.values())
        print(f"  torn bodies with a plain copy: {torn}")
        self.assertGreaterEqual(torn, 1)


if __name__ == "__main__":
    unittest.main()
