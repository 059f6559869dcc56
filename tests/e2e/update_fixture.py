"""The local HTTPS update server (tools/update_server.py) as a class fixture: one server per
test class on the update server's own name and port, its routes and requests reset before
each test."""

import os
import sys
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
