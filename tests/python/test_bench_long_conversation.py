"""bench/long_conversation.py: a prompt whose run failed is counted and shown, read as the README
tells a caller to (prompt() returns None however a run ended, and raises when its run cannot
start), and the command's other roads run to their end."""

import argparse
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import korvo
import pytest
from fake_llm import answers
from fake_llm.counting import CountingService, _summary

BENCH = Path(__file__).resolve().parent.parent.parent / "bench" / "long_conversation.py"
REFUSED = "llm provider error: invalid request: refused for the test"


@pytest.fixture
def bench():
    spec = importlib.util.spec_from_file_location("long_conversation_bench", BENCH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def refusing(service, refuse):
    """The counting service, but a request for which refuse(number from 0, body) holds is refused
    with a 400 that is not about length, which fails the prompt's run (or its compaction)."""
    seen = []

    def route(request):
        seen.append(request)
        if refuse(len(seen) - 1, request.json()):
            return answers.error(400, "refused for the test")
        return service(request)
    return route


def blocks(output):
    """{block's first-last: (its failed count, the lines under its row)} of the prompts' table."""
    table = {}
    for line in output.splitlines()[1:]:
        if line.startswith("      "):
            table[row][1].append(line.strip())
        else:
            row = line.split()[0]
            table[row] = (int(line.split()[-1]), [])
    return table


# Two shown per block here: a block past that counts the rest.
@pytest.mark.parametrize("refused, shown", [
    ((), {"1-3": [], "4-6": []}),
    ((3,), {"1-3": [], "4-6": [4]}),
    ((0, 4, 5), {"1-3": [1], "4-6": [5, 6]}),
    ((0, 1, 2, 3, 4, 5), {"1-3": [1, 2, "and 1 more"], "4-6": [4, 5, "and 1 more"]}),
])
def test_the_prompts_whose_runs_failed_are_counted_and_shown(bench, fake_llm, capsys, monkeypatch, refused, shown):
    monkeypatch.setattr(bench, "FAILURES_SHOWN", 2)
    fake_llm.router = refusing(CountingService({"m": bench.WINDOW}), lambda number, body: number in refused)
    args = argparse.Namespace(prompts=6, block=3, protocol="anthropic")
    if not refused:
        bench.prompts(korvo, fake_llm.url, args)
    else:
        with pytest.raises(SystemExit) as exited:
            bench.prompts(korvo, fake_llm.url, args)
        assert exited.value.code == f"{len(refused)} of 6 prompts failed, the first ({refused[0] + 1}) with: {REFUSED}"
    table = blocks(capsys.readouterr().out)
    assert {row: failed for row, (failed, _) in table.items()} == {
        "1-3": sum(n < 3 for n in refused), "4-6": sum(n >= 3 for n in refused)}
    assert {row: lines for row, (_, lines) in table.items()} == {
        row: [f"prompt {item} failed: {REFUSED}" if isinstance(item, int) else item for item in items]
        for row, items in shown.items()}


def test_a_prompt_whose_compaction_fails_is_counted_as_failed(bench, fake_llm, capsys, monkeypatch):
    """prompt() raises when its automatic compaction fails: that prompt fails, and so does each one
    after it (the history stays over the point where it compacts), without the benchmark crashing
    or taking one prompt's events for another's."""
    monkeypatch.setattr(bench, "FAILURES_SHOWN", 30)
    service = CountingService({"m": bench.WINDOW})
    fake_llm.router = refusing(service, lambda number, body: _summary(body))
    args = argparse.Namespace(prompts=30, block=30, protocol="anthropic")
    with pytest.raises(SystemExit) as exited:
        bench.prompts(korvo, fake_llm.url, args)
    [(failed, lines)] = blocks(capsys.readouterr().out).values()
    answered = len(service.turns)
    assert 0 < answered < 30 and failed == 30 - answered
    compaction_failed = "summary model call failed: invalid request: refused for the test"
    assert exited.value.code == f"{failed} of 30 prompts failed, the first ({answered + 1}) with: {compaction_failed}"
    assert lines[0] == f"prompt {answered + 1} failed: {compaction_failed}"
    assert [int(line.split()[1]) for line in lines] == list(range(answered + 1, 31))
    assert all(" failed: summary model call failed: " in line for line in lines)


def test_a_run_whose_events_were_lost_is_counted_as_failed(bench, fake_llm, capsys):
    """Lost events may have held the run's error, so its prompt fails; the next prompt, read by a
    reader of its own, does not."""
    service, seen = CountingService({"m": bench.WINDOW}), []

    def route(request):  # the first answer in more pieces than a reader holds events
        seen.append(request)
        return answers.anthropic_text(["a "] * 400) if len(seen) == 1 else service(request)
    fake_llm.router = route
    with pytest.raises(SystemExit) as exited:
        bench.prompts(korvo, fake_llm.url, argparse.Namespace(prompts=2, block=2, protocol="anthropic"))
    assert re.fullmatch(r"1 of 2 prompts failed, the first \(1\) with: \d+ events of the run were lost",
                        exited.value.code)
    assert blocks(capsys.readouterr().out)["1-2"][0] == 1


def test_the_roads_run_to_their_end_past_more_settings_than_a_reader_holds(bench, fake_llm, capsys):
    """Hundreds of thinking level changes (more events than a reader buffers) before the prompts
    that lengthen the path: no prompt reads them as lost events of its run."""
    fake_llm.router = CountingService({"m": bench.WINDOW})
    args = argparse.Namespace(entries=1000, calls=2, protocol="anthropic")
    bench.roads(korvo, fake_llm.url, args)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("a path of ")
    assert [line.split()[0] for line in lines[1:]] == [
        "read_active_path", "navigate_tree", "fork_branch", "prompt", "generate_branch_summary", "read_sessions"]


def run_bench(*arguments):
    env = dict(os.environ, PYTHONPATH=str(Path(korvo.__file__).parent))
    return subprocess.run([sys.executable, str(BENCH), *arguments], capture_output=True, text=True, env=env,
                          timeout=300)


def test_usage_left_out_is_refused_where_the_service_cannot_leave_it_out():
    refused = run_bench("--prompts", "3", "--usage", "none")
    assert refused.returncode == 2
    assert "--usage none needs --protocol openai" in refused.stderr
    assert refused.stdout == ""
    ran = run_bench("--prompts", "3", "--block", "3", "--usage", "none", "--protocol", "openai")
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert ran.stdout.splitlines()[-1] == "the service answered 3 turns and 0 summaries, and refused 0 requests"
