#!/usr/bin/env bash
# Coverage-guided fuzzing of the parsers of outside input, on demand (CI only replays the seeds:
# the fuzz_replay.* tests of the sanitizer build). Builds the libFuzzer programs with clang in
# build-fuzz (ZO_FUZZ=ON: only the libraries the targets link), then runs the chosen targets one
# after the other, each in one process at nice 10, starting from the committed seeds.
#
#   bash scripts/fuzz.sh                            # every target, 60 s each
#   bash scripts/fuzz.sh -t 600 json_reader kv_blob # ten minutes each for two targets
#   bash scripts/fuzz.sh --build-only
#   bash scripts/fuzz.sh --list
#
# Inputs that reach new code are kept in build-fuzz/corpus/NAME (not committed; copy the small,
# telling ones to fuzz/corpus/NAME). A crash, leak, timeout or sanitizer report stops the run of
# that target and leaves its input in build-fuzz/crashes/NAME/; once the parser is mended, put
# the input under fuzz/regressions/NAME/ so that CI replays it. Exit status: 1 when any target
# failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds=60
build_only=0
list=0
targets=()
while (($#)); do
  case "$1" in
    -t|--seconds) seconds="$2"; shift 2 ;;
    --build-only) build_only=1; shift ;;
    --list) list=1; shift ;;
    -h|--help) sed -n '2,17p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

bash scripts/setup.sh >/dev/null
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZO_FUZZ=ON -DZO_BUILD_TESTS=OFF -DZO_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZO_LINE_TABLES=ON "${launcher[@]}" >/dev/null
all=$(sed -n 's/^zo_fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
if ((list)); then echo "$all"; exit 0; fi
if ((${#targets[@]} == 0)); then mapfile -t targets <<<"$all"; fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("zo_fuzz_$t"); done
nice -n 10 cmake --build build-fuzz -j "${ZO_JOBS:-3}" --target "${build_targets[@]}"
if ((build_only)); then exit 0; fi

failed=()
for t in "${targets[@]}"; do
  dict=$(sed -n "s/^zo_fuzz_target($t .*DICT \([^ ]*\).*/\1/p" fuzz/CMakeLists.txt)
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -max_len=65536 -print_final_stats=1
        -artifact_prefix="build-fuzz/crashes/$t/")
  [[ -n "$dict" ]] && args+=(-dict="fuzz/dict/$dict")
  # Targets with live socket threads: Asio keeps its per-connection state reachable only through
  # the kernel's epoll set, which the leak checker cannot see between inputs (the sanitizer
  # replay still checks for leaks at exit, after the server has shut down).
  case "$t" in http_request|delegated_stream) args+=(-detect_leaks=0) ;; esac
  dirs=("build-fuzz/corpus/$t" "fuzz/corpus/$t")
  [[ -d "fuzz/regressions/$t" ]] && dirs+=("fuzz/regressions/$t")
  echo "fuzz: $t for ${seconds}s"
  if ! ZO_FUZZ_TOKENIZER_DATA="${ZO_FUZZ_TOKENIZER_DATA:-}" nice -n 10 "build-fuzz/fuzz/zo_fuzz_$t" "${args[@]}" "${dirs[@]}" \
      > "build-fuzz/fuzz-$t.log" 2>&1; then
    failed+=("$t")
    echo "fuzz: $t FAILED (log build-fuzz/fuzz-$t.log, input in build-fuzz/crashes/$t/)"
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "build-fuzz/fuzz-$t.log" | tr '\n' ' '; echo
  fi
done
if ((${#failed[@]})); then echo "fuzz: failed: ${failed[*]}"; exit 1; fi
echo "fuzz: all ${#targets[@]} targets ran clean"
