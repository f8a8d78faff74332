"""bench/long_conversation.py: a prompt whose run failed is counted, as the README tells a caller
to read a run's outcome (prompt() returns None however the run ended)."""

import argparse
import importlib.util
from pathlib import Path

import korvo
import pytest
from fake_llm import answers
from fake_llm.counting import CountingService

BENCH = Path(__file__).resolve().parent.parent.parent / "bench" / "long_conversation.py"


@pytest.fixture
def bench():
    spec = importlib.util.spec_from_file_location("long_conversation_bench", BENCH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def refusing(service, numbers):
    """The counting service, but the requests of those numbers (from 0) are refused with a 400 that
    is not about length, which fails the prompt's run."""
    seen = []

    def route(request):
        seen.append(request)
        if len(seen) - 1 in numbers:
            return answers.error(400, "refused for the test")
        return service(request)
    return route


@pytest.mark.parametrize("refused", [(), (3,), (0, 4, 5)])
def test_the_prompts_whose_runs_failed_are_counted(bench, fake_llm, capsys, refused):
    fake_llm.router = refusing(CountingService({"m": bench.WINDOW}), refused)
    args = argparse.Namespace(prompts=6, block=3, protocol="anthropic")
    if not refused:
        bench.prompts(korvo, fake_llm.url, args)
    else:
        with pytest.raises(SystemExit) as exited:
            bench.prompts(korvo, fake_llm.url, args)
        assert exited.value.code == f"{len(refused)} of 6 prompts failed, the first ({refused[0] + 1}) with: " \
                                    "llm provider error: invalid request: refused for the test"
    rows = [line.split() for line in capsys.readouterr().out.splitlines()[1:]]
    assert [(row[0], row[-1]) for row in rows] == [
        ("1-3", str(sum(n < 3 for n in refused))), ("4-6", str(sum(n >= 3 for n in refused)))]
