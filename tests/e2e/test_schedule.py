"""The real executable's start-up fetch and update-check switch under Wine, against the local
HTTPS update server on the update server's own name."""

import os
import re
import shutil
import unittest

import harness
import update_fixture
from update_fixture import us

DATA = harness.DEFAULT_DATA  # Ctrl+C reaches the program only when it runs without cmd around it
FILES = {"allowedEntities": b"allowed\x00\xff\n", "restrictedEntities": b"restricted\r\n", "updateinfo": b"1.0.13\n"}
LOCAL = harness.LOCAL
INTERVAL = re.compile(r"^I: Executing update process every (\d+) seconds$")
FOUND = "I: File disableUpdateCheck.txt found; don't check for updates."
RETRY_TEXT = "Fetching failed, sleeping 5 minutes and try again"
RETRY = "I: " + RETRY_TEXT


class StartupFetch(update_fixture.UpdateServerTest):
    def setUp(self):
        super().setUp()
        for name, body in FILES.items():
            self.server.routes[f"/v1/{name}/"] = us.ok(body)
        shutil.rmtree(DATA, ignore_errors=True)
        os.makedirs(DATA)
        self.addCleanup(shutil.rmtree, DATA, True)

    def run_until(self, text):
        """Runs the program until its log shows `text`, then Ctrl+C: it must end at once with 0,
        whether the worker waits or sleeps."""
        err = harness.run_until(self, text)
        self.assertIn("Stopping service", err)
        return harness.entries(err)[:-1]  # without "Stopping service"

    def stored(self, local):
        return harness.stored(local, DATA)

    def requested(self):
        return [r.path for r in self.server.requests]

    def assert_interval(self, line):
        m = INTERVAL.match(line)
        self.assertIsNotNone(m, line)
        self.assertTrue(10800 <= int(m.group(1)) <= 14399, line)

    def test_first_attempt_success(self):
        log = self.run_until("Executing update process every")
        self.assertEqual(log[:2], ["I: Init: Update files", "I: Init: successfully done."])
        self.assertEqual(len(log), 3, log)
        self.assert_interval(log[2])
        self.assertEqual(self.requested(), [f"/v1/{n}/" for n in FILES])
        for name, body in FILES.items():
            self.assertEqual(self.stored(LOCAL[name]), body)

    def test_failed_file_fails_the_attempt_but_the_others_are_stored(self):
        del self.server.routes["/v1/restrictedEntities/"]  # 404
        log = self.run_until(RETRY_TEXT)
        self.assertEqual(log[0], "I: Init: Update files")
        self.assertRegex(log[1], r"^E: Updating restrictedEntities: .*404")
        self.assertEqual(log[2:], [RETRY])
        self.assertEqual(self.requested(), [f"/v1/{n}/" for n in FILES])
        self.assertEqual(self.stored("allowedEntities"), FILES["allowedEntities"])
        self.assertEqual(self.stored("updateinfo.txt"), FILES["updateinfo"])
        self.assertIsNone(self.stored("restrictedEntities"))

    def test_switch_removes_an_old_updateinfo_instead_of_fetching_it(self):
        makers = {"file": lambda p: open(p, "wb").close(), "folder": os.mkdir}
        for kind, make in makers.items():
            with self.subTest(switch=kind):
                self.server.requests.clear()
                make(os.path.join(DATA, "disableUpdateCheck.txt"))
                with open(os.path.join(DATA, "updateinfo.txt"), "wb") as f:
                    f.write(b"0.9 old\n")
                log = self.run_until("Executing update process every")
                self.assertEqual(log[:4], ["I: Init: Update files", FOUND, "I: Deleted updateinfo file",
                                           "I: Init: successfully done."])
                self.assertEqual(len(log), 5, log)
                self.assert_interval(log[4])
                self.assertEqual(self.requested(), ["/v1/allowedEntities/", "/v1/restrictedEntities/"])
                self.assertIsNone(self.stored("updateinfo.txt"))
                self.assertTrue(os.path.exists(os.path.join(DATA, "disableUpdateCheck.txt")))
                shutil.rmtree(DATA)
                os.makedirs(DATA)


if __name__ == "__main__":
    unittest.main()
