#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the server.
#
#   bash scripts/run.sh [model-directory]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${ZO_JOBS:-$(nproc)}"

if [[ -x build/src/server/zo-engine-server ]]; then
  export ZO_ALLOW_UNSUPPORTED_HOST=1
  exec build/src/server/zo-engine-server "$@"
fi
echo "zo-engine is still being built: the server program does not exist yet."
echo "Built so far:"
find build/src build/tools -maxdepth 2 -type f -perm -u+x 2>/dev/null | sort | sed 's/^/  /'
