#!/usr/bin/env bash
# Builds C++ test programs with sanitizers, in a build tree of their own, and runs them through
# CTest; the first finding fails the test that made it.
#
#   scripts/sanitize.sh address [SUITE...]   AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/
#   scripts/sanitize.sh thread SUITE...      ThreadSanitizer, in build-tsan/
#
# A SUITE is a folder of tests/cpp (platform, tessel_loop, ...); naming none runs every test
# program. A named folder that holds no tests yet is passed over, so a list may name suites before
# they land. JOBS sets the build and test parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:?usage: scripts/sanitize.sh address|thread [SUITE...]}
shift
case "$mode" in
  address) build=build-asan sanitizers=address,undefined ;;
  thread) build=build-tsan sanitizers=thread ;;
  *) echo "unknown sanitizer mode: $mode (address or thread)" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc)}
python=${PYTHON:-$PWD/.venv/bin/python}

targets=(korvo_tests)
ctest_selection=()
if (($#)); then
  suites=()
  for suite in "$@"; do
    if [ -n "$(find "tests/cpp/$suite" -name '*.cpp' -print -quit 2>/dev/null)" ]; then
      suites+=("$suite")
    else
      echo "no tests in tests/cpp/$suite yet: passed over"
    fi
  done
  if ((${#suites[@]} == 0)); then
    echo "none of the suites named has tests" >&2
    exit 1
  fi
  targets=("${suites[@]/#/test_}")
  ctest_selection=(-L "^($(IFS='|'; echo "${suites[*]}"))\$")
fi

# Set before the build too: the build lists each program's tests by running it.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$PWD/scripts/ubsan.supp
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# With debug information, so that each finding names its source lines.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_BUILD_TESTS=ON -DKORVO_SANITIZE="$sanitizers" \
  -DPython_EXECUTABLE="$python"
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${ctest_selection[@]}"
