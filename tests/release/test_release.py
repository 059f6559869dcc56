"""The release: scripts/release.sh from this build tree, run in a clone of the commit (it tags
the commit it releases), the bill of materials checked against the official CycloneDX schema
and the minimum elements of an SBOM, and scripts/verify-release.sh, which rebuilds the commit in
a fresh clone (another folder, a later time, the same SOURCE_DATE_EPOCH), compares the program
and package byte for byte and checks who signed. Run by ctest in the windows-x86 tree."""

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
VERIFY = os.path.join(SOURCE, "scripts", "verify-release.sh")
VALIDATE = os.path.join(SOURCE, "tools", "release", "validate-sbom.js")
MAKE_SBOM = os.path.join(SOURCE, "tools", "release", "make-sbom.py")
MSI = f"VelmoraUpdater-{VERSION}.msi"
LIBRARIES = {"zlib", "mingw-w64-crt", "libstdc++", "libgcc"}


def run(*command, cwd=None, **settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_SIGN_")}
    env.update(settings)
    return subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def git(*args, cwd=SOURCE):
    return subprocess.run(["git", "-C", cwd, *args], check=True, capture_output=True, text=True).stdout.strip()


def contents(folder):
    """{name: bytes} of a folder's files."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def make_signer(folder, name, subject):
    """A self-signed code-signing certificate; returns (certificate, key, SHA-256 fingerprint)."""
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject,
                    "-keyout", key, "-out", cert, "-addext", "extendedKeyUsage=codeSigning"],
                   check=True, capture_output=True)
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert],
                         check=True, capture_output=True, text=True).stdout
    return cert, key, out.strip().split("=", 1)[1].replace(":", "").lower()


def rewrite_sums(folder):
    subprocess.run("sha256sum $(awk '{print $2}' SHA256SUMS) > SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS",
                   shell=True, cwd=folder, check=True)


def assert_failed(test, result, message):
    """A failure: status 1, and one line saying so, with the message; no traceback."""
    test.assertEqual(result.returncode, 1, result.stdout + result.stderr)
    failed = [line for line in result.stderr.splitlines() if line.startswith("verify-release.sh: FAILED: ")]
    test.assertEqual(len(failed), 1, result.stderr)
    test.assertIn(message, failed[0])
    test.assertNotIn("Traceback", result.stderr)


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if git("status", "--porcelain", "--untracked-files=no"):
            raise unittest.SkipTest("uncommitted changes: a release and its rebuild are of a commit")
        cls.tmp = tempfile.mkdtemp(prefix="velmora-release-")
        # The release is cut in a clone: release.sh tags what it releases.
        cls.clone = os.path.join(cls.tmp, "src")
        subprocess.run(["git", "clone", "-q", "--no-checkout", SOURCE, cls.clone], check=True)
        git("checkout", "-q", git("rev-parse", "HEAD"), cwd=cls.clone)
        os.symlink(os.path.join(SOURCE, "tools", "release", "node_modules"),
                   os.path.join(cls.clone, "tools", "release", "node_modules"))
        with open(os.path.join(cls.clone, ".git", "info", "exclude"), "a") as f:
            f.write("/tools/release/node_modules\n")
        cls.release_sh = os.path.join(cls.clone, "scripts", "release.sh")
        cls.dist = os.path.join(cls.tmp, "dist")
        cls.rebuilt = os.path.join(cls.tmp, "rebuilt")
        cls.release = run(cls.release_sh, "--build-dir", BUILD, cls.dist)
        # The slow part, once: a clean build of the commit in a temporary clone.
        # This tree has no tag of the version (the clone's release tagged the clone): the commit
        # is given.
        cls.head = git("rev-parse", "HEAD")
        cls.verify = run(VERIFY, cls.dist, "--commit", cls.head, "--keep", cls.rebuilt) \
            if cls.release.returncode == 0 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.release.returncode, 0, self.release.stdout + self.release.stderr)

    def bom(self, folder=None):
        with open(os.path.join(folder or self.dist, "sbom.cdx.json")) as f:
            return json.load(f)

    def rehash(self, folder, name):
        """A consistent forgery: the sums and the bill of materials describe the changed file."""
        bom = self.bom(folder)
        for component in bom["components"]:
            if component["name"] == name:
                component["hashes"][0]["content"] = sha256(os.path.join(folder, name))
        with open(os.path.join(folder, "sbom.cdx.json"), "w") as f:
            json.dump(bom, f)
        rewrite_sums(folder)

    def copy_of_dist(self, name):
        folder = os.path.join(self.tmp, name)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.dist, folder)
        return folder

    def test_release_folder_lists_every_file_with_its_hash_and_the_commit_is_tagged(self):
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
        # Tagged, and nothing left beside the release.
        head = git("rev-parse", "HEAD", cwd=self.clone)
        self.assertEqual(git("rev-parse", f"v{VERSION}^{{commit}}", cwd=self.clone), head)
        self.assertIn(f"release.sh: tagged {head} as v{VERSION}", self.release.stdout)
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith(".dist")), [])

    def test_bill_of_materials_is_valid_cyclonedx_and_names_the_build(self):
        path = os.path.join(self.dist, "sbom.cdx.json")
        result = run("node", VALIDATE, path)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        bom = self.bom()
        properties = {p["name"]: p["value"] for p in bom["metadata"]["component"]["properties"]}
        self.assertEqual(properties["velmora:commit"], git("rev-parse", "HEAD"))
        with open(os.path.join(BUILD, "source-date-epoch.txt")) as f:
            self.assertEqual(properties["velmora:source-date-epoch"], f.read().strip())
        components = {c["name"]: c for c in bom["components"]}
        self.assertEqual(set(components), {"VelmoraUpdater.exe", MSI} | LIBRARIES)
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

    def test_bill_of_materials_has_the_minimum_elements_and_what_scanners_match(self):
        bom = self.bom()
        metadata = bom["metadata"]
        # Author of the SBOM data and its time stamp; the tool that wrote it.
        self.assertTrue(metadata["authors"] and all(a["name"] for a in metadata["authors"]))
        self.assertRegex(metadata["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertTrue(metadata["tools"]["components"][0]["name"])
        self.assertRegex(bom["serialNumber"], r"^urn:uuid:[0-9a-f-]{36}$")
        product = metadata["component"]
        components = [product] + bom["components"]
        refs = [c["bom-ref"] for c in components]
        self.assertEqual(len(refs), len(set(refs)))
        dependencies = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
        for component in components:
            with self.subTest(component=component["name"]):
                # Supplier, name, version, a unique identifier, the dependency relationship.
                self.assertTrue(component["supplier"]["name"])
                self.assertTrue(component["name"])
                self.assertTrue(component["version"])
                self.assertTrue(component["purl"].startswith("pkg:"))
                self.assertIn(component["bom-ref"], dependencies)
                for ref in dependencies[component["bom-ref"]]:
                    self.assertIn(ref, refs)
        libraries = {c["name"]: c for c in bom["components"] if c["type"] == "library"}
        self.assertEqual(set(libraries), LIBRARIES)
        # What the program depends on is what the linker pulled in.
        self.assertEqual(set(dependencies["file:VelmoraUpdater.exe"]), {f"lib:{name}" for name in LIBRARIES})
        expected = {
            # name: (Debian package the purl names, CPE prefix or None, licence, linked-from contains)
            "zlib": ("libz-mingw-w64-dev", "cpe:2.3:a:zlib:zlib:", "Zlib", "libz.a"),
            "libstdc++": ("g%2B%2B-mingw-w64-i686-win32", "cpe:2.3:a:gnu:gcc:",
                          "GPL-3.0-or-later WITH GCC-exception-3.1", "libstdc++.a"),
            "libgcc": ("gcc-mingw-w64-i686-win32", "cpe:2.3:a:gnu:gcc:",
                       "GPL-3.0-or-later WITH GCC-exception-3.1", "libgcc.a"),
            "mingw-w64-crt": ("mingw-w64-i686-dev", None, "ZPL-2.1 AND LicenseRef-public-domain", "crt2.o"),
        }
        for name, (package, cpe, licence, linked) in expected.items():
            with self.subTest(library=name):
                library = libraries[name]
                properties = {p["name"]: p["value"] for p in library["properties"]}
                debian_version = properties["velmora:debian-package"].split()[1]
                self.assertTrue(library["purl"].startswith(f"pkg:deb/debian/{package}@"), library["purl"])
                self.assertIn("&distro=debian-", library["purl"])
                self.assertTrue(debian_version.startswith(library["version"]))
                if cpe:
                    self.assertEqual(library["cpe"], f"{cpe}{library['version']}:*:*:*:*:*:*:*")
                self.assertEqual(library["licenses"], [{"expression": licence}])
                self.assertIn(linked, properties["velmora:linked-from"].split())
                self.assertNotIn(".h", properties["velmora:linked-from"])

    def test_components_are_what_the_link_map_names(self):
        with open(os.path.join(BUILD, "VelmoraUpdater.map")) as f:
            lines = f.read().splitlines(keepends=True)
        folder = tempfile.mkdtemp(prefix="map-", dir=self.tmp)

        def sbom(map_lines):
            path = os.path.join(folder, "link.map")
            with open(path, "w") as f:
                f.writelines(map_lines)
            out = os.path.join(folder, "sbom.json")
            result = run("python3", MAKE_SBOM, "--exe", os.path.join(self.dist, "VelmoraUpdater.exe"),
                         "--msi", os.path.join(self.dist, MSI), "--version", VERSION, "--commit", "0" * 40,
                         "--epoch", "0", "--map", path, "--output", out)
            if result.returncode != 0:
                return result.stderr
            with open(out) as f:
                return {c["name"] for c in json.load(f)["components"] if c["type"] == "library"}

        self.assertEqual(sbom(lines), LIBRARIES)
        # A library the linker did not pull in is not listed.
        self.assertEqual(sbom([line for line in lines if "libz.a" not in line]), LIBRARIES - {"zlib"})
        # A file of a library the tool does not know fails it, naming the file.
        index = lines.index("Archive member included to satisfy reference by file (symbol)\n") + 2
        unknown = "/usr/lib/x86_64-linux-gnu/libc.a"
        error = sbom(lines[:index] + [f"{unknown}(printf.o)\n", "                              main.o (printf)\n"]
                     + lines[index:])
        self.assertIsInstance(error, str)
        self.assertIn(f"the link pulled in {unknown}", error)

    def test_the_commit_rebuilds_to_the_same_bytes_elsewhere(self):
        output = self.verify.stdout + self.verify.stderr
        self.assertEqual(self.verify.returncode, 0, output)
        self.assertIn("VelmoraUpdater.exe: identical", output)
        self.assertIn(f"{MSI}: identical", output)
        self.assertIn("sbom.cdx.json: identical", output)
        # No folder of either tree in the program.
        with open(os.path.join(self.dist, "VelmoraUpdater.exe"), "rb") as f:
            content = f.read()
        for folder in (SOURCE, BUILD, os.path.realpath(SOURCE), self.clone):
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

        cases = [
            ("program changed", "VelmoraUpdater.exe", False, "differ from SHA256SUMS"),
            ("program changed with matching sums", "VelmoraUpdater.exe", True, "VelmoraUpdater.exe differs from the rebuild"),
            ("package changed with matching sums", MSI, True, f"{MSI} differs from the rebuild"),
        ]
        for title, name, consistent, message in cases:
            with self.subTest(title):
                folder = self.copy_of_dist("changed")
                flip(folder, name)
                if consistent:
                    self.rehash(folder, name)
                result = run(VERIFY, folder, "--commit", self.head, "--rebuilt", self.rebuilt)
                assert_failed(self, result, message)

    def test_the_folder_holds_exactly_a_release_and_its_commit_is_checked(self):
        self.assertEqual(self.verify.returncode, 0, self.verify.stdout + self.verify.stderr)

        def extra(folder):
            with open(os.path.join(folder, "version.dll"), "wb") as f:
                f.write(b"MZ planted beside the program")
            with open(os.path.join(folder, "SHA256SUMS"), "a") as f:
                f.write(f"{sha256(os.path.join(folder, 'version.dll'))}  version.dll\n")

        def removed(name):
            def remove(folder):
                os.remove(os.path.join(folder, name))
                with open(os.path.join(folder, "SHA256SUMS")) as f:
                    lines = [line for line in f if not line.endswith(f"  {name}\n")]
                with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
                    f.writelines(lines)
            return remove

        def unlisted(folder):
            with open(os.path.join(folder, "notes.txt"), "w") as f:
                f.write("not listed\n")

        def duplicated(folder):
            with open(os.path.join(folder, "SHA256SUMS"), "a") as f:
                f.write(f"{'0' * 64}  VelmoraUpdater.exe\n")

        def bad_bom(folder):
            with open(os.path.join(folder, "sbom.cdx.json"), "w") as f:
                f.write("{}")
            rewrite_sums(folder)

        other = git("rev-parse", "HEAD~1")
        cases = [
            ("an extra file listed in SHA256SUMS", extra, ["--commit", self.head],
             "holds files that are not a release's: version.dll"),
            ("an extra file not listed", unlisted, ["--commit", self.head], "holds files that are not a release's: notes.txt"),
            ("the program removed with its line", removed("VelmoraUpdater.exe"), ["--commit", self.head],
             "VelmoraUpdater.exe missing from"),
            ("the package removed with its line", removed(MSI), ["--commit", self.head], f"{MSI} missing from"),
            ("the bill of materials removed with its line", removed("sbom.cdx.json"), ["--commit", self.head],
             "sbom.cdx.json is missing from"),
            ("two lines for one file", duplicated, ["--commit", self.head], "SHA256SUMS has two lines for VelmoraUpdater.exe"),
            ("a bill of materials without its fields", bad_bom, ["--commit", self.head],
             "sbom.cdx.json is not the bill of materials of a release"),
            ("no tag and no commit given", None, [],
             f"could not check the release's commit {self.head}: {SOURCE} has no tag v{VERSION}"),
            ("another commit given", None, ["--commit", other],
             f"the release is of commit {self.head}, not of the commit given with --commit ({other})"),
        ]
        for title, change, options, message in cases:
            with self.subTest(title):
                folder = self.copy_of_dist("folder")
                if change:
                    change(folder)
                result = run(VERIFY, folder, *options, "--rebuilt", self.rebuilt)
                assert_failed(self, result, message)
        # Where the tag is (a clone that fetched it), the tag decides: a release of another
        # commit fails there without --commit.
        clone = os.path.join(self.tmp, "tagged")
        shutil.rmtree(clone, ignore_errors=True)
        subprocess.run(["git", "clone", "-q", "--no-checkout", SOURCE, clone], check=True)
        git("tag", f"v{VERSION}", other, cwd=clone)
        os.makedirs(os.path.join(clone, "scripts"))
        shutil.copy(VERIFY, os.path.join(clone, "scripts"))
        result = run(os.path.join(clone, "scripts", "verify-release.sh"), self.dist, "--rebuilt", self.rebuilt)
        assert_failed(self, result, f"but version {VERSION} was released from {other} (tag v{VERSION})")

    def test_a_version_is_released_once_and_only_from_a_clean_tree(self):
        dist = self.copy_of_dist("previous")
        before = contents(dist)
        head = git("rev-parse", "HEAD", cwd=self.clone)
        tracked = os.path.join(self.clone, "README.md")
        untracked = os.path.join(self.clone, "src", "extra.cpp")
        with open(tracked) as f:
            readme = f.read()

        def restore_readme():
            with open(tracked, "w") as f:
                f.write(readme)

        def change_tracked():
            with open(tracked, "a") as f:
                f.write("\nchanged\n")
            return restore_readme

        def add_untracked():
            with open(untracked, "w") as f:
                f.write("int extra;\n")
            return lambda: os.remove(untracked)

        def tag_elsewhere():
            git("tag", "-f", f"v{VERSION}", f"{head}~1", cwd=self.clone)
            return lambda: git("tag", "-f", f"v{VERSION}", head, cwd=self.clone)

        refusal = "release.sh: the work tree has uncommitted changes or untracked files; a release is built from a commit:"
        cases = [
            ("a changed file", change_tracked, refusal),
            ("an untracked file", add_untracked, refusal),
            ("the version tagged on another commit", tag_elsewhere,
             f"release.sh: version {VERSION} is released already: tag v{VERSION} is on commit "
             f"{git('rev-parse', 'HEAD~1', cwd=self.clone)}, not on {head}; raise the version (docs/release.md)"),
        ]
        for title, make, message in cases:
            with self.subTest(title):
                undo = make()
                try:
                    result = run(self.release_sh, "--build-dir", BUILD, dist)
                finally:
                    undo()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertEqual(contents(dist), before)
        # The same commit again: the same release in the same place, the tag where it was.
        result = run(self.release_sh, "--build-dir", BUILD, dist)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(contents(dist), before)
        self.assertEqual(git("rev-parse", f"v{VERSION}^{{commit}}", cwd=self.clone), head)

    def test_a_refused_setting_or_a_failed_signing_leaves_dist_as_it_was(self):
        cert, key, _ = make_signer(self.tmp, "release-signer", "/CN=Almerit test release signer")
        dist = self.copy_of_dist("kept")
        before = contents(dist)
        refused = "release.sh: nothing built: fix the signing settings"
        cases = [
            ("release without a time stamp", {"VELMORA_SIGN_CERT": cert, "VELMORA_SIGN_KEY": key},
             ["a release (VELMORA_SIGN_RELEASE=1) needs a time stamp", refused]),
            ("half the settings", {"VELMORA_SIGN_CERT": cert}, ["VELMORA_SIGN_KEY not set", refused]),
            # Passes the check; fails when the program is signed, with the release half made.
            ("time-stamping server not answering",
             {"VELMORA_SIGN_CERT": cert, "VELMORA_SIGN_KEY": key, "VELMORA_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"},
             ["sign.sh: signing "]),
        ]
        for title, settings, messages in cases:
            with self.subTest(title):
                result = run(self.release_sh, "--build-dir", BUILD, dist, **settings)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                for message in messages:
                    self.assertIn(message, result.stderr)
                self.assertEqual(contents(dist), before)
                self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".kept")], [])
        # A folder that is not a release is never emptied.
        with open(os.path.join(dist, "notes.txt"), "w") as f:
            f.write("mine\n")
        result = run(self.release_sh, "--build-dir", BUILD, dist)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"release.sh: {dist} holds files that are not a release's (notes.txt)", result.stderr)
        self.assertEqual(contents(dist), {**before, "notes.txt": b"mine\n"})

    # Releases signed by the expected certificate and by someone else, made once when first
    # needed and verified against the unsigned rebuild kept above.
    signed = None

    def signed_releases(self):
        cls = Release
        if cls.signed is None:
            cls.cert, cls.key, cls.fingerprint = make_signer(cls.tmp, "expected", "/CN=Almerit test release signer")
            other_cert, other_key, cls.other_fingerprint = make_signer(cls.tmp, "other", "/CN=Someone Else")
            cls.signed, cls.forged = os.path.join(cls.tmp, "signed"), os.path.join(cls.tmp, "forged")
            # The forgery is a whole release signed by another certificate: program signed,
            # package rebuilt around it and signed, sums and bill of materials made afresh.
            cls.signing_results = [
                run(cls.release_sh, "--build-dir", BUILD, folder, VELMORA_SIGN_CERT=cert, VELMORA_SIGN_KEY=key,
                    VELMORA_SIGN_NO_TIMESTAMP="1")
                for folder, cert, key in ((cls.signed, cls.cert, cls.key), (cls.forged, other_cert, other_key))]
        for result in self.signing_results:
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.verify.returncode, 0, self.verify.stdout + self.verify.stderr)

    def verify_signed(self, folder, *options):
        return run(VERIFY, folder, "--commit", self.head, "--rebuilt", self.rebuilt, *options)

    def test_only_the_expected_signer_passes(self):
        self.signed_releases()
        result = self.verify_signed(self.signed, "--signer", self.fingerprint)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        for name in ("VelmoraUpdater.exe", MSI):
            self.assertIn(f"verify-release.sh: {name}: signed by the expected certificate (SHA-256 {self.fingerprint})",
                          output)
        self.assertIn("sbom.cdx.json: the rebuild's, with the signed files' hashes", output)
        # Colons and capitals, as openssl prints a fingerprint, are the same fingerprint.
        spelled = ":".join(self.fingerprint[i:i + 2] for i in range(0, 64, 2)).upper()
        self.assertEqual(self.verify_signed(self.signed, "--signer", spelled).returncode, 0)

        cases = [
            ("signed by someone else", self.forged, ["--signer", self.fingerprint],
             f"verify-release.sh: FAILED: VelmoraUpdater.exe is signed by the certificate with SHA-256 fingerprint "
             f"{self.other_fingerprint}, not by the expected {self.fingerprint} (--signer)"),
            ("no signer expected", self.signed, [],
             f"verify-release.sh: FAILED: VelmoraUpdater.exe is signed by the certificate with SHA-256 fingerprint "
             f"{self.fingerprint}, and no signer is expected: pin the release certificate's fingerprint in "
             "packaging/signer.sha256, or give --signer"),
            ("unsigned where a signer is expected", self.dist, ["--signer", self.fingerprint],
             "verify-release.sh: FAILED: VelmoraUpdater.exe is not signed, but a signer is expected (--signer)"),
            ("not a fingerprint", self.signed, ["--signer", "Almerit"],
             "verify-release.sh: FAILED: --signer: not a SHA-256 fingerprint: Almerit"),
        ]
        for title, folder, options, message in cases:
            with self.subTest(title):
                result = self.verify_signed(folder, *options)
                assert_failed(self, result, message)

    def test_each_signature_is_verified_not_only_its_certificate_read(self):
        self.signed_releases()
        other_cert, other_key = os.path.join(self.tmp, "other.pem"), os.path.join(self.tmp, "other.key")

        def corrupt_signature(folder):
            # A byte of the signature value, near the end of the program's certificate table.
            path = os.path.join(folder, "VelmoraUpdater.exe")
            with open(path, "rb") as f:
                data = bytearray(f.read())
            pe = int.from_bytes(data[0x3C:0x40], "little")
            directory = pe + 24 + (112 if data[pe + 24:pe + 26] == b"\x0b\x02" else 96) + 8 * 4
            offset = int.from_bytes(data[directory:directory + 4], "little")
            size = int.from_bytes(data[directory + 4:directory + 8], "little")
            data[offset + size - 40] ^= 1
            with open(path, "wb") as f:
                f.write(data)
            return "VelmoraUpdater.exe"

        def osslsigncode(*args):
            subprocess.run(["osslsigncode", *args], check=False, capture_output=True)

        def graft(folder):
            # The program's signature moved onto the package: extract, remove, attach.
            msi = os.path.join(folder, MSI)
            osslsigncode("extract-signature", "-in", os.path.join(folder, "VelmoraUpdater.exe"),
                         "-out", os.path.join(folder, "sig"))
            osslsigncode("remove-signature", "-in", msi, "-out", msi + ".bare")
            osslsigncode("attach-signature", "-sigin", os.path.join(folder, "sig"), "-in", msi + ".bare",
                         "-out", msi + ".new")
            os.replace(msi + ".new", msi)
            for name in ("sig", MSI + ".bare"):
                os.remove(os.path.join(folder, name))
            return MSI

        def nest(folder):
            # A second signature, by another key, nested in the program's.
            path = os.path.join(folder, "VelmoraUpdater.exe")
            osslsigncode("sign", "-nest", "-certs", other_cert, "-key", other_key, "-in", path, "-out", path + ".new")
            os.replace(path + ".new", path)
            return "VelmoraUpdater.exe"

        cases = [
            ("a corrupted signature value", corrupt_signature, "VelmoraUpdater.exe: its signature does not verify"),
            ("the program's signature on the package", graft, f"{MSI}: its signature does not verify"),
            ("a nested signature by another key", nest, "VelmoraUpdater.exe carries 2 signatures"),
        ]
        for title, tamper, message in cases:
            with self.subTest(title):
                folder = os.path.join(self.tmp, "tampered")
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(self.signed, folder)
                self.rehash(folder, tamper(folder))
                result = self.verify_signed(folder, "--signer", self.fingerprint)
                assert_failed(self, result, message)

    def test_the_signed_program_stays_under_its_limit_with_a_real_signature(self):
        # The test key's signature is smaller than a real one (leaf, intermediate, time stamp):
        # the build's allowance, measured in e2e.test_signing, stands for the difference.
        self.signed_releases()
        with open(os.path.join(BUILD, "size-limits.json")) as f:
            limits = json.load(f)
        size = os.path.getsize(os.path.join(self.signed, "VelmoraUpdater.exe"))
        print(f"signed VelmoraUpdater.exe: {size} bytes with the test key, {size + limits['signature_allowance']} "
              f"with a real signature's allowance; limit {limits['signed']}")
        self.assertLessEqual(size + limits["signature_allowance"], limits["signed"],
                             f"{size} bytes signed with the test key, plus {limits['signature_allowance']} for a real "
                             f"certificate chain and time stamp, is over {limits['signed']}")

    def test_a_signed_releases_bill_of_materials_is_compared_by_content(self):
        self.signed_releases()
        folder = os.path.join(self.tmp, "signed-changed")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.signed, folder)
        path = os.path.join(folder, "sbom.cdx.json")
        with open(path) as f:
            bom = json.load(f)
        for component in bom["components"]:
            if component["name"] == "zlib":
                component["licenses"] = [{"expression": "MIT"}]
        with open(path, "w") as f:
            json.dump(bom, f, indent=2)
            f.write("\n")
        rewrite_sums(folder)
        result = self.verify_signed(folder, "--signer", self.fingerprint)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("verify-release.sh: FAILED: sbom.cdx.json differs from the rebuild's", result.stderr)


if __name__ == "__main__":
    unittest.main()
