"""The workflow engine's cost per step against LangGraph's, as a run grows (`make bench-workflow`).

The same two-step loop (worker.py) at several lengths: korvo without a store and LangGraph without
a checkpointer; korvo with its task store and LangGraph with the SQLite checkpointer
(synchronous=FULL); and korvo with a Python judge or a Python executor in place of the native
one. Every figure comes from fresh processes of this one sitting, the best of a few, so the ratios
compare like with like. Prints one table and writes the figures as JSON under bench/results/.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "agents"))
from run import number as agents_number, render, write_record  # noqa: E402  (the agents benchmark's)
STEPS = [100, 400, 1600, 10000]
# The durable runs write the whole state after every step, so their longest run is left out
# unless asked for.
STORE_STEPS = [100, 400, 1600]
ENGINES = ["korvo", "langgraph", "korvo-store", "langgraph-sqlite", "korvo-py-judge", "korvo-py-executor"]
# A task-store save per step for the record and one for the next current step.
SAVES_PER_STEP = 2


def run_worker(engine, steps):
    with tempfile.TemporaryDirectory(prefix="bench-workflow-", dir=os.environ.get("BENCH_DIR")) as directory:
        command = [sys.executable, str(HERE / "worker.py"), engine, str(steps), directory]
        done = subprocess.run(command, capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        tail = done.stderr.strip().splitlines()[-1:] or ["no output"]
        return {"error": tail[0]}
    return json.loads(done.stdout)


def measure(engine, steps, rounds):
    """The quietest of a few fresh processes: other work on the machine slows a whole process at times.
    The errors of the rounds that failed go with it ("failed_rounds"), none of them left out."""
    runs = [run_worker(engine, steps) for _ in range(rounds)]
    good = [run for run in runs if "ms_per_step" in run]
    figures = dict(min(good, key=lambda run: run["ms_per_step"])) if good else {}
    failed = [run.get("error", "no figures") for run in runs if "ms_per_step" not in run]
    if failed:
        figures["failed_rounds"] = failed
    return figures


def failed_rounds(results, rounds):
    """A row for each figure that some of its rounds failed to give: how many, and the first error."""
    rows = []
    for engine, runs in results.items():
        for n, figures in runs.items():
            errors = figures.get("failed_rounds", [])
            if errors:
                rows.append([engine, f"{n:,}", f"{len(errors)} of {rounds}", errors[0]])
    return rows


def ms(figures):
    return (figures or {}).get("ms_per_step")


def number(value):
    """As the agents benchmark writes it, with more digits below 0.1 (a native step's milliseconds)."""
    if value is not None and abs(value) < 0.1:
        return f"{value:.4f}"
    return agents_number(value)


def ratio(korvo, peer):
    if korvo is None or peer is None or korvo == 0:
        return "-"
    times = peer / korvo
    return f"{times:.1f}x faster" if times >= 1 else f"{1 / times:.1f}x slower"


def tables(results, steps):
    """The per-step table, the targets, and the save's cost per KB of state."""
    def get(engine, n):
        return ms(results.get(engine, {}).get(n))

    header = ["steps", "korvo, no store", "LangGraph", "korvo vs LangGraph", "korvo, task store",
              "LangGraph + SQLite (FULL)", "korvo store vs SQLite", "korvo, Python judge", "korvo, Python executor"]
    body = []
    for n in steps:
        body.append([f"{n:,}", number(get("korvo", n)), number(get("langgraph", n)),
                     ratio(get("korvo", n), get("langgraph", n)), number(get("korvo-store", n)),
                     number(get("langgraph-sqlite", n)), ratio(get("korvo-store", n), get("langgraph-sqlite", n)),
                     number(get("korvo-py-judge", n)), number(get("korvo-py-executor", n))])
    text = ["ms per step (wall, best of the rounds):", render(header, body)]

    targets = []
    first, last = steps[0], steps[-1]
    native = [get("korvo", n) for n in steps]
    if None not in native:
        growth = max(native) / min(native)
        targets.append((f"no store: flat within 1.5x from {first:,} to {last:,} steps (wall)", f"{growth:.2f}x",
                        growth <= 1.5))
        # CPU time (all threads) varies less than wall time on a shared machine.
        cpu = [results["korvo"][n]["cpu_ms_per_step"] for n in steps]
        growth = max(cpu) / min(cpu)
        targets.append((f"no store: flat within 1.5x from {first:,} to {last:,} steps (CPU)", f"{growth:.2f}x",
                        growth <= 1.5))
        shares = [get("korvo", n) / get("langgraph", n) for n in steps if get("langgraph", n)]
        if shares:
            worst = max(shares)
            targets.append(("no store: at most 1/5 of LangGraph per step (aim 1/10)", f"1/{1 / worst:.1f} at worst",
                            worst <= 0.2))
    if get("korvo-store", 100) and get("langgraph-sqlite", 100):
        share = get("korvo-store", 100) / get("langgraph-sqlite", 100)
        targets.append(("task store: at most LangGraph + SQLite at 100 steps", f"{share:.2f}x", share <= 1))
    if get("korvo-store", 1600) and get("langgraph-sqlite", 1600):
        share = get("korvo-store", 1600) / get("langgraph-sqlite", 1600)
        targets.append(("task store: within 3x of LangGraph + SQLite at 1,600 steps", f"{share:.2f}x", share <= 3))
    text += ["", render(["target", "measured", "met"], [[t, m, "yes" if ok else "NO"] for t, m, ok in targets])]

    # A save's cost: what the store adds per step, per save, against the state's mean size over
    # the run (it grows evenly from nothing to the final size).
    saves = []
    for n in steps:
        store, bare = results.get("korvo-store", {}).get(n), get("korvo", n)
        if not store or "state_kb" not in store or bare is None:
            continue
        per_save = (store["ms_per_step"] - bare) / SAVES_PER_STEP
        saves.append((n, store["state_kb"], store["state_kb"] / 2, per_save))
    if saves:
        rows = [[f"{n:,}", number(final), number(mean), number(per_save), number(per_save / mean * 1e3)]
                for n, final, mean, per_save in saves]
        if len(saves) >= 2:
            (_, _, low_kb, low), (_, _, high_kb, high) = saves[0], saves[-1]
            rows.append(["marginal", "", "", "", number((high - low) / (high_kb - low_kb) * 1e3)])
        text += ["", "a task-store save (the state file written whole, synced, renamed):",
                 render(["steps", "final state, KB", "mean state, KB", "ms per save", "us per KB"], rows)]
    return "\n".join(text)


def versions():
    from importlib.metadata import PackageNotFoundError, version

    found = {}
    for name in ["langgraph", "langgraph-checkpoint-sqlite"]:
        try:
            found[name] = version(name)
        except PackageNotFoundError:
            found[name] = None
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--steps", type=int, nargs="+", default=STEPS)
    parser.add_argument("--store-steps", type=int, nargs="+", default=STORE_STEPS)
    parser.add_argument("--rounds", type=int, default=3, help="fresh processes per figure; the best counts")
    parser.add_argument("--engines", nargs="+", default=ENGINES, choices=ENGINES)
    parser.add_argument("--results", default=str(HERE.parent / "results"))
    options = parser.parse_args()

    results = {}
    for engine in options.engines:
        results[engine] = {}
        durable = engine in ("korvo-store", "langgraph-sqlite")
        for n in options.store_steps if durable else options.steps:
            results[engine][n] = measure(engine, n, options.rounds)
            print(f"{engine} {n}: {json.dumps(results[engine][n])}", file=sys.stderr)

    text = tables(results, options.steps)
    failed = failed_rounds(results, options.rounds)
    if failed:
        text += "\n\n" + "\n".join([
            "rounds that failed (their figure is the best of the other rounds, or - where none ran):",
            render(["engine", "steps", "failed", "first error"], failed)])
    print(text)
    write_record(options.results, "workflow", {
        "versions": versions(),
        "results": {engine: {str(n): figures for n, figures in runs.items()} for engine, runs in results.items()},
        "table": text,
    })
    if failed:
        figures = [figures for runs in results.values() for figures in runs.values()]
        lost = sum(len(f.get("failed_rounds", [])) for f in figures)
        sys.exit(f"bench-workflow: {lost} of {len(figures) * options.rounds} rounds failed")


if __name__ == "__main__":
    main()
