"""What a stored task's changes cost where they wait: a checkpoint made right after a checkpoint
whose payload is of 1, 2, 8 and 16 MiB (the store finds the number of that last record before it
appends), and the processor time of a change that waits for another change of the task, which a
process stopped in the middle of it holds (here a lock of the task's directory, let go of after
--wait seconds).

    PYTHONPATH=build/python .venv/bin/python bench/task_store_waits.py [--sizes 1,2,8,16] [--wait 10]
        [--directory /dev/shm]

Run it against two builds of the module (PYTHONPATH) to compare them; the figures of one machine
under one load only compare with each other.
"""

import argparse
import fcntl
import os
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

import korvo  # noqa: E402
from task_changes import restore, store_task  # noqa: E402


def checkpoint_after_record(root, mib):
    """Seconds of the checkpoint after one with a payload of `mib` MiB."""
    task_id = f"large-{mib}"
    store_task(root, task_id)
    engine = restore(root, task_id)
    engine.checkpoint("large", "x" * (mib << 20))
    started = time.perf_counter()
    engine.checkpoint("after", 0)
    return time.perf_counter() - started


def waiting_change(root, seconds):
    """The processor time (all threads of this process) and the wall time of a checkpoint that waits
    `seconds` for the lock of the task's directory, as a change stopped half-way holds it."""
    store_task(root, "waited")
    engine = restore(root, "waited")
    directory = os.open(Path(root) / "waited", os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(directory, fcntl.LOCK_EX)
    timer = threading.Timer(seconds, lambda: fcntl.flock(directory, fcntl.LOCK_UN))
    timer.start()
    processor, started = time.process_time(), time.perf_counter()
    engine.checkpoint("waited", 0)
    processor, wall = time.process_time() - processor, time.perf_counter() - started
    timer.join()
    os.close(directory)
    return processor, wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1,2,8,16")
    parser.add_argument("--wait", type=float, default=10.0)
    parser.add_argument("--directory", default=None)
    arguments = parser.parse_args()
    print(f"korvo {Path(korvo.__file__).resolve()}")
    root = Path(tempfile.mkdtemp(prefix="korvo-bench-waits-", dir=arguments.directory))
    try:
        print(f"{'last record':>12} {'next checkpoint':>16}")
        for mib in [int(size) for size in arguments.sizes.split(",")]:
            print(f"{mib:>8} MiB {checkpoint_after_record(root, mib) * 1e3:>13.1f} ms", flush=True)
        processor, wall = waiting_change(root, arguments.wait)
        print(f"a change waiting {wall:.1f} s: {processor * 1e3:.1f} ms of processor time, "
              f"{processor / wall * 60:.3f} s a minute")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
