#!/usr/bin/env bash
# Checks the lock annotations (base/thread_annotations.h) with clang's thread-safety analysis, on
# demand: gcc builds ignore them. Configures build-lockcheck with clang (no unity batches, compile
# commands exported, nothing compiled but the generated gRPC headers), then runs
# `clang++ -fsyntax-only -Werror=thread-safety` over every source that uses the annotations,
# directly or through the headers it includes.
#
#   bash scripts/lock-check.sh            # all such sources
#   bash scripts/lock-check.sh FILE...    # only these sources
#
# Exit status: 1 when any source fails (the messages name the member and the mutex).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build=build-lockcheck
jobs="${ZO_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZO_UNITY=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DZO_LINKER=default >/dev/null
ninja -C "$build" gen/server/grpc/zo_engine.pb.h gen/server/grpc/zo_engine.grpc.pb.h >/dev/null
python3 - "$build" "$jobs" "$@" <<'EOF'
import concurrent.futures, json, os, re, shlex, subprocess, sys

build, jobs, wanted = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
src = os.path.abspath("src")
entries = {os.path.realpath(e["file"]): e for e in json.load(open(os.path.join(build, "compile_commands.json")))}

# Sources that use the annotations, directly or through an included header.
includes, annotated = {}, set()
for dirpath, _, names in os.walk(src):
    for name in names:
        if not name.endswith((".h", ".cpp")):
            continue
        path = os.path.join(dirpath, name)
        text = open(path, errors="ignore").read()
        rel = os.path.relpath(path, src)
        includes[rel] = re.findall(r'^#include "([^"]+)"', text, re.M)
        if re.search(r"\bZO_(GUARDED_BY|PT_GUARDED_BY|REQUIRES|REQUIRES_SHARED)\(", text):
            annotated.add(rel)
uses = {}
def uses_annotations(rel, seen=()):
    if rel not in uses:
        uses[rel] = rel in annotated or any(
            uses_annotations(inc, seen + (rel,)) for inc in includes.get(rel, []) if inc not in seen)
    return uses[rel]

if wanted:
    files = [os.path.realpath(f) for f in wanted]
else:
    files = sorted(os.path.join(src, r) for r in includes if r.endswith(".cpp") and uses_annotations(r))

def check(path):
    entry = entries.get(path)
    if entry is None:
        return path, "not in the compile commands (not built in this configuration)"
    args, out, skip = shlex.split(entry["command"]), [], 0
    for i, a in enumerate(args):
        if skip:
            skip -= 1
            continue
        if a == "-Xclang" and i + 1 < len(args) and args[i + 1] in ("-include-pch", "-include"):
            skip = 3  # precompiled headers are not built here
            continue
        if a == "-o":
            skip = 1
            continue
        if a != "-c":
            out.append(a)
    out[1:1] = ["-fsyntax-only", "-Werror=thread-safety"]
    run = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return path, run.stderr.strip() if run.returncode else ""

failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for path, message in pool.map(check, files):
        if message:
            failed += 1
            print(f"FAIL {os.path.relpath(path)}\n{message}")
print(f"lock-check: {len(files) - failed} of {len(files)} sources pass")
sys.exit(1 if failed else 0)
EOF
