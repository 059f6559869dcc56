"""The Windows CI workflow: valid against the workflow syntax's schema (tools/ci, whose validator
must also refuse broken copies of it), and its jobs the ones the Windows tests need: a build in
a Debian 12 container by the project's own script, handed on as an artifact to a job on each
hosted Windows image that runs scripts/windows-ci.ps1 from it. And what that script, which
cannot run here, takes from the sources."""

import os
import re
import socket
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORKFLOW = os.path.join(SOURCE, ".github", "workflows", "windows.yml")
VALIDATOR = os.path.join(SOURCE, "tools", "ci", "validate-workflow.js")
IMAGES = ["windows-2019", "windows-2022", "windows-2025"]


def validate(text):
    """(exit status, output) of the validator over a workflow's text."""
    with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
        f.write(text)
    try:
        done = subprocess.run(["node", VALIDATOR, f.name], capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout + done.stderr
    finally:
        os.unlink(f.name)


def scalar(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "\"'":
        return text[1:-1]
    if text.startswith("[") and text.endswith("]"):
        return [scalar(item) for item in text[1:-1].split(",") if item.strip()]
    return text


def parse(text):
    """The subset of YAML the workflow is written in: block mappings and sequences, plain,
    quoted and flow-sequence scalars, "|" block scalars, comments. Anything else fails."""
    lines = [(len(l) - len(l.lstrip(" ")), l.strip()) for l in text.splitlines()
             if l.strip() and not l.strip().startswith("#")]

    def block(i, indent):
        """The node whose lines start at lines[i] with this indent; returns (node, next i)."""
        if lines[i][1].startswith("- "):
            items = []
            while i < len(lines) and lines[i][0] == indent and lines[i][1].startswith("- "):
                # An item is a mapping whose first key shares the dash's line.
                rest = " " * (indent + 2) + lines[i][1][2:]
                lines[i] = (indent + 2, rest.strip())
                node, i = mapping(i, indent + 2) if re.match(r"^[\w-]+:", lines[i][1]) else (scalar(rest), i + 1)
                items.append(node)
            return items, i
        return mapping(i, indent)

    def mapping(i, indent):
        node = {}
        while i < len(lines) and lines[i][0] == indent and not lines[i][1].startswith("- "):
            m = re.match(r"^([\w${}. -]+?):(?:\s+(.*))?$", lines[i][1])
            if not m:
                raise ValueError(f"not in the workflow's YAML subset: {lines[i][1]!r}")
            key, value = m.group(1), m.group(2)
            i += 1
            if value == "|":
                body = []
                while i < len(lines) and lines[i][0] > indent:
                    body.append(lines[i][1])
                    i += 1
                node[key] = "\n".join(body) + "\n"
            elif value is not None:
                node[key] = scalar(value)
            elif i < len(lines) and (lines[i][0] > indent or lines[i][1].startswith("- ")):
                node[key], i = block(i, lines[i][0])
            else:
                node[key] = None
        return node, i

    node, i = block(0, 0)
    if i != len(lines):
        raise ValueError(f"not in the workflow's YAML subset: {lines[i][1]!r}")
    return node


class Validation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(WORKFLOW) as f:
            cls.text = f.read()

    def test_the_workflow_is_valid(self):
        status, out = validate(self.text)
        self.assertEqual(status, 0, out)
        self.assertIn(": valid", out)

    def test_broken_copies_are_refused(self):
        # (text in the workflow, its broken form, the place the validator names)
        cases = {
            "a misspelt job key": ("    runs-on: ubuntu-latest\n", "    runs-onn: ubuntu-latest\n", "/jobs/build"),
            "a job without runs-on": ("    runs-on: ubuntu-latest\n", "", "/jobs/build"),
            "a misspelt step key": ("      - uses: actions/checkout@v4\n", "      - usess: actions/checkout@v4\n",
                                    "/jobs/build"),
            "a step that both uses and runs": ("      - uses: actions/checkout@v4\n",
                                               "      - uses: actions/checkout@v4\n        run: echo\n", "/jobs/build"),
            "a misspelt strategy key": ("      matrix:\n", "      matrixx:\n", "/jobs/windows"),
            "an unknown permission": ("  contents: read\n", "  contents: readd\n", "/permissions"),
            "an unknown event": ("  workflow_dispatch:\n", "  workflow_dispatched:\n", "/on"),
        }
        for name, (old, new, place) in cases.items():
            with self.subTest(name):
                self.assertIn(old, self.text)
                status, out = validate(self.text.replace(old, new, 1))
                self.assertEqual(status, 1, out)
                self.assertIn(f": {place}: ", out)
                self.assertNotIn(": valid", out)


class Jobs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(WORKFLOW) as f:
            cls.workflow = parse(f.read())
        cls.jobs = cls.workflow["jobs"]

    def steps(self, job):
        return self.jobs[job]["steps"]

    def test_least_privilege(self):
        self.assertEqual(self.workflow["permissions"], {"contents": "read"})
        for job in self.jobs.values():
            self.assertNotIn("permissions", job)

    def test_actions_are_pinned_by_major_version(self):
        used = [step["uses"] for job in self.jobs.values() for step in job["steps"] if "uses" in step]
        self.assertTrue(used)
        for action in used:
            self.assertRegex(action, r"^actions/[\w-]+@v\d+$")

    def test_the_build_runs_the_projects_script_in_debian_12_and_hands_its_output_on(self):
        build = self.jobs["build"]
        self.assertEqual(build["runs-on"], "ubuntu-latest")
        self.assertEqual(build["container"], "debian:12")
        runs = [step["run"].strip() for step in self.steps("build") if "run" in step]
        self.assertEqual(runs[-1], "scripts/windows-ci-pack.sh windows-ci")
        upload = next(step for step in self.steps("build") if step.get("uses", "").startswith("actions/upload-artifact@"))
        self.assertEqual((upload["with"]["name"], upload["with"]["path"]), ("windows-ci", "windows-ci"))
        self.assertTrue(os.access(os.path.join(SOURCE, "scripts", "windows-ci-pack.sh"), os.X_OK))

    def test_each_windows_image_runs_the_projects_script_from_the_artifact(self):
        windows = self.jobs["windows"]
        self.assertEqual(windows["needs"], "build")
        self.assertEqual(windows["strategy"]["fail-fast"], "false")
        self.assertEqual(windows["strategy"]["matrix"]["image"], IMAGES)
        self.assertEqual(windows["runs-on"], "${{ matrix.image }}")
        self.assertNotIn("container", windows)
        download = next(step for step in self.steps("windows") if step.get("uses", "").startswith("actions/download-artifact@"))
        self.assertEqual((download["with"]["name"], download["with"]["path"]), ("windows-ci", "windows-ci"))
        runs = [step for step in self.steps("windows") if "run" in step]
        self.assertEqual(len(runs), 1)
        # Windows PowerShell 5.1, what every Windows 10 and 11 has.
        self.assertEqual(runs[0]["shell"], "powershell")
        self.assertEqual(runs[0]["run"].strip(), ".\\windows-ci\\windows-ci.ps1")
        # Its logs kept also when a check failed.
        logs = self.steps("windows")[-1]
        self.assertEqual((logs["uses"], logs["if"], logs["with"]["path"]),
                         ("actions/upload-artifact@v4", "always()", "windows-ci/logs"))
        self.assertTrue(os.path.isfile(os.path.join(SOURCE, "scripts", "windows-ci.ps1")))


def ps_strings(text):
    """The values of the single-quoted PowerShell strings in `text` ('' is one quote)."""
    return [m.group(1).replace("''", "'") for m in re.finditer(r"'((?:[^']|'')*)'", text)]


class WindowsScript(unittest.TestCase):
    """What scripts/windows-ci.ps1 reads from the sources, checked here, where it can be: its
    patterns still find their values, the values are the guide's, and its module lists follow
    tests/CMakeLists.txt."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "scripts", "windows-ci.ps1"), encoding="utf-8") as f:
            cls.script = f.read()
        with open(os.path.join(SOURCE, "docs", "admin.md"), encoding="utf-8") as f:
            cls.guide = f.read()

    def source_values(self):
        """{variable: value} for each `$X = ... Get-SourceValue 'FILE' 'PATTERN'` of the script."""
        found = {}
        for m in re.finditer(r"^\$(\w+) = \(?Get-SourceValue ('(?:[^']|'')*') ('(?:[^']|'')*')", self.script, re.M):
            file, pattern = ps_strings(m.group(2))[0], ps_strings(m.group(3))[0]
            with open(os.path.join(SOURCE, *file.split("\\")), encoding="utf-8") as f:
                match = re.search(pattern, f.read(), re.M)
            self.assertIsNotNone(match, f"{pattern} finds nothing in {file}")
            found[m.group(1)] = match.group(1)
        return found

    def test_the_values_read_from_the_tests_are_there_and_are_the_guides(self):
        values = self.source_values()
        self.assertEqual(sorted(values), ["DowngradeMessage", "FailureFlag", "GuideBatch", "GuidePowerShell",
                                          "InstallFolderSddl", "InstalledExe", "RecoveryActions", "ResetPeriod",
                                          "ServiceConstants", "ServiceName"])
        self.assertIn(f'sc.exe failure "{values["ServiceName"]}" reset= {values["ResetPeriod"]} '
                      f'actions= {values["RecoveryActions"]}\n', self.guide)
        self.assertIn(f'sc.exe failureflag "{values["ServiceName"]}" {values["FailureFlag"]}\n', self.guide)
        self.assertEqual(values["InstalledExe"].replace("\\\\", "\\"),
                         "C:\\Program Files (x86)\\Almerit\\Velmora\\VelmoraUpdater.exe")
        self.assertEqual([int(v.strip(), 0) for v in values["ServiceConstants"].split(",")], [0x10, 2, 4, 1])

    def test_the_package_values_are_the_ones_its_wine_tests_expect(self):
        values = self.source_values()
        with open(os.path.join(SOURCE, "tests", "e2e", "test_package.py"), encoding="utf-8") as f:
            package_test = f.read()
        # The downgrade message as the script completes it with the service's name.
        literals = re.search(r'^DOWNGRADE_MESSAGE = \(f"([^"]+)"\s+"([^"]+)"\)', package_test, re.M)
        self.assertIsNotNone(literals)
        self.assertIn("$(var.ServiceName)", values["DowngradeMessage"])
        self.assertEqual(values["DowngradeMessage"].replace("$(var.ServiceName)", values["ServiceName"]),
                         (literals.group(1) + literals.group(2)).replace("{NAME}", values["ServiceName"]))
        self.assertIn("$DowngradeMessage = (Get-SourceValue 'packaging\\VelmoraUpdater.wxs' "
                      "'DowngradeErrorMessage=\"([^\"]+)\"').Replace('$(var.ServiceName)', $ServiceName)", self.script)
        sddl = re.search(r'^PROTECTED_SDDL = "([^"]+)"', package_test, re.M).group(1)
        self.assertEqual(values["InstallFolderSddl"], sddl)
        # The disabled start type the rollback must keep.
        self.assertIn("'config', $ServiceName, 'start=', 'disabled'", self.script)
        self.assertIn("$OwnProcess, $AutoStart, $Disabled, $ErrorNormal = $ServiceConstants", self.script)

    def test_the_guides_data_folder_scripts_are_taken_whole_from_the_guide(self):
        values = self.source_values()
        section = self.guide.split("### Making the data folder beforehand\n", 1)[1].split("\n## ", 1)[0]
        blocks = re.findall(r"^```(\w+)\n(.*?)^```", section, re.M | re.S)
        self.assertEqual([(lang, text) for lang, text in blocks if lang in ("powershell", "bat")],
                         [("powershell", values["GuidePowerShell"]), ("bat", values["GuideBatch"])])
        # One block each in the whole guide, so no other block can be taken in their place.
        for value in (values["GuidePowerShell"], values["GuideBatch"]):
            self.assertEqual(self.guide.count(value), 1)
        self.assertTrue(values["GuideBatch"].rstrip().endswith("exit /b 0"))
        self.assertIn("throw", values["GuidePowerShell"])
        self.assertRegex(self.script, r"(?m)^    Invoke-E2e\n    Invoke-GuideScripts\n    Start-SampleServer\n")

    def test_the_pack_holds_every_source_file_the_script_reads(self):
        with open(os.path.join(SOURCE, "scripts", "windows-ci-pack.sh"), encoding="utf-8") as f:
            pack = f.read()
        needed = re.search(r"^foreach \(\$needed in @\((.*?)\)\) \{", self.script, re.M | re.S).group(1)
        files = {value[len("source\\"):] for value in ps_strings(needed) if value.startswith("source\\")}
        files |= {m.group(1) for m in re.finditer(r"Get-SourceValue '([^']+)'", self.script)}
        self.assertIn("packaging\\VelmoraUpdater.wxs", files)
        for file in sorted(files):
            with self.subTest(file=file):
                path = file.replace("\\", "/")
                self.assertTrue(os.path.isfile(os.path.join(SOURCE, path)), path)
                folder, name = os.path.split(path)
                copied = re.search(rf"^cp (?:\S+ )*(?:{re.escape(path)}|{re.escape(folder)}/\*\.py) (?:\S+ )*"
                                   rf"\"\$out/source/{re.escape(folder)}/\"$", pack, re.M)
                self.assertIsNotNone(copied, f"windows-ci-pack.sh copies no {path} into source/{folder}")

    def test_the_server_logs_the_tls_version_the_script_checks(self):
        import ssl
        import sys
        sys.path.insert(0, os.path.join(SOURCE, "tools"))
        import update_server
        lines = []
        with tempfile.TemporaryDirectory() as work:
            cert, key = os.path.join(work, "c.pem"), os.path.join(work, "k.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "1"],
                           check=True, capture_output=True)
            with update_server.UpdateServer(cert, key, root=work, log=lines.append) as server:
                for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
                    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                    client.check_hostname, client.verify_mode = False, ssl.CERT_NONE
                    client.minimum_version = client.maximum_version = version
                    with client.wrap_socket(socket.create_connection(("127.0.0.1", server.port))) as conn:
                        conn.sendall(b"GET /v1/allowedEntities/?version=1 HTTP/1.1\r\nHost: x\r\n"
                                     b"Connection: close\r\n\r\n")
                        self.assertTrue(conn.recv(65536).startswith(b"HTTP/1.1 "))  # logged before the reply
        self.assertEqual([line.rsplit(" ", 1)[1] for line in lines], ["TLSv1.2", "TLSv1.3"], lines)
        self.assertTrue(all(re.match(r"^GET /v1/", line) for line in lines), lines)
        self.assertIn("Where-Object { $_ -match '^GET /v1/' }", self.script)
        self.assertIn('-not $_.EndsWith(" $expected")', self.script)
        self.assertIn("$expected = if ($build -ge 20348) { 'TLSv1.3' } else { 'TLSv1.2' }", self.script)

    def test_the_e2e_modules_are_the_wine_trees_less_the_linux_side(self):
        with open(os.path.join(SOURCE, "tests", "CMakeLists.txt")) as f:
            cmake = f.read()
        lists = {name: set(value.split()) for name, value in re.findall(r"^set\((x86_\w+) ([\w ]+)\)$", cmake, re.M)}
        every = {os.path.basename(p)[:-3] for p in os.listdir(os.path.join(SOURCE, "tests", "e2e"))
                 if re.fullmatch(r"test_\w+\.py", p)}
        body = re.search(r"^\$E2eModules = @\{(.*?)^\}", self.script, re.M | re.S).group(1)
        trees = {arch: set(ps_strings(value)) for arch, value in re.findall(r"(x64|x86) = @\(([^)]*)\)", body)}
        linux = set(ps_strings(re.search(r"^\$LinuxSideModules = @\(([^)]*)\)", self.script, re.M).group(1)))
        self.assertTrue(linux <= every)
        self.assertEqual(trees["x64"], every - lists["x86_only_e2e_tests"] - linux)
        self.assertEqual(trees["x86"], lists["x86_e2e_tests"] - linux)


class Subset(unittest.TestCase):
    def test_the_reader_reads_what_the_checks_rely_on(self):
        node = parse("a: 1\nb:\n  c: [x, 'y']\n  d: |\n    one\n    two\nsteps:\n  - uses: u@v1\n    with:\n"
                     "      k: v\n  - run: r\n# comment\ne:\n")
        self.assertEqual(node, {"a": "1", "b": {"c": ["x", "y"], "d": "one\ntwo\n"},
                                "steps": [{"uses": "u@v1", "with": {"k": "v"}}, {"run": "r"}], "e": None})
        with self.assertRaises(ValueError):
            parse("a: 1\n  b: 2\n")


if __name__ == "__main__":
    unittest.main()
