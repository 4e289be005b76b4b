#!/usr/bin/env bash
# Checks or applies the C++ layout of .clang-format (clang-format 14) over the tracked sources.
#
#   bash scripts/format.sh            # check: lists the files that differ, exits 1 if any
#   bash scripts/format.sh --diff     # check, and show the changes it would make
#   bash scripts/format.sh --fix      # rewrite the files in place
#   bash scripts/format.sh [--fix] FILE...   # only the files named
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

mode=check
case "${1:-}" in
  --fix) mode=fix; shift ;;
  --diff) mode=diff; shift ;;
  --check) shift ;;
  -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
esac

clang_format="${CLANG_FORMAT:-}"
if [[ -z "$clang_format" ]]; then
  for c in clang-format-14 clang-format; do
    if command -v "$c" >/dev/null; then clang_format="$c"; break; fi
  done
fi
[[ -n "$clang_format" ]] || { echo "format: clang-format not found (scripts/packages.d installs it)" >&2; exit 2; }

if [[ $# -gt 0 ]]; then
  # Only C++ sources: clang-format would also rewrite a Markdown or Python file it is handed.
  files=()
  for f in "$@"; do
    case "$f" in *.cpp|*.h|*.cc) files+=("$f") ;; esac
  done
  [[ ${#files[@]} -gt 0 ]] || exit 0
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cc')
fi

if [[ "$mode" == fix ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 50 -P "${ZO_JOBS:-4}" "$clang_format" -i --style=file
  exit 0
fi

# One line per file that would change (and its diff with --diff).
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -r -n 20 -P "${ZO_JOBS:-4}" sh -c 'for f; do "$0" --style=file "$f" | cmp -s - "$f" || echo "$f"; done' \
    "$clang_format" | sort)
for f in "${bad[@]}"; do
  echo "$f"
  if [[ "$mode" == diff ]]; then
    "$clang_format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
  fi
done
if (( ${#bad[@]} > 0 )); then
  echo "format: ${#bad[@]} of ${#files[@]} files differ from .clang-format; run: bash scripts/format.sh --fix" >&2
  exit 1
fi
echo "format: all ${#files[@]} files match .clang-format"
