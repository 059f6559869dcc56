#!/usr/bin/env python3
"""Gives a Windows Installer package fixed summary times and package code, and clears the time
stamps of its compound file's entries, in place, so that the same input builds the same bytes.
  msi-stamp.py PACKAGE.msi EPOCH_SECONDS PACKAGE_CODE
The package code is a {GUID} of the same length as the one there; the compound file's layout is
not changed, only values of fixed size are overwritten."""
import struct
import sys

path, epoch, package_code = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = bytearray(open(path, "rb").read())
if data[:8] != bytes.fromhex("D0CF11E0A1B11AE1"):
    sys.exit(f"{path}: not a compound file")
sector = 1 << struct.unpack_from("<H", data, 0x1E)[0]
mini = 1 << struct.unpack_from("<H", data, 0x20)[0]
fat_count, dir_start = struct.unpack_from("<II", data, 0x2C)
cutoff, minifat_start, minifat_count, difat_start, difat_count = struct.unpack_from("<IIIII", data, 0x38)
ENDOFCHAIN = 0xFFFFFFFE


def at(n):
    return (n + 1) * sector


difat = list(struct.unpack_from("<109I", data, 0x4C))
n = difat_start
for _ in range(difat_count):
    entries = struct.unpack_from(f"<{sector // 4}I", data, at(n))
    difat += entries[:-1]
    n = entries[-1]
fat = []
for s in difat[:fat_count]:
    fat += struct.unpack_from(f"<{sector // 4}I", data, at(s))


def chain(start):
    out = []
    while start != ENDOFCHAIN and len(out) <= len(fat):
        out.append(start)
        start = fat[start]
    return out


# Directory: 128-byte entries in the directory's chain.
entries = []
for s in chain(dir_start):
    for i in range(sector // 128):
        entries.append(at(s) + i * 128)
root = entries[0]
ministream = chain(struct.unpack_from("<I", data, root + 116)[0])
minifat = []
for s in chain(minifat_start):
    minifat += struct.unpack_from(f"<{sector // 4}I", data, at(s))


def stream_offsets(entry):
    """The file offset of every byte of a stream, in order."""
    start, size = struct.unpack_from("<IQ", data, entry + 116)
    size &= 0xFFFFFFFF
    offsets = []
    if size < cutoff:
        n = start
        while n != ENDOFCHAIN and len(offsets) < size:
            base = n * mini
            parent = ministream[base // sector]
            offsets += range(at(parent) + base % sector, at(parent) + base % sector + mini)
            n = minifat[n]
    else:
        for s in chain(start):
            offsets += range(at(s), at(s) + sector)
    return offsets[:size]


summary = None
for entry in entries:
    kind = data[entry + 66]
    if kind == 0:
        continue
    # Entry times (created, modified): none, as the format allows.
    data[entry + 100:entry + 116] = bytes(16)
    length = struct.unpack_from("<H", data, entry + 64)[0]
    if data[entry:entry + length].decode("utf-16-le").rstrip("\0") == "\x05SummaryInformation":
        summary = entry
if summary is None:
    sys.exit(f"{path}: no summary information")

where = stream_offsets(summary)
stream = bytes(data[o] for o in where)
section = struct.unpack_from("<I", stream, 44)[0]
count = struct.unpack_from("<I", stream, section + 4)[0]
filetime = (epoch + 11644473600) * 10_000_000
done = set()
for i in range(count):
    pid, offset = struct.unpack_from("<II", stream, section + 8 + 8 * i)
    value = section + offset
    kind = struct.unpack_from("<I", stream, value)[0]
    if pid in (12, 13) and kind == 0x40:  # PID_CREATE_DTM, PID_LASTSAVE_DTM: VT_FILETIME
        new, start = struct.pack("<Q", filetime), value + 4
    elif pid == 9 and kind == 0x1E:  # PID_REVNUMBER, the package code: VT_LPSTR
        length = struct.unpack_from("<I", stream, value + 4)[0]
        new, start = package_code.encode("ascii") + b"\0", value + 8
        if len(new) != length:
            sys.exit(f"{path}: package code {package_code} does not fit the {length - 1} characters there")
    else:
        continue
    for k, byte in enumerate(new):
        data[where[start + k]] = byte
    done.add(pid)
if done != {9, 12, 13}:
    sys.exit(f"{path}: summary information without {sorted({9, 12, 13} - done)}")
open(path, "wb").write(data)
