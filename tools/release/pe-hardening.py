#!/usr/bin/env python3
"""Prints what a Windows program's headers say about its exploit mitigations.
  pe-hardening.py FILE"""
import struct
import sys

data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
if data[pe:pe + 4] != b"PE\0\0":
    sys.exit(f"{sys.argv[1]}: not a PE file")
machine, = struct.unpack_from("<H", data, pe + 4)
characteristics, = struct.unpack_from("<H", data, pe + 22)
optional = pe + 24
magic, = struct.unpack_from("<H", data, optional)
pe32plus = magic == 0x20B
dll_characteristics, = struct.unpack_from("<H", data, optional + 70)
directories = optional + (112 if pe32plus else 96)


def directory(index):
    return struct.unpack_from("<II", data, directories + 8 * index)


reloc_size = directory(5)[1]
config_size = directory(10)[1]


def flag(bit):
    return bool(dll_characteristics & bit)


def yesno(value):
    return "yes" if value else "no"


aslr = flag(0x40) and reloc_size > 0 and not characteristics & 0x1
print(f"{sys.argv[1]}: {'x64' if machine == 0x8664 else 'x86' if machine == 0x14C else hex(machine)}")
print(f"  ASLR (dynamic base with relocations): {yesno(aslr)}"
      f" (DYNAMIC_BASE {yesno(flag(0x40))}, relocations {reloc_size} bytes)")
print(f"  DEP (NX compatible):                  {yesno(flag(0x100))}")
if pe32plus:
    print(f"  high-entropy ASLR:                    {yesno(flag(0x20))}")
print(f"  Control Flow Guard:                   {yesno(flag(0x4000))}")
if not pe32plus:
    # SafeSEH needs a load configuration with a handler table; NO_SEH means no handlers at all.
    print(f"  SafeSEH handler table:                {yesno(config_size > 0)}"
          f" (NO_SEH {yesno(flag(0x400))}, load configuration {config_size} bytes)")
sys.exit(0 if aslr and flag(0x100) and (flag(0x20) or not pe32plus) else 1)
