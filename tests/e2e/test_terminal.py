"""The real executable in a console: options, usage, exit statuses and Ctrl+C."""

import os
import re
import time
import unittest

import harness

USAGE_BODY = "  -service string\n    \tControl the system service.\n"
VALID = 'Valid actions: ["start" "stop" "restart" "install" "uninstall"]'
SERVICEMODE = os.path.join(harness.BUILD, "servicemode.exe")
PROCESS_LINE = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class Options(unittest.TestCase):
    def test_usage_and_option_errors(self):
        exe = harness.winpath(harness.EXE)
        usage = f"Usage of {exe}:\n" + USAGE_BODY
        cases = [
            (["-h"], 0, usage),
            (["--help"], 0, usage),
            (["-x"], 2, "flag provided but not defined: -x\n" + usage),
            (["-service"], 2, "flag needs an argument: -service\n" + usage),
            (["---service", "x"], 2, "bad flag syntax: ---service\n" + usage),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                got = harness.run(args, program=harness.EXE)
                self.assertEqual(got[0], status)
                self.assertEqual(got[2], stderr)
                self.assertEqual(got[1], "")

    def test_argument_zero_is_printed_as_written(self):
        # Through cmd the program is started by the name the caller typed.
        status, _, err = harness.run(["-h"], programdata=harness.PREFIX)
        self.assertEqual(status, 0)
        self.assertEqual(err, f"Usage of {harness.winpath(harness.EXE)}:\n" + USAGE_BODY)

    def test_unknown_action_prints_the_valid_ones_and_fails(self):
        for action in ["Install", "remove", "start "]:
            with self.subTest(action=action):
                status, out, err = harness.run(["-service", action])
                self.assertEqual(status, 1)
                lines = err.split("\n")
                self.assertEqual(len(lines), 3, err)
                self.assertRegex(lines[0], "^" + PROCESS_LINE + re.escape(VALID) + "$")
                self.assertRegex(lines[1], "^" + PROCESS_LINE + re.escape(
                    f"Failed to {action} Almerit - Holmfarn Velmora Updater: Unknown action {action}") + "$")
                self.assertEqual(lines[2], "")
                self.assertNotIn("\r", err)


def settle():
    """The interrupt handler is installed just after the first line is written; an interrupt
    before it ends the process by the system's default, as it should."""
    time.sleep(0.5)


class TerminalRun(unittest.TestCase):
    def run_until_interrupt(self, args):
        proc = harness.Background(args)
        self.addCleanup(proc.close)
        first = proc.wait_for("Running in terminal.")
        self.assertRegex(first, r"^I: \d{2}:\d{2}:\d{2} Running in terminal\.\n")
        settle()
        proc.interrupt()
        status = proc.wait()
        return status, proc.stderr()

    def test_ctrl_c_stops_with_status_zero(self):
        status, err = self.run_until_interrupt([])
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"I: \d{2}:\d{2}:\d{2} Stopping service\n$")
        self.assertNotIn("\r", err)

    def test_empty_service_value_and_bare_words_run_the_program(self):
        for args in (["-service", ""], ["-service="], ["install"], ["--", "-service", "install"]):
            with self.subTest(args=args):
                status, err = self.run_until_interrupt(args)
                self.assertEqual(status, 0, err)
                self.assertIn("Stopping service", err)

    def test_second_interrupt_changes_nothing(self):
        # The updater ends a moment after the first interrupt, so a second one sent to it would
        # almost never arrive in time. The test program runs the same start-up in terminal mode
        # and holds its Stop until the second interrupt has passed every console handler.
        proc = harness.Background(["VelmoraTerminalTest", "terminal", "second-interrupt"], program=SERVICEMODE)
        self.addCleanup(proc.close)
        proc.wait_for("Running in terminal.")
        settle()
        proc.interrupt()
        proc.wait_for("Stopping service")
        self.assertIsNone(proc.proc.poll(), "ended before the second interrupt")
        proc.interrupt()
        self.assertEqual(proc.wait(), 0, proc.stderr())
        err = proc.stderr()
        self.assertIn("second interrupt passed\n", err)
        self.assertEqual(err.count("Stopping service"), 1, err)


if __name__ == "__main__":
    unittest.main()
