#!/usr/bin/env python3
"""Writes the CycloneDX 1.5 bill of materials of a release: the program, the package, and what
the program has linked in statically, with the versions read from the toolchain's headers and
the installed Debian packages that provided them.
  make-sbom.py --exe EXE --msi MSI --version X.Y.Z --commit SHA --epoch SECONDS --cxx COMPILER
               --output sbom.cdx.json"""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import uuid

NAMESPACE = uuid.UUID("D4689A24-2535-4E53-8333-0323534AEFE1")  # the package's upgrade code

args = argparse.ArgumentParser()
for name in ("exe", "msi", "version", "commit", "epoch", "cxx", "output"):
    args.add_argument("--" + name, required=True)
args = args.parse_args()


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def toolchain_file(name):
    path = run(args.cxx, f"-print-file-name={name}")
    if not os.path.isabs(path) or not os.path.exists(path):
        raise SystemExit(f"make-sbom.py: {args.cxx} does not know {name}")
    return os.path.realpath(path)


def debian_package(path):
    """(package, version) of the installed Debian package that holds a file."""
    owner = run("dpkg-query", "-S", path).split(":")[0]
    return owner, run("dpkg-query", "-W", "-f=${Version}", owner)


def header_define(path, pattern):
    with open(path, encoding="latin-1") as f:
        match = re.search(pattern, f.read(), re.M)
    if not match:
        raise SystemExit(f"make-sbom.py: {pattern!r} not in {path}")
    return match.group(1)


# The headers and libraries that the link of the program used.
libstdcxx = toolchain_file("libstdc++.a")
libgcc = toolchain_file("libgcc.a")
winpthread = toolchain_file("libwinpthread.a")
libz = toolchain_file("libz.a")
include = os.path.join(os.path.dirname(os.path.dirname(winpthread)), "include")
zlib_version = header_define(os.path.join(include, "zlib.h"), r'^#define ZLIB_VERSION "([^"]+)"')
mingw_header = os.path.join(include, "_mingw_mac.h")
mingw_version = ".".join(header_define(mingw_header, rf"^#define __MINGW64_VERSION_{part} (\d+)")
                         for part in ("MAJOR", "MINOR", "BUGFIX"))
# The compiler says only "12-posix": the upstream release is the version of the Debian package
# that installed GCC's libraries, without the Debian revision.
gcc_version = debian_package(libstdcxx)[1].split("-")[0]


def library(name, version, licence, path, description):
    package, package_version = debian_package(path)
    return {
        "type": "library",
        "bom-ref": f"lib:{name}",
        "name": name,
        "version": version,
        "description": description,
        "licenses": [{"expression": licence}],
        "properties": [
            {"name": "velmora:debian-package", "value": f"{package} {package_version}"},
            {"name": "velmora:linked-from", "value": os.path.basename(path)},
        ],
    }


libraries = [
    library("zlib", zlib_version, "Zlib", libz, "compression (gzip bodies), linked statically"),
    library("mingw-w64-runtime", mingw_version, "ZPL-2.1 AND MIT", mingw_header,
            "C runtime start-up and import libraries of the mingw-w64 toolchain"),
    library("libstdc++", gcc_version, "GPL-3.0-or-later WITH GCC-exception-3.1", libstdcxx,
            "GCC's C++ standard library, linked statically"),
    library("libgcc", gcc_version, "GPL-3.0-or-later WITH GCC-exception-3.1", libgcc,
            "GCC's low-level runtime, linked statically"),
    library("winpthreads", mingw_version, "MIT AND BSD-3-Clause", winpthread,
            "POSIX threads for mingw-w64 (used by the C++ runtime), linked statically"),
]


def file_component(kind, path, description):
    return {
        "type": kind,
        "bom-ref": f"file:{os.path.basename(path)}",
        "name": os.path.basename(path),
        "version": args.version,
        "description": description,
        "hashes": [{"alg": "SHA-256", "content": sha256(path)}],
    }


exe = file_component("application", args.exe, "the updater service (32-bit Windows program)")
msi = file_component("file", args.msi, "the Windows Installer package of the service")
timestamp = datetime.datetime.fromtimestamp(int(args.epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
bom = {
    "bomFormat": "CycloneDX",
    "specVersion": "1.5",
    # The same release gives the same document.
    "serialNumber": "urn:uuid:" + str(uuid.uuid5(NAMESPACE, f"sbom {args.commit} {exe['hashes'][0]['content']} "
                                                            f"{msi['hashes'][0]['content']}")),
    "version": 1,
    "metadata": {
        "timestamp": timestamp,
        "component": {
            "type": "application",
            "bom-ref": "product",
            "name": "Almerit - Holmfarn Velmora Updater",
            "version": args.version,
            "supplier": {"name": "Almerit"},
            "properties": [{"name": "velmora:commit", "value": args.commit},
                           {"name": "velmora:source-date-epoch", "value": str(args.epoch)}],
        },
    },
    "components": [exe, msi] + libraries,
    "dependencies": [
        {"ref": "product", "dependsOn": [exe["bom-ref"], msi["bom-ref"]]},
        {"ref": msi["bom-ref"], "dependsOn": [exe["bom-ref"]]},
        {"ref": exe["bom-ref"], "dependsOn": [lib["bom-ref"] for lib in libraries]},
    ] + [{"ref": lib["bom-ref"], "dependsOn": []} for lib in libraries],
}
with open(args.output, "w") as f:
    json.dump(bom, f, indent=2)
    f.write("\n")
