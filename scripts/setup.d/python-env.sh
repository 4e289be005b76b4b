#!/usr/bin/env bash
# Installs the Python packages the tests run (scripts/python/requirements-test.txt: the official
# OpenAI, Anthropic, Ollama and gRPC clients, the reference tokenizers library and the Prometheus
# text parser, every one pinned by version and SHA-256) into a virtual environment of Debian's
# python3, outside the repo and never into the system:
#   ${ZO_PYTHON_ENV:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/python-env}
# The environment records the hash of the requirements it was made from; while that matches and
# every package imports, a second run downloads nothing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
requirements="$here/../python/requirements-test.txt"
dest="${ZO_PYTHON_ENV:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/python-env}"
python=/usr/bin/python3
want="$(sha256sum "$requirements" | cut -d' ' -f1)"
imports="openai, anthropic, ollama, grpc, grpc_tools.protoc, tokenizers, prometheus_client.parser"

if [[ -f "$dest/.installed" ]] && [[ "$(cat "$dest/.installed")" == "$want" ]] &&
  "$dest/bin/python" -c "import $imports" 2>/dev/null; then
  echo "python-env: test clients in $dest"
  exit 0
fi
# A venv's paths are absolute, so it is made where it lives; the stamp, written last, marks it
# complete, and a run cut short is made afresh by the next.
rm -rf "$dest"
"$python" -m venv "$dest"
"$dest/bin/python" -m pip install --quiet --disable-pip-version-check --no-input --require-hashes \
  --only-binary=:all: -r "$requirements"
"$dest/bin/python" -c "import $imports"
echo "$want" > "$dest/.installed"
echo "python-env: test clients installed into $dest"
