"""The README's Python snippets, read from README.md and run verbatim, in order, as the one
program they form (as the README says), against the fake LLM server: only the API key and the
base URL, which the quick start reads from the environment, point the program at it."""

import os
import re
import subprocess
import sys
from pathlib import Path

import korvo
from fake_llm import answers

README = Path(__file__).resolve().parent.parent.parent / "README.md"
ANSWER = "A harness runs a model in a loop."
DRAFT = "A workflow engine runs the steps of a task in order."


def snippets():
    """Each ```python block of the README with the heading of its section."""
    found, heading = [], None
    for block in re.split(r"^(## .*)$", README.read_text(), flags=re.M):
        if block.startswith("## "):
            heading = block[3:]
            continue
        found += [(heading, code) for code in re.findall(r"^```python\n(.*?)^```$", block, flags=re.M | re.S)]
    return found


def run_program(code, fake_llm, cwd):
    env = dict(os.environ, ANTHROPIC_API_KEY="test-key", ANTHROPIC_BASE_URL=fake_llm.url,
               PYTHONPATH=str(Path(korvo.__file__).parent))
    env.pop("KORVO_LOG", None)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def test_the_readme_snippets_run_verbatim_as_one_program(fake_llm, tmp_path):
    found = snippets()
    headings = [heading for heading, _ in found]
    # The quick start comes first (it makes the provider the others use); the workflow and the
    # viewer's reading of its step directory are among them.
    assert headings[0] == "Quick start"
    assert {"Workflows", "Session viewer", "Events, settings and branches"} <= set(headings)
    # One answer per model call of the program: the quick start's prompt and prompt_and_collect,
    # the workflow's draft step, the events loop's prompt.
    fake_llm.enqueue(answers.anthropic_text(ANSWER), answers.anthropic_text(ANSWER),
                     answers.anthropic_text(DRAFT), answers.anthropic_text(ANSWER))

    result = run_program("\n".join(code for _, code in found), fake_llm, tmp_path)

    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert lines[0] == ANSWER                                  # last_response() after prompt()
    assert "total_input_tokens" in lines[1]                    # usage()
    assert "draft {'type': 'to', 'step_id': 'check'}" in lines and "check {'type': 'to', 'step_id': 'save'}" in lines
    assert lines[-1] == ANSWER                                 # the events loop's text deltas
    assert (tmp_path / "answer.txt").read_text() == DRAFT
    # The viewer read the workflow's step directory: the page holds the draft's session.
    page = (tmp_path / "viewer.html").read_text()
    assert "__VIEWER_DATA_JSON__" not in page and DRAFT in page
    assert '"sessions": []' not in page


def test_a_failed_run_shows_as_the_quick_start_says(fake_llm, tmp_path):
    """A wrong key: the warning on standard error that the README quotes, and the RuntimeError of
    prompt_and_collect that its snippet prints."""
    found = snippets()
    [warning] = re.findall(r"^  `(\[tessel_agent::harness\] run ended with an error: .*)`;$", README.read_text(), flags=re.M)
    refusal = {"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}}
    fake_llm.enqueue(answers.error(401, refusal), answers.error(401, refusal))

    result = run_program("\n".join(code for _, code in found[:2]), fake_llm, tmp_path)

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["", result.stdout.splitlines()[1], "the run failed: llm provider error: unauthorized"]
    assert result.stderr.splitlines() == [warning, warning]
