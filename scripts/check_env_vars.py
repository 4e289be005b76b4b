#!/usr/bin/env python3
"""Every environment variable the code reads is declared once, and read through base/env.

The system's variables (names beginning ZO_ or MLX_) are declared in two tables that count as
one registry: the execution switches of src/model/fastpath/switch_table.inc and every other
variable in src/base/env_table.inc. This check fails on
  - a raw getenv call in C++ code outside src/base/env.* (tests, which save and restore the real
    environment around a case, are exempt);
  - a variable name in C++ code (a string literal "ZO_..." or "MLX_..." outside comments) that
    neither table declares;
  - a name declared twice (in one table or across both), a row of env_table.inc whose
    variable no code names any more, and a row that is not ZO_ENV("NAME", kind, "default",
    "where") with one of the kinds the table's header lists.

    python3 scripts/check_env_vars.py      # from the repository root; exit 1 lists the offences
"""
import re
import sys

from check_common import ROOT, strip_comments, tracked_files

CODE_DIRS = ("src", "tools", "bench", "fuzz")
SUFFIXES = (".cpp", ".h", ".cc", ".inc")
SWITCH_TABLE = "src/model/fastpath/switch_table.inc"
ENV_TABLE = "src/base/env_table.inc"
ENV_HOME = ("src/base/env.cpp", "src/base/env.h")

# Literals of the variable form that are not variables: log-line and report tags, and the
# version macros read out of MLX's header.
NOT_VARIABLES = {
    "MLX_VERSION_MAJOR", "MLX_VERSION_MINOR", "MLX_VERSION_PATCH",  # macros in mlx/version.h
    "ZO_LINEAR_PROFILE", "ZO_MTP_DEBUG", "ZO_PREFILL_PROFILE",  # telemetry line tags
    "ZO_MTP_FUSED_GDN_VERIFY", "ZO_MTP_FUSED_GDN_VERIFY_NO_CHECKPOINT",  # trace line tags
}

GETENV = re.compile(r"\b(?:std::)?(?:secure_)?getenv\s*\(")
NAME = re.compile(r'"((?:ZO|MLX)_[A-Z0-9_]*)"')
DECLARED = re.compile(r'^\s*ZO_(?:FLAG|VALUE|ENV)\(\s*(?:\w+\s*,\s*)?"((?:ZO|MLX)_[A-Z0-9_]+)"')
# How env_table.inc says a variable's text becomes its value.
ENV_KINDS = ("kFlag", "kExact", "kPresence", "kInteger", "kNumber", "kText", "kPath", "kChoice")
ENV_ROW = re.compile(r'^ZO_ENV\("(?:ZO|MLX)_[A-Z0-9_]+", (\w+), "[^"\n]*", "[^"\n]*"\)$')


def is_test(rel):
    name = rel.rsplit("/", 1)[-1]
    return re.search(r"_test(_util)?\.(cpp|h)$", name) is not None or "/testdata/" in rel


def declarations(text):
    return [m.group(1) for line in text.splitlines() if (m := DECLARED.match(line))]


def file_offences(rel, text, declared):
    """Offences of one source file: raw getenv calls and undeclared variable names."""
    if rel in (SWITCH_TABLE, ENV_TABLE):
        return []
    code = strip_comments(text)
    found = []
    for lineno, line in enumerate(code.splitlines(), 1):
        if rel not in ENV_HOME and not is_test(rel) and GETENV.search(line):
            found.append(f"{rel}:{lineno}: raw getenv: read the variable through base/env.h")
        if is_test(rel):
            continue
        for m in NAME.finditer(line):
            name = m.group(1)
            if name.endswith("_") or name in NOT_VARIABLES or name in declared:
                continue  # a prefix ("ZO_MLX_"), a tag, or a declared variable
            found.append(f"{rel}:{lineno}: {name} is read but not declared: add a row to {ENV_TABLE}")
    return found


def row_offences(table_text):
    """Rows of env_table.inc (lines that are not comments) of another form or kind."""
    found = []
    for lineno, line in enumerate(table_text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("//"):
            continue
        m = ENV_ROW.match(line)
        if not m or m.group(1) not in ENV_KINDS:
            found.append(f"{ENV_TABLE}:{lineno}: not a row ZO_ENV(\"NAME\", kind, \"default\", \"where\") of a listed kind")
    return found


def table_offences(switch_names, env_names, used):
    found = []
    seen = set()
    for name in switch_names + env_names:
        if name in seen:
            found.append(f"{name} is declared twice ({SWITCH_TABLE}, {ENV_TABLE})")
        seen.add(name)
    for name in env_names:
        if name not in used:
            found.append(f"{ENV_TABLE}: {name} is declared but no code names it")
    return found


def source_files():
    for rel in tracked_files(*(f"{d}/*{suffix}" for d in CODE_DIRS for suffix in SUFFIXES)):
        yield rel, ROOT / rel


def main():
    switch_names = declarations((ROOT / SWITCH_TABLE).read_text())
    env_text = (ROOT / ENV_TABLE).read_text()
    env_names = declarations(env_text)
    declared = set(switch_names) | set(env_names)
    offences, used = [], set()
    for rel, path in source_files():
        text = path.read_text(errors="replace")
        offences += file_offences(rel, text, declared)
        if rel not in (SWITCH_TABLE, ENV_TABLE):
            used.update(NAME.findall(strip_comments(text)))
    offences += row_offences(env_text)
    offences += table_offences(switch_names, env_names, used)
    for o in offences:
        print(o)
    if offences:
        print(f"check_env_vars: {len(offences)} offence(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
