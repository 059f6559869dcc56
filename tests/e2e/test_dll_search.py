"""DLL planting: a winhttp.dll put beside a copy of the executable must never be loaded, while
the program still downloads through the system's own. Wine prefers its built-in WinHTTP to a
DLL beside the program unless told otherwise; WINEDLLOVERRIDES="winhttp=n,b" gives it the order
Windows uses for a DLL that is not a known DLL (the program's folder first)."""

import os
import shutil
import tempfile
import unittest

import harness
import update_fixture
from update_fixture import us

PLANTED = os.path.join(harness.BUILD, "planted", "winhttp.dll")
MARKER = "planted-dll-loaded"
NATIVE_FIRST = {"WINEDLLOVERRIDES": "winhttp=n,b"}
DATA = harness.DEFAULT_DATA
FILES = harness.FILES


class PlantedDll(update_fixture.UpdateServerTest):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        shutil.copy(PLANTED, self.dir)
        self.marker = os.path.join(self.dir, MARKER)

    def copy_beside(self, program):
        shutil.copy(program, self.dir)
        return os.path.join(self.dir, os.path.basename(program))

    def test_a_program_importing_winhttp_by_name_loads_the_planted_dll(self):
        # The set-up itself: without this the test below would pass on any Wine that ignores
        # the override. The benchmark's minimal client imports winhttp.dll by name.
        client = self.copy_beside(os.path.join(harness.BUILD, "minclient.exe"))
        harness.run([], program=client, env=NATIVE_FIRST)
        self.assertTrue(os.path.exists(self.marker))

    def test_the_updater_downloads_without_loading_the_planted_dll(self):
        for name, body in FILES.items():
            self.server.routes[f"/v1/{name}/"] = us.ok(body)
        shutil.rmtree(DATA, ignore_errors=True)
        os.makedirs(DATA)
        self.addCleanup(shutil.rmtree, DATA, True)
        updater = self.copy_beside(harness.EXE)

        proc = harness.Background([], program=updater, env=NATIVE_FIRST)
        self.addCleanup(proc.close)
        try:
            err = proc.wait_for("Executing update process every", timeout=90)
        except AssertionError as failed:
            err = failed
        # The planted DLL first: a program that loaded it may well fail to download too.
        self.assertFalse(os.path.exists(self.marker), "the planted winhttp.dll was loaded")
        if isinstance(err, AssertionError):
            raise err
        proc.interrupt()
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertIn("Init: successfully done.", err)
        for name, body in FILES.items():
            with open(os.path.join(DATA, "updateinfo.txt" if name == "updateinfo" else name), "rb") as f:
                self.assertEqual(f.read(), body)


if __name__ == "__main__":
    unittest.main()
