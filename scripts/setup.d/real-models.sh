#!/usr/bin/env bash
# Downloads the real checkpoints the tests run (scripts/real-models.txt) into the hub cache with
# the engine's own download, each at the commit its reference outputs were computed on. A model
# already complete in the cache is checked without fetching anything. Where no hub answers, the
# step says so and goes on outside CI (the real-model tests then skip, naming this step); under
# CI it fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="$here/../real-models.txt"
download="$here/../download_model.py"
ready=0 total=0 failed=()
while read -r repo commit; do
  [[ -z "$repo" || "$repo" == \#* ]] && continue
  total=$((total + 1))
  if out="$(python3 "$download" "$repo" --json "--revision=$commit" 2>/dev/null | tail -n 1)" &&
    [[ "$out" == *'"status":"ready"'* ]]; then
    ready=$((ready + 1))
  else
    failed+=("$repo")
  fi
done < "$list"
if ((${#failed[@]})); then
  echo "real-models: could not download ${failed[*]} (is the model hub reachable?)" >&2
  if [[ -n "${CI:-}" ]]; then exit 1; fi
fi
echo "real-models: $ready of $total real checkpoints in the hub cache"
