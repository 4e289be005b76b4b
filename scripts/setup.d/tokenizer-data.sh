#!/usr/bin/env bash
# Unpacks the real tokenizer.json files that the tokenizer tests compare against goldens.
#
# The repo keeps them compressed in src/tokenizer/testdata/real/<name>.tokenizer.json.xz (the
# tokenizer files of six model families, as their models publish them); SHA256SUMS beside them
# pins each uncompressed file. They are unpacked into a cache folder outside the repo:
#   ${ZO_TOKENIZER_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/tokenizers}/<name>/tokenizer.json
# A file already present with the right hash is left alone.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$here/../../src/tokenizer/testdata/real"
dest="${ZO_TOKENIZER_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/tokenizers}"

have_hash() { [[ -f "$1" ]] && [[ "$(sha256sum "$1" | cut -d' ' -f1)" == "$2" ]]; }

unpacked=0 count=0
while read -r sha file; do
  name="${file%.tokenizer.json}"
  count=$((count + 1))
  out="$dest/$name/tokenizer.json"
  have_hash "$out" "$sha" && continue
  mkdir -p "$dest/$name"
  xz -dc "$src/$name.tokenizer.json.xz" > "$out.part"
  if ! have_hash "$out.part" "$sha"; then
    rm -f "$out.part"
    echo "tokenizer-data: SHA-256 mismatch for $name (src/tokenizer/testdata/real)" >&2
    exit 1
  fi
  mv "$out.part" "$out"
  unpacked=$((unpacked + 1))
done < "$src/SHA256SUMS"
echo "tokenizer-data: $count tokenizer files in $dest ($unpacked unpacked)"
