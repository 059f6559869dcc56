"""The built program against the reference update server (nginx with the shipped configuration,
serving a root laid out by server/publish): start-up fetch, the switch file, Ctrl+C, rollback.
In the windows-x86 tree this is the shipped file."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

SAMPLE = os.path.join(harness.SOURCE, "server", "sample")
LOCAL = harness.LOCAL
RUN_NGINX = os.path.join(harness.SOURCE, "tools", "run-nginx.sh")
PUBLISH = os.path.join(harness.SOURCE, "server", "publish")


class AgainstNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velmora-nginx-")
        cls.root = os.path.join(cls.work, "root")
        os.mkdir(cls.root)
        subprocess.check_call([PUBLISH, cls.root, SAMPLE], stdout=subprocess.DEVNULL)
        subprocess.check_call([RUN_NGINX, "start", cls.work, harness.CERTS, cls.root, harness.SERVER])

    @classmethod
    def tearDownClass(cls):
        subprocess.call([RUN_NGINX, "stop", cls.work])
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        shutil.rmtree(harness.DEFAULT_DATA, ignore_errors=True)
        self.addCleanup(shutil.rmtree, harness.DEFAULT_DATA, True)

    def run_startup(self):
        proc = harness.Background([])
        self.addCleanup(proc.close)
        # The interrupt handler was installed right after "Running in terminal.", long before this.
        log = proc.wait_for("Executing update process every", timeout=180)
        proc.interrupt()
        self.assertEqual(proc.wait(), 0)
        return log, proc.stderr()

    def stored(self, name):
        return harness.stored(name)

    def served(self, name):
        with open(os.path.join(SAMPLE, name), "rb") as f:
            return f.read()

    def stored_all(self):
        return {name: self.stored(local) for name, local in LOCAL.items()}

    def test_startup_fetch_stores_the_three_files(self):
        log, final = self.run_startup()
        self.assertIn("Init: Update files", log)
        self.assertIn("Init: successfully done.", log)
        self.assertNotIn("E: ", log)
        seconds = int(re.search(r"Executing update process every (\d+) seconds\n", log).group(1))
        self.assertTrue(10800 <= seconds <= 14399, seconds)
        # allowedEntities comes gzip-coded from nginx and must be stored decoded.
        self.assertEqual(self.stored("allowedEntities"), self.served("allowedEntities"))
        self.assertEqual(self.stored("restrictedEntities"), self.served("restrictedEntities"))
        self.assertEqual(self.stored("updateinfo.txt"), self.served("updateinfo"))
        self.assertFalse(os.path.exists(os.path.join(harness.DEFAULT_DATA, "updateinfo")))
        self.assertTrue(final.endswith("Stopping service\n"), final)
        with open(os.path.join(self.work, "access.log")) as f:
            requests = f.read()
        # allowedEntities went out as its published .gz (not compressed again), the two small
        # files as they are.
        current = os.path.join(self.root, "current")
        for name, sent, coding in (("allowedEntities", "allowedEntities.gz", "gzip"),
                                   ("restrictedEntities", "restrictedEntities", "-"), ("updateinfo", "updateinfo", "-")):
            size = os.path.getsize(os.path.join(current, sent))
            self.assertRegex(requests, rf"GET /v1/{name}/\?version={re.escape(harness.VERSION)} HTTP/1\.1\" 200 {size} .*\"{coding}\"\n")

    def test_rollback_brings_back_the_previous_bodies(self):
        # Both lists big enough to go gzip-coded from their .gz, and updateinfo as it is.
        newer = {"allowedEntities": self.served("allowedEntities") + b"".join(
                     b"added-%04d.example\n" % i for i in range(300)),
                 "restrictedEntities": self.served("restrictedEntities") * 3,
                 "updateinfo": b"version=1.0.13\nlatest=1.0.13"}
        folder = tempfile.mkdtemp(prefix="velmora-newer-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name, body in newer.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(body)
        # Whatever happens here, the next test sees the sample files served again.
        self.addCleanup(subprocess.call, [PUBLISH, self.root, SAMPLE], stdout=subprocess.DEVNULL)
        subprocess.check_call([PUBLISH, self.root, folder], stdout=subprocess.DEVNULL)
        self.run_startup()
        self.assertEqual(self.stored_all(), newer)
        subprocess.check_call([PUBLISH, "--rollback", self.root], stdout=subprocess.DEVNULL)
        shutil.rmtree(harness.DEFAULT_DATA)
        self.run_startup()
        self.assertEqual(self.stored_all(), {name: self.served(name) for name in LOCAL})

    def test_switch_file_removes_updateinfo_instead_of_fetching_it(self):
        os.makedirs(harness.DEFAULT_DATA)
        for name in ("disableUpdateCheck.txt", "updateinfo.txt"):
            with open(os.path.join(harness.DEFAULT_DATA, name), "w") as f:
                f.write("old\n")
        log, _ = self.run_startup()
        self.assertIn("File disableUpdateCheck.txt found; don't check for updates.", log)
        self.assertIn("Deleted updateinfo file", log)
        self.assertIn("Init: successfully done.", log)
        self.assertFalse(os.path.exists(os.path.join(harness.DEFAULT_DATA, "updateinfo.txt")))
        self.assertEqual(self.stored("allowedEntities"), self.served("allowedEntities"))

    def test_data_folder_follows_programdata(self):
        # Unset or empty: relative to the working directory. A trailing separator adds nothing.
        for root, folder in (("", "Almerit/Velmora"), ("root\\", "root/Almerit/Velmora")):
            with self.subTest(root=root), tempfile.TemporaryDirectory() as cwd:
                programdata = os.path.join(cwd, root.rstrip("\\")) + "\\" if root else ""
                proc = harness.Background([], programdata=programdata, cwd=cwd)
                try:
                    proc.wait_for("Init: successfully done.", timeout=180)
                finally:
                    proc.close()
                with open(os.path.join(cwd, folder, "restrictedEntities"), "rb") as f:
                    self.assertEqual(f.read(), self.served("restrictedEntities"))


if __name__ == "__main__":
    unittest.main()
