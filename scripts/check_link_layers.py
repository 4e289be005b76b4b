#!/usr/bin/env python3
"""Fails when a built library needs a symbol that only a library above it defines.

scripts/check_layers.py keeps the includes of src/ layered; this script checks the same layering
where the linker sees it. A header may sit in a low folder while the definitions of its functions
sit high up, so a low library calls into a high one although no include goes upward. This script
reads the static archives of a build directory, gives each its folder of src/ (and, inside
src/model, its layer: EDGES and MODEL_LAYERS of check_layers.py), and reports every symbol a
library leaves undefined that no library it may use defines, but a library it may not use does:
an upward edge, printed as "lower -> higher: symbol".

A library may use its own symbols, those of the src/ folders its folder reaches through EDGES, and
inside src/model those of libraries of lower layers. The libraries of one src/ folder outside
src/model (the server's) are not layered among themselves.

ALLOWED lists today's upward edges of library pairs, each with its reason; a symbol along an edge
not listed fails, and a listed edge that no symbol takes any more fails too, so the list shrinks
as the edges go.

    python3 scripts/check_link_layers.py build     # lists the edges, exits 1 on one not allowed
"""
import pathlib
import re
import subprocess
import sys

from check_common import ROOT
import check_layers

# Upward edges of today: (lower library, higher library) -> why it stays. None: the family-module
# table the runner builds reaches the layers beneath as a value (hooks/family_hooks.h), so no low
# library names a definition of a higher one. An entry needs a reason no hook can serve.
ALLOWED: dict = {}

DEFINED = set("TDBRWVGSiu")  # nm -P types of symbols an object defines (any case: local or global)
MODEL_LIBRARY = re.compile(r"zo_model_library\(\s*(\w+)\s+FOLDERS\s+(.*?)(?:\s+DEPS\b|\))", re.S)
TEST_ARCHIVE = re.compile(r"_test|_bench|_fuzz")


def archive_symbols(archive: pathlib.Path):
    """(defined, undefined) global symbols of a static archive, mangled, from `nm -P`. A symbol one
    member leaves undefined and another defines is the archive's own."""
    out = subprocess.run(["nm", "-P", "-g", str(archive)], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(":"):
            continue
        name, kind = fields[0], fields[1]
        if kind in ("U",):
            undefined.add(name)
        elif kind.upper() in DEFINED and kind != "w" and kind != "v":
            defined.add(name)
    return defined, undefined - defined


def layered(order):
    """may_use for libraries given low to high: a library uses only those before it."""
    rank = {name: i for i, name in enumerate(order)}
    return lambda user, used: rank[used] < rank[user]


def upward_edges(symbols: dict, may_use) -> dict:
    """(user, definer) -> sorted symbols: each symbol `user` leaves undefined that no library it may
    use (nor itself) defines, with a library it may not use that does."""
    definers = {}
    for name, (defined, _) in symbols.items():
        for sym in defined:
            definers.setdefault(sym, []).append(name)
    edges = {}
    for user, (_, undefined) in symbols.items():
        for sym in undefined:
            found = definers.get(sym, [])
            if not found or any(d == user or may_use(user, d) for d in found):
                continue
            for d in found:
                edges.setdefault((user, d), []).append(sym)
    return {k: sorted(v) for k, v in sorted(edges.items())}


def model_library_folders(root: pathlib.Path) -> dict:
    """Model library name -> its folders, from the zo_model_library calls of src/model."""
    text = (root / "src" / "model" / "CMakeLists.txt").read_text(encoding="utf-8")
    return {m.group(1): m.group(2).split() for m in MODEL_LIBRARY.finditer(text)}


def build_libraries(build: pathlib.Path, root: pathlib.Path = ROOT) -> dict:
    """Library name -> (src folder, model layer or None, archive) for the archives under build/src."""
    model = model_library_folders(root)
    libraries = {}
    for archive in sorted((build / "src").glob("**/lib*.a")):
        name = archive.name[3:-2]
        if TEST_ARCHIVE.search(name):
            continue
        rel = archive.parent.relative_to(build / "src").parts
        if not rel or rel[0] not in check_layers.EDGES:
            continue
        rank = None
        if rel[0] == "model":
            # A library of src/model built outside zo_model_library (kv/blob, with a CMakeLists.txt
            # of its own) sits beneath the layers: the layered libraries link it, it links none.
            rank = check_layers.model_rank(check_layers.model_folder(model[name][0] + "/x")) if name in model else -1
        libraries[name] = (rel[0], rank, archive)
    return libraries


def table_may_use(libraries: dict):
    """may_use by the tables of check_layers.py."""

    def may_use(user, used):
        (uf, ur, _), (df, dr, _) = libraries[user], libraries[used]
        if uf != df:
            return df in check_layers.reachable(uf)
        if ur is None or dr is None:
            return True
        return dr < ur

    return may_use


def demangle(names) -> dict:
    names = list(names)
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def check(edges: dict, allowed: dict) -> list:
    """The complaints: edges not allowed, and allowed edges no symbol takes."""
    bad = [f"{a} -> {b}: upward edge not in ALLOWED of scripts/check_link_layers.py" for a, b in edges
           if (a, b) not in allowed]
    bad += [f"{a} -> {b}: allowed edge no symbol takes any more: drop it from ALLOWED" for a, b in allowed
            if (a, b) not in edges]
    return bad


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: check_link_layers.py BUILD_DIR", file=sys.stderr)
        return 2
    libraries = build_libraries(pathlib.Path(sys.argv[1]))
    symbols = {name: archive_symbols(archive) for name, (_, _, archive) in libraries.items()}
    edges = upward_edges(symbols, table_may_use(libraries))
    names = demangle({s for syms in edges.values() for s in syms})
    for (a, b), syms in edges.items():
        for s in syms:
            print(f"{a} -> {b}: {names.get(s, s)}")
    count = sum(len(s) for s in edges.values())
    print(f"{count} upward symbol(s) over {len(edges)} library edge(s), {len(ALLOWED)} edge(s) allowed")
    bad = check(edges, ALLOWED)
    for line in bad:
        print(line)
    if bad:
        print("a library needs a symbol only a higher one defines: move the definition down to the "
              "header's layer, or reach the higher library through a hook (hooks/family_hooks.h)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
