#!/usr/bin/env bash
# Sets up the machine, builds everything and starts zo-engine-server.
#
#   bash scripts/run.sh                         # a real small chat model from the model hub
#   bash scripts/run.sh /path/to/model [opts]   # on a model directory, with server options
#   bash scripts/run.sh --preset NAME --resolve-model-artifacts hf-cache   # from the hub cache
#
# The server listens on 127.0.0.1:31418 unless --host/--port say otherwise.
set -euo pipefail
caller_dir="$PWD"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# The served build is fully optimised with line tables, even where a CI run of scripts/test.sh
# configured the same tree with its -O1 libraries.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZO_SERVICE_OPTIMIZE= -DZO_LINE_TABLES=ON >/dev/null
cmake --build build -j "${ZO_JOBS:-$(nproc)}"

server="$root/build/src/server/zo-engine-server"
demo="$root/build/demo-pack"
# The server runs where this script was started, so that relative paths in the arguments (the
# model directory, --hf-cache-root DIR, ...) name what they name there.
cd "$caller_dir"
# A first argument that is not an option names the model directory; the server reports a
# missing or unusable one itself.
if [[ $# -gt 0 && "$1" != -* ]]; then
  model_dir="$1"
  shift
  exec "$server" --mlx-model-artifacts-dir "$model_dir" "$@"
fi
# Options that choose the model themselves go straight to the server; other options (a port,
# an API key) are passed on with the default model, which is served under its hub id unless
# --model-id names it otherwise.
own_model_id=0
for arg in "$@"; do
  case "$arg" in
    --preset|--preset=*|--mlx-model-artifacts-dir|--mlx-model-artifacts-dir=*|--resolve-model-artifacts|--resolve-model-artifacts=*|--list-presets|--help|-h|-V|--version)
      exec "$server" "$@" ;;
    --model-id|--model-id=*)
      own_model_id=1 ;;
  esac
done
# The default model: SmolLM2-360M-Instruct, the best answers of the small chat checkpoints tried
# (135M answers plain questions too, but wanders sooner), at a pinned commit so that a cached
# copy is used without asking the hub. The engine's own download fetches it into the hub cache
# with a progress bar; the server converts it on first load.
default_repo="HuggingFaceTB/SmolLM2-360M-Instruct"
default_commit="a10cc1512eabd3dde888204e902eca88bddb4951"
summary="$(python3 "$root/scripts/download_model.py" "$default_repo" --json "--revision=$default_commit" \
  --progress-bar | tail -n 1)" || summary=""
dest="$(printf '%s' "$summary" | python3 -c 'import json, sys
try:
    doc = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(0)
if doc.get("status") == "ready" and doc.get("dest"):
    print(doc["dest"])' 2>/dev/null || true)"
if [[ -n "$dest" ]]; then
  model_id=(--model-id "$default_repo")
  ((own_model_id)) && model_id=()
  # Concurrent requests of this model decode together in one pass over the weights: its
  # batched rows give, bit for bit, the logits of each request decoded alone (checked with
  # tools/int8_quality --rows; docs/serving-profile.md), so the batched session needs no
  # certification file here. The int8 decode switches stay off: on this bf16 checkpoint they
  # change nothing, and on 4-bit weights they leave the float path's answers by more than the
  # bar for a default (same document).
  export ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED="${ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED:-1}"
  exec "$server" --mlx-model-artifacts-dir "$dest" "${model_id[@]}" "$@"
fi
# No hub answered and the model is not in the cache: the generated demo pack (random weights).
echo "run.sh: could not download $default_repo (no model hub reachable); serving the generated demo pack build/demo-pack (random weights) as zo-demo" >&2
model_id=(--model-id zo-demo)
((own_model_id)) && model_id=()
if [[ ! -f "$demo/model-manifest.json" ]]; then
  "$root/build/tools/test_pack/make_test_pack" --out "$demo" --family qwen3
fi
exec "$server" --mlx-model-artifacts-dir "$demo" "${model_id[@]}" "$@"
