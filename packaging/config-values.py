#!/usr/bin/env python3
"""Prints string constants of the program's src/common/config.h, one per line, decoded from
their C++ literals (adjacent pieces joined, \\x escapes as UTF-8 bytes), so that the package
takes the service's name and description from the one place the program does.
  config-values.py CONFIG_H NAME..."""
import re
import sys

text = open(sys.argv[1], encoding="utf-8").read()
for name in sys.argv[2:]:
    match = re.search(rf'\bstd::string_view {name} =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', text)
    if not match:
        sys.exit(f"config-values.py: no string constant {name} in {sys.argv[1]}")
    value = b""
    for piece in re.findall(r'"((?:[^"\\]|\\.)*)"', match.group(1)):
        value += re.sub(rb"\\(x[0-9A-Fa-f]{2}|.)",
                        lambda m: bytes([int(m.group(1)[1:], 16)]) if m.group(1)[:1] == b"x" else m.group(1),
                        piece.encode("utf-8"))
    value = value.decode("utf-8")
    if "\n" in value:
        sys.exit(f"config-values.py: {name} spans lines")
    print(value)
