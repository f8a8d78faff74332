#!/usr/bin/env bash
# The Python tests, as `make test` and `make test-python` run them:
#
#   scripts/test-python.sh BUILD PYTHON [pytest arguments...]
#
# With no pytest arguments, the tests marked real_model, which spend most of their time waiting
# for the one small local model server (over half the suite's time when run in turn with the
# others), run in a pytest process of their own beside the others. Their output goes to a log of
# this run's own in BUILD (so that two runs at once keep theirs apart), shown and removed once
# both runs have ended, or once this one is interrupted. With arguments, one pytest run takes
# them all. Exits with status 1 when either run failed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1 python=$2
shift 2
pytest=("$python" -m pytest tests/python -q)
export PYTHONPATH=$build/python

say() {  # the command about to run, as a shell would take it
  echo "PYTHONPATH=$PYTHONPATH$(printf ' %q' "$@")"
}

if (($#)); then
  say "${pytest[@]}" "$@"
  exec "${pytest[@]}" "$@"
fi

mkdir -p "$build"
log=$(mktemp "$build/pytest-real-model.XXXXXX.log")
say "${pytest[@]}" -m real_model
echo "  (beside the others; its output meanwhile: $log)"
"${pytest[@]}" -m real_model >"$log" 2>&1 &
beside=$!

show_beside() {  # waits for the real-model run (stopped first when told), shows its output
  [ "${1:-}" = stop ] && kill "$beside" 2>/dev/null
  wait "$beside"
  real=$?
  echo "the tests marked real_model:"
  cat "$log"
  rm -f "$log"
}
# An interrupted or killed run leaves no pytest running behind it, nor its log.
trap 'trap - INT TERM HUP; show_beside stop; exit 1' INT TERM HUP
say "${pytest[@]}" -m "not real_model"
"${pytest[@]}" -m "not real_model"
others=$?
if kill -0 "$beside" 2>/dev/null; then
  echo "waiting for the tests marked real_model (their output so far: $log)"
fi
show_beside
[ "$others" = 0 ] && [ "$real" = 0 ]
