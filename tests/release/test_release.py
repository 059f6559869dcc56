"""The release: scripts/release.sh from this build tree, the bill of materials checked against
the official CycloneDX schema, and scripts/verify-release.sh, which rebuilds the commit in a
fresh clone (another folder, a later time, the same SOURCE_DATE_EPOCH) and compares the program
and package byte for byte. Run by ctest in the windows-x86 tree."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("VELMORA_BUILD", "")
SOURCE = os.environ.get("VELMORA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
VERSION = os.environ.get("VELMORA_VERSION", "")
RELEASE = os.path.join(SOURCE, "scripts", "release.sh")
VERIFY = os.path.join(SOURCE, "scripts", "verify-release.sh")
VALIDATE = os.path.join(SOURCE, "tools", "release", "validate-sbom.js")
MSI = f"VelmoraUpdater-{VERSION}.msi"


def run(*command):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_SIGN_")}
    return subprocess.run(command, capture_output=True, text=True, env=env)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def git(*args):
    return subprocess.run(["git", "-C", SOURCE, *args], check=True, capture_output=True, text=True).stdout.strip()


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if git("status", "--porcelain", "--untracked-files=no"):
            raise unittest.SkipTest("uncommitted changes: a release and its rebuild are of a commit")
        cls.tmp = tempfile.mkdtemp(prefix="velmora-release-")
        cls.dist = os.path.join(cls.tmp, "dist")
        cls.rebuilt = os.path.join(cls.tmp, "rebuilt")
        cls.release = run(RELEASE, "--build-dir", BUILD, cls.dist)
        # The slow part, once: a clean build of the commit in a temporary clone.
        cls.verify = run(VERIFY, cls.dist, "--keep", cls.rebuilt) if cls.release.returncode == 0 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.release.returncode, 0, self.release.stdout + self.release.stderr)

    def test_release_folder_lists_every_file_with_its_hash(self):
        self.assertIn("NOT SIGNED", self.release.stderr)
        with open(os.path.join(self.dist, "SHA256SUMS")) as f:
            sums = dict(reversed(line.split("  ")) for line in f.read().splitlines())
        names = {"VelmoraUpdater.exe", MSI, "sbom.cdx.json"}
        if os.path.exists(os.path.join(BUILD, "update-server.txt")):
            names.add("update-server.txt")
        self.assertEqual(set(sums), names)
        self.assertEqual(sorted(os.listdir(self.dist)), sorted(names | {"SHA256SUMS"}))
        for name, digest in sums.items():
            self.assertEqual(sha256(os.path.join(self.dist, name)), digest, name)
        with open(os.path.join(BUILD, "VelmoraUpdater.exe"), "rb") as f, \
                open(os.path.join(self.dist, "VelmoraUpdater.exe"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        # The hardening report of the shipped 32-bit program.
        self.assertIn("ASLR (dynamic base with relocations): yes", self.release.stdout)
        self.assertIn("DEP (NX compatible):                  yes", self.release.stdout)

    def test_bill_of_materials_is_valid_cyclonedx_and_names_the_build(self):
        path = os.path.join(self.dist, "sbom.cdx.json")
        result = run("node", VALIDATE, path)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(path) as f:
            bom = json.load(f)
        properties = {p["name"]: p["value"] for p in bom["metadata"]["component"]["properties"]}
        self.assertEqual(properties["velmora:commit"], git("rev-parse", "HEAD"))
        with open(os.path.join(BUILD, "source-date-epoch.txt")) as f:
            self.assertEqual(properties["velmora:source-date-epoch"], f.read().strip())
        components = {c["name"]: c for c in bom["components"]}
        self.assertEqual(set(components), {"VelmoraUpdater.exe", MSI, "zlib", "mingw-w64-runtime", "libstdc++",
                                           "libgcc", "winpthreads"})
        for name in ("VelmoraUpdater.exe", MSI):
            self.assertEqual(components[name]["hashes"], [{"alg": "SHA-256",
                                                           "content": sha256(os.path.join(self.dist, name))}])
        for component in components.values():
            self.assertRegex(component["version"], r"^\d+\.\d+")
        # The validator is not a formality: a document outside the schema fails.
        bom["components"][0]["hashes"][0]["alg"] = "SHA-257"
        broken = os.path.join(self.tmp, "broken.cdx.json")
        with open(broken, "w") as f:
            json.dump(bom, f)
        self.assertEqual(run("node", VALIDATE, broken).returncode, 1)

    def test_the_commit_rebuilds_to_the_same_bytes_elsewhere(self):
        output = self.verify.stdout + self.verify.stderr
        self.assertEqual(self.verify.returncode, 0, output)
        self.assertIn("VelmoraUpdater.exe: identical", output)
        self.assertIn(f"{MSI}: identical", output)
        # No folder of either tree in the program.
        with open(os.path.join(self.dist, "VelmoraUpdater.exe"), "rb") as f:
            content = f.read()
        for folder in (SOURCE, BUILD, os.path.realpath(SOURCE)):
            for encoding in ("utf-8", "utf-16-le"):
                self.assertNotIn(folder.encode(encoding), content)

    def test_a_changed_file_fails_verification(self):
        self.assertEqual(self.verify.returncode, 0, self.verify.stdout + self.verify.stderr)

        def flip(folder, name):
            path = os.path.join(folder, name)
            with open(path, "r+b") as f:
                f.seek(1000)
                byte = f.read(1)
                f.seek(1000)
                f.write(bytes([byte[0] ^ 1]))

        def rehash(folder, name):
            # A consistent forgery: the sums and the bill of materials describe the changed file.
            path = os.path.join(folder, "sbom.cdx.json")
            with open(path) as f:
                bom = json.load(f)
            for component in bom["components"]:
                if component["name"] == name:
                    component["hashes"][0]["content"] = sha256(os.path.join(folder, name))
            with open(path, "w") as f:
                json.dump(bom, f)
            subprocess.run("sha256sum $(awk '{print $2}' SHA256SUMS) > SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS",
                           shell=True, cwd=folder, check=True)

        cases = [
            ("program changed", "VelmoraUpdater.exe", False, "differ from SHA256SUMS"),
            ("program changed with matching sums", "VelmoraUpdater.exe", True, "VelmoraUpdater.exe differs from the rebuild"),
            ("package changed with matching sums", MSI, True, f"{MSI} differs from the rebuild"),
        ]
        for title, name, consistent, message in cases:
            with self.subTest(title):
                folder = os.path.join(self.tmp, "changed")
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(self.dist, folder)
                flip(folder, name)
                if consistent:
                    rehash(folder, name)
                result = run(VERIFY, folder, "--rebuilt", self.rebuilt)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
