"""The shipped executable read as a file: PE header, imports, and its resources.

For the x86 build this is the file that ships; the x64 twin must match it except for the
machine and the optional header's magic."""

import json
import os
import re
import struct
import unittest

import harness

RT_VERSION = 16
# The build's limits (CMakeLists.txt): the unsigned file here, the signed one in the release test.
with open(os.path.join(harness.BUILD, "size-limits.json")) as f:
    SIZE_LIMIT = json.load(f)["unsigned"]  # bytes
MACHINE = {"x86": 0x14C, "x64": 0x8664}
MAGIC = {"x86": 0x10B, "x64": 0x20B}
# DLLs the file may import: the system's known DLLs (on every version from Windows 7 on), which
# are only ever mapped from the system folder. Any other DLL imported by name is looked for
# beside the executable first, where a planted copy would run as the service's account.
KNOWN_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "user32.dll", "gdi32.dll", "ws2_32.dll",
              "shell32.dll", "shlwapi.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "ntdll.dll"}


class PeFile:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, opt_size, self.characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem_version = struct.unpack_from("<HH", data, opt + 48)
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        dirs = opt + (96 if self.magic == 0x10B else 112)
        self.directories = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(sections):
            at = opt + opt_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode()
            vsize, va, rsize, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, va, max(vsize, rsize), raw))

    def offset(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError(f"RVA {rva:#x} outside every section")

    def cstring(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode()

    def imports(self):
        rva = self.directories[1][0]
        names = []
        while True:
            entry = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if not any(entry):
                return names
            names.append(self.cstring(entry[3]))
            rva += 20

    def resources(self):
        """{type: {name: {language: bytes}}} with numeric ids (names as strings)."""
        base_rva = self.directories[2][0]
        if not base_rva:
            return {}
        base = self.offset(base_rva)

        def directory(at):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                if key & 0x80000000:
                    length = struct.unpack_from("<H", self.data, base + (key & 0x7FFFFFFF))[0]
                    start = base + (key & 0x7FFFFFFF) + 2
                    key = self.data[start:start + 2 * length].decode("utf-16-le")
                yield key, target

        def walk(at, depth):
            out = {}
            for key, target in directory(at):
                if target & 0x80000000:
                    out[key] = walk(base + (target & 0x7FFFFFFF), depth + 1)
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    out[key] = self.data[self.offset(rva):self.offset(rva) + size]
            return out

        return walk(base, 0)


def parse_version_node(data, at=0):
    """One VS_VERSIONINFO-style node: (key, value, children)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if value_type == 1:  # text, value_length in characters
        raw = data[pos:pos + 2 * value_length]
        value = raw.decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = data[pos:pos + value_length]
        pos += value_length
    pos = (pos + 3) & ~3
    children = []
    while pos < end:
        child, pos = parse_version_node(data, pos)
        children.append(child)
        pos = (pos + 3) & ~3
    return (key, value, children), end


class ShippedFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(harness.EXE, "rb") as f:
            cls.pe = PeFile(f.read())

    def test_header(self):
        self.assertEqual(self.pe.machine, MACHINE[harness.ARCH])
        self.assertEqual(self.pe.magic, MAGIC[harness.ARCH])
        self.assertEqual(self.pe.subsystem, 3, "console subsystem")
        self.assertEqual(self.pe.subsystem_version, (6, 1))
        self.assertTrue(self.pe.characteristics & 0x2, "executable image")

    @unittest.skipUnless(harness.ARCH == "x86", "the size limit is the shipped 32-bit file's")
    def test_size(self):
        size = os.path.getsize(harness.EXE)
        print(f"{os.path.basename(harness.EXE)}: {size} bytes, limit {SIZE_LIMIT}")
        self.assertLessEqual(size, SIZE_LIMIT, f"{size} bytes, over the limit of {SIZE_LIMIT}")

    def test_imports_only_known_dlls(self):
        imports = [name.lower() for name in self.pe.imports()]
        self.assertIn("kernel32.dll", imports)
        self.assertEqual([name for name in imports if name not in KNOWN_DLLS], [])
        # Nor loaded late by name through the delay-load table.
        self.assertEqual(self.pe.directories[13], (0, 0), "delay-load import directory")

    def test_one_version_resource_and_nothing_else(self):
        # No icon (3, 14), no manifest (24): the version information is the only resource.
        resources = self.pe.resources()
        self.assertEqual(list(resources), [RT_VERSION])
        self.assertEqual(list(resources[RT_VERSION]), [1])
        self.assertEqual(list(resources[RT_VERSION][1]), [0x0409])

    def test_version_resource(self):
        data = self.pe.resources()[RT_VERSION][1][0x0409]
        (key, fixed, children), _ = parse_version_node(data)
        self.assertEqual(key, "VS_VERSION_INFO")
        fields = struct.unpack("<13I", fixed)
        self.assertEqual(fields[0], 0xFEEF04BD)
        self.assertRegex(harness.VERSION, r"^\d+\.\d+\.\d+$", "VELMORA_VERSION from the build")
        major, minor, patch = (int(part) for part in harness.VERSION.split("."))
        packed = ((major << 16) | minor, patch << 16)  # the fourth part is 0
        self.assertEqual(fields[2:4], packed, f"file version {harness.VERSION}.0")
        self.assertEqual(fields[4:6], packed, f"product version {harness.VERSION}.0")
        self.assertEqual(fields[6:13], (0x3F, 0, 0x40004, 1, 0, 0, 0),
                         "flags mask, flags, OS, type, subtype, date")

        blocks = {child[0]: child for child in children}
        self.assertEqual(set(blocks), {"StringFileInfo", "VarFileInfo"})
        tables = blocks["StringFileInfo"][2]
        self.assertEqual([t[0] for t in tables], ["040904B0"])
        strings = {entry[0]: entry[1] for entry in tables[0][2]}
        self.assertEqual(len(tables[0][2]), 6)
        self.assertEqual(strings["FileDescription"],
                         "Windowsdienst f\u00fcr den Updatecheck und Aktualisierung der gesicherten Maildom\u00e4nen")
        self.assertEqual(strings["FileVersion"], f"v{harness.VERSION}.0")
        self.assertEqual(strings["ProductName"], "Velmora")
        self.assertEqual(strings["ProductVersion"], f"v{harness.VERSION}.0")
        self.assertEqual(strings["CompanyName"], "Almerit")
        self.assertIn("Almerit", strings["LegalCopyright"])

        var = blocks["VarFileInfo"][2]
        self.assertEqual([(v[0], v[1]) for v in var], [("Translation", struct.pack("<HH", 0x0409, 0x04B0))])


class UpdateServerRecordTest(unittest.TestCase):
    """The build notes the update server it compiled into the program beside it, so that a
    release can say which server an executable targets without running it."""

    def test_the_record_names_the_server_in_the_program(self):
        with open(os.path.join(harness.BUILD, "update-server.txt"), "rb") as f:
            record = f.read()
        self.assertTrue(record.endswith(b"\n") and record.count(b"\n") == 1, record)
        server = record[:-1]
        self.assertEqual(server.decode(), harness.SERVER)  # the build's setting
        with open(harness.EXE, "rb") as f:
            program = f.read()
        # The whole name as a string of its own, not a part of a longer one.
        found = re.search(rb"(?<![-.:0-9A-Za-z])" + re.escape(server) + rb"\0", program)
        self.assertIsNotNone(found, f"{server!r} is not a string of its own in {harness.EXE}")


if __name__ == "__main__":
    unittest.main()
