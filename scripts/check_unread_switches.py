#!/usr/bin/env python3
"""Every execution switch is read by some route, or listed as inert.

A row of src/model/fastpath/switch_table.inc declares an accessor and its variable. The switch
counts as read when the accessor's name or the variable's name appears in C++ code outside the
table, its tests and the inert list (src/model/fastpath/inert_switches.cpp, the switches set
users are warned about because nothing here reads them). This check fails on
  - a switch that nothing reads and the inert list does not name (read it, or list it and
    document it in docs/switches-metal-only.md);
  - an inert-listed switch that something now reads (take it off the list and the document).

    python3 scripts/check_unread_switches.py      # from the repository root; exit 1 lists them
"""
import re
import sys

from check_common import ROOT, strip_comments, tracked_files

SWITCH_TABLE = "src/model/fastpath/switch_table.inc"
INERT_LIST = "src/model/fastpath/inert_switches.cpp"
ROW = re.compile(r'^\s*ZO_(?:FLAG|VALUE)\(\s*(\w+)\s*,\s*"(\w+)"')
INERT_ROW = re.compile(r'\{"((?:ZO|MLX)_[A-Z0-9_]+)",')


def is_test(rel):
    return re.search(r"_test(_util)?\.(cpp|h)$", rel.rsplit("/", 1)[-1]) is not None


def switch_rows(text):
    return [(m.group(1), m.group(2)) for line in text.splitlines() if (m := ROW.match(line))]


def offences(rows, inert, sources):
    """`rows`: (accessor, variable); `inert`: listed variables; `sources`: code texts."""
    code = "\n".join(sources)
    # Every identifier of the code once: an accessor is read where it appears as a whole word.
    words = set(re.findall(r"\w+", code))
    found = []
    for accessor, variable in rows:
        read = accessor in words or f'"{variable}"' in code
        if not read and variable not in inert:
            found.append(f"{variable} ({accessor}) is read by nothing and not listed in {INERT_LIST}")
        if read and variable in inert:
            found.append(f"{variable} ({accessor}) is read now: take it off {INERT_LIST} and the document")
    return found


def main():
    rows = switch_rows((ROOT / SWITCH_TABLE).read_text())
    inert = set(INERT_ROW.findall((ROOT / INERT_LIST).read_text()))
    sources = []
    for rel in tracked_files("src/*.cpp", "src/*.h", "src/*.inc", "tools/*.cpp", "bench/*.cpp"):
        if rel in (SWITCH_TABLE, INERT_LIST) or is_test(rel):
            continue
        sources.append(strip_comments((ROOT / rel).read_text(errors="replace")))
    found = offences(rows, inert, sources)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
