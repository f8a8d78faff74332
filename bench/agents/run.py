"""korvo against the Python agent frameworks on the same scripted conversations (`make bench-peers`).

Starts the loopback server, measures the import time of each package in fresh interpreters, runs
every case of every framework in a fresh process (worker.py), prints one table and writes all
figures as JSON under bench/results/.
"""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
FRAMEWORKS = ["korvo", "openai-agents", "pydantic-ai", "langgraph"]
PEERS = FRAMEWORKS[1:]
IMPORTS = {"korvo": "korvo", "openai-agents": "agents", "pydantic-ai": "pydantic_ai", "langgraph": "langgraph.graph"}
PACKAGES = ["openai-agents", "pydantic-ai-slim", "langgraph", "langchain-openai", "openai", "httpx"]
CASES = [
    ("text", "1. one streamed text turn (200 deltas)"),
    ("tools", "2. ten prompts, one tool call each"),
    ("parallel", "3. one prompt, 8 parallel tool calls"),
    ("crowd", "4. agents prompting at once, 2 prompts each"),
]
IMPORT_ROUNDS = 7
# Processes per sequential case.
PROCESSES = 3


def import_ms(module):
    """Best of several fresh interpreters: the time `import module` takes, in ms."""
    code = f"import time; s = time.perf_counter(); import {module}; print(time.perf_counter() - s)"
    times = []
    for _ in range(IMPORT_ROUNDS):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        times.append(float(done.stdout.split()[-1]) * 1e3)
    return min(times)


def run_worker(framework, case, url, agents):
    command = [sys.executable, str(HERE / "worker.py"), framework, case, url, "--agents", str(agents)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        tail = done.stderr.strip().splitlines()[-1:] or ["no output"]
        return {"error": tail[0]}
    return json.loads(done.stdout)


def versions():
    from importlib.metadata import PackageNotFoundError, version

    found = {}
    for name in PACKAGES:
        try:
            found[name] = version(name)
        except PackageNotFoundError:
            found[name] = None
    return found


def better(korvo, peers, higher_is_better=False):
    """How many times better korvo is than the best peer (None when not measurable)."""
    values = [value for value in peers if value is not None]
    if korvo is None or not values or korvo == 0 or min(values) == 0:
        return None
    if higher_is_better:
        return korvo / max(values)
    return min(values) / korvo


def rows(results, imports):
    """(case, measure, {framework: value}, times better than the best peer, target, met)."""
    out = []

    def add(case, measure, key, higher=False, target=None, check=None, source=None):
        figures = source if source is not None else results[case]
        values = {name: (figures.get(name) or {}).get(key) for name in FRAMEWORKS}
        ratio = better(values["korvo"], [values[name] for name in PEERS], higher)
        met = None if check is None or values["korvo"] is None else check(values["korvo"], ratio)
        out.append((case, measure, values, ratio, target, met))

    ten_times = lambda korvo, ratio: ratio is not None and ratio >= 10  # noqa: E731
    for case, title in CASES[:3]:
        add(title, "overhead per turn, ms (wall - server)", "overhead_ms_per_turn", target=">= 10x", check=ten_times)
        add(title, "CPU per turn, ms", "cpu_ms_per_turn")
        add(title, "events per s to a Python iterator", "events_per_s", higher=True)
        add(title, "peak RSS, MB", "peak_rss_mb")
        add(title, "threads alive at peak", "peak_threads")
    title = CASES[3][1]
    add(title, "CPU per turn, ms", "cpu_ms_per_turn")
    add(title, "memory growth at peak, MB", "memory_growth_mb", target=">= 5x",
        check=lambda korvo, ratio: ratio is not None and ratio >= 5)
    add(title, "peak RSS, MB", "peak_rss_mb")
    add(title, "threads alive at peak", "peak_threads")
    add(title, "  of which the caller's", "caller_threads")
    add(title, "  started by the framework", "framework_threads", target="bounded",
        check=lambda korvo, ratio: korvo < results[title]["korvo"]["agents"] / 10)  # not one per waiting run
    add(title, "RSS per idle agent, KB", "idle_agent_kb", target="<= 200 KB", check=lambda korvo, ratio: korvo <= 200)
    add("import", "import time in a fresh interpreter, ms", "ms", target="<= 30 ms, >= 10x",
        check=lambda korvo, ratio: korvo <= 30 and ratio is not None and ratio >= 10,
        source={name: {"ms": value} for name, value in imports.items()})
    return out


def number(value):
    if value is None:
        return "-"
    if isinstance(value, int):
        return f"{value:,}"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def table(lines):
    header = ["case", "measure", *FRAMEWORKS, "korvo vs best peer", "target", "met"]
    body = []
    last_case = None
    for case, measure, values, ratio, target, met in lines:
        body.append([
            case if case != last_case else "",
            measure,
            *[number(values[name]) for name in FRAMEWORKS],
            "-" if not ratio else f"{ratio:.1f}x better" if ratio >= 1 else f"{1 / ratio:.1f}x worse",
            target or "",
            "" if met is None else "yes" if met else "NO",
        ])
        last_case = case
    return render(header, body)


def render(header, body):
    """A table of text cells in columns as wide as their widest cell."""
    widths = [max(len(row[i]) for row in [header, *body]) for i in range(len(header))]
    line = lambda row: "| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |"  # noqa: E731
    return "\n".join([line(header), "|" + "|".join("-" * (width + 2) for width in widths) + "|", *map(line, body)])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--agents", type=int, default=1000, help="agents of case 4")
    parser.add_argument("--results", default=str(HERE.parent / "results"))
    options = parser.parse_args()

    server = subprocess.Popen([sys.executable, str(HERE / "server.py")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        url = f"http://127.0.0.1:{int(server.stdout.readline())}"
        imports = {}
        for name in FRAMEWORKS:
            imports[name] = import_ms(IMPORTS[name])
            print(f"import {IMPORTS[name]}: {imports[name]:.1f} ms", file=sys.stderr)
        results = {}
        for case, title in CASES:
            results[title] = {}
            for name in FRAMEWORKS:
                if case == "crowd":
                    figures = run_worker(name, case, url, options.agents)
                else:
                    # Other work on the machine slows a whole process at times: the quietest of a
                    # few processes counts.
                    runs = [run_worker(name, case, url, options.agents) for _ in range(PROCESSES)]
                    figures = min(runs, key=lambda run: run.get("overhead_ms_per_turn", float("inf")))
                if case == "crowd" and "peak_threads" in figures:
                    # The main thread is the caller's as well.
                    figures["framework_threads"] = figures["peak_threads"] - figures["caller_threads"] - 1
                results[title][name] = figures
                print(f"{title} / {name}: {json.dumps(figures)}", file=sys.stderr)
    finally:
        server.stdin.close()
        server.wait(timeout=30)

    lines = rows(results, imports)
    text = table(lines)
    print(text)
    write_record(options.results, "agents", {
        "versions": versions(),
        "agents": options.agents,
        "import_ms": imports,
        "cases": results,
        "table": [{"case": case, "measure": measure, "values": values, "korvo_times_better": ratio, "target": target,
                   "met": met} for case, measure, values, ratio, target, met in lines],
    })


def write_record(results, name, figures):
    """Writes the figures, with the time and the machine, to <results>/<name>-<time>.json."""
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    record = {
        "when": stamp,
        "machine": {"cpus": os.cpu_count(), "python": platform.python_version(), "system": platform.platform()},
        **figures,
    }
    directory = Path(results)
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{name}-{stamp}.json"
    path.write_text(json.dumps(record, indent=1) + "\n")
    print(f"\nwritten: {path}")


if __name__ == "__main__":
    main()
