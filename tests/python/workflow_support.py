"""Small workflows for the workflow engine tests: json_transform steps need no model and no env."""

import json
import threading
from pathlib import Path

import korvo


def provider():
    """A provider that is never called by executor steps (nothing listens on port 9)."""
    return korvo.create_openai_provider("key", base_url="http://127.0.0.1:9")


def transform(step_id, value=None):
    """A json_transform step whose output is the compact JSON of `value` (or of the previous step)."""
    step = {"id": step_id, "name": step_id.upper(), "executor": "json_transform"}
    if value is not None:
        step["executor_config"] = {"input": value}
    return step


def workflow(steps, edges, entry=None):
    return {"entry_step": entry or steps[0]["id"], "steps": steps, "edges": edges}


def two_steps():
    """a -> b, both json_transform; a outputs {"n":1}."""
    return workflow([transform("a", {"n": 1}), transform("b")], [{"from": "a", "to": "b"}])


def engine(wf, judge, **kwargs):
    return korvo.WorkflowEngine(wf, provider(), "m", judge, **kwargs)


def by_step(**answers):
    """A judge callable answering per step id; a list answers in turn, its last entry from then on.
    Returns (callable, contexts seen)."""
    seen = []

    def decide(context):
        seen.append(context)
        answer = answers[context["step_id"]]
        if isinstance(answer, list):
            calls = sum(1 for c in seen if c["step_id"] == context["step_id"])
            answer = answer[min(calls, len(answer)) - 1]
        return answer

    return decide, seen


def transitions(engine_):
    return [(r["step_id"], r["transition"]) for r in engine_.step_history()]


def store_task(root, task_id, plan):
    """Puts a workflow definition (its stored JSON form) into a task store as <root>/<task_id>/plan.json."""
    directory = Path(root) / task_id
    directory.mkdir(parents=True)
    (directory / "plan.json").write_text(json.dumps(plan))
    return directory


def stored_transform(step_id, value=None):
    step = {"kind": "executor", "id": step_id, "name": step_id.upper(), "executor_name": "json_transform"}
    if value is not None:
        step["config"] = {"input": value}
    return step


def review_engine(fake_llm, session_base_dir, tool):
    """One LLM step "review" against the fake LLM server, the wait tool `tool` offered to it; the
    run ends (succeeded) after the step."""
    provider_ = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    wf = workflow([{"id": "review", "name": "Review", "prompt": "Wait for the reviewer."}], [])
    judge = korvo.create_judge(lambda context: "abort: reviewed")
    engine_ = korvo.WorkflowEngine(wf, provider_, "m", judge, session_base_dir=str(session_base_dir))
    return engine_.with_external_tool(tool)


def waits_then_answers(answer="Done."):
    """The model's two answers: a call of "wait_for_external_event" (with an argument it ignores),
    then `answer` as text in two pieces."""
    from fake_llm import answers

    call = {"tool_use": {"id": "toolu_1", "name": "wait_for_external_event", "input": {"note": "x"}}}
    return (
        answers.anthropic_stream({"text": ["Asking", " the reviewer."]}, call),
        answers.anthropic_text([answer[:2], answer[2:]]),
    )


class Gate:
    """A judge that blocks on its first call until released, so a test can act while run() waits."""

    def __init__(self, answer="to:b"):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.answer = answer

    def __call__(self, context):
        if not self.entered.is_set():
            self.entered.set()
            self.release.wait(30)
            return self.answer
        return "abort: done"


def run_in_thread(e):
    outcome = []

    def target():
        try:
            outcome.append(e.run())
        except BaseException as error:  # noqa: BLE001 - the test inspects it
            outcome.append(error)

    thread = threading.Thread(target=target)
    thread.start()
    return thread, outcome
