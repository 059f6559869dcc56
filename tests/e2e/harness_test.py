"""The harness's platform-neutral parts, run natively: which backend each platform gets, the
command lines and environments each backend gives a program, its paths, and the skip of what
only Wine can run. Nothing here starts a Windows program."""

import unittest
from unittest import mock

import harness

WINE_RUN = "/src/scripts/wine-run.sh"


def wine():
    return harness.WineBackend("x64", "/b/wineprefix", WINE_RUN)


def windows(**environ):
    return harness.WindowsBackend(environ, "C:\\Python\\python.exe")


class BackendChoice(unittest.TestCase):
    def test_windows_runs_programs_directly_everything_else_through_wine(self):
        for platform, kind in (("win32", harness.WindowsBackend), ("linux", harness.WineBackend),
                               ("cygwin", harness.WineBackend), ("darwin", harness.WineBackend)):
            with self.subTest(platform=platform):
                self.assertIsInstance(harness.choose_backend(platform, {}), kind)

    def test_wine_takes_the_trees_architecture_and_prefix(self):
        backend = harness.choose_backend("linux", {"VELMORA_ARCH": "x86", "WINEPREFIX": "/t/prefix"})
        self.assertEqual(backend.command("/t/a.exe")[0], [harness.WINE_RUN, "x86", "/t/prefix", "/t/a.exe"])

    def test_this_platform_gets_wine(self):
        self.assertEqual(harness.BACKEND.name, "wine")
        self.assertFalse(harness.ON_WINDOWS)


class WineCommands(unittest.TestCase):
    def test_without_programdata_the_program_runs_through_wine_run(self):
        self.assertEqual(wine().command("/b/x.exe", ["-service", "install"], None, {"A": "1"}),
                         ([WINE_RUN, "x64", "/b/wineprefix", "/b/x.exe", "-service", "install"], {"A": "1"}))

    def test_programdata_is_set_through_cmd_with_the_arguments_quoted_for_it(self):
        command, env = wine().command("/b/my dir/x.exe", ["plain", "two words", 'a"b', "x&y", ""], "/d/root", None)
        self.assertEqual(command[:5], [WINE_RUN, "x64", "/b/wineprefix", "cmd", "/c"])
        self.assertEqual(command[5], 'set PROGRAMDATA=Z:\\d\\root&& "Z:\\b\\my dir\\x.exe" plain "two words" '
                                     '"a\\"b" "x&y" ""')
        self.assertIsNone(env)

    def test_an_empty_programdata_clears_the_variable(self):
        self.assertEqual(wine().command("/b/x.exe", [], "")[0][5], "set PROGRAMDATA=&& Z:\\b\\x.exe")

    def test_paths(self):
        backend = wine()
        self.assertEqual(backend.winpath("/b/c/../d"), "Z:\\b\\d")
        self.assertEqual(backend.drive_c(), "/b/wineprefix/drive_c")
        self.assertEqual(backend.default_data(), "/b/wineprefix/drive_c/ProgramData/Almerit/Velmora")
        self.assertEqual(backend.background_flags, 0)


class WindowsCommands(unittest.TestCase):
    def test_without_programdata_the_program_runs_as_it_is_with_the_given_environment(self):
        env = {"PATH": "C:\\Windows", "ProgramData": "C:\\ProgramData"}
        self.assertEqual(windows().command("C:\\b\\x.exe", ["-h", "two words"], None, env),
                         (["C:\\b\\x.exe", "-h", "two words"], env))

    def test_programdata_replaces_the_variable_whatever_its_case(self):
        env = {"PATH": "C:\\Windows", "ProgramData": "C:\\ProgramData", "PROGRAMDATA": "C:\\Other"}
        command, got = windows().command("C:\\b\\x.exe", [], "D:\\root\\.\\sub", env)
        self.assertEqual(command, ["C:\\b\\x.exe"])
        self.assertEqual(got, {"PATH": "C:\\Windows", "PROGRAMDATA": "D:\\root\\sub"})
        self.assertEqual(env["ProgramData"], "C:\\ProgramData", "the caller's environment is left as it was")

    def test_an_empty_programdata_leaves_the_variable_out(self):
        _, got = windows().command("x.exe", [], "", {"programdata": "C:\\ProgramData", "A": "1"})
        self.assertEqual(got, {"A": "1"})

    def test_without_an_environment_the_backends_own_is_the_base(self):
        _, got = windows(Path="C:\\Windows", ProgramData="C:\\ProgramData").command("x.exe", [], "", None)
        self.assertEqual(got, {"Path": "C:\\Windows"})

    def test_paths(self):
        backend = windows(SYSTEMDRIVE="D:", programdata="D:\\Data")
        self.assertEqual(backend.winpath("C:/b/c/../d"), "C:\\b\\d")
        self.assertEqual(backend.drive_c(), "D:\\")
        self.assertEqual(backend.default_data(), "D:\\Data\\Almerit\\Velmora")
        self.assertEqual(windows().drive_c(), "C:\\")
        self.assertEqual(windows().default_data(), "C:\\ProgramData\\Almerit\\Velmora")

    def test_a_background_program_gets_a_console_of_its_own_and_ctrl_c_goes_there(self):
        backend = windows()
        self.assertEqual(backend.background_flags, harness.CREATE_NEW_CONSOLE)
        command = backend.interrupt_command(4242)
        self.assertEqual(command[:2], ["C:\\Python\\python.exe", "-c"])
        self.assertEqual(command[3], "4242")
        compile(command[2], "ctrl-c", "exec")
        # It joins the target's console, ignores the event itself, and sends CTRL_C_EVENT (0) to
        # the whole console (0): aimed at a process group, Ctrl+C reaches no one.
        for call in ("FreeConsole()", "AttachConsole(int(sys.argv[1]))", "SetConsoleCtrlHandler(None, True)",
                     "GenerateConsoleCtrlEvent(0, 0)"):
            self.assertIn(call, command[2])
        self.assertLess(command[2].index("SetConsoleCtrlHandler"), command[2].index("GenerateConsoleCtrlEvent"))

    def test_a_failed_ctrl_c_fails_the_test(self):
        backend = windows()
        failed = mock.Mock(returncode=1, stderr="AttachConsole: error 6\n")
        with mock.patch.object(harness.subprocess, "run", return_value=failed) as run:
            with self.assertRaisesRegex(AssertionError, "Ctrl\\+C to process 7 failed: AttachConsole: error 6"):
                backend.interrupt(mock.Mock(pid=7))
        self.assertEqual(run.call_args.args[0], backend.interrupt_command(7))


class WineOnly(unittest.TestCase):
    class Sample(unittest.TestCase):
        def test_a(self):
            pass

        def test_b(self):
            pass

    def run_module(self, on_windows, load=None):
        load = load or harness.wine_only_module("it reads the prefix's files")
        loader = unittest.TestLoader()
        with mock.patch.object(harness, "ON_WINDOWS", on_windows):
            suite = load(loader, loader.loadTestsFromTestCase(self.Sample), None)
            result = unittest.TestResult()
            suite.run(result)
        return result

    def test_a_wine_only_module_runs_whole_under_wine(self):
        result = self.run_module(False)
        self.assertEqual((result.testsRun, result.skipped), (2, []))

    def test_on_windows_it_is_one_skip_that_says_why(self):
        result = self.run_module(True)
        self.assertEqual(result.testsRun, 1)
        self.assertEqual([reason for _, reason in result.skipped], ["Wine only: it reads the prefix's files"])
        self.assertTrue(result.wasSuccessful())

    def test_a_platform_only_test_is_skipped_on_the_other_platform_only_saying_why(self):
        cases = [(harness.wine_only, "it mounts a tmpfs", False, []),
                 (harness.wine_only, "it mounts a tmpfs", True, ["Wine only: it mounts a tmpfs"]),
                 (harness.windows_only, "Wine makes no junctions", False, ["Windows only: Wine makes no junctions"]),
                 (harness.windows_only, "Wine makes no junctions", True, [])]
        for only, reason, on_windows, skipped in cases:
            with self.subTest(only=only.__name__, on_windows=on_windows), \
                    mock.patch.object(harness, "ON_WINDOWS", on_windows):
                @only(reason)
                class One(unittest.TestCase):
                    def test_it(self):
                        pass
                result = unittest.TestResult()
                unittest.TestLoader().loadTestsFromTestCase(One).run(result)
                self.assertEqual((result.testsRun, [why for _, why in result.skipped]), (1, skipped))

if __name__ == "__main__":
    unittest.main()
