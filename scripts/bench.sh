#!/usr/bin/env bash
# Runs the benchmarks against their peers: builds a virtual environment of its own with the peer
# packages (pinned in bench/requirements.txt), then bench/peers.py generates the inputs, runs the
# C++ benchmark programs and the Python peers on the same bytes, and prints one table.
#
#   scripts/bench.sh BUILD_DIR PYTHON
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
python="${2:-.venv/bin/python}"
venv="$build/bench-venv"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
if [ bench/requirements.txt -nt "$venv/.installed" ]; then
  "$venv/bin/python" -m pip install -q -r bench/requirements.txt
  touch "$venv/.installed"
fi
PYTHONPATH="$build/python" "$venv/bin/python" bench/peers.py --build "$build"
