#!/usr/bin/env bash
# Installs the gRPC client for Node.js (npm packages @grpc/grpc-js and @grpc/proto-loader) that
# the gRPC end-to-end test drives the server with, pinned with every dependency by
# grpc-client/package-lock.json, into
#   ${ZO_GRPC_CLIENT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/grpc-client}/node_modules
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../npm-lock-install.sh"
npm_lock_install grpc-client "$here/grpc-client" \
  "${ZO_GRPC_CLIENT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/grpc-client}" @grpc/grpc-js @grpc/proto-loader
