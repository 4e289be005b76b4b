#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine. Idempotent: when
# every package is present it installs nothing and prints one line.
#
# Packages are listed in scripts/packages.d/*.txt, separated by white space (one file per
# area, '#' starts a comment). Further set-up steps (the tests' Python clients, the real tokenizer
# files, ...) are the scripts scripts/setup.d/*.sh, each run with bash in name order.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t wanted < <(cat "$here"/packages.d/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
# A name an installed package provides counts as present (a package of another origin may
# provide, and conflict with, the Debian package of that name).
declare -A provided=()
while read -r name; do
  if [[ -n "$name" ]]; then provided[$name]=1; fi
done < <(dpkg-query -W -f='${Status}\t${Provides}\n' 2>/dev/null | grep "^install ok installed" | cut -f2 |
  tr ',' '\n' | sed 's/([^)]*)//g; s/[[:space:]]//g')
missing=()
for p in "${wanted[@]}"; do
  [[ -n "${provided[$p]:-}" ]] && continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: all ${#wanted[@]} packages present"
fi

for step in "$here"/setup.d/*.sh; do
  [[ -e "$step" ]] || continue
  bash "$step"
done
