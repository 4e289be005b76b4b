#!/usr/bin/env bash
# Makes the virtual environment the reference tools run in (transformers and torch at the exact
# versions of requirements.txt beside this file), outside the repo:
#   ${ZO_REFERENCE_ENV:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/reference-env}
# It is several GB (torch's wheel brings its GPU libraries along): only the developer who
# regenerates the reference outputs needs it, never the build or the tests. Prints the
# environment's interpreter last.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="${ZO_REFERENCE_ENV:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/reference-env}"
want="$(sha256sum "$here/requirements.txt" | cut -d' ' -f1)"
if ! [[ -f "$dest/.installed" && "$(cat "$dest/.installed")" == "$want" ]]; then
  rm -rf "$dest"
  /usr/bin/python3 -m venv "$dest"
  "$dest/bin/python" -m pip install --quiet --disable-pip-version-check --no-input -r "$here/requirements.txt"
  echo "$want" > "$dest/.installed"
fi
echo "$dest/bin/python"
