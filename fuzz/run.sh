#!/usr/bin/env bash
# Runs every fuzz harness of a build tree for FUZZ_SECONDS seconds (default 60) each, and prints
# executions and seconds per harness.
#
#   fuzz/run.sh BUILD_DIR
#
# Each harness starts from its corpus kept in BUILD_DIR/fuzz/corpus/<harness> (grown by earlier
# runs), the seeds made from tests/fixtures, and the inputs of fuzz/regressions/<harness>, which
# once broke it. An input that breaks a harness is written to BUILD_DIR/fuzz/artifacts/; turn it
# into a test case and a file of fuzz/regressions/<harness>.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
seconds=${FUZZ_SECONDS:-60}
work="$build/fuzz"
mkdir -p "$work/artifacts" "$work/logs"
rm -rf "$work/seeds"
python3 fuzz/seed_corpora.py tests/fixtures "$work/seeds" > /dev/null || exit 1

failed=()
summary=()
for source in fuzz/*_fuzz.cpp; do
  harness=$(basename "$source" _fuzz.cpp)
  corpora=("$work/corpus/$harness" "$work/seeds/$harness")
  mkdir -p "${corpora[0]}"
  if [ -d "fuzz/regressions/$harness" ]; then corpora+=("fuzz/regressions/$harness"); fi
  log="$work/logs/$harness.log"
  echo "fuzzing $harness for ${seconds}s"
  "$work/fuzz_$harness" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$harness-" "${corpora[@]}" > "$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    failed+=("$harness")
    tail -n 40 "$log"
    summary+=("$(printf '%-24s %12s %8s  FAILED (log: %s)' "$harness" "${runs:--}" "${took:--}" "$log")")
  else
    summary+=("$(printf '%-24s %12s %8s' "$harness" "$runs" "$took")")
  fi
done

printf '\n%-24s %12s %8s\n' harness executions seconds
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
