#!/usr/bin/env bash
# Installs the gRPC client for Node.js (npm packages @grpc/grpc-js and @grpc/proto-loader) that
# the gRPC end-to-end test drives the server with.
#
# Versions and every dependency are pinned by grpc-client/package-lock.json, whose integrity
# hashes `npm ci` checks. The modules go to a folder outside the repo:
#   ${ZO_GRPC_CLIENT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/grpc-client}/node_modules
# A folder installed from the same lock file is left alone, so a second run downloads nothing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/grpc-client"
dest="${ZO_GRPC_CLIENT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/grpc-client}"
lock_sum="$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)"

if [[ -f "$dest/.installed" ]] && [[ "$(cat "$dest/.installed")" == "$lock_sum" ]] &&
   [[ -f "$dest/node_modules/@grpc/grpc-js/package.json" ]]; then
  echo "grpc-client: @grpc/grpc-js and @grpc/proto-loader in $dest"
  exit 0
fi
command -v npm >/dev/null || { echo "grpc-client: npm is needed to fetch the gRPC client; skipped" >&2; exit 0; }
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
echo "grpc-client: @grpc/grpc-js and @grpc/proto-loader fetched into $dest"
