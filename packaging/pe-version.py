#!/usr/bin/env python3
"""Prints the file version (a.b.c.d) and the first language of a Windows program's version
resource, as the installer's File table records them:  pe-version.py FILE"""
import struct
import sys

data = open(sys.argv[1], "rb").read()
# VS_FIXEDFILEINFO starts with its signature; the file version follows the struct version.
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit(f"{sys.argv[1]}: no version resource")
ms, ls = struct.unpack_from("<II", data, at + 8)
version = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
# VarFileInfo's "Translation" value: pairs of (language, code page).
key = "Translation".encode("utf-16-le") + b"\0\0"
at = data.find(key)
if at < 0:
    sys.exit(f"{sys.argv[1]}: no language in the version resource")
at += len(key)
at += -at % 4  # the value is aligned on 32 bits
language, = struct.unpack_from("<H", data, at)
print(version, language)
