#!/usr/bin/env python3
"""Writes the CycloneDX 1.5 bill of materials of a release: the program, the package, and what
the linker pulled into the program from the toolchain, read from the link map, each library
named by the Debian package that installed it (a purl), by its upstream project's CPE, with its
supplier, version and licence.
  make-sbom.py --exe EXE --msi MSI --version X.Y.Z --commit SHA --epoch SECONDS --map LINK.map
               --output sbom.cdx.json
  make-sbom.py --rehash SBOM --exe EXE --msi MSI --output sbom.cdx.json
The second form gives a bill of materials the hashes (and with them the serial number) of other
files of the same release, everything else unchanged: verify-release.sh compares a signed
release's bill of materials with the rebuild's that way."""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import urllib.parse
import uuid

NAMESPACE = uuid.UUID("D4689A24-2535-4E53-8333-0323534AEFE1")  # the package's upgrade code
PRODUCT = "Almerit - Holmfarn Velmora Updater"
SUPPLIER = {"name": "Almerit"}

# What each library is, upstream. Licences as Debian's copyright files of the installing
# packages give them for the parts that are linked (/usr/share/doc/PACKAGE/copyright):
# - zlib (libz-mingw-w64-dev): Zlib.
# - libstdc++ and libgcc (g++-/gcc-mingw-w64-i686-win32): GPL-3+ with the GCC Runtime Library
#   Exception 3.1.
# - the mingw-w64 CRT (mingw-w64-i686-dev): "Files: *" ZPL-2.1 (the import libraries, the
#   msvcrt additions); "Files: mingw-w64-crt/crt/*" public domain (the start-up code, crt2.o and
#   libmingw32.a's members, mingw_matherr).
# - winpthreads (mingw-w64-i686-dev, libpthread.a = libwinpthread.a): "winpthreads/*" expat
#   (MIT); its pthread.h BSD-3-clause; src/clock.c public domain (linked: clock_gettime).
# SPDX has no identifier for the public domain: LicenseRef-public-domain, as Debian names it.
# CPE: the dictionary's names where they are known (zlib:zlib, gnu:gcc for GCC's runtime);
# mingw-w64 has none that could be confirmed, so its libraries carry the purl only.
LIBRARIES = {
    "zlib": {
        "description": "compression (gzip bodies), linked statically",
        "licence": "Zlib",
        "supplier": {"name": "zlib project (Jean-loup Gailly, Mark Adler)", "url": ["https://zlib.net/"]},
        "cpe": "cpe:2.3:a:zlib:zlib:{version}:*:*:*:*:*:*:*",
    },
    "libstdc++": {
        "description": "GCC's C++ standard library, linked statically",
        "licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "supplier": {"name": "GNU Project (Free Software Foundation)", "url": ["https://gcc.gnu.org/"]},
        "cpe": "cpe:2.3:a:gnu:gcc:{version}:*:*:*:*:*:*:*",
    },
    "libgcc": {
        "description": "GCC's low-level runtime and unwinder, linked statically",
        "licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "supplier": {"name": "GNU Project (Free Software Foundation)", "url": ["https://gcc.gnu.org/"]},
        "cpe": "cpe:2.3:a:gnu:gcc:{version}:*:*:*:*:*:*:*",
    },
    "mingw-w64-crt": {
        "description": "the mingw-w64 C runtime start-up code and import libraries, linked statically",
        "licence": "ZPL-2.1 AND LicenseRef-public-domain",
        "supplier": {"name": "mingw-w64 project", "url": ["https://www.mingw-w64.org/"]},
        "cpe": None,
    },
    "winpthreads": {
        "description": "POSIX threads for mingw-w64 (used by the C++ runtime), linked statically",
        "licence": "MIT AND BSD-3-Clause AND LicenseRef-public-domain",
        "supplier": {"name": "mingw-w64 project", "url": ["https://www.mingw-w64.org/"]},
        "cpe": None,
    },
}


def library_of(path, package):
    """The library a toolchain file belongs to, by the Debian package that installed it."""
    name = os.path.basename(path)
    if package == "libz-mingw-w64-dev":
        return "zlib"
    if package.startswith("g++-mingw-w64-") and name == "libstdc++.a":
        return "libstdc++"
    if package.startswith("gcc-mingw-w64-") and name in ("libgcc.a", "libgcc_eh.a", "crtbegin.o", "crtend.o"):
        return "libgcc"
    if package.startswith("mingw-w64-") and package.endswith("-dev"):
        return "winpthreads" if name in ("libpthread.a", "libwinpthread.a") else "mingw-w64-crt"
    raise SystemExit(f"make-sbom.py: the link pulled in {path} (Debian package {package}), "
                     "which is no known library: add it to make-sbom.py")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def link_inputs(map_path):
    """From GNU ld's link map: the archive members it pulled in and what needed each, as
    (needed file, file that needed it) pairs, and the object files it loaded."""
    pairs, loaded = [], []
    member = None
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    section = False
    for line in lines:
        if line.startswith("Archive member included to satisfy reference by file"):
            section = True
            continue
        if section and line and not line[0].isspace() and "(" not in line.split()[0]:
            section = False  # the next part of the map
        if section and line.strip():
            if not line[0].isspace():
                parts = line.split()
                member = parts[0]
                if len(parts) > 1:
                    pairs.append((member, parts[1]))
            elif member:
                pairs.append((member, line.split()[0]))
        if line.startswith("LOAD "):
            loaded.append(line[5:].strip())
    if not pairs:
        raise SystemExit(f"make-sbom.py: no archive members in {map_path}: not a GNU ld link map")
    return pairs, loaded


def file_of(reference):
    """The file of "archive.a(member.o)" or "file.o"."""
    return re.sub(r"\([^()]*\)$", "", reference)


owners = {}


def debian_package(path):
    """(package, version, architecture) of the installed Debian package that holds a file."""
    real = os.path.realpath(path)
    if real not in owners:
        package = run("dpkg-query", "-S", real).split(":")[0]
        owners[real] = (package, *run("dpkg-query", "-W", "-f=${Version} ${Architecture}", package).split())
    return owners[real]


def classify(reference):
    """The library of a toolchain file, or None for the program's own (the build's relative
    files, the link-time optimiser's partitions)."""
    path = file_of(reference)
    if not os.path.isabs(path) or re.search(r"\.ltrans\d*\.ltrans\.o$", path):
        return None
    return library_of(path, debian_package(path)[0])


def upstream_version(debian_version):
    """1.2.13+dfsg-1 -> 1.2.13, 12.2.0-14+deb12u1+25.2+b1 -> 12.2.0, 1:2.0-3 -> 2.0"""
    return re.split(r"[-+~]", re.sub(r"^\d+:", "", debian_version))[0]


def distro():
    fields = {}
    with open("/etc/os-release") as f:
        for line in f:
            if "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                fields[key] = value.strip('"')
    return f"{fields.get('ID', 'debian')}-{fields.get('VERSION_ID', '')}"


def deb_purl(package, version, arch):
    quote = lambda text: urllib.parse.quote(text, safe="")
    return f"pkg:deb/debian/{quote(package)}@{quote(version)}?arch={quote(arch)}&distro={quote(distro())}"


def libraries_from_map(map_path):
    pairs, loaded = link_inputs(map_path)
    files, needs = {}, {}
    for needed, needer in pairs:
        library = classify(needed)
        if library is None:
            continue
        files.setdefault(library, set()).add(file_of(needed))
        by = classify(needer) or "program"
        if by != library:
            needs.setdefault(by, set()).add(library)
    # Object files the link loaded whole (the start-up code): part of the program as such.
    for path in loaded:
        if path.endswith(".o"):
            library = classify(path)
            if library is not None:
                files.setdefault(library, set()).add(path)
                needs.setdefault("program", set()).add(library)
    components = []
    for name in sorted(files):
        info = LIBRARIES[name]
        packages = sorted({debian_package(path) for path in files[name]})
        if len(packages) != 1:
            raise SystemExit(f"make-sbom.py: {name} comes from several packages: {packages}")
        package, package_version, arch = packages[0]
        version = upstream_version(package_version)
        component = {
            "type": "library",
            "bom-ref": f"lib:{name}",
            "supplier": info["supplier"],
            "publisher": "Debian",
            "name": name,
            "version": version,
            "description": info["description"],
            "licenses": [{"expression": info["licence"]}],
            "purl": deb_purl(package, package_version, arch),
            "properties": [
                {"name": "velmora:debian-package", "value": f"{package} {package_version}"},
                {"name": "velmora:linked-from",
                 "value": " ".join(sorted({os.path.basename(path) for path in files[name]}))},
            ],
        }
        if info["cpe"]:
            component["cpe"] = info["cpe"].format(version=version)
        components.append(component)
    return components, needs


def file_component(kind, path, version, description):
    name = os.path.basename(path)
    return {
        "type": kind,
        "bom-ref": f"file:{name}",
        "supplier": SUPPLIER,
        "name": name,
        "version": version,
        "description": description,
        "hashes": [{"alg": "SHA-256", "content": sha256(path)}],
        "purl": f"pkg:generic/almerit/{urllib.parse.quote(name, safe='')}@{version}",
    }


def serial_number(commit, exe_hash, msi_hash):
    # The same release gives the same document.
    return "urn:uuid:" + str(uuid.uuid5(NAMESPACE, f"sbom {commit} {exe_hash} {msi_hash}"))


def write(bom, path):
    with open(path, "w") as f:
        json.dump(bom, f, indent=2)
        f.write("\n")


def make(args):
    exe = file_component("application", args.exe, args.version, "the updater service (32-bit Windows program)")
    msi = file_component("file", args.msi, args.version, "the Windows Installer package of the service")
    libraries, needs = libraries_from_map(args.map)
    timestamp = datetime.datetime.fromtimestamp(int(args.epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    ref = {"program": exe["bom-ref"], **{lib["name"]: lib["bom-ref"] for lib in libraries}}
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": serial_number(args.commit, exe["hashes"][0]["content"], msi["hashes"][0]["content"]),
        "version": 1,
        "metadata": {
            "timestamp": timestamp,
            "authors": [{"name": "Almerit release engineering"}],
            "tools": {"components": [{"type": "application", "supplier": SUPPLIER, "name": "make-sbom.py",
                                      "version": args.version,
                                      "description": "the release's bill of materials from the link map "
                                                     "and the Debian packages (tools/release)"}]},
            "supplier": SUPPLIER,
            "component": {
                "type": "application",
                "bom-ref": "product",
                "supplier": SUPPLIER,
                "name": PRODUCT,
                "version": args.version,
                "purl": f"pkg:generic/almerit/velmora-updater@{args.version}",
                "properties": [{"name": "velmora:commit", "value": args.commit},
                               {"name": "velmora:source-date-epoch", "value": str(args.epoch)}],
            },
        },
        "components": [exe, msi] + libraries,
        "dependencies": [
            {"ref": "product", "dependsOn": [exe["bom-ref"], msi["bom-ref"]]},
            {"ref": msi["bom-ref"], "dependsOn": [exe["bom-ref"]]},
        ] + [{"ref": ref[name], "dependsOn": sorted(ref[other] for other in needs.get(name, ()))}
             for name in ["program"] + [lib["name"] for lib in libraries]],
    }
    write(bom, args.output)


def rehash(args):
    with open(args.rehash) as f:
        bom = json.load(f)
    hashes = {}
    for path in (args.exe, args.msi):
        hashes[os.path.basename(path)] = sha256(path)
    for component in bom["components"]:
        if component["name"] in hashes:
            component["hashes"] = [{"alg": "SHA-256", "content": hashes.pop(component["name"])}]
    if hashes:
        raise SystemExit(f"make-sbom.py: {args.rehash} lists no {' or '.join(sorted(hashes))}")
    properties = {p["name"]: p["value"] for p in bom["metadata"]["component"]["properties"]}
    bom["serialNumber"] = serial_number(properties["velmora:commit"], sha256(args.exe), sha256(args.msi))
    write(bom, args.output)


def main():
    parser = argparse.ArgumentParser()
    for name in ("exe", "msi", "output"):
        parser.add_argument("--" + name, required=True)
    for name in ("version", "commit", "epoch", "map", "rehash"):
        parser.add_argument("--" + name)
    args = parser.parse_args()
    if args.rehash:
        rehash(args)
    elif all((args.version, args.commit, args.epoch, args.map)):
        make(args)
    else:
        parser.error("--version, --commit, --epoch and --map are required without --rehash")


main()
