#!/bin/sh
# Compiler launcher: `compile_with.sh COMPILER CONFIGURED-COMPILER ARGS...` runs the compile that
# CMake would run with CONFIGURED-COMPILER using COMPILER instead, with the same arguments.
#
# CMake precompiles a header with `-x c++-header -include H -o H.gch`. Clang, unlike GCC, loads
# an existing H.gch for that -include, so a rebuild would start from the previous header's
# content (or fail on a stale one): the old output is removed first.
compiler="$1"
shift 2
header=no out=""
prev=""
for arg in "$@"; do
  if [ "$prev" = "-x" ] && [ "$arg" = "c++-header" ]; then header=yes; fi
  if [ "$prev" = "-o" ]; then out="$arg"; fi
  prev="$arg"
done
if [ "$header" = yes ] && [ -n "$out" ]; then rm -f "$out"; fi
exec "$compiler" "$@"
