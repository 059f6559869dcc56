"""The guides' relative links, the repository files, scripts and presets they name, the versions
they give, and the program's messages they catalogue.

A reader copies commands out of the guides and follows their links; a renamed script, a moved
section or a dropped preset should fail here, not on a reader's machine. So should a guide that
still names the version before the last raise, or explains a message the program no longer
writes.
"""
import glob
import json
import os
import re
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Top-level folders whose paths the guides name; anything else (build/, dist/, C:\...) is made
# at build or install time, or lives elsewhere.
TRACKED = ("scripts", "server", "bench", "tools", "packaging", "tests", "src", "cmake", "fuzz", "docs", "resources")
# Build outputs named beside their sources.
GENERATED = (".exe", ".msi", ".mst", ".map", ".dll")

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
PATH = re.compile(r"(?<![\w./\\-])((?:%s)/[\w./*-]*)" % "|".join(TRACKED))
PRESET = re.compile(r"--preset[= ]([\w-]+)")
INLINE_CODE = re.compile(r"`([^`\n]+)`")
SILENT_MSIEXEC = re.compile(r"msiexec(?:\.exe)?\b.*(?:/q[nbr]?\b|/quiet\b|/passive\b)", re.I)
FENCE = re.compile(r"^\s*(```|~~~)")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def guides(root):
    """The Markdown files a reader opens: the top level, docs/ and bench/."""
    found = []
    for pattern in ("*.md", "docs/*.md", "bench/*.md"):
        found += sorted(glob.glob(os.path.join(root, pattern)))
    return found


def split(text):
    """(prose lines, code lines): lines inside fenced blocks are code."""
    prose, code, inside = [], [], False
    for line in text.splitlines():
        if FENCE.match(line):
            inside = not inside
            continue
        (code if inside else prose).append(line)
    return prose, code


def anchor(heading):
    """The fragment a Markdown renderer gives a heading: lower case, punctuation dropped,
    blanks to hyphens."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    prose, _ = split(read(path))
    return {anchor(m.group(1)) for m in (re.match(r"#{1,6}\s+(.*)", l) for l in prose) if m}


def presets(root):
    try:
        data = json.loads(read(os.path.join(root, "CMakePresets.json")))
    except FileNotFoundError:
        return set()
    return {p["name"] for kind, items in data.items() if isinstance(items, list) for p in items}


def exists(root, path):
    path = path.rstrip(".,;:")
    if path.endswith(GENERATED):
        return True
    full = os.path.join(root, path)
    if any(c in path for c in "*?"):
        return bool(glob.glob(full))
    return os.path.exists(full)


def problems(root):
    """Every broken link, missing named file and unknown preset, as "file: what" texts."""
    found = []
    known_presets = presets(root)
    for doc in guides(root):
        name = os.path.relpath(doc, root)
        prose, code = split(read(doc))
        for line in prose:
            for target in LINK.findall(line):
                if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
                    continue
                path, _, fragment = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                if not os.path.exists(full):
                    found.append(f"{name}: link to a missing file: {target}")
                elif fragment and full.endswith(".md") and fragment not in anchors(full):
                    found.append(f"{name}: link to a missing section: {target}")
        named = list(code)
        for line in prose:
            named += INLINE_CODE.findall(line)
        for text in named:
            for path in PATH.findall(text):
                if not exists(root, path):
                    found.append(f"{name}: names a missing file: {path}")
            for preset in PRESET.findall(text):
                if preset not in known_presets:
                    found.append(f"{name}: names an unknown preset: {preset}")
            # Silent Windows Installer runs restart the machine by themselves unless told not to.
            if SILENT_MSIEXEC.search(text) and "/norestart" not in text.lower():
                found.append(f"{name}: a silent msiexec line without /norestart: {text.strip()}")
    return found



# --- Versions -------------------------------------------------------------------------------
# A dotted number of three or four parts in a guide is the program's version (1.0.12, the
# package's 1.0.12, the tag v1.0.12, the file version 1.0.12.0) unless it is named here or
# follows the name of another program ("nginx 1.25.1") or of a specification whose sections it
# numbers ("MS-FSA 2.1.5.15.11").
NOT_VERSIONS = {"127.0.0.1"}
OTHER_PROGRAM = re.compile(r"\b(?:nginx|Wine|qemu|GCC|OpenSSL|Python|zlib|mingw-w64|Debian|MS-DTYP|MS-FSA|MS-FSCC)\s+$",
                           re.IGNORECASE)
DOTTED = re.compile(r"(?<![\w.])v?(\d+(?:\.\d+){2,3})(?!\.?\d)")


def project_version(root):
    """The version in project(... VERSION X.Y.Z ...) of CMakeLists.txt."""
    text = read(os.path.join(root, "CMakeLists.txt"))
    found = re.search(r"\bproject\s*\(\s*[\w-]+[^)]*?\bVERSION\s+(\d+(?:\.\d+)*)", text)
    if not found:
        raise ValueError("CMakeLists.txt: no project(... VERSION ...)")
    return found.group(1)


def version_problems(root):
    """Every version in the guides that is not the project's, as "file:line: what" texts."""
    version = project_version(root)
    allowed = {version, version + ".0"}
    found = []
    for doc in guides(root):
        name = os.path.relpath(doc, root)
        for number, line in enumerate(read(doc).splitlines(), 1):
            for match in DOTTED.finditer(line):
                value = match.group(1)
                if OTHER_PROGRAM.search(line[: match.start()]):
                    continue
                if value not in allowed and value not in NOT_VERSIONS:
                    found.append(f"{name}:{number}: version {value} is not project(VERSION) {version}")
    return found


# --- The message catalogue ------------------------------------------------------------------
# A guide lists the program's messages in tables between these two lines; the first cell of
# each row holds one or more texts in backticks, exactly as the program writes them, with the
# parts that vary written as the placeholder words below. Each text must be made of the string
# literals in src/ as the program makes it: whole literals joined, with placeholders only where
# the program puts in something that varies, so that a word changed, added or cut off in the
# program or in the guide fails. (A placeholder word may also stand in a literal as itself.)
CATALOGUE_BEGIN = "<!-- catalogue -->"
CATALOGUE_END = "<!-- end catalogue -->"
PLACEHOLDERS = ("ACCOUNT", "ACTION", "ARG", "ERROR", "FILE", "FINDING", "FOLDER", "LIST", "LOCATION",
                "N", "NAME", "PATH", "REASON", "REASONS", "SERVICE", "STATUS", "URL", "WHAT")
PLACEHOLDER = re.compile(r"\b(?:%s)\b" % "|".join(PLACEHOLDERS))

# C and C++ string literals (with an optional prefix, raw strings too), comments and character
# literals: the last two are matched only to be skipped.
TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\((?P<rawbody>.*?)\)(?P=delim)")
  | (?P<string>(?:u8|[uUL])?"(?P<body>(?:[^"\\\n]|\\.)*)")
  | (?P<char>(?:u8|[uUL])?'(?:[^'\\\n]|\\.)+')
""", re.S | re.X)
ESCAPE = re.compile(r"""\\(x[0-9A-Fa-f]+|[0-7]{1,3}|u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|.)""", re.S)
SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def decode(body, wide):
    """A literal's text: a narrow literal's escapes are bytes of UTF-8, a wide one's code points."""
    out = bytearray()

    def put(code):
        out.extend(bytes([code]) if not wide and code < 256 else chr(code).encode("utf-8"))

    pos = 0
    for m in ESCAPE.finditer(body):
        out.extend(body[pos:m.start()].encode("utf-8"))
        e = m.group(1)
        if e[0] == "x":
            put(int(e[1:], 16))
        elif e[0] in "uU":
            out.extend(chr(int(e[1:], 16)).encode("utf-8"))
        elif e[0].isdigit() and e != "0":
            put(int(e, 8))
        else:
            out.extend(SIMPLE_ESCAPES.get(e, e).encode("utf-8"))
        pos = m.end()
    out.extend(body[pos:].encode("utf-8"))
    return out.decode("utf-8", errors="replace")


def literals(text):
    """The string literals of one C++ source, adjacent ones joined as the compiler joins them."""
    found, previous_end, joined = [], None, None
    for m in TOKEN.finditer(text):
        if m.group("comment") or m.group("char"):
            continue
        wide = m.group(0)[0] in "uUL" and not m.group(0).startswith("u8")
        value = m.group("rawbody") if m.group("raw") else decode(m.group("body"), wide)
        between = text[previous_end:m.start()] if previous_end is not None else None
        if joined is not None and between is not None and not between.strip():
            joined += value
        else:
            if joined is not None:
                found.append(joined)
            joined = value
        previous_end = m.end()
    if joined is not None:
        found.append(joined)
    return [t for t in found if t]


def source_literals(root):
    pool = set()
    for pattern in ("src/**/*.cpp", "src/**/*.h", "src/**/*.h.in"):
        for path in glob.glob(os.path.join(root, pattern), recursive=True):
            pool.update(literals(read(path)))
    return pool


class LiteralPool:
    """Answers whether a catalogued text is whole string literals of the program, joined, with
    its placeholders standing for what the program puts between them."""

    def __init__(self, pool):
        self.pool = pool

    def makes(self, message):
        if not PLACEHOLDER.sub("", message).strip():
            return False
        holes = {m.start(): m.end() for m in PLACEHOLDER.finditer(message)}
        reach, todo = {0}, [0]
        while todo:
            i = todo.pop()
            ends = [i + len(t) for t in self.pool if message.startswith(t, i)]
            # A line's own newline is no part of the text a reader sees.
            ends += [len(message) for t in self.pool
                     if t.endswith("\n") and message.endswith(t.rstrip("\n")) and len(message) - i == len(t.rstrip("\n"))]
            if i in holes:
                ends.append(holes[i])
            for j in ends:
                if j == len(message):
                    return True
                if j not in reach:
                    reach.add(j)
                    todo.append(j)
        return False


def catalogue_rows(text):
    """(line number, first cell) of each table row between the catalogue markers."""
    rows, inside = [], False
    for number, line in enumerate(text.splitlines(), 1):
        if line.strip() == CATALOGUE_BEGIN:
            inside = True
        elif line.strip() == CATALOGUE_END:
            inside = False
        elif inside and line.lstrip().startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if cells and not re.fullmatch(r":?-+:?", cells[0]) and cells[0].lower() != "message":
                rows.append((number, cells[0]))
    return rows


def catalogue_problems(root):
    """Every catalogued text the program's sources cannot make, as "file:line: what" texts."""
    pool = LiteralPool(source_literals(root))
    found, rows_seen = [], 0
    for doc in guides(root):
        name = os.path.relpath(doc, root)
        for number, cell in catalogue_rows(read(doc)):
            rows_seen += 1
            texts = INLINE_CODE.findall(cell)
            if not texts:
                found.append(f"{name}:{number}: a catalogue row without a message in backticks")
            for message in texts:
                if not pool.makes(message):
                    found.append(f"{name}:{number}: not in the program's sources: {message}")
    return found, rows_seen

class RepositoryGuides(unittest.TestCase):
    def test_links_files_and_presets_exist(self):
        self.assertTrue(guides(ROOT))
        self.assertEqual(problems(ROOT), [])


class Checker(unittest.TestCase):
    """The checker on a small made-up repository: each case is one guide's text and the problem
    it must report (None: none)."""

    FILES = ("scripts/demo.sh", "server/publish", "tests/e2e/test_a.py", "docs/other.md")
    PRESETS = {"configurePresets": [{"name": "native"}], "buildPresets": [{"name": "native"}]}

    def run_case(self, text):
        with tempfile.TemporaryDirectory() as root:
            for path in self.FILES:
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write("# Other guide\n\n## A section, with (punctuation)\n" if path.endswith(".md") else "")
            with open(os.path.join(root, "CMakePresets.json"), "w") as f:
                json.dump(self.PRESETS, f)
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write("# Readme\n\n## Local part\n\n" + text + "\n")
            return problems(root)

    def test_cases(self):
        cases = [
            ("link to an existing guide", "[x](docs/other.md)", None),
            ("link to an existing section", "[x](docs/other.md#a-section-with-punctuation)", None),
            ("link to a section of the same page", "[x](#local-part)", None),
            ("link to a missing guide", "[x](docs/gone.md)", "link to a missing file: docs/gone.md"),
            ("link to a missing section", "[x](docs/other.md#gone)", "missing section: docs/other.md#gone"),
            ("link to a missing section here", "[x](#gone)", "missing section: #gone"),
            ("external link", "[x](https://example.org/a.md)", None),
            ("script in a command block", "```sh\nscripts/demo.sh --x86\n```", None),
            ("missing script in a command block", "```sh\nscripts/gone.sh\n```", "missing file: scripts/gone.sh"),
            ("missing script inline", "run `scripts/gone.sh FILE...`", "missing file: scripts/gone.sh"),
            ("script in a batch line", "```bat\nserver/publish ROOT\n```", None),
            ("glob that matches", "`tests/e2e/test_*.py`", None),
            ("glob that matches nothing", "`tests/win/*_test.cpp`", "missing file: tests/win/*_test.cpp"),
            ("build output beside its source", "`bench/minclient.exe`", None),
            ("build folder", "`build/native/tests/native_tests`", None),
            ("absolute path on a server", "`/srv/velmora/scripts/x`", None),
            ("link-like text inside a code block", "```text\n[x](gone.md)\n```", None),
            ("known preset", "```sh\ncmake --preset native\n```", None),
            ("unknown preset", "```sh\ncmake --build --preset windows-x99\n```", "unknown preset: windows-x99"),
            ("silent install with /norestart", "```bat\nmsiexec /i x.msi /qn /norestart\n```", None),
            ("silent line without /norestart", "```bat\nmsiexec /i x.msi /qn\n```", "without /norestart"),
            ("silent repair inline without it", "`msiexec /fomus {CODE} /quiet`", "without /norestart"),
            ("msiexec in a script without it", "```powershell\nStart-Process msiexec.exe -ArgumentList \"/x $p /qn\"\n```",
             "without /norestart"),
            ("msiexec with its full interface", "`msiexec /i x.msi`", None),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                found = self.run_case(text)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])


class RepositoryVersionsAndCatalogue(unittest.TestCase):
    def test_every_version_is_the_projects(self):
        found = version_problems(ROOT)
        if found:
            self.fail("\n" + "\n".join(found))

    def test_every_catalogued_message_is_in_the_sources(self):
        found, rows = catalogue_problems(ROOT)
        self.assertGreater(rows, 40)  # the catalogue is there and its markers are found
        if found:
            self.fail("\n" + "\n".join(found))


class VersionChecker(unittest.TestCase):
    """The version check on a made-up repository at version 2.3.4."""

    def run_case(self, text, cmake="project(Demo VERSION 2.3.4 LANGUAGES C)\n"):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
                f.write(cmake)
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, "docs", "guide.md"), "w") as f:
                f.write("# Guide\n\n" + text + "\n")
            return version_problems(root)

    def test_cases(self):
        cases = [
            ("the version", "fetches `/v1/NAME/?version=2.3.4`.", None),
            ("package, tag and file version", "`Demo-2.3.4.msi`, `git tag v2.3.4`, file version 2.3.4.0", None),
            ("at the end of a sentence", "This is 2.3.4.", None),
            ("a loopback address", "listens on 127.0.0.1:8443", None),
            ("two parts are not a version", "TLS 1.2, CycloneDX 1.5, nginx 1.25", None),
            ("another program's version after its name", "on nginx 1.25.1 and later", None),
            ("the same number without the name", "on 1.25.1 and later", "version 1.25.1 is not"),
            ("a specification's section", "MS-DTYP 2.5.3.2 and MS-FSCC 2.4.42", None),
            ("an older version", "fetches `?version=2.3.3`", "version 2.3.3 is not"),
            ("an older package", "`msiexec /i Demo-2.3.3.msi /qn`", "version 2.3.3 is not"),
            ("an older tag", "`git tag v2.2.0`", "version 2.2.0 is not"),
            ("a wrong file version", "file version `2.3.4.1`", "version 2.3.4.1 is not"),
            ("an older file version", "`[version]'2.3.3.0'`", "version 2.3.3.0 is not"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                found = self.run_case(text)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])
                    self.assertIn("docs/guide.md:3:", found[0])

    def test_project_version_read_from_cmake(self):
        self.assertEqual(self.run_case("2.3.5", cmake="project(\n  Demo\n  VERSION 2.3.5\n  LANGUAGES C)\n"), [])
        with self.assertRaises(ValueError):
            self.run_case("2.3.4", cmake="project(Demo LANGUAGES C)\n")


class CatalogueChecker(unittest.TestCase):
    """The catalogue check on a made-up repository: one source file and one catalogue row."""

    SOURCE = r"""
// "Commented out: never logged" is no literal.
#include "config.h"
constexpr std::string_view switchFile = "switch.txt";
std::string label(std::string_view name) { return "Updating " + std::string(name); }
void pass() {
  logger.info(label(name) + ": finished");
  logger.info("File " + std::string(switchFile) + " found; don't check for updates.");
  logger.info("Executing update process every " + std::to_string(n) + " seconds");
  return Error(joinText({"open ", path, ": the folder is a link; refusing to write through it"}));
  return Error("Get \"" + url + "\": " "redirect refused");
  return Error("Get \"" + url + "\": " + cause);
  return requestError(url, "redirect to a non-https URL refused");
  logger.info(L"Gr\x00fc\x00df" "e");
  char quote = '"';
  logger.info("caf\xC3\xA9 open");
  writeRaw("terminate called without an active exception\n");
}
"""

    def run_case(self, message):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src", "update"))
            with open(os.path.join(root, "src", "update", "schedule.cpp"), "w") as f:
                f.write(self.SOURCE)
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write("# Readme\n\n%s\n| message | meaning |\n| --- | --- |\n| %s | x |\n%s\n"
                        % (CATALOGUE_BEGIN, message, CATALOGUE_END))
            return catalogue_problems(root)

    def test_cases(self):
        cases = [
            ("a placeholder between literals", "`Updating NAME: finished`", None),
            ("a constant joined in", "`File switch.txt found; don't check for updates.`", None),
            ("the number as a placeholder", "`Executing update process every N seconds`", None),
            ("a joined error", "`open PATH: the folder is a link; refusing to write through it`", None),
            ("escaped quotes and adjacent literals", '`Get "URL": redirect refused`', None),
            ("a placeholder word inside a literal", '`Get "URL": redirect to a non-https URL refused`', None),
            ("a wide literal with escapes", "`Grüße`", None),
            ("a narrow literal with UTF-8 escapes", "`café open`", None),
            ("a line without its newline", "`terminate called without an active exception`", None),
            ("two texts in one row", "`Updating NAME: finished` or `Get \"URL\": redirect refused`", None),
            ("a changed word", "`Updating NAME: done`", "not in the program's sources: Updating NAME: done"),
            ("a word cut off", "`Updating NAME: finishe`", "Updating NAME: finishe"),
            ("a letter added", "`Updating NAME: finished.`", "Updating NAME: finished."),
            ("the start of a literal missing", "`update process every N seconds`", "update process"),
            ("a constant that is not there", "`File other.txt found; don't check for updates.`", "File other.txt"),
            ("the number written out", "`Executing update process every 10800 seconds`", "every 10800"),
            ("a text only in a comment", "`Commented out: never logged`", "Commented out"),
            ("a text across a placeholder's place", "`Updating allowedEntities: finished`", "allowedEntities"),
            ("a row without a message", "Updating NAME: finished", "without a message in backticks"),
            ("only a placeholder", "`PATH`", "not in the program's sources: PATH"),
        ]
        for name, message, expected in cases:
            with self.subTest(name):
                found, rows = self.run_case(message)
                self.assertEqual(rows, 1)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])
                    self.assertIn("README.md:6:", found[0])

    def test_rows_outside_the_markers_are_not_checked(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src"))
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write("| message | meaning |\n| --- | --- |\n| `The parameter is incorrect.` | Windows' text |\n")
            self.assertEqual(catalogue_problems(root), ([], 0))


if __name__ == "__main__":
    unittest.main()
