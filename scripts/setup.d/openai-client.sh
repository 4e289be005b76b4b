#!/usr/bin/env bash
# Fetches the official OpenAI JavaScript client that the OpenAI-compatibility end-to-end test
# drives the server with (it runs on Node.js 20; it has no runtime dependencies).
#
# The package is unpacked to a module folder outside the repo:
#   ${ZO_OPENAI_CLIENT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/openai-client}/node_modules/openai
# and the tarball is checked against a pinned SHA-256. A folder already holding that version is
# left alone, so a second run downloads nothing.
set -euo pipefail
version=6.30.1
sha=175f3e017a9bc14d36dc0f57d2596ee1c7134d7fa181b7d83b2716f69076b03e
dest="${ZO_OPENAI_CLIENT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/openai-client}"
module="$dest/node_modules/openai"

if [[ -f "$module/package.json" ]] && grep -q "\"version\": \"$version\"" "$module/package.json"; then
  echo "openai-client: openai@$version in $module"
  exit 0
fi
command -v npm >/dev/null || { echo "openai-client: npm is needed to fetch openai@$version; skipped" >&2; exit 0; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "openai@$version" >/dev/null)
tarball="$tmp/openai-$version.tgz"
if [[ "$(sha256sum "$tarball" | cut -d' ' -f1)" != "$sha" ]]; then
  echo "openai-client: SHA-256 mismatch for openai@$version" >&2
  exit 1
fi
mkdir -p "$tmp/unpacked"
tar -xzf "$tarball" -C "$tmp/unpacked"
mkdir -p "$dest/node_modules"
rm -rf "$module.part"
mv "$tmp/unpacked/package" "$module.part"
rm -rf "$module"
mv "$module.part" "$module"
echo "openai-client: openai@$version fetched into $module"
