#!/usr/bin/env python3
"""Fails when a file under src/ includes a library its own library may not use.

The libraries of src/ depend only downward, and each reaches the one beneath it through that
library's interface: the model executes on the array runtime through the MLX shim (mlx_sys),
and the programs above (server, bench, Python module) reach the model through the sdk. An
include of a library that is not one of the folder's allowed edges below skips a layer.

Tests may include anything their library reaches through its edges (a model test may set up the
array runtime directly); other files only the folders their edges name. EXCEPTIONS lists the few
includes that still skip a layer, each with the reason it stays.

Inside src/model the sub-folders are layered too (MODEL_LAYERS, low to high; a family's own folder
families/<family> is a folder of its own): a file may include its own folder and the folders of
lower layers, never a folder of its own layer or above, so the folders include each other in no
cycle. MODEL_EXCEPTIONS lists the includes that still go against the layering, each with its
reason. Tests are free to include any folder of the model.

The build reads the same layering: src/model is one static library per folder (or per layer where a
layer's folders are small), and configuring runs this script with each library's folders and the
model libraries it links (--model-libraries), so a library that links one of its own layer or above,
or a dependency cycle, stops the configure. The links of the includes MODEL_EXCEPTIONS lists are
allowed while those includes stay.

    python3 scripts/check_layers.py        # lists offending includes, exits 1 if any
    python3 scripts/check_layers.py --model-libraries zo_model_kv=kv:zo_model_config ...
"""
import pathlib
import re
import sys

from check_common import ROOT, tracked_files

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

# The sub-folders of src/model, low to high. A file may include the folders of the layers below its
# own. "families/*" is each family's own folder (families/<family>/); the files directly in
# families/ are the simple families' layers over the shared blocks.
MODEL_LAYERS = [
    ["fastpath"],
    ["hardware"],
    ["config", "sampling", "profile"],
    ["kv"],
    ["prefix_cache", "weights"],
    ["expert_stream"],
    ["layers"],
    ["vision", "ocr", "whisper"],
    ["hooks"],
    ["forward"],
    ["linear_attention"],
    ["speculation"],
    ["embedding", "diffusion"],
    ["families"],
    ["execution"],
    ["families/*"],
    ["runner"],
]

# Includes against the layering for now: (including file, included header) -> why it stays. None
# today; an entry needs a reason that no hook of the family modules (hooks/family_hooks.h) or
# interface of a lower layer can serve.
MODEL_EXCEPTIONS: dict = {}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/([^"]+)"')
MODEL_INCLUDE = re.compile(r'^\s*#\s*include\s*"model/([^"]+)"')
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


def model_folder(path: str) -> str:
    """The layered folder of a path under src/model/ (or of an include "model/..." given as such)."""
    parts = path.split("/")[2:] if path.startswith("src/model/") else path.split("/")
    if len(parts) < 2:
        return "."
    if parts[0] == "families" and len(parts) > 2:
        return "families/" + parts[1]
    return parts[0]


def model_rank(folder: str):
    for rank, layer in enumerate(MODEL_LAYERS):
        if folder in layer or (folder.startswith("families/") and "families/*" in layer):
            return rank
    return None


def check_model_layers(folders) -> list:
    """Each folder of src/model sits in exactly one layer."""
    bad = []
    named = [f for layer in MODEL_LAYERS for f in layer]
    bad += [f"{f} is named in more than one layer of MODEL_LAYERS" for f in sorted(set(named)) if named.count(f) > 1]
    bad += [f"src/model/{f}/ sits in no layer: add it to MODEL_LAYERS" for f in sorted(folders)
            if model_rank(f) is None]
    return bad


def model_offences(path: str, text: str, listed: bool = True) -> list:
    own = model_folder(path)
    own_rank = model_rank(own)
    if own == "." or own_rank is None:
        return []
    bad = []
    for number, line in enumerate(text.splitlines(), 1):
        m = MODEL_INCLUDE.match(line)
        if not m:
            continue
        target = model_folder(m.group(1))
        if target == own or target == ".":
            continue
        rank = model_rank(target)
        if rank is not None and rank < own_rank:
            continue
        if listed and (path, f"model/{m.group(1)}") in MODEL_EXCEPTIONS:
            continue
        bad.append(f"{path}:{number}: model/{own} includes model/{target} of a layer not below its own: {line.strip()}")
    return bad


def file_offences(path: str, text: str) -> list:
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "src" or parts[1] not in EDGES:
        return []
    own = parts[1]
    stem = str(pathlib.PurePosixPath(path).with_suffix(""))
    test = TEST_FILE.search(stem)
    allowed = reachable(own) if test else EDGES[own]
    bad = model_offences(path, text) if own == "model" and not test else []
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m or m.group(1) not in EDGES or m.group(1) == own or m.group(1) in allowed:
            continue
        if (path, f"{m.group(1)}/{m.group(2)}") in EXCEPTIONS:
            continue
        bad.append(f"{path}:{number}: {own} includes {m.group(1)}: {line.strip()}")
    return bad


def exception_edges() -> set:
    """The folder edges of the includes MODEL_EXCEPTIONS lists: the links the build allows against
    the layering while those includes stay."""
    return {(model_folder(p), model_folder(h[len("model/"):])) for p, h in MODEL_EXCEPTIONS}


def parse_model_libraries(args) -> dict:
    """Library name -> (its folders, the model libraries it links), from arguments of the form
    name=folder,folder:dep,dep (the form the build passes)."""
    libraries = {}
    for arg in args:
        name, _, rest = arg.partition("=")
        folders, _, deps = rest.partition(":")
        libraries[name] = ([f for f in folders.split(",") if f], [d for d in deps.split(",") if d])
    return libraries


def source_folders(root: pathlib.Path) -> set:
    """The layered folders of src/model that hold library sources (no tests, no benchmarks). A
    folder with a CMakeLists.txt of its own (kv/blob) is a library outside the layering."""
    model = root / "src" / "model"
    own = {p.parent for p in model.glob("*/**/CMakeLists.txt")}
    return {model_folder(str(p.relative_to(root))) for p in model.glob("**/*.cpp")
            if not re.search(r"_(test|bench)\.cpp$", p.name) and not any(d in own for d in p.parents)}


def check_model_libraries(libraries: dict, folders_with_sources=()) -> list:
    """The model libraries link only libraries of lower layers (or along an edge that
    exception_edges() allows), form no cycle, each sits in one layer, and every folder with sources
    is some library's."""
    bad, rank, allowed = [], {}, exception_edges()
    for name, (folders, _) in libraries.items():
        ranks = {model_rank(f) for f in folders}
        if not folders or None in ranks:
            bad.append(f"{name}: its folders ({', '.join(folders)}) are not all in MODEL_LAYERS")
        elif len(ranks) > 1:
            bad.append(f"{name}: its folders ({', '.join(folders)}) sit in different layers of MODEL_LAYERS")
        else:
            rank[name] = ranks.pop()
    owned = {f for folders, _ in libraries.values() for f in folders}
    bad += [f"src/model/{f}/ holds sources but no model library builds it" for f in sorted(set(folders_with_sources) - owned)]

    def excused(lib, dep):
        return any((f, g) in allowed for f in libraries[lib][0] for g in libraries[dep][0])

    edges = {name: [d for d in deps if d in libraries] for name, (_, deps) in libraries.items()}
    for name, deps in edges.items():
        for dep in deps:
            if name in rank and dep in rank and rank[dep] >= rank[name] and not excused(name, dep):
                same = "its own layer" if rank[dep] == rank[name] else "a higher layer"
                bad.append(f"{name} links {dep} of {same} ({', '.join(libraries[dep][0])}): a library links only "
                           "the libraries of lower layers (MODEL_LAYERS in scripts/check_layers.py)")
    # The linker accepts a cycle of static libraries, so a cycle is named as such besides its edge
    # against the layering; only the cycles through the edges MODEL_EXCEPTIONS allows pass.
    state, stack = {}, []

    def visit(lib):
        state[lib] = "open"
        stack.append(lib)
        for dep in edges[lib]:
            if state.get(dep) == "open":
                cycle = stack[stack.index(dep):] + [dep]
                if not all(excused(a, b) or rank.get(b, 0) < rank.get(a, 0) for a, b in zip(cycle, cycle[1:])):
                    bad.append("dependency cycle: " + " -> ".join(cycle))
            elif dep not in state:
                visit(dep)
        stack.pop()
        state[lib] = "done"

    for lib in edges:
        if lib not in state:
            visit(lib)
    return bad


def main() -> int:
    root = ROOT
    if sys.argv[1:2] == ["--model-libraries"]:
        bad = check_model_libraries(parse_model_libraries(sys.argv[2:]), source_folders(root))
        for line in bad:
            print(line)
        return 1 if bad else 0
    files = tracked_files("src/*.cpp", "src/*.h", "src/*.inc")
    bad = check_acyclic()
    bad += check_model_layers({model_folder(p) for p in files if p.startswith("src/model/")} - {"."})
    for path in files:
        bad += file_offences(path, (root / path).read_text(encoding="utf-8"))
    for name, table in (("EXCEPTIONS", EXCEPTIONS), ("MODEL_EXCEPTIONS", MODEL_EXCEPTIONS)):
        stale = [k for k in table if not (root / k[0]).is_file() or not any(
            INCLUDE.match(l) and f'"{k[1]}"' in l for l in (root / k[0]).read_text(encoding="utf-8").splitlines())]
        bad += [f"{p}: listed exception no longer includes {h}: drop it from {name}" for p, h in stale]
    allowed_now = [(p, h) for p, h in MODEL_EXCEPTIONS if model_offences(p, f'#include "{h}"', listed=False) == []]
    bad += [f"{p}: the layering allows its include of {h}: drop it from MODEL_EXCEPTIONS" for p, h in allowed_now]
    for line in bad:
        print(line)
    if bad:
        print("includes that skip a layer: reach the library beneath through its own interface "
              "(see EDGES in scripts/check_layers.py); inside src/model include only the folders of lower "
              "layers (see MODEL_LAYERS)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
