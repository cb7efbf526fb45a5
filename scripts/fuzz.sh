#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the fuzz targets with clang's libFuzzer, ASan and
# UBSan into build-fuzz/ and runs each one over its committed corpus
# (tests/fuzz/corpus/<name>/) for its share of SECONDS (default 100, or
# KQ_FUZZ_SECONDS). What the fuzzer learns stays in build-fuzz/fuzz-corpus/;
# a crash, leak or hang leaves its input in build-fuzz/fuzz-artifacts/<name>/
# (add it to the committed corpus once fixed). Exits non-zero when a target
# failed; the last line is "fuzz: N passed, M failed".
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$here"

total=${1:-${KQ_FUZZ_SECONDS:-100}}
dir=build-fuzz

bash scripts/install-deps.sh

echo "=== build $dir (clang, libFuzzer, ASan + UBSan)"
CC=clang-14 CXX=clang++-14 bash scripts/build.sh "$dir" -DKQ_FUZZ=ON -DKQ_SANITIZE=ON

names=()
for corpus in tests/fuzz/corpus/*/; do
  names+=("$(basename "$corpus")")
done
if ((${#names[@]} == 0)); then
  echo "fuzz: no corpus under tests/fuzz/corpus" >&2
  exit 1
fi
each=$((total / ${#names[@]}))
((each >= 5)) || each=5

passed=0
failed=0
for name in "${names[@]}"; do
  target="$dir/tests/fuzz/fuzz_$name"
  work="$dir/fuzz-corpus/$name"
  artifacts="$dir/fuzz-artifacts/$name"
  log="$dir/fuzz-logs/$name.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  if [[ ! -x "$target" ]]; then
    echo "fuzz: $name: no target $target" >&2
    failed=$((failed + 1))
    continue
  fi
  echo "=== fuzz $name for ${each}s (log $log)"
  # New inputs go to the first directory only: the committed corpus is read.
  if ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
     UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
     "$target" -max_total_time="$each" -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$work" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz: $name: ${runs:-?} inputs in ${each}s, no failure"
    passed=$((passed + 1))
  else
    echo "fuzz: $name: FAILED; its report:" >&2
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)' "$log" | tail -60 >&2
    ls "$artifacts" >&2 || true
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
((failed == 0))
