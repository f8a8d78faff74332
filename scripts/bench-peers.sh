#!/usr/bin/env bash
# Measures korvo against the Python agent frameworks: builds a virtual environment of its own
# (no system site packages) with the frameworks pinned in bench/agents/requirements.txt, makes the
# module of the build importable in it, and runs bench/agents/run.py (or, given --workflow,
# bench/workflow/run.py, the workflow engine against LangGraph's), which prints one table and
# writes the figures under bench/results/.
#
#   scripts/bench-peers.sh BUILD_DIR PYTHON [--workflow] [run.py options]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
python="${2:-.venv/bin/python}"
shift $(( $# < 2 ? $# : 2 ))
runner=bench/agents/run.py
if [ "${1:-}" = --workflow ]; then
  runner=bench/workflow/run.py
  shift
fi
venv="$build/agents-venv"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
if [ bench/agents/requirements.txt -nt "$venv/.installed" ]; then
  "$venv/bin/python" -m pip install -q -r bench/agents/requirements.txt
  touch "$venv/.installed"
fi
PYTHONPATH="$(cd "$build" && pwd)/python" "$venv/bin/python" "$runner" "$@"
