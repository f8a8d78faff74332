"""The workflow benchmark's scripts (bench/workflow/) as `make bench-workflow` runs them."""

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import korvo
import pytest

BENCH = Path(__file__).resolve().parent.parent.parent / "bench" / "workflow"

# The worker with the entries of a directory listed in name order, where "..run-locks" comes before
# every task directory, as it does on some file systems in their own order.
WORKER_LISTING_IN_NAME_ORDER = """
import os, runpy, sys
listdir = os.listdir
os.listdir = lambda path=".": sorted(listdir(path))
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_the_store_worker_finds_its_task_beside_the_run_locks(tmp_path):
    env = {**os.environ, "PYTHONPATH": str(Path(korvo.__file__).parent)}
    command = [sys.executable, "-c", WORKER_LISTING_IN_NAME_ORDER, str(BENCH / "worker.py"), "korvo-store", "20", str(tmp_path)]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "timed-0" / "tasks" / "..run-locks").exists()
    figures = json.loads(done.stdout)
    [task] = korvo.WorkflowEngine.list_tasks(str(tmp_path / "timed-0" / "tasks"))
    state = tmp_path / "timed-0" / "tasks" / task["task_id"] / "workflow.json"
    assert figures["state_kb"] == state.stat().st_size / 1024


@pytest.fixture
def bench_run(monkeypatch):
    """bench/workflow/run.py as a module (with the agents benchmark's module it imports)."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.delitem(sys.modules, "run", raising=False)
    spec = importlib.util.spec_from_file_location("workflow_bench_run", BENCH / "run.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    yield module
    sys.modules.pop("run", None)


def test_a_benchmark_whose_rounds_fail_says_so(bench_run, monkeypatch, tmp_path, capsys):
    """The second of three rounds of each figure fails, and all three of one figure: the table
    lists them with their errors, the record keeps them, and the run exits with status 1."""
    calls = []

    def run_worker(engine, steps):
        calls.append((engine, steps))
        if len(calls) % 3 == 2 or steps == 400:
            return {"error": f"FileNotFoundError: round {len(calls)}"}
        return {"ms_per_step": 0.01 * len(calls), "cpu_ms_per_step": 0.01}

    monkeypatch.setattr(bench_run, "run_worker", run_worker)
    monkeypatch.setattr(sys, "argv", ["run.py", "--engines", "korvo", "--steps", "100", "400", "--results", str(tmp_path)])
    with pytest.raises(SystemExit) as exited:
        bench_run.main()
    assert exited.value.code == "bench-workflow: 4 of 6 rounds failed"
    printed = capsys.readouterr().out
    assert "rounds that failed" in printed
    assert "| korvo  | 100   | 1 of 3 | FileNotFoundError: round 2 |" in printed
    assert "| korvo  | 400   | 3 of 3 | FileNotFoundError: round 4 |" in printed
    [record] = tmp_path.glob("workflow-*.json")
    results = json.loads(record.read_text())["results"]["korvo"]
    assert results["100"] == {"ms_per_step": 0.01, "cpu_ms_per_step": 0.01, "failed_rounds": ["FileNotFoundError: round 2"]}
    assert results["400"] == {"failed_rounds": [f"FileNotFoundError: round {n}" for n in (4, 5, 6)]}
