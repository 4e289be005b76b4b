#!/usr/bin/env bash
# Builds one program of this checkout and runs it with the arguments after "--".
#
#   bash scripts/run_program.sh zo-engine-bench -- doctor --json
#   bash scripts/run_program.sh zo-engine-server -- --mlx-model-artifacts-dir /path/to/model
#
# Run from the checkout's root; the build tree is build/ (configured on first use).
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: bash scripts/run_program.sh <program> [-- <arguments>...]" >&2
  exit 2
fi
program="$1"
shift
if [[ $# -gt 0 && "$1" == "--" ]]; then
  shift
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ ! -f "$root/build/build.ninja" ]]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$root/build" --target "$program" >&2
exec "$root/build/src/server/$program" "$@"
