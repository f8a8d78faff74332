"""What with_task_store costs an engine that was given many stores before: the microseconds of one
call (the median of the first and of the last 100 calls) and the seconds of all calls, for an
engine restored from a stored task and then given N other stores one after the other.

    PYTHONPATH=build/python .venv/bin/python bench/store_switches.py [--stores 500,4000]
        [--kinds "not made,written"] [--directory /dev/shm]

Two kinds of stores: "not made", paths whose directory does not exist (nothing is written), and
"written", directories the engine writes its task into (a checkpoint in each, outside the timed
call), so that it knows something of the task in every store it had. A call whose cost grows with
the stores given before shows as a last 100 slower than the first 100.

Run it against two builds of the module (PYTHONPATH) to compare them; the figures of one machine
under one load only compare with each other.
"""

import argparse
import json
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import korvo

PLAN = {"entry_step": "a", "edges": [],
        "steps": [{"kind": "executor", "id": "a", "name": "A", "executor_name": "json_transform",
                   "config": {"input": {"n": 1}}}]}
JUDGE = korvo.create_judge(lambda context: "abort: done")


def restored_engine(root):
    """An engine of a task stored, never run, at `root`/home."""
    directory = Path(root) / "home" / "measured"
    directory.mkdir(parents=True)
    (directory / "plan.json").write_text(json.dumps(PLAN))
    provider = korvo.create_openai_provider("key", base_url="http://127.0.0.1:9")
    return korvo.WorkflowEngine.restore(str(Path(root) / "home"), "measured", provider, "m", JUDGE)


def time_switches(root, count, written):
    """Seconds of each of `count` calls of with_task_store, each with a store of its own."""
    engine = restored_engine(root)
    seconds = []
    for n in range(count):
        store = Path(root) / f"store-{n}"
        started = time.perf_counter()
        engine = engine.with_task_store(str(store))
        seconds.append(time.perf_counter() - started)
        if written:
            engine.checkpoint("measured", n)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stores", default="500,4000")
    parser.add_argument("--kinds", default="not made,written")
    parser.add_argument("--directory", default=None)
    arguments = parser.parse_args()
    kinds = arguments.kinds.split(",")
    if not set(kinds) <= {"not made", "written"}:
        parser.error('--kinds takes "not made" and "written", separated by a comma')
    print(f"korvo {Path(korvo.__file__).resolve()}")
    print(f"{'stores':>7} {'kind':>9} {'first 100 us/call':>18} {'last 100 us/call':>17} {'all calls s':>12}")
    for count in [int(n) for n in arguments.stores.split(",")]:
        for kind in kinds:
            root = Path(tempfile.mkdtemp(prefix="korvo-bench-stores-", dir=arguments.directory))
            try:
                seconds = time_switches(root, count, kind == "written")
            finally:
                shutil.rmtree(root, ignore_errors=True)
            first, last = statistics.median(seconds[:100]), statistics.median(seconds[-100:])
            print(f"{count:>7} {kind:>9} {first * 1e6:>18.1f} {last * 1e6:>17.1f} {sum(seconds):>12.2f}", flush=True)


if __name__ == "__main__":
    main()
