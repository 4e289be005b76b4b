#!/usr/bin/env bash
# Installs the Ollama and Anthropic JavaScript clients (npm packages ollama and
# @anthropic-ai/sdk) that the compatibility end-to-end tests drive the server with.
#
# Versions and every dependency are pinned by compat-clients/package-lock.json, whose integrity
# hashes `npm ci` checks. The modules go to a folder outside the repo:
#   ${ZO_COMPAT_CLIENTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/compat-clients}/node_modules
# A folder installed from the same lock file is left alone, so a second run downloads nothing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/compat-clients"
dest="${ZO_COMPAT_CLIENTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/compat-clients}"
lock_sum="$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)"

if [[ -f "$dest/.installed" ]] && [[ "$(cat "$dest/.installed")" == "$lock_sum" ]] &&
   [[ -f "$dest/node_modules/ollama/package.json" ]] && [[ -f "$dest/node_modules/@anthropic-ai/sdk/package.json" ]]; then
  echo "compat-clients: ollama and @anthropic-ai/sdk in $dest"
  exit 0
fi
command -v npm >/dev/null || { echo "compat-clients: npm is needed to fetch the compatibility clients; skipped" >&2; exit 0; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cp "$here/package.json" "$here/package-lock.json" "$tmp/"
(cd "$tmp" && npm ci --silent --ignore-scripts --no-audit --no-fund >/dev/null)
mkdir -p "$dest"
rm -rf "$dest/node_modules.part"
mv "$tmp/node_modules" "$dest/node_modules.part"
rm -rf "$dest/node_modules"
mv "$dest/node_modules.part" "$dest/node_modules"
echo "$lock_sum" > "$dest/.installed"
echo "compat-clients: ollama and @anthropic-ai/sdk fetched into $dest"
