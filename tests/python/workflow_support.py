"""Small workflows for the workflow engine tests: json_transform steps need no model and no env."""

import json
import os
import sys
import threading
import time
from pathlib import Path

import korvo

# How long a test waits for another thread or process before it takes it for hung: long enough for
# a loaded 2-core machine, as it only ends a hang and says nothing about speed.
PATIENCE = 300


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
            self.release.wait(PATIENCE)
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


def cancel_inside(e, inside, release, reason="stop"):
    """Runs `e` in a thread and cancels it once the event `inside` is set (a step or a judge holds
    the run there until `release` is set, which follows the cancel); returns what run() gave."""
    thread, outcome = run_in_thread(e)
    try:
        assert inside.wait(PATIENCE)
        e.cancel(reason)
    finally:
        release.set()
        thread.join(PATIENCE)
    return outcome


def five_steps_plan():
    """s1 -> s2 -> s3 -> s4 -> s5 in their stored form, each done by the executor "x"."""
    steps = [{"kind": "executor", "id": f"s{n}", "name": f"S{n}", "executor_name": "x"} for n in range(1, 6)]
    return {"entry_step": "s1", "steps": steps, "edges": [{"from": f"s{n}", "to": f"s{n + 1}"} for n in range(1, 5)]}


def restore_five_steps(root, task_id, log, hold=None, fork_into=None, signals=None):
    """The task of `five_steps_plan` restored from the store at `root`, its judge going on to the
    next step. Each step appends its id and a line feed to `log` (its side effect, counted by the
    tests). The step `hold`, the first time it runs in any engine or process, writes the file
    `signals`.holding (`signals` is `log` unless given) and waits for a file `signals`.go (for
    PATIENCE seconds at most, and no longer than its parent process lives). With `fork_into`,
    step s1 forks a process that sleeps 60 s and writes its id into that file."""
    holding, go = Path(f"{signals or log}.holding"), Path(f"{signals or log}.go")
    parent = os.getppid()

    def execute(context):
        step = context["step_id"]
        if fork_into and step == "s1":
            child = os.fork()
            if child == 0:
                time.sleep(60)
                os._exit(0)
            Path(fork_into).write_text(str(child))
        with open(log, "a") as side_effects:
            side_effects.write(step + "\n")
        if step == hold and not holding.exists():
            holding.touch()
            deadline = time.monotonic() + PATIENCE
            while not go.exists() and time.monotonic() < deadline and os.getppid() == parent:
                time.sleep(0.01)
        return {"output": step}

    def judge(context):
        n = int(context["step_id"][1:])
        return f"to:s{n + 1}" if n < 5 else "abort: done"

    restored = korvo.WorkflowEngine.restore(str(root), task_id, provider(), "m", korvo.create_judge(judge))
    return restored.with_executor("x", korvo.create_executor(execute))


# Runs the stored task of five steps in a process of its own and prints its state, or the error of
# its run: arguments, the store, the side-effect log, the step to hold in ("" for none), the file
# to fork into ("" for none), the prefix of the hold's files ("" for the log's).
RUNNER = """
import sys
sys.path.insert(0, sys.argv[1])
from workflow_support import restore_five_steps
root, log, hold, fork_into, signals = sys.argv[2:7]
engine = restore_five_steps(root, "t1", log, hold=hold or None, fork_into=fork_into or None, signals=signals or None)
try:
    engine.run()
    print(engine.state())
except RuntimeError as error:
    print(error)
"""


def runner(root, log, hold="", fork_into="", signals=""):
    support = os.path.dirname(os.path.abspath(__file__))
    return [sys.executable, "-c", RUNNER, support, str(root), str(log), hold, str(fork_into), str(signals)]


def wait_for_file(path, child=None, seconds=PATIENCE):
    """Whether `path` appeared within `seconds` (and while the process `child` lived, when given)."""
    deadline = time.monotonic() + seconds
    while not Path(path).exists() and time.monotonic() < deadline and (child is None or child.poll() is None):
        time.sleep(0.01)
    return Path(path).exists()


def make_checkpoints(engine_, count, tag, outcomes, stopped=lambda: False, until_refused=False):
    """Checkpoints through `engine_` up to `count` times (payloads 0, 1, ...; description `tag`),
    until `stopped()`, or the first refusal when `until_refused`: appends "ok" to `outcomes` for a
    checkpoint made, the error's text for one refused."""
    for n in range(count):
        if stopped():
            return
        try:
            engine_.checkpoint(tag, n)
            outcomes.append("ok")
        except RuntimeError as refused:
            outcomes.append(str(refused))
            if until_refused:
                return
