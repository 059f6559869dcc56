"""server/publish: the release layout, its refusals, the no-op and rollback; and, against the
reference nginx configuration, that no client receives a torn list while lists are published,
where copying over the served file does hand out torn ones."""

import gzip
import hashlib
import os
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


def publish(*args, check=True):
    proc = subprocess.run([PUBLISH, *args], capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"publish {args} failed ({proc.returncode}): {proc.stderr}")
    return proc


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def snapshot(root):
    """Every path under root with its link target or size, modification time and content hash."""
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
                seen[rel] = ("dir", st.st_mtime_ns)
    return seen


class Publish(unittest.TestCase):
    """The script on its own: what a publication leaves in ROOT and what it refuses."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-publish-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "root")
        os.mkdir(self.root)

    def folder(self, name, **changes):
        """A copy of the sample files with some replaced (bytes) or left out (None)."""
        path = os.path.join(self.tmp, name)
        os.mkdir(path)
        for file in NAMES:
            data = changes.get(file, read(os.path.join(SAMPLE, file)))
            if data is not None:
                write(os.path.join(path, file), data)
        return path

    def current(self):
        return os.readlink(os.path.join(self.root, "current"))

    def releases(self):
        return sorted(os.listdir(os.path.join(self.root, "releases")))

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
        # No name, no time, best compression: the same list always gives the same bytes.
        self.assertEqual(coded[3], 0, "header flags (a stored name)")
        self.assertEqual(coded[4:8], b"\0\0\0\0", "header time")
        self.assertEqual(coded[8], 2, "best compression")
        self.assertEqual(os.stat(os.path.join(release, "allowedEntities.gz")).st_mtime,
                         os.stat(os.path.join(release, "allowedEntities")).st_mtime)
        # Below nginx's gzip_min_length a file goes as it is and gets no .gz.
        self.assertFalse(os.path.exists(os.path.join(release, "updateinfo.gz")))
        self.assertTrue(os.path.islink(os.path.join(self.root, "current")))
        self.assertEqual(sorted(n for n in os.listdir(self.root) if not n.startswith(".")), ["current", "releases"])

    def test_refusals_leave_the_current_release_alone(self):
        first = self.folder("first")
        publish(self.root, first)
        before = snapshot(self.root)
        cases = [
            ("missing file", {"restrictedEntities": None}, [], "restrictedEntities is missing"),
            ("empty file", {"updateinfo": b""}, [], "updateinfo is empty"),
            ("unknown option", {}, ["--fast"], "unknown option"),
            ("no number to keep", {}, ["--keep", "0"], "--keep"),
        ]
        for label, changes, options, message in cases:
            with self.subTest(label):
                src = self.folder(label.replace(" ", "-"), allowedEntities=b"changed\n", **changes)
                proc = publish(*options, self.root, src, check=False)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(message, proc.stderr)
                self.assertEqual(snapshot(self.root), before)

    def test_empty_file_with_its_option(self):
        publish(self.root, self.folder("first"))
        publish("--allow-empty", self.root, self.folder("empty", restrictedEntities=b""))
        self.assertEqual(read(os.path.join(self.root, "current", "restrictedEntities")), b"")

    def test_same_files_twice_change_nothing(self):
        src = self.folder("v1")
        publish(self.root, src)
        before = snapshot(self.root)
        out = publish(self.root, src).stdout
        self.assertIn("unchanged", out)
        self.assertEqual(snapshot(self.root), before)

    def test_keeps_the_newest_releases_and_rolls_back_one_at_a_time(self):
        versions = [b"list %d\n" % i for i in range(4)]
        published = []
        for i, body in enumerate(versions):
            publish("--keep", "3", self.root, self.folder(f"v{i}", allowedEntities=body))
            published.append(self.current())
        # Each new release sorts after the one before, even within one second.
        self.assertEqual(published, sorted(set(published)))
        self.assertEqual(self.releases(), [p.split("/")[1] for p in published[1:]])
        served = lambda: read(os.path.join(self.root, "current", "allowedEntities"))  # noqa: E731
        for body in (versions[2], versions[1]):
            out = publish("--rollback", self.root).stdout
            self.assertIn("rolled back", out)
            self.assertEqual(served(), body)
        proc = publish("--rollback", self.root, check=False)
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(served(), versions[1])
        # A publication after a rollback is the newest release, and the one served.
        publish("--keep", "1", self.root, self.folder("v4", allowedEntities=b"list 4\n"))
        self.assertEqual(served(), b"list 4\n")
        self.assertEqual(self.releases(), [self.current().split("/")[1]])

    def test_publications_at_the_same_time_each_make_a_release(self):
        folders = [self.folder(f"v{i}", allowedEntities=b"list %d\n" % i) for i in range(4)]
        procs = [subprocess.Popen([PUBLISH, self.root, f], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for f in folders]
        ends = [(proc.communicate()[1], proc.returncode) for proc in procs]
        for err, status in ends:
            self.assertEqual(status, 0, err)
        self.assertEqual(len(self.releases()), 4)
        self.assertFalse([n for n in os.listdir(os.path.join(self.root, "releases")) if n.startswith(".")])
        # The newest release is the one served.
        self.assertEqual(self.current(), "releases/" + self.releases()[-1])

    def test_refuses_a_root_whose_current_is_a_folder(self):
        os.mkdir(os.path.join(self.root, "current"))
        proc = publish(self.root, self.folder("v1"), check=False)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("not a link", proc.stderr)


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
        publish(root, src)
        url = self.serve(root)

        def publish_all():
            for k in range(1, VERSIONS + 1):
                write(os.path.join(src, "allowedEntities"), version(k))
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
