"""The examples as a newcomer runs them, with no API key and no local model: against the fake server."""

import re


def test_quickstart_runs_against_the_fake_server_without_api_keys_or_local_model(run_example):
    assert run_example("quickstart.py") == [
        "Using the fake LLM server of the tests (no API key set), model fake-model",
        "> In one sentence: what is an agent harness?",
        "An agent harness runs a model in a loop with tools, hooks and a conversation it keeps.",
        "Usage: 18 input and 16 output tokens",
    ]


def test_workflow_runs_routes_lists_and_restores_its_task_against_the_fake_server(run_example, tmp_path):
    lines = run_example("workflow.py", str(tmp_path))
    [task_id] = set(re.findall(r"task-[0-9a-f-]{36}", "\n".join(lines)))
    answer = "A workflow engine runs the steps of a task in order, deciding after each one where to go next."
    assert [line.replace(task_id, "TASK") for line in lines] == [
        f"Task store and sessions under {tmp_path}",
        "Using the fake LLM server of the tests (no API key set), model fake-model",
        "Running TASK",
        f"  draft: {answer}",
        "      next: check",
        '  check: {"words": 19}',
        "      next: save",
        f"  save: wrote {tmp_path / 'answer.txt'}",
        "      end: workflow complete",
        "Tasks in the store:",
        "  TASK: succeeded after 3 steps, at save",
        "Restored TASK: succeeded, steps draft -> check -> save",
    ]
    assert (tmp_path / "answer.txt").read_text() == answer + "\n"
    assert (tmp_path / "tasks" / task_id / "plan.json").is_file()
    assert list((tmp_path / "sessions" / task_id).glob("draft-1/*/entries.jsonl"))
