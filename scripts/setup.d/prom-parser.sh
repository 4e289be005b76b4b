#!/usr/bin/env bash
# Installs the Prometheus text-format parser (npm package parse-prometheus-text-format, a port of
# the reference Go parser of the text exposition format) that the metrics end-to-end test reads
# the /metrics page with, pinned with every dependency by prom-parser/package-lock.json, into
#   ${ZO_PROM_PARSER_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/prom-parser}/node_modules
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../npm-lock-install.sh"
npm_lock_install prom-parser "$here/prom-parser" \
  "${ZO_PROM_PARSER_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/prom-parser}" parse-prometheus-text-format
