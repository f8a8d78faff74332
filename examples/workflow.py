"""A small workflow: a model writes one sentence, a Python step counts its words, and a condition
on that count sends the run on to a step that saves the sentence. The task is kept in a task store
on disk, listed from there and restored from it.

    draft (LLM step) -> check (executor) --[words > 0]--> save (executor)
                          \\--[otherwise]--> draft (ask again)

It uses the same model as quickstart.py: a real endpoint when an API key is set, else a small
model served on this machine, else the fake LLM server of korvo's tests (demo_backend.py says how
it chooses), and says which one it uses. The route is decided on the word count that the check
step computes, never on the text of the model, so every backend ends the same way.

Run it after `make demo` has set up and built, with a directory for the task store and the
sessions (a new temporary directory when none is given):
    PYTHONPATH=build/python python examples/workflow.py [DIRECTORY]
"""

import json
import sys
import tempfile
import textwrap
from pathlib import Path

import korvo
from demo_backend import hold_run_failures, open_backend

PROMPT = "In one sentence: what does a workflow engine do?"
FAKE_ANSWER = ["A workflow engine ", "runs the steps of a task in order, ", "deciding after each one where to go next."]

WORKFLOW = {
    "entry_step": "draft",
    "steps": [
        {"id": "draft", "name": "Draft", "prompt": PROMPT},
        {"id": "check", "name": "Check", "executor": "count_words"},
        {"id": "save", "name": "Save", "executor": "save_answer"},
    ],
    "edges": [
        {"from": "draft", "to": "check"},
        # A condition is a test of the finished step's structured output; the first that holds
        # wins, and an edge without a condition is taken when none does.
        {"from": "check", "to": "save", "condition": {"op": "gt", "pointer": "/words", "value": 0}},
        {"from": "check", "to": "draft"},
    ],
}


def count_words(step):
    """The check step: passes the model's answer on unchanged and reports its word count as the
    structured output that the edge conditions test."""
    answer = step["prev_output"] or ""
    return {"output": answer, "structured": {"words": len(answer.split())}}


def save_answer_to(path):
    def save_answer(step):
        path.write_text(step["prev_output"] + "\n", encoding="utf-8")
        return {"output": f"wrote {path}"}

    return save_answer


# A model may answer at length, so its steps' output is shortened to a line; the executors' own
# output (the saved file's path, however deep the directory) is shown whole.
MODEL_STEPS = {step["id"] for step in WORKFLOW["steps"] if "prompt" in step}


def describe(record):
    """One line on what a step did and where the run went next."""
    result = record["result"] or {}
    if result.get("structured") is not None:
        did = json.dumps(result["structured"])
    elif record["step_id"] in MODEL_STEPS:
        did = textwrap.shorten(result.get("output", ""), width=100, placeholder=" ...")
    else:
        did = result.get("output", "")
    transition = record["transition"]
    if transition["type"] == "to":
        after = f"next: {transition['step_id']}"
    elif transition["type"] == "abort":  # the judge's way of ending the run as succeeded
        after = f"end: {transition['reason']}"
    else:
        after = f"{transition['type']}: {transition.get('reason', '')}"
    return f"  {record['step_id']}: {did}\n      {after}"


def main():
    """Returns the exit status: 1 when the task did not succeed."""
    # The task's error below says why a step's model call failed; korvo's warning would repeat it.
    hold_run_failures()
    directory = Path(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="korvo-workflow-"))
    tasks, sessions = directory / "tasks", directory / "sessions"
    print(f"Task store and sessions under {directory}")
    with open_backend([FAKE_ANSWER], fake_usage={"input_tokens": 21, "output_tokens": 17}) as backend:
        # Without handlers of its own, a composite judge follows the edges and their conditions.
        judge = korvo.create_composite_judge()
        engine = (
            korvo.WorkflowEngine(WORKFLOW, backend.provider, backend.model, judge, session_base_dir=str(sessions))
            .with_executor("count_words", korvo.create_executor(count_words))
            .with_executor("save_answer", korvo.create_executor(save_answer_to(directory / "answer.txt")))
            .with_task_store(str(tasks))
            .with_max_steps(10)
            .with_max_tokens(200)
            .with_step_builder("draft", lambda builder: builder.system_prompt("Answer briefly.").temperature(0.0))
        )
        task_id = engine.task_id()
        print(f"Running {task_id}", flush=True)
        stopped = None
        try:
            engine.run()
        except RuntimeError as error:  # a failed or paused task; its state is in the store all the same
            stopped = error
            print(f"The run stopped: {error}", file=sys.stderr, flush=True)
        for record in engine.step_history():
            print(describe(record))

        print("Tasks in the store:")
        for task in korvo.WorkflowEngine.list_tasks(str(tasks)):
            print(f"  {task['task_id']}: {task['status']} after {task['step_count']} steps, at {task['current_step']}")

        restored = korvo.WorkflowEngine.restore(str(tasks), task_id, backend.provider, backend.model, judge,
                                                session_base_dir=str(sessions))
        path = " -> ".join(record["step_id"] for record in restored.step_history())
        print(f"Restored {restored.task_id()}: {restored.state()}, steps {path}")
    return 1 if stopped else 0


if __name__ == "__main__":
    sys.exit(main())
