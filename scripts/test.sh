#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the tree and runs ctest
# plain, with AddressSanitizer + UndefinedBehaviorSanitizer, runs the fuzz
# targets for a bounded time, runs ctest (for the tests labelled tsan) with
# ThreadSanitizer, and checks that no process of the test rig, no UI server
# and no X server that the tests started outlived the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$here"

bash scripts/install-deps.sh

jobs=$(nproc)
status=0

# Processes named $1 that are not among the pids $2 (a space-separated list).
new_processes() {
  local pid
  for pid in $(pgrep -x "$1" || true); do
    [[ " $2 " == *" $pid "* ]] || printf '%s ' "$pid"
  done
}

run_suite() {
  local dir=$1 labels=$2; shift 2
  echo "=== build $dir $*"
  bash scripts/build.sh "$dir" "$@"
  echo "=== test $dir${labels:+ (label $labels)}"
  # UI servers and X servers running before the tests are not theirs.
  local ui_before x_before
  ui_before=$(pgrep -x KQUIServer_kmpv | tr '\n' ' ' || true)
  x_before=$(pgrep -x Xvfb | tr '\n' ' ' || true)
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600 \
    ${labels:+-L "$labels"} || status=1
  if ! bash scripts/rig.sh reap "$dir/rig-state"; then
    echo "test: rig processes outlived the run in $dir" >&2
    status=1
  fi
  # Token service daemons that tests started from the staged tree must be
  # gone too (they would answer the next suite under the same socket name).
  local pids
  pids=$(pgrep -f "^$here/$dir/stage/files/pcsc/KQTokenServer" || true)
  if [[ -n "$pids" ]]; then
    echo "test: token service daemons outlived the run in $dir: $pids" >&2
    kill $pids 2>/dev/null || true
    status=1
  fi
  # Tests stop the UI servers and X servers they start; give the last ones a
  # moment to go.
  local name before left
  for name in KQUIServer_kmpv Xvfb; do
    [[ $name == Xvfb ]] && before=$x_before || before=$ui_before
    left=$(new_processes "$name" "$before")
    [[ -z "$left" ]] || { sleep 2; left=$(new_processes "$name" "$before"); }
    if [[ -n "$left" ]]; then
      echo "test: $name processes outlived the run in $dir: $left" >&2
      kill $left 2>/dev/null || true
      status=1
    fi
  done
}

run_suite build ""
# halt_on_error keeps a sanitizer finding from scrolling by as a mere warning
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run_suite build-asan "" -DKQ_SANITIZE=ON
# The fuzz targets for a bounded time (scripts/fuzz.sh, about two minutes),
# before the last suite so that ctest's summary stays the last test output;
# the step's own last line is "fuzz: N passed, M failed".
bash scripts/fuzz.sh || status=1
# The concurrency tests once more under ThreadSanitizer.
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  run_suite build-tsan tsan -DKQ_TSAN=ON

exit $status
