#!/usr/bin/env bash
# Sets up the machine, builds everything and runs all tests. This is what CI runs.
#
#   bash scripts/test.sh            # full build + tests, then the sanitizer subset
#   ZO_SKIP_ASAN=1 bash scripts/test.sh
#
# Benchmarks and large-model tests carry the CTest labels "bench" and "large" and are left out.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${ZO_JOBS:-$(nproc)}"
t0=$(date +%s)

bash scripts/setup.sh
t_setup=$(date +%s)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
t_build=$(date +%s)

ctest --test-dir build --output-on-failure -j "$jobs" -LE 'bench|large' --timeout 900
t_test=$(date +%s)

if [[ -z "${ZO_SKIP_ASAN:-}" ]]; then
  # Parsers and the array runtime again under AddressSanitizer + UBSan.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZO_SANITIZE=ON -DZO_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs" --target zo_asan_tests
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs" -L asan -LE 'bench|large' --timeout 900
fi
t_end=$(date +%s)

echo "timing: setup $((t_setup - t0))s, build $((t_build - t_setup))s, tests $((t_test - t_build))s, sanitizer subset $((t_end - t_test))s, total $((t_end - t0))s"
