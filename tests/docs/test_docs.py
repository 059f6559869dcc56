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
# follows the name of another program ("nginx 1.25.1") or of a Microsoft protocol document whose
# sections it numbers ("MS-FSA 2.1.5.15.11").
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
# parts that vary written as the placeholder words below. The check runs both ways:
#
# - Each row's text must be one that one place in src/ builds: the string literals of one
#   statement in their order (a "site"), each gap between them (code that is not a literal) filled
#   by a placeholder word, by a constant (a literal without blanks, such as a file name), by the
#   text of a site in a function the gap calls (`label(file)`), or by a literal that a caller
#   passes to the site's function (`moveFailure(..., "a new folder would be the same.")`).
# - Each literal of src/ that reads as words (a blank between two letters) must be part of some
#   row's text, unless NOT_MESSAGES names it: a text the program writes has a row.
# - A row's level must be its site's: "information" for a text logged with info(), "error"
#   (also "error (event 3, ...)") for one logged with error(), anything else ("error
#   (reason)", "(finding)", ...) for a text that becomes part of another, such as an Error's. A
#   site inherits the levels of the statements that use its function's result. An event ID
#   named in a row is the one the event log writes for that level.
CATALOGUE_BEGIN = "<!-- catalogue -->"
CATALOGUE_END = "<!-- end catalogue -->"
PLACEHOLDERS = ("ACCOUNT", "ACTION", "ARG", "ERROR", "FILE", "FINDING", "FOLDER", "LIST", "LOCATION",
                "N", "NAME", "PATH", "REASON", "REASONS", "SERVICE", "STATUS", "URL", "WHAT")
PLACEHOLDER = re.compile(r"\b(?:%s)\b" % "|".join(PLACEHOLDERS))
# Literals in src/ that read as words but are no message: names, descriptions and what the
# program hands to Windows.
NOT_MESSAGES = {
    "Almerit - Holmfarn Velmora Updater",  # the service's name, display name and event source
    "Dieser Dienst überprüft regelmäßig im Hintergrund auf eine neue Version und aktualisiert die als "
    "sicher eingestuften Maildomänen",  # the service's description
    "Accept-Encoding: gzip",  # a request header
    "remove ",  # the prefix of a removal's error, which the schedule drops: only a success is logged
}
# Functions whose literals are no message of their own: HTTP's reason phrases, the STATUS of
# `Statuscode: STATUS`.
NOT_MESSAGE_FUNCTIONS = {"statusText"}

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
WORDS = re.compile(r"[^\W\d_][^\w\n]*\s[^\w\n]*[^\W\d_]")
LOGGER_CALL = re.compile(r"(?:\.|->)\s*(info|error)\s*\(")
FUNCTION = re.compile(r"\b(\w+)\s*\(([^;{}()]|\([^;{}()]*\))*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>]+\s*)?\{")
CALLED = re.compile(r"\b(\w+)\s*\(")
ERROR_TEXT = re.compile(r"\b(?:message|cause)\b")
KEYWORDS = {"if", "for", "while", "switch", "return", "catch", "sizeof", "static_assert"}
LEVEL_WORDS = {"info": "information", "error": "error"}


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


def lexed(text):
    """[(start, end, value)] of a source's string literals, adjacent ones joined as the compiler
    joins them, and the text with comments, literals and character literals blanked out (same
    length), for finding statements and calls."""
    found, code = [], list(text)
    for m in TOKEN.finditer(text):
        if not (m.group("comment") or m.group("char")):
            wide = m.group(0)[0] in "uUL" and not m.group(0).startswith("u8")
            value = m.group("rawbody") if m.group("raw") else decode(m.group("body"), wide)
            if found and not text[found[-1][1]:m.start()].strip():
                found[-1] = (found[-1][0], m.end(), found[-1][2] + value)
            else:
                found.append((m.start(), m.end(), value))
        code[m.start():m.end()] = " " * (m.end() - m.start())
    return found, "".join(code)


def literals(text):
    """The string literals of one C++ source, adjacent ones joined as the compiler joins them."""
    return [value for _, _, value in lexed(text)[0] if value]


class Site:
    """The literals of one statement in their order, and the code between them: parts are
    ("text", literal) or ("gap", code)."""

    def __init__(self, path, line, parts, statement, function, raw=""):
        self.path, self.line, self.parts, self.statement, self.function = path, line, parts, statement, function
        self.raw = raw

    def where(self):
        return f"{self.path}:{self.line}"

    def template(self):
        """The site as a row would write it: WHAT for each gap, the first of alternatives."""
        first = [slot[0] for slot in self.parts]
        return "".join("WHAT" if isinstance(o, Gap) else o for o in first).rstrip("\n")

    def literals(self):
        return [o for slot in self.parts for o in slot if not isinstance(o, Gap)]


def statements(code):
    """[(start, end)] of the statements of a source whose literals are blanked: split at ; and at
    braces, except the braces of a list handed to a call (`joinText({...})`)."""
    bounds, start, keep = [], 0, []
    for i, ch in enumerate(code):
        if ch == "{":
            before = code[:i].rstrip()
            inner = before.endswith("(") or bool(keep and keep[-1])
            keep.append(inner)
            if not inner:
                bounds.append((start, i))
                start = i + 1
        elif ch == "}":
            inner = keep.pop() if keep else False
            if not inner:
                bounds.append((start, i))
                start = i + 1
        elif ch == ";" and not (keep and keep[-1]):
            bounds.append((start, i))
            start = i + 1
    bounds.append((start, len(code)))
    # `if (...) return ...;`: the condition's literals are no part of what is returned.
    split = []
    for start, end in bounds:
        cuts = [m.start() for m in re.finditer(r"\breturn\b", code[start:end])]
        for cut in cuts:
            split.append((start, start + cut))
            start += cut
        split.append((start, end))
    return split


def functions(code):
    """[(name, body start, body end)] of the function definitions in a source (literals blanked)."""
    found = []
    for m in FUNCTION.finditer(code):
        if m.group(1) in KEYWORDS:
            continue
        depth, i = 0, m.end() - 1
        for i in range(m.end() - 1, len(code)):
            depth += {"{": 1, "}": -1}.get(code[i], 0)
            if depth == 0:
                break
        found.append((m.group(1), m.end(), i))
    return found


def operand(code, backwards):
    """The operand next to a literal: the code up to the first unmatched bracket or comma."""
    depth, chars = 0, reversed(code) if backwards else code
    out = []
    for ch in chars:
        opening, closing = ("(", ")") if not backwards else (")", "(")
        if ch in "([{" if not backwards else ch in ")]}":
            depth += 1
        elif ch in ")]}" if not backwards else ch in "([{":
            if depth == 0:
                break
            depth -= 1
        elif ch in ",;" and depth == 0:
            break
        out.append(ch)
    text = "".join(reversed(out) if backwards else out).strip()
    return text.strip("+").strip()


def unclosed_calls(code):
    """The names of the calls whose argument lists are open at the end of code ("{" for a
    braced list)."""
    stack = []
    for m in re.finditer(r"(\w+)?\s*([(){}])", code):
        if m.group(2) in "({":
            stack.append(m.group(1) or "" if m.group(2) == "(" else "{")
        elif stack:
            stack.pop()
    return stack


def joined_here(code):
    """Whether a comma at the end of code joins text: in the braced list of a joinText call."""
    calls = unclosed_calls(code)
    return len(calls) >= 2 and calls[-1] == "{" and calls[-2] == "joinText"


GAP = None  # an option of a slot that is code, not a literal
OPENERS = re.compile(r"(?:(?:std::)?[\w:.]*\(\{?|\{)\s*$")
CLOSERS = re.compile(r"^\s*(?:\}?\))+")


class Gap(str):
    """Code between literals that puts something into the text."""


def split_gap(code):
    """Code between two literals of one statement: (kind, code) with kind "none" (nothing joined
    in: a call's brackets, a ternary's condition), "alternative" (a ternary's ':', with the code
    of the other branch if it is no literal) or "gap"."""
    inner = code.strip()
    for _ in range(4):
        inner = CLOSERS.sub("", OPENERS.sub("", inner)).strip()
    inner = inner.strip("+,").strip()
    if not inner:
        return "none", ""
    if inner.endswith("?"):
        return "none", ""
    if inner == ":":
        return "alternative", ""
    if inner.startswith(":"):  # `"a" : expr ...`: the other branch is code
        return "alternative", inner[1:].split(",")[0].strip()
    if "?" in inner and inner.endswith(":"):  # `cond ? expr : "a"`
        return "alternative", inner.split("?", 1)[1][:-1].strip()
    return "gap", inner


def sites_of(root, variables=None):
    """Every site of src/: slots, each a list of options (a literal, or a Gap of code); the
    sites whose text a variable holds, by (function, variable), into variables."""
    found = []
    variables = {} if variables is None else variables
    for pattern in ("src/**/*.cpp", "src/**/*.h", "src/**/*.h.in"):
        for path in sorted(glob.glob(os.path.join(root, pattern), recursive=True)):
            text = read(path)
            lits, code = lexed(text)
            # An #include's name is no text; a line of the preprocessor ends a statement.
            lits = [lit for lit in lits if not re.match(r"\s*#", text[text.rfind("\n", 0, lit[0]) + 1:lit[0]])]
            if not lits:
                continue
            code = re.sub(r"(?m)^\s*#.*$", lambda m: ";" + " " * (len(m.group(0)) - 1), code)
            defs = functions(code)
            rel = os.path.relpath(path, root)
            built = {}  # (function, variable) -> the site whose text the variable holds
            for start, end in statements(code):
                inside = [lit for lit in lits if start <= lit[0] < end]
                function = next((name for name, b, e in reversed(defs) if b <= start and end <= e + 1), None)
                if not inside:
                    more = re.match(r"\s*(\w+)\s*\+=\s*(.*\S)\s*$", code[start:end], re.S)
                    if more and (function, more.group(1)) in built:
                        built[function, more.group(1)].parts.append([Gap(more.group(2))])
                    continue
                head = code[start:inside[0][0]]
                slots = []
                # `text += "..."` goes on with the text built before; without one, with its value.
                appended = re.search(r"(\w+)\s*\+=\s*$", head)
                # `x + (cond ? "a" : "b")`: what stands before the ternary's condition.
                joined = re.sub(r"\(\s*[^()?]*(?:\([^()]*\)[^()?]*)*\?\s*$", "", head.rstrip()).rstrip()
                if appended:
                    slots.append([Gap(appended.group(1))])
                elif joined.endswith("+") or (joined.endswith(",") and joined_here(joined)):
                    slots.append([Gap(operand(joined[:-1], True))])
                for i, (lstart, _, value) in enumerate(inside):
                    kind, other = split_gap(code[inside[i - 1][1]:lstart]) if i else ("none", "")
                    if kind == "alternative" and not other:
                        slots[-1].append(value)
                        continue
                    if kind == "alternative":
                        slots[-1].append(Gap(other))
                    elif kind == "gap":
                        between = code[inside[i - 1][1]:lstart]
                        if "," in between and not joined_here(code[start:lstart]) and "+" not in between:
                            # Another argument of a call: a text of its own.
                            if any(isinstance(o, str) and not isinstance(o, Gap) and o for sl in slots for o in sl):
                                found.append(Site(rel, text.count("\n", 0, inside[0][0]) + 1, slots, code[start:end],
                                                  function, text[start:end]))
                            slots = []
                        else:
                            slots.append([Gap(other)])
                    slots.append([value])
                tail = code[inside[-1][1]:end]
                kind, other = split_gap(tail.split(";")[0])
                if tail.lstrip().startswith("+") or (tail.lstrip().startswith(",") and
                                                     joined_here(code[start:inside[-1][1]])):
                    slots.append([Gap(operand(tail.lstrip()[1:], False))])
                elif kind == "alternative" and other:
                    slots[-1].append(Gap(other))
                elif "prefixed" in unclosed_calls(head):
                    slots.append([Gap("message")])
                if appended and (function, appended.group(1)) in built:
                    built[function, appended.group(1)].parts += slots[1:]
                elif any(isinstance(o, str) and not isinstance(o, Gap) and o for slot in slots for o in slot):
                    site = Site(rel, text.count("\n", 0, inside[0][0]) + 1, slots, code[start:end], function, text[start:end])
                    found.append(site)
                    assigned = re.match(r"\s*(?:[\w:<>]+\s+)?(\w+)\s*=[^=]", head)
                    if assigned:
                        built[function, assigned.group(1)] = variables[function, assigned.group(1)] = site
    return found


class Program:
    """What src/ can write: its sites, the literals its calls pass to each function, the levels
    each function's result is logged at, and the event IDs of the event log."""

    def __init__(self, root):
        self.variables = {}
        self.sites = sites_of(root, self.variables)
        # Texts made of an error's text and more, such as "ERROR (REASONS)".
        self.decorated = [s for s in self.sites if isinstance(s.parts[0][0], Gap) and ERROR_TEXT.search(s.parts[0][0])]
        self.by_function = {}
        for site in self.sites:
            self.by_function.setdefault(site.function, []).append(site)
        self.constants = {o for site in self.sites for o in site.literals() if o and not re.search(r"\s", o)}
        self.statements = []
        for pattern in ("src/**/*.cpp", "src/**/*.h"):
            for path in glob.glob(os.path.join(root, pattern), recursive=True):
                lits, code = lexed(read(path))
                defs = functions(code)
                for start, end in statements(code):
                    function = next((n for n, b, e in reversed(defs) if b <= start and end <= e + 1), None)
                    self.statements.append((code[start:end], function))
        # function -> the functions whose bodies call it
        self.caller_functions = {}
        for statement, function in self.statements:
            for name in set(CALLED.findall(statement)) - KEYWORDS:
                if function and name != function:
                    self.caller_functions.setdefault(name, set()).add(function)
        # A function whose text becomes another's prefix (`e.prefixed(openPrefix())`): its
        # sites go on with that text.
        for statement, _ in self.statements:
            for name in re.findall(r"\bprefixed\s*\(\s*(\w+)\s*\(", statement):
                for site in self.by_function.get(name, []):
                    if not isinstance(site.parts[-1][0], Gap):
                        site.parts.append([Gap("message")])
        self.event_ids = {}
        for path in glob.glob(os.path.join(root, "src/**/eventlog*.cpp"), recursive=True):
            for level, number in re.findall(r"\b(info|error)EventId\s*=\s*(\d+)", read(path)):
                self.event_ids[LEVEL_WORDS[level]] = int(number)

    def levels(self, site):
        """How a site's text is written: {"information", "error", "part"} ("part": into another
        text, such as an Error's)."""
        return self.statement_levels(site.statement, site.function, set())

    def statement_levels(self, statement, function, seen):
        logged = {LEVEL_WORDS[m] for m in LOGGER_CALL.findall(statement)}
        if logged:
            return logged
        if not re.match(r"\s*return\b", statement) or function is None or function in seen:
            return {"part"}
        seen.add(function)
        found = set()
        for other, caller in self.statements:
            if re.search(r"\b%s\s*\(" % re.escape(function), other) and not FUNCTION.search(other):
                found |= self.statement_levels(other, caller, seen)
        return found or {"part"}

    def ends(self, message, start, site, depth, used):
        """The ends of every way the site makes message[start:end]; the sites that helped, in used."""
        positions, lines = {start}, set()
        for slot in site.parts:
            reached = set()
            for pos in positions:
                for option in slot:
                    if isinstance(option, Gap):
                        reached |= self.gap_ends(message, pos, option, site, depth, used)
                    elif message.startswith(option, pos):
                        reached.add(pos + len(option))
                    elif "\n" in option and message[pos:] == option[:option.index("\n")]:
                        lines.add(len(message))  # a row shows a text's first line, without its newline
            positions = reached
            if not positions:
                break
        return positions | lines

    def gap_ends(self, message, pos, gap, site, depth, used):
        reached = {pos}
        m = PLACEHOLDER.match(message, pos)
        if m:
            reached.add(m.end())
        if not re.search(r"\bmessage\b", gap):  # a name or a number; an error's text is no constant
            reached |= {pos + len(c) for c in self.constants if message.startswith(c, pos)}
        if depth < 4:
            # A site of a function the gap calls, or of a function that calls the site's own
            # (what it passes in).
            others = [o for name in set(CALLED.findall(gap)) - KEYWORDS for o in self.by_function.get(name, [])]
            others += [o for caller in self.caller_functions.get(site.function, ()) for o in self.by_function.get(caller, [])
                       if site.function and re.search(r'\b%s\s*\([^()]*"' % re.escape(site.function), o.raw)]
            if (site.function, gap) in self.variables:
                others.append(self.variables[site.function, gap])
            if ERROR_TEXT.search(gap):
                others += self.decorated
            for other in others:
                if other is site:
                    continue
                found = self.ends(message, pos, other, depth + 1, used)
                if found:
                    used.add(other)
                    reached |= found
        return reached


def row_level(cell):
    """A level cell as a site's level: "information", "error" or "part"."""
    cell = cell.strip().lower()
    if cell == "information" or cell.startswith("information (event"):
        return "information"
    if cell == "error" or cell.startswith("error (event"):
        return "error"
    return "part"


def catalogue_rows(text):
    """(line number, cells, header) of each table row between the catalogue markers."""
    rows, inside, header = [], False, []
    for number, line in enumerate(text.splitlines(), 1):
        if line.strip() == CATALOGUE_BEGIN:
            inside = True
        elif line.strip() == CATALOGUE_END:
            inside = False
        elif inside and line.lstrip().startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if cells and cells[0].lower() == "message":
                header = [c.lower() for c in cells]
            elif cells and not re.fullmatch(r":?-+:?", cells[0]):
                rows.append((number, cells, header))
    return rows


def catalogue_problems(root):
    """What is wrong between the catalogue and src/, as "file:line: what" texts: a row whose
    text no site makes or whose level or event ID is not its site's, and a text of the program
    without a row (with the row to add)."""
    program = Program(root)
    found, rows_seen, covered, named = [], 0, set(), set()
    for doc in guides(root):
        name = os.path.relpath(doc, root)
        for number, cells, header in catalogue_rows(read(doc)):
            rows_seen += 1
            texts = INLINE_CODE.findall(cells[0])
            named.update(t for cell in cells for t in INLINE_CODE.findall(cell))
            if not texts:
                found.append(f"{name}:{number}: a catalogue row without a message in backticks")
            level = cells[header.index("level")] if "level" in header and len(cells) > header.index("level") else None
            for message in texts:
                if not PLACEHOLDER.sub("", message).strip():
                    found.append(f"{name}:{number}: not a text of the program, only placeholders: {message}")
                    continue
                makers = []
                for site in program.sites:
                    used = set()
                    if len(message) in program.ends(message, 0, site, 0, used):
                        makers.append(site)
                        covered.add(site)
                        covered.update(used)
                if not makers:
                    found.append(f"{name}:{number}: no place in src/ writes this text: {message}")
                    continue
                if level is None:
                    continue
                wanted = row_level(level)
                levels = set().union(*(program.levels(site) for site in makers))
                # An Error's text may reach the log as an error further on.
                if wanted not in levels and not (wanted == "error" and "part" in levels):
                    places = ", ".join(site.where() for site in makers)
                    found.append(f"{name}:{number}: level {level!r}, but {places} writes it as "
                                 f"{' or '.join(sorted(levels)).replace('part', 'part of another text')}: {message}")
                event = re.search(r"\bevent (\d+)", level)
                if event and program.event_ids.get(wanted) != int(event.group(1)):
                    found.append(f"{name}:{number}: event {event.group(1)}, but the event log writes "
                                 f"{wanted} with ID {program.event_ids.get(wanted)}: {message}")
    for site in program.sites:
        if not WORDS.search(site.template().replace("WHAT", "x")) or site in covered \
                or not re.search(r"[^\W\d_]{2}", "".join(site.literals())) or site.function in NOT_MESSAGE_FUNCTIONS:
            continue
        # Named in a row's other cells: a part that a row's placeholder stands for.
        if all(o in NOT_MESSAGES for o in site.literals() if re.search(r"[^\W\d_]{2}", o)) or \
                any(len(text) in program.ends(text, 0, site, 0, set()) for text in named):
            continue
        level = " or ".join(sorted(program.levels(site))).replace("part", "error (reason)")
        found.append(f"{site.where()}: no catalogue row for: | `{site.template()}` | {level} | ... | ... |")
    return found, rows_seen


class RepositoryGuides(unittest.TestCase):
    def test_links_files_and_presets_exist(self):
        self.assertTrue(guides(ROOT))
        self.assertEqual(problems(ROOT), [])


class ProtectedAccessList(unittest.TestCase):
    """The data folders' access list wherever it is spelt out: the service's own, the package's
    for the install folder, and the guide's scripts that make the data folder beforehand (an
    SDDL text, and icacls grants). A list changed in one place only fails here."""

    RIGHTS = {"F": "FA", "RX": "0x1200a9"}
    SIDS = {"S-1-5-18": "SY", "S-1-5-32-544": "BA", "S-1-5-32-545": "BU"}

    def test_one_list_everywhere(self):
        guard = re.search(r'protectedFolderSddl\s*=\s*L"(?:O:\w\w)?([^"]+)"',
                          read(os.path.join(ROOT, "src", "datafolder", "folderguard.h"))).group(1)
        package = re.search(r"protected_sddl='([^']+)'", read(os.path.join(ROOT, "packaging", "build-msi.sh"))).group(1)
        self.assertEqual(package, guard)
        guide = read(os.path.join(ROOT, "docs", "admin.md"))
        texts = re.findall(r"D:P(?:\([^)]*\))+", guide)
        grants = re.findall(r"icacls .*/inheritance:r /grant:r ((?:\*\S+ ?)+)", guide)
        self.assertTrue(texts and grants)
        for grant in grants:
            entries = re.findall(r"\*(S-[\d-]+):\(OI\)\(CI\)(\w+)", grant)
            texts.append("D:P" + "".join(f"(A;OICI;{self.RIGHTS[right]};;;{self.SIDS[sid]})" for sid, right in entries))
        for text in texts:
            self.assertEqual(text, guard)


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

    def test_the_catalogue_and_the_programs_texts_agree(self):
        found, rows = catalogue_problems(ROOT)
        self.assertGreater(rows, 40)  # the catalogue is there and its markers are found
        if found:
            self.fail("\nThe message catalogue (docs/admin.md) and src/ disagree; HACKING.md, \"The message "
                      "catalogue\", says how to fix each line:\n" + "\n".join(found))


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
            ("a protocol document's section", "MS-DTYP 2.5.3.2 and MS-FSCC 2.4.42", None),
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
    """The catalogue check on a made-up repository: a few sources and one catalogue row."""

    SOURCES = {
        "src/update/schedule.cpp": r"""
// "Commented out: never logged" is no literal.
#include "config.h"
constexpr std::string_view switchFile = "switch.txt";
std::string label(std::string_view name) { return "Updating " + std::string(name); }
void pass() {
  logger.info(label(name) + ": finished");
  logger.info("File " + std::string(switchFile) + " found; don't check for updates.");
  logger.info("Executing update process every " + std::to_string(n) + " seconds");
  logger.error(e.prefixed(label(name) + ": ").message());
  logger.info(label(name) + (underSwitch ? "" : ": start"));
  logger.info(L"Gr\x00fc\x00df" "e wide");
  logger.info("caf\xC3\xA9 open");
}
""",
        "src/update/download.cpp": r"""
Error requestError(std::string_view url, std::string_view cause) {
  return Error("Get \"" + url + "\": " + std::string(cause));
}
Result<Head> follow() {
  std::string cause = sent.error().message();
  if (timedOut()) cause += " (time limit exceeded)";
  if (!sent) return requestError(url, cause);
  if (scheme != "https") return requestError(url, "redirect to a non-https URL refused");
  return Error(joinText({"open ", path, ": the folder is a link; refusing to write through it"}));
}
""",
        "src/program.cpp": r"""
void Program::Stop() {
  logger_->info("Stopping service");
  char quote = '"';
}
void fault() { writeRaw("terminate called without an active exception\n"); }
std::string usage(std::string_view name) {
  std::string text = "Usage of ";
  text += name;
  text += ":\n  -service string\n";
  return text;
}
""",
        "src/service/eventlog-win32.cpp": "constexpr DWORD infoEventId = 1;\nconstexpr DWORD errorEventId = 3;\n",
    }
    # Every text of the sources above, one row each: the catalogue they need.
    ROWS = [
        ("`Updating NAME: finished`", "information"),
        ("`File switch.txt found; don't check for updates.`", "information"),
        ("`Executing update process every N seconds`", "information"),
        ("`Updating NAME: REASON`", "error"),
        ("`Updating NAME: start` or `Updating NAME`", "information"),
        ("`Grüße wide`", "information"),
        ("`café open`", "information"),
        ('`Get "URL": ERROR (time limit exceeded)`', "error (reason)"),
        ('`Get "URL": redirect to a non-https URL refused`', "error (reason)"),
        ("`open PATH: the folder is a link; refusing to write through it`", "error (reason)"),
        ("`Stopping service`", "information (event 1)"),
        ("`terminate called without an active exception`", "console"),
        ("`Usage of FILE:`", "console"),
    ]

    def run_case(self, rows, sources=None):
        with tempfile.TemporaryDirectory() as root:
            for path, text in (sources or self.SOURCES).items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write("# Readme\n\n%s\n| message | level | cause |\n| --- | --- | --- |\n%s\n%s\n" % (
                    CATALOGUE_BEGIN, "\n".join(f"| {m} | {level} | x |" for m, level in rows), CATALOGUE_END))
            return catalogue_problems(root)

    def test_the_whole_catalogue_passes(self):
        self.assertEqual(self.run_case(self.ROWS), ([], len(self.ROWS)))

    def test_a_row_the_program_does_not_write(self):
        cases = [
            ("a changed word", "`Updating NAME: done`"),
            ("a word cut off", "`Updating NAME: finishe`"),
            ("a letter added", "`Updating NAME: finished.`"),
            ("the start of a literal missing", "`update process every N seconds`"),
            ("a constant that is not there", "`File other.txt found; don't check for updates.`"),
            ("the number written out", "`Executing update process every 10800 seconds`"),
            ("a text only in a comment", "`Commented out: never logged`"),
            ("a text across a placeholder's place", "`Updating allowedEntities: finished`"),
            # Literals of two places joined: each is real, the program never writes them together.
            ("texts of two places joined", "`Stopping service: finished`"),
            ("a site's literals out of their order", "`: finished Updating NAME`"),
            ("a row without a message", "Updating NAME: finished"),
            ("only a placeholder", "`PATH`"),
        ]
        for name, message in cases:
            with self.subTest(name):
                found, rows = self.run_case(self.ROWS + [(message, "information")])
                self.assertEqual(rows, len(self.ROWS) + 1)
                self.assertEqual(len(found), 1, found)
                self.assertIn(f"README.md:{6 + len(self.ROWS)}:", found[0])

    def test_a_row_with_the_wrong_level_or_event(self):
        cases = [
            ("information logged as an error", 0, "error", "level 'error', but src/update/schedule.cpp:"),
            ("an error as information", 3, "information", "writes it as error"),
            ("an error's text as information", 9, "information", "writes it as part of another text"),
            ("the error event for information", 10, "information (event 3)", "writes information with ID 1"),
        ]
        for name, index, level, message in cases:
            with self.subTest(name):
                rows = list(self.ROWS)
                rows[index] = (rows[index][0], level)
                found, _ = self.run_case(rows)
                self.assertEqual(len(found), 1, found)
                self.assertIn(f"README.md:{6 + index}:", found[0])
                self.assertIn(message, found[0])

    def test_a_text_without_a_row_is_named_with_the_row_to_add(self):
        sources = dict(self.SOURCES)
        sources["src/datafolder/store.cpp"] = (
            "Error refusal(int links) {\n"
            "  return Error(joinText({\"the file has \", std::to_string(links), \" links; it stays\"}));\n}\n")
        found, _ = self.run_case(self.ROWS, sources)
        self.assertEqual(found, ["src/datafolder/store.cpp:2: no catalogue row for: "
                                 "| `the file has WHAT links; it stays` | error (reason) | ... | ... |"])
        # Each row missing from the whole catalogue is named by its place.
        for index in (0, 6, 9, 11):
            with self.subTest(self.ROWS[index][0]):
                found, _ = self.run_case(self.ROWS[:index] + self.ROWS[index + 1:])
                self.assertEqual(len(found), 1, found)
                self.assertIn(": no catalogue row for: | `", found[0])

    def test_rows_outside_the_markers_are_not_checked(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src"))
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write("| message | meaning |\n| --- | --- |\n| `The parameter is incorrect.` | Windows' text |\n")
            self.assertEqual(catalogue_problems(root), ([], 0))


if __name__ == "__main__":
    unittest.main()
