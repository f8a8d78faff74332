"""What one prompt of a long conversation costs as the conversation grows, and what the roads that
read a session's path cost on a long one.

    PYTHONPATH=build/python .venv/bin/python bench/long_conversation.py [--prompts 3000] [--block 250]
        [--protocol anthropic|openai] [--usage reported|none|zero]
    PYTHONPATH=build/python .venv/bin/python bench/long_conversation.py --roads [--entries 10000]

Prompts (the default): one harness at model_info(8000, 500) with auto_compact, against a service
that counts tokens as a real one does (tests/fake_llm/counting.py) and refuses what passes its
window, is sent `--prompts` prompts of about 200 characters, each different. Compaction keeps what
a request sends to a few thousand tokens, so a prompt's own work ought not to grow with the
history that compactions summarised. For each `--block` prompts it prints the median and mean CPU
time of a prompt (the process's CPU time, all its threads: the service runs in another process and
is not counted), the median wall time, the session's entries and compactions at the block's end,
and how many prompts failed, with the first 10 of them under the row (their numbers and errors) and
how many more; then the median CPU of prompts 51-300 against that of prompts 2,251-2,500. A prompt
fails when its run does, which prompt() does not raise (it returns None however a run ended: the
failure is read from the run's events, an "error" event before "settled", or events lost), or when
its run cannot start, which prompt() raises as RuntimeError (its automatic compaction failed). The
benchmark exits with status 1 when any prompt failed.
`--usage none` has the service leave usage out of its answers (an endpoint that ignores
include_usage; it needs `--protocol openai`, as a Messages API answer always carries usage),
`--usage zero` report counts of 0: compaction then judges by its estimate alone, learning the
service's scale from its refusals only (which fail their prompts), and a prompt's work ought to stay
as flat.

Roads (`--roads`): a harness whose active path holds `--entries` entries (most of them thinking
level changes, then a conversation with compactions as above), and the median CPU time of
read_active_path() from Python, navigate_tree() back and forth, fork_branch(), a prompt,
generate_branch_summary() of the active leaf, and read_sessions() of the same entries written as a
session directory.

Run it against two builds of the module (PYTHONPATH) to compare them; the figures of one machine
under one load only compare with each other. Nothing but loopback is reached.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

WINDOW = 8000
UNIT = "the quick brown fox jumps over the lazy dog. "


def zero(number, counted):
    return 0


# What the service's answers report of their counts, by --usage.
REPORTING = {"reported": {}, "none": {"usage": False}, "zero": {"reported_input": zero, "reported_output": zero}}


def serve(usage):
    """The counting service, in this (child) process, until standard input closes."""
    from fake_llm import FakeLlmServer
    from fake_llm.counting import CountingService

    class Server(FakeLlmServer):
        def _record(self, request):  # thousands of requests: keep none
            pass

    server = Server()
    server.start()
    service = CountingService({"m": WINDOW}, **REPORTING[usage])
    server.router = service
    print(server.port, flush=True)
    sys.stdin.read()
    print(f"the service answered {len(service.turns)} turns and {len(service.summaries)} summaries, and refused "
          f"{len(service.refused)} requests", flush=True)
    os._exit(0)


def prompt_text(number):
    head = f"prompt {number}: "
    return head + (UNIT * 5)[: 200 - len(head)]


def build(korvo, url, protocol="anthropic"):
    if protocol == "openai":
        provider = korvo.create_openai_provider("key", base_url=url + "/v1")
    else:
        provider = korvo.create_anthropic_provider("key", base_url=url)
    builder = korvo.HarnessBuilder("m").provider("*", provider).model_info(WINDOW, 500).max_tokens(500)
    return builder.auto_compact(True).build()


def timed(call, *args):
    """(CPU seconds, wall seconds, result) of one call."""
    cpu, wall = time.process_time(), time.perf_counter()
    result = call(*args)
    return time.process_time() - cpu, time.perf_counter() - wall, result


def timed_prompt(harness, text):
    """(CPU seconds, wall seconds, error) of one prompt, the error None when its run ended well.
    Each prompt has a reader of its own, subscribed just before it: events sent between prompts (a
    setting's, or those of a prompt that raised) can neither fill its buffer nor pass for its run's."""
    events = harness.events(timeout_ms=60_000)
    cpu, wall = time.process_time(), time.perf_counter()
    try:
        harness.prompt(text)
    except RuntimeError as error:  # the run could not start, so no "settled" will come
        return time.process_time() - cpu, time.perf_counter() - wall, str(error)
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    return cpu, wall, run_error(events)  # read outside the timed call


def run_error(events):
    """The error of the run whose events come next (None when it ended well), read as the README
    tells a caller to: a run that fails sends an "error" event before "settled"."""
    error = None
    for event in events:
        if event["type"] == "error":
            error = error or event["message"]
        elif event["type"] == "lagged":
            error = error or f"{event['skipped']} events of the run were lost"
        elif event["type"] == "aborted":
            return error or "aborted"
        elif event["type"] == "settled":
            return error
    return error or "the run's end never came"


def session_figures(harness):
    entries = harness.read_all_entries()
    compactions = sum(1 for entry in entries if entry["payload"].get("entry_type") == "compaction")
    return len(entries), compactions


def ms(seconds):
    return f"{1000 * seconds:8.3f}"


# Of a block's failed prompts, how many are shown under its row; the rest are counted.
FAILURES_SHOWN = 10


def prompts(korvo, url, args):
    harness = build(korvo, url, args.protocol)
    cpu_times, failures = [], []
    print(f"{'prompts':>11} {'median CPU ms':>14} {'mean CPU ms':>12} {'median wall ms':>15} {'entries':>8} "
          f"{'compactions':>12} {'failed':>7}")
    block_cpu, block_wall, block_failures = [], [], []
    for number in range(args.prompts):
        cpu, wall, error = timed_prompt(harness, prompt_text(number))
        if error is not None:
            block_failures.append((number + 1, error))
        cpu_times.append(cpu)
        block_cpu.append(cpu)
        block_wall.append(wall)
        if len(block_cpu) == args.block or number + 1 == args.prompts:
            entries, compactions = session_figures(harness)
            first = number + 2 - len(block_cpu)
            print(f"{first:>5}-{number + 1:<5} {ms(statistics.median(block_cpu)):>14} "
                  f"{ms(statistics.mean(block_cpu)):>12} {ms(statistics.median(block_wall)):>15} {entries:>8} "
                  f"{compactions:>12} {len(block_failures):>7}")
            for failed, failed_error in block_failures[:FAILURES_SHOWN]:
                print(f"      prompt {failed} failed: {failed_error}")
            if len(block_failures) > FAILURES_SHOWN:
                print(f"      and {len(block_failures) - FAILURES_SHOWN} more")
            sys.stdout.flush()
            failures += block_failures
            block_cpu, block_wall, block_failures = [], [], []
    early = cpu_times[50:300]
    late = cpu_times[2250:2500]
    if early and late:
        print(f"median CPU: prompts 51-300 {ms(statistics.median(early)).strip()} ms, prompts 2,251-2,500 "
              f"{ms(statistics.median(late)).strip()} ms ({statistics.median(late) / statistics.median(early):.2f}x)")
    if failures:
        (number, error), *_ = failures
        raise SystemExit(f"{len(failures)} of {args.prompts} prompts failed, the first ({number}) with: {error}")


def write_session(harness, directory):
    """The harness's entries as a session directory of the on-disk form, for the viewer's reader."""
    directory.mkdir(parents=True)
    entries = harness.read_all_entries()
    entries.sort(key=lambda entry: entry["id"])
    with open(directory / "entries.jsonl", "w") as out:
        for entry in entries:
            out.write(json.dumps(entry, separators=(",", ":")) + "\n")
    now = "2026-01-01T00:00:00Z"
    meta = {"id": directory.name, "created_at": now, "updated_at": now,
            "active_cursor": harness.read_active_path()[-1]["id"]}
    (directory / "meta.json").write_text(json.dumps(meta, indent=2))


def roads(korvo, url, args):
    harness = build(korvo, url, args.protocol)
    if (error := timed_prompt(harness, prompt_text(0))[2]) is not None:
        raise SystemExit(f"prompt 0 failed: {error}")
    # Most of the path first, cheaply: a thinking level change writes one entry and calls no model.
    levels = ["low", "high"]
    for number in range(args.entries - 600):
        harness.set_thinking_level(levels[number % 2])
    # Then none: max_tokens(500) leaves no room for a thinking budget, which each prompt would warn of.
    harness.set_thinking_level("off")
    number = 1
    # Reading the path costs more than a prompt at these sizes: it is measured every 25 prompts.
    while len(harness.read_active_path()) < args.entries:
        for _ in range(25):
            if (error := timed_prompt(harness, prompt_text(number))[2]) is not None:
                raise SystemExit(f"prompt {number} failed: {error}")
            number += 1
    entries, compactions = session_figures(harness)
    print(f"a path of {len(harness.read_active_path())} entries ({entries} stored, {compactions} compactions, "
          f"{number} prompts); median CPU ms of {args.calls} calls each:")

    def median_cpu(call, *call_args):
        return statistics.median(timed(call, *call_args)[0] for _ in range(args.calls))

    path = harness.read_active_path()
    tip, parent = path[-1]["id"], path[-2]["id"]
    results = {"read_active_path": median_cpu(harness.read_active_path)}
    flip = iter([parent, tip] * args.calls)
    results["navigate_tree"] = median_cpu(lambda: harness.navigate_tree(next(flip)))
    harness.navigate_tree(tip)
    forks = []
    results["fork_branch"] = median_cpu(lambda: forks.append(harness.fork_branch(tip)))
    harness.navigate_tree(tip)
    results["prompt"] = median_cpu(lambda: harness.prompt(prompt_text(0)))
    leaf = harness.read_active_path()[-1]["id"]
    results["generate_branch_summary"] = median_cpu(harness.generate_branch_summary, leaf)
    with tempfile.TemporaryDirectory() as root:
        write_session(harness, Path(root) / "session")
        results["read_sessions"] = median_cpu(korvo.read_sessions, root)
    for name, seconds in results.items():
        print(f"{name:>24} {ms(seconds)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--prompts", type=int, default=3000)
    parser.add_argument("--block", type=int, default=250)
    parser.add_argument("--roads", action="store_true")
    parser.add_argument("--protocol", choices=("anthropic", "openai"), default="anthropic")
    parser.add_argument("--usage", choices=tuple(REPORTING), default="reported")
    parser.add_argument("--entries", type=int, default=10000)
    parser.add_argument("--calls", type=int, default=20)
    args = parser.parse_args()
    if args.serve:
        serve(args.usage)
        return 0
    if args.usage == "none" and args.protocol != "openai":
        parser.error("--usage none needs --protocol openai: only a chat-completions endpoint can leave usage out "
                     "of its answers (one that ignores include_usage); a Messages API answer always carries it")

    import korvo

    server = subprocess.Popen([sys.executable, __file__, "--serve", "--usage", args.usage], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}"
        if args.roads:
            roads(korvo, url, args)
        else:
            prompts(korvo, url, args)
    finally:
        server.stdin.close()
        print(server.stdout.read().strip())
        server.wait(30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
