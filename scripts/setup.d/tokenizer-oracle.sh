#!/usr/bin/env bash
# Installs the reference tokenizers library's Node.js binding (npm package tokenizers, which
# ships its native module inside the package), pinned by tokenizer-oracle/package-lock.json,
# into
#   ${ZO_TOKENIZER_ORACLE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/tokenizer-oracle}/node_modules
# The differential tokenizer test encodes and decodes generated texts with it and with our
# library and compares the two; without it that test skips itself.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../npm-lock-install.sh"
npm_lock_install tokenizer-oracle "$here/tokenizer-oracle" \
  "${ZO_TOKENIZER_ORACLE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/tokenizer-oracle}" tokenizers
