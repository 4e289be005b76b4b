#!/usr/bin/env bash
# Installs the Ollama and Anthropic JavaScript clients (npm packages ollama and
# @anthropic-ai/sdk) that the compatibility end-to-end tests drive the server with, pinned with
# every dependency by compat-clients/package-lock.json, into
#   ${ZO_COMPAT_CLIENTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/compat-clients}/node_modules
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../npm-lock-install.sh"
npm_lock_install compat-clients "$here/compat-clients" \
  "${ZO_COMPAT_CLIENTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/compat-clients}" ollama @anthropic-ai/sdk
