#!/usr/bin/env bash
# Sets up the machine, builds everything and runs all tests. This is what CI runs.
#
#   bash scripts/test.sh            # full build + tests, then the sanitizer subset
#   ZO_SKIP_ASAN=1 bash scripts/test.sh
#   ZO_ASAN_ALL=1 bash scripts/test.sh   # sanitizer run also over the array runtime and model
#   ZO_ASAN_SCOPE=replay|unit bash scripts/test.sh   # see the sanitizer subset below
#
# Benchmarks and large-model tests carry the CTest labels "bench" and "large" and are left out.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${ZO_JOBS:-$(nproc)}"
t0=$(date +%s)

bash scripts/setup.sh
t_setup=$(date +%s)

# The C++ layout is checked first: it takes seconds and names the files to fix.
bash scripts/format.sh
# Generic code asks the family traits; a family-name comparison outside a family's files fails.
python3 scripts/check_family_names.py
# Libraries depend only downward, each through the one beneath it; a layer-skipping include fails.
python3 scripts/check_layers.py
# Every ZO_/MLX_ variable is declared once and read through base/env; a raw getenv fails.
python3 scripts/check_env_vars.py
# Every execution switch is read by a route or listed (and documented) as having no effect here.
python3 scripts/check_unread_switches.py

# CI (the CI variable set) builds without line tables, which saves about a sixth of the build,
# and compiles the libraries outside the array runtime, the tokenizer and the base library at -O1
# (a sixth to a quarter less compile time for them, the same results; see ZO_SERVICE_OPTIMIZE in
# cmake/ZoTargets.cmake).
# Warnings are errors in both builds.
line_tables=ON service_optimize=""
if [[ -n "${CI:-}" ]]; then line_tables=OFF service_optimize=-O1; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZO_LINE_TABLES="$line_tables" \
  -DZO_SERVICE_OPTIMIZE="$service_optimize" -DZO_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
# The archives keep the layering too: a low library that needs a symbol only a higher one defines fails.
python3 scripts/check_link_layers.py build
t_build=$(date +%s)

ctest --test-dir build --output-on-failure -j "$jobs" -LE 'bench|large' --timeout 900
t_test=$(date +%s)

if [[ -z "${ZO_SKIP_ASAN:-}" ]]; then
  # Parsers of outside input again under AddressSanitizer + UBSan; with ZO_ASAN_ALL=1 also the
  # array runtime and the model code (a second full build, too slow for every CI run).
  #
  # With fewer than four cores, where the whole run takes longest, the sanitizer run is the fuzz
  # targets' replay only: every parser of outside input over its seeds, regression inputs and
  # mutations, without a second build of the unit tests. ZO_ASAN_SCOPE=unit (or replay) chooses
  # either way.
  scope="${ZO_ASAN_SCOPE:-}"
  if [[ -z "$scope" ]]; then
    scope=unit
    if ((jobs < 4)); then scope=replay; fi
  fi
  target=zo_asan_tests labels='^asan$' select=()
  if [[ -n "${ZO_ASAN_ALL:-}" ]]; then
    target=zo_asan_all_tests labels='^asan'
  elif [[ "$scope" == replay ]]; then
    target=zo_fuzz_replay select=(-R '^fuzz_replay[.]')
    echo "sanitizer subset: the fuzz replay only ($jobs cores; ZO_ASAN_SCOPE=unit adds the unit tests)"
  elif [[ "$scope" != unit ]]; then
    echo "ZO_ASAN_SCOPE must be replay or unit, got: $scope" >&2
    exit 2
  fi
  # Line tables (-g1) are all a sanitizer report needs for file:line frames; full debug info
  # costs a tenth more compile time. Clang (installed by setup.sh with its sanitizer runtimes)
  # compiles the sanitizer builds in about two fifths of the CPU time GCC takes (instrumented -O0
  # code is where GCC is slowest), and its UBSan checks more (null pointers given an offset,
  # references bound to null, float to integer conversions out of range). A tree configured with
  # another compiler is set up afresh.
  asan_cc=cc asan_cxx=c++
  if command -v clang++ >/dev/null; then asan_cc=clang asan_cxx=clang++; fi
  if [[ -f build-asan/CMakeCache.txt ]] &&
    ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$asan_cxx")" build-asan/CMakeCache.txt; then
    rm -rf build-asan
  fi
  CC="$asan_cc" CXX="$asan_cxx" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DZO_SANITIZE=ON -DZO_BUILD_BENCH=OFF -DZO_WERROR=ON >/dev/null
  cmake --build build-asan -j "$jobs" --target "$target"
  # The largest real tokenizer files take minutes under the sanitizers. The sanitizer run keeps
  # llama3 and qwen3 (regex pre-tokenizers, byte-level BPE), llama2 (sentencepiece-style merges
  # with byte fallback, differential only) and GPT-OSS's vocabulary through its Harmony test; the
  # plain run covers every file.
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs" -L "$labels" -LE 'bench|large' "${select[@]}" \
    -E '(RealTokenizerGolden.*(gemma3|gptoss|deepseek_v3|llama2))|((ReferenceDifferential|RealTokenizerStream).*(gemma3|gptoss|deepseek_v3))' \
    --timeout 900
fi
t_end=$(date +%s)

echo "timing: setup $((t_setup - t0))s, build $((t_build - t_setup))s, tests $((t_test - t_build))s, sanitizer subset $((t_end - t_test))s, total $((t_end - t0))s"
