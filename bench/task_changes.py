"""What a short change of a stored task costs: checkpoint() and cancel() of a restored engine, in
microseconds per call (the median of several rounds) and in system calls per call (by strace, when
it is installed), with 10 and 10,000 other tasks in the store (100,000 with --neighbours).

    PYTHONPATH=build/python .venv/bin/python bench/task_changes.py [--calls 400] [--neighbours 10,10000]
        [--directory /dev/shm]

Each checkpoint is flushed to disk: on a disk that flush is most of its time, and a store on a
memory file system (--directory) shows the rest.

Run it against two builds of the module (PYTHONPATH) to compare them; the figures of one machine
under one load only compare with each other.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import korvo

PLAN = {"entry_step": "a", "edges": [{"from": "a", "to": "b"}],
        "steps": [{"kind": "executor", "id": step, "name": step.upper(), "executor_name": "json_transform",
                   "config": {"input": {"n": 1}}} for step in ("a", "b")]}
JUDGE = korvo.create_judge(lambda context: "abort: done")


def provider():
    return korvo.create_openai_provider("key", base_url="http://127.0.0.1:9")


def store_task(root, task_id, paused=True):
    """The task's definition in the store, and, when `paused`, its state paused after step a."""
    directory = Path(root) / task_id
    directory.mkdir(parents=True)
    (directory / "plan.json").write_text(json.dumps(PLAN))
    if paused:
        engine = restore(root, task_id)
        engine.pause("measured")
        try:
            engine.run()
        except RuntimeError:
            pass


def restore(root, task_id):
    return korvo.WorkflowEngine.restore(str(root), task_id, provider(), "m", JUDGE)


def store_with_neighbours(count, directory):
    """A store of `count` other tasks (each with its definition) and the tasks measured, in a new
    directory under `directory` (the system's temporary directory when none)."""
    root = Path(tempfile.mkdtemp(prefix="korvo-bench-changes-", dir=directory))
    for n in range(count):
        store_task(root, f"other-{n}", paused=False)
    return root


def time_checkpoints(root, calls, rounds):
    store_task(root, "measured")
    engine = restore(root, "measured")
    for n in range(10):
        engine.checkpoint("warm", n)
    per_call = []
    for _ in range(rounds):
        started = time.perf_counter()
        for n in range(calls):
            engine.checkpoint("measured", n)
        per_call.append((time.perf_counter() - started) / calls)
    return statistics.median(per_call)


def time_cancels(root, calls, rounds):
    per_call = []
    for r in range(rounds):
        ids = [f"cancel-{r}-{n}" for n in range(calls)]
        for task_id in ids:
            store_task(root, task_id)
        engines = [restore(root, task_id) for task_id in ids]
        started = time.perf_counter()
        for engine in engines:
            engine.cancel("measured")
        per_call.append((time.perf_counter() - started) / calls)
    return statistics.median(per_call)


# Restores the task and makes `count` checkpoints or cancels of it (each cancel through an engine of
# its own, restored beforehand), so that strace can count what `count` more calls cost.
TRACED = """
import sys
sys.path.insert(0, {here!r})
import task_changes as bench
root, kind, count = {root!r}, {kind!r}, {count}
if kind == "checkpoint":
    engine = bench.restore(root, "traced")
    for n in range(count):
        engine.checkpoint("traced", n)
else:
    engines = [bench.restore(root, f"traced-{{n}}") for n in range(count)]
    for engine in engines:
        engine.cancel("traced")
"""


def syscalls(root, kind, count):
    """Per system call, how many the traced process made."""
    if kind == "checkpoint":
        store_task(root, "traced")
    else:
        for n in range(count):
            store_task(root, f"traced-{n}")
    output = Path(root) / "strace.txt"
    code = TRACED.format(here=str(Path(__file__).parent), root=str(root), kind=kind, count=count)
    subprocess.run(["strace", "-f", "-c", "-o", str(output), sys.executable, "-c", code], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    for line in output.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1].isidentifier() and fields[-1] not in ("syscall", "total") and fields[3].isdigit():
            counts[fields[-1]] = int(fields[3])
    shutil.rmtree(Path(root) / "traced", ignore_errors=True)
    for n in range(count):
        shutil.rmtree(Path(root) / f"traced-{n}", ignore_errors=True)
    output.unlink()
    return counts


def syscalls_per_call(root, kind, calls):
    """The system calls `calls` more calls cost, per call: all of them, and those not of the threads'
    hand-over (futex), whose count depends on timing."""
    few, many = syscalls(root, kind, 1), syscalls(root, kind, 1 + calls)
    extra = {name: (many.get(name, 0) - few.get(name, 0)) / calls for name in set(few) | set(many)}
    extra = {name: value for name, value in extra.items() if value >= 0.5}
    return sum(extra.values()), sum(v for k, v in extra.items() if k != "futex"), extra


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--neighbours", default="10,10000")
    parser.add_argument("--directory", default=None)
    arguments = parser.parse_args()
    traced = shutil.which("strace") is not None
    print(f"korvo {Path(korvo.__file__).resolve()}")
    print(f"{'neighbours':>10} {'change':>10} {'us/call':>8} {'syscalls':>9} {'w/o futex':>9}  by call")
    for neighbours in [int(n) for n in arguments.neighbours.split(",")]:
        root = store_with_neighbours(neighbours, arguments.directory)
        try:
            for kind, timed in (("checkpoint", time_checkpoints), ("cancel", time_cancels)):
                seconds = timed(root, arguments.calls, arguments.rounds)
                line = f"{neighbours:>10} {kind:>10} {seconds * 1e6:>8.1f}"
                if traced:
                    total, without_futex, by_call = syscalls_per_call(root, kind, arguments.calls)
                    listed = ", ".join(f"{name} {value:.1f}" for name, value in sorted(by_call.items()))
                    line += f" {total:>9.1f} {without_futex:>9.1f}  {listed}"
                print(line, flush=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
