"""The local HTTPS update server (tools/update_server.py) as a class fixture: one server per
test class on the update server's own name and port, its routes and requests reset before
each test."""

import os
import shutil
import sys
import tempfile
import unittest

import harness

sys.path.insert(0, os.path.join(harness.SOURCE, "tools"))
import update_server as us  # noqa: E402


def cert(name):
    """(certificate, key) of a test PKI entry made by tools/make-certs.sh."""
    return os.path.join(harness.CERTS, name + ".pem"), os.path.join(harness.CERTS, name + ".key")


class UpdateServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = us.UpdateServer(*cert("server"), port=harness.SERVER_PORT).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.reset()


def remove_tree(path):
    """Removes a tree that a test may have left read-only; links are removed, never followed."""
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                os.chmod(full, 0o755)
    shutil.rmtree(path, ignore_errors=True)


class DataFolderTest(UpdateServerTest):
    """Serves harness.FILES; each test starts and ends without the vendor and data folders, and
    gets `self.elsewhere`, a folder inside the prefix where a link could send the service's
    writes."""

    DATA = harness.DEFAULT_DATA
    VENDOR = os.path.dirname(harness.DEFAULT_DATA)

    def setUp(self):
        super().setUp()
        for name, body in harness.FILES.items():
            self.server.routes[f"/v1/{name}/"] = us.ok(body)
        self.clear()
        self.addCleanup(self.clear)
        self.elsewhere = tempfile.mkdtemp(prefix="elsewhere-", dir=harness.DRIVE_C)
        self.addCleanup(remove_tree, self.elsewhere)

    def clear(self):
        for path in (self.DATA, self.VENDOR):
            if os.path.islink(path):
                os.unlink(path)
        if os.path.isdir(self.VENDOR):
            remove_tree(self.VENDOR)
        elif os.path.exists(self.VENDOR):  # a file in the folder's place
            os.unlink(self.VENDOR)
