# Sourced by the scripts/setup.d steps that fetch npm clients pinned by a package-lock.json.
#
# npm_lock_install NAME SOURCE_DIR DEST MODULE...: installs the packages of
# SOURCE_DIR/package.json at the versions of SOURCE_DIR/package-lock.json (`npm ci` checks their
# integrity hashes) into DEST/node_modules, outside the repo. A DEST installed from the same lock
# file that holds every MODULE is left alone, so a second run downloads nothing. Without npm the
# step is skipped (the tests that need the clients skip themselves).
npm_lock_install() {
  local name=$1 here=$2 dest=$3
  shift 3
  local lock_sum module complete=1
  lock_sum="$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)"
  [[ -f "$dest/.installed" ]] && [[ "$(cat "$dest/.installed")" == "$lock_sum" ]] || complete=0
  for module in "$@"; do [[ -f "$dest/node_modules/$module/package.json" ]] || complete=0; done
  if ((complete)); then
    echo "$name: $* in $dest"
    return 0
  fi
  command -v npm >/dev/null || { echo "$name: npm is needed to fetch $*; skipped" >&2; return 0; }
  local tmp
  tmp="$(mktemp -d)"
  cp "$here/package.json" "$here/package-lock.json" "$tmp/"
  if ! (cd "$tmp" && npm ci --silent --ignore-scripts --no-audit --no-fund >/dev/null); then
    rm -rf "$tmp"
    return 1
  fi
  mkdir -p "$dest"
  rm -rf "$dest/node_modules.part"
  mv "$tmp/node_modules" "$dest/node_modules.part"
  rm -rf "$dest/node_modules" "$tmp"
  mv "$dest/node_modules.part" "$dest/node_modules"
  echo "$lock_sum" > "$dest/.installed"
  echo "$name: $* fetched into $dest"
}
