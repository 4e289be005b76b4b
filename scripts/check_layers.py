#!/usr/bin/env python3
"""Fails when a file under src/ includes a library its own library may not use.

The libraries of src/ depend only downward, and each reaches the one beneath it through that
library's interface: the model executes on the array runtime through the MLX shim (mlx_sys),
and the programs above (server, bench, Python module) reach the model through the sdk. An
include of a library that is not one of the folder's allowed edges below skips a layer.

Tests may include anything their library reaches through its edges (a model test may set up the
array runtime directly); other files only the folders their edges name. EXCEPTIONS lists the few
includes that still skip a layer, each with the reason it stays.

    python3 scripts/check_layers.py        # lists offending includes, exits 1 if any
"""
import pathlib
import re
import subprocess
import sys

# Each src/ folder and the folders its files may include (besides its own).
EDGES = {
    "base": set(),
    "array": {"base"},
    "mlx_sys": {"array", "base"},
    "core": {"base"},
    "tokenizer": {"base"},
    "http": {"base"},
    "model": {"mlx_sys", "core", "base"},
    "sdk": {"model", "core", "http", "base"},
    "server": {"sdk", "core", "tokenizer", "http", "base"},
    "cli": {"http", "core", "base"},  # core: the family registry (support tiers) the server also reads
    "bench": {"sdk", "core", "base"},
    "python": {"sdk", "core", "base"},
}

# Includes that skip a layer for now: (including file, included header) -> why it stays. None
# today; an entry needs a reason that no interface of the library beneath can serve.
EXCEPTIONS: dict = {}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/([^"]+)"')
TEST_FILE = re.compile(r"(_test|_test_util|_testing|_test_server)$|(^|/)e2e/")


def reachable(folder: str) -> set:
    seen, todo = set(), list(EDGES[folder])
    while todo:
        f = todo.pop()
        if f not in seen:
            seen.add(f)
            todo.extend(EDGES[f])
    return seen


def check_acyclic() -> list:
    return [f"{f} reaches itself through its edges" for f in EDGES if f in reachable(f)]


def file_offences(path: str, text: str) -> list:
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "src" or parts[1] not in EDGES:
        return []
    own = parts[1]
    stem = str(pathlib.PurePosixPath(path).with_suffix(""))
    allowed = reachable(own) if TEST_FILE.search(stem) else EDGES[own]
    bad = []
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m or m.group(1) not in EDGES or m.group(1) == own or m.group(1) in allowed:
            continue
        if (path, f"{m.group(1)}/{m.group(2)}") in EXCEPTIONS:
            continue
        bad.append(f"{path}:{number}: {own} includes {m.group(1)}: {line.strip()}")
    return bad


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "ls-files", "--", "src/*.cpp", "src/*.h", "src/*.inc"], cwd=root, check=True,
                           capture_output=True, text=True).stdout.split()
    bad = check_acyclic()
    for path in files:
        bad += file_offences(path, (root / path).read_text(encoding="utf-8"))
    stale = [k for k in EXCEPTIONS if not (root / k[0]).is_file() or
             not any(INCLUDE.match(l) and f'"{k[1]}"' in l for l in (root / k[0]).read_text(encoding="utf-8").splitlines())]
    bad += [f"{p}: listed exception no longer includes {h}: drop it from EXCEPTIONS" for p, h in stale]
    for line in bad:
        print(line)
    if bad:
        print("includes that skip a layer: reach the library beneath through its own interface "
              "(see EDGES in scripts/check_layers.py)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
