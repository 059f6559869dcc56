"""The guides' relative links and the repository files, scripts and presets they name.

A reader copies commands out of the guides and follows their links; a renamed script, a moved
section or a dropped preset should fail here, not on a reader's machine.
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
    return found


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
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                found = self.run_case(text)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])


if __name__ == "__main__":
    unittest.main()
