#!/usr/bin/env bash
# The Python tests, as `make test` and `make test-python` run them:
#
#   scripts/test-python.sh BUILD PYTHON [pytest arguments...]
#
# With no pytest arguments, the tests marked real_model, which spend most of their time waiting
# for the one small local model server (over half the suite's time when run in turn with the
# others), run in a pytest process of their own beside the others. Their output goes to a log of
# this run's own in BUILD (so that two runs at once keep theirs apart), shown once the others have
# ended (the rest as it comes), and removed once both runs have ended, or once this one is
# interrupted. With arguments, one pytest run takes them all. Exits with status 1 when either run
# failed or the script was stopped.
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
log= beside= first= real=1 stopped=

relay() {  # copies the log as it grows, until its input (kept open by the script) closes
  exec 3<"$log"
  while read -r -t 1; (($? > 128)); do cat <&3; done
  cat <&3
}

# Once stopped, the script waits for a run's end by polling: a trap can cut bash's `wait` short
# just as it collects a child, and a later `wait` for that child may then never return.
gone() {  # waits up to 5 s for that process to end (pytest ends at once on TERM)
  local _
  for _ in {1..50}; do kill -0 "$1" 2>/dev/null || return 0; nap; done
}

# A tenth of a second, spent in `read` on a pipe that nobody writes to: a `sleep` process each
# time would stretch the 5 s above to a minute on a machine busy enough that starting a process
# takes a second.
exec {naps}<> <(:)
nap() { read -r -t 0.1 -u "$naps" _ || :; }

show_beside() {  # shows the real-model run's output, as it comes while the run lasts
  if [ -z "$beside" ]; then  # stopped before it began
    rm -f "$log"
    return
  fi
  echo "the tests marked real_model:"
  exec {relay}> >(relay)
  if [ -z "$stopped" ]; then
    wait "$beside"
    real=$?
  fi
  [ -z "$stopped" ] || gone "$beside"
  exec {relay}>&-
  wait $!  # the relay, the script's last process substitution
  [ -z "$stopped" ] || wait $! 2>/dev/null  # that wait was cut short: then the script's only child
  rm -f "$log"
}

# TERM, HUP or INT (Ctrl-C sends it to each process) stops both pytest runs at once, and leaves
# neither running behind the script, nor the log. bash runs a trap only once the command in the
# foreground has returned, so the first run too runs in the background, and the script waits for
# it with `wait`, which a trapped signal cuts short.
stop() {
  trap '' INT TERM HUP
  stopped=$1
  local pid
  for pid in $(jobs -pr); do  # but Ctrl-C reached the first run too: see below
    [ "$1" = INT ] && [ "$pid" = "$first" ] || kill "$pid" 2>/dev/null
  done
}
for signal in INT TERM HUP; do
  trap "stop $signal" "$signal"
done

log=$(mktemp "$build/pytest-real-model.XXXXXX.log")
say "${pytest[@]}" -m real_model
echo "  (beside the others; its output meanwhile: $log)"
if [ -z "$stopped" ]; then
  "${pytest[@]}" -m real_model >"$log" 2>&1 {naps}<&- &
  beside=$!
fi
say "${pytest[@]}" -m "not real_model"
others=1
if [ -z "$stopped" ]; then
  # In the background bash would have it ignore Ctrl-C: it takes it as in the foreground.
  (trap - INT QUIT; exec "${pytest[@]}" -m "not real_model" {naps}<&-) &
  first=$!
  wait "$first"
  others=$?
  if [ -n "$stopped" ]; then
    # A moment for pytest to say where Ctrl-C stopped it; then it is stopped whatever the signal.
    for _ in {1..30}; do kill -0 "$first" 2>/dev/null || break; nap; done
    kill $(jobs -pr) 2>/dev/null
    gone "$first"
  fi
fi
if [ -z "$stopped" ] && kill -0 "$beside" 2>/dev/null; then
  echo "waiting for the tests marked real_model, whose output follows as it comes (their log: $log)"
fi
show_beside
[ -z "$stopped" ] && [ "$others" = 0 ] && [ "$real" = 0 ]
