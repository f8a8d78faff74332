import contextlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import korvo
import pytest
from watchdog_support import leave_with_blocks_beside_a_watchdog
from workflow_support import (
    PATIENCE,
    Gate,
    by_step,
    cancel_inside,
    engine,
    five_steps_plan,
    make_checkpoints,
    provider,
    restore_five_steps,
    run_in_thread,
    runner,
    store_task,
    stored_transform,
    transform,
    transitions,
    two_steps,
    wait_for_file,
    workflow,
)

JUDGE = korvo.create_judge(lambda c: "abort: done")
ALREADY_RUNNING = r"^run: task is already running \(concurrent run\(\) detected\)$"
TASK_CHANGED = r"^run: task was changed by another engine since this one restored or saved it; restore it again$"
TASK_GONE = (r"^run: task is no longer in the task store where this engine restored or saved it; give the engine "
             r"another task store to save it there$")
ZERO_COST = {
    "total_input_tokens": 0,
    "total_output_tokens": 0,
    "total_cache_read_tokens": 0,
    "total_cache_write_tokens": 0,
    "total_reasoning_tokens": 0,
    "total_cost": 0.0,
    "by_model": {},
}


def step_dict(**keys):
    return {"id": "a", "name": "A", **keys}


def wf_with(steps=None, edges=None, **extra):
    return {"entry_step": "a", "steps": steps if steps is not None else [step_dict(prompt="p")], "edges": edges or [], **extra}


DICTIONARY_ERRORS = [
    ({"entry_step": "a", "steps": []}, KeyError, "missing 'edges'"),
    ({"steps": [], "edges": []}, KeyError, "missing 'entry_step'"),
    ({"entry_step": "a", "edges": []}, KeyError, "missing 'steps'"),
    ({"entry_step": 1, "steps": [], "edges": []}, TypeError, "'entry_step': 'int' object is not an instance of 'str'"),
    (wf_with(steps=(step_dict(prompt="p"),)), TypeError, "'steps': 'tuple' object is not an instance of 'list'"),
    (wf_with(edges=({"from": "a", "to": "a"},)), TypeError, "'edges': 'tuple' object is not an instance of 'list'"),
    (wf_with(steps=["a"]), TypeError, "step: 'str' object is not an instance of 'dict'"),
    (wf_with(steps=[{"name": "A"}]), KeyError, "missing step 'id'"),
    (wf_with(steps=[{"id": "a"}]), KeyError, "missing step 'name'"),
    (wf_with(steps=[step_dict(kind="executor")]), KeyError, "missing step 'prompt'"),
    (wf_with(steps=[step_dict(executor=None)]), TypeError, "step 'executor': 'None"),
    (wf_with(steps=[step_dict(prompt="p", allowed_tools="read")]), TypeError, "a str is not taken as a list of str"),
    (wf_with(steps=[step_dict(prompt="p", allowed_tools=None)]), TypeError, "step 'allowed_tools'"),
    (wf_with(steps=[step_dict(prompt="p", allowed_tools=["read", 1])]), TypeError, "step 'allowed_tools' item"),
    (wf_with(steps=[step_dict(executor="x", executor_config={1, 2})]), TypeError, "cannot convert"),
    (wf_with(steps=[step_dict(prompt="p", structured=1)]), TypeError, "step 'structured': 'int' object is not an instance of 'bool'"),
    (wf_with(steps=[step_dict(prompt="p", structured="yes")]), TypeError, "step 'structured': 'str' object is not an instance of 'bool'"),
    (wf_with(edges=[{"to": "a"}]), KeyError, "missing edge 'from'"),
    (wf_with(edges=[{"from": "a"}]), KeyError, "missing edge 'to'"),
    (
        wf_with(edges=[{"from": "a", "to": "a", "condition": 42}]),
        ValueError,
        "invalid edge condition: data did not match any variant of untagged enum EdgeCondition",
    ),
]


@pytest.mark.parametrize(("wf", "error", "text"), DICTIONARY_ERRORS, ids=[d[2][:40] for d in DICTIONARY_ERRORS])
def test_workflow_dictionary_errors(wf, error, text):
    # A dictionary fault is reported before the wrong judge.
    with pytest.raises(error) as raised:
        engine(wf, "not a judge")
    assert text in str(raised.value.args[0])
    if error is KeyError:
        assert raised.value.args == (text,)


# Forms the condition reader takes but the documented forms are not: a list of the fields, the
# op's number, a key more (at the top or further down).
UNDOCUMENTED_CONDITIONS = {
    "list": ["exists", "/x"],
    "list_of_eq": ["eq", "/x", 1],
    "op_number": {"op": 0, "pointer": "/x"},
    "key_more": {"op": "exists", "pointer": "/x", "note": "why"},
    "key_more_inside": {"op": "not", "expr": {"op": "eq", "pointer": "/x", "value": 1, "valeu": 2}},
    "list_inside": {"op": "any", "exprs": [{"op": "missing", "pointer": "/y"}, ["exists", "/x"]]},
}


@pytest.mark.parametrize("condition", UNDOCUMENTED_CONDITIONS.values(), ids=UNDOCUMENTED_CONDITIONS.keys())
def test_a_condition_is_taken_in_its_documented_form_only(condition, tmp_path):
    edges = [{"from": "a", "to": "b", "condition": condition}]
    text = "invalid edge condition: data did not match any variant of untagged enum EdgeCondition"
    with pytest.raises(ValueError) as raised:
        engine(workflow([transform("a"), transform("b")], edges), JUDGE)
    assert raised.value.args == (text,)
    # A definition in a task store is read as it always was.
    store_task(tmp_path, "t", {"steps": [stored_transform("a"), stored_transform("b")], "edges": edges, "entry_step": "a"})
    assert korvo.WorkflowEngine.restore(str(tmp_path), "t", provider(), "m", JUDGE).current_step() == "a"


def test_workflow_dictionary_forms():
    # "kind" and "policy" are not read; "executor" decides, "prompt" is then ignored; a tuple of
    # tools, "structured" of None, a label and an expression condition are all accepted.
    wf = {
        "entry_step": "a",
        "steps": [
            {"id": "a", "name": "A", "kind": "llm", "executor": "json_transform", "executor_config": {"input": [1]}, "prompt": "p"},
            {"id": "b", "name": "B", "executor": "json_transform", "executor_config": None, "policy": {"max_attempts": "x"}},
            {"id": "c", "name": "C", "prompt": "p", "allowed_tools": ("read", "bash"), "structured": None},
        ],
        "edges": [
            {"from": "a", "to": "b", "condition": None},
            {"from": "b", "to": "c", "condition": "label"},
            {"from": "c", "to": "a", "condition": {"op": "exists", "pointer": "/x"}},
        ],
        "unknown": True,
    }
    decide, _ = by_step(a="to:b", b="abort: done")
    e = engine(wf, korvo.create_judge(decide))
    assert e.run() is None
    assert [r["result"]["output"] for r in e.step_history()] == ["[1]", "[1]"]


def nested_lists(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


TOO_DEEP = r"nests arrays and objects too deep to be saved \(plan.json may hold at most 127 levels\)$"


@pytest.mark.parametrize(
    ("wf", "text"),
    [
        (workflow([transform("a")], [], entry="x"), "x"),
        (workflow([transform("a"), transform("a")], []), "a"),
        (workflow([{"id": "a", "name": "A", "executor": "x", "executor_config": nested_lists(125)}], []), "^step 'a' " + TOO_DEEP),
        (
            workflow([transform("a"), transform("b")], [{"from": "a", "to": "b", "condition": {"op": "eq", "pointer": "/x", "value": nested_lists(124)}}]),
            "^edge 'a -> b' condition " + TOO_DEEP,
        ),
    ],
    ids=["unknown_entry", "duplicate_id", "config_too_deep", "condition_too_deep"],
)
def test_an_invalid_workflow_is_a_value_error(wf, text):
    with pytest.raises(ValueError, match=text):
        engine(wf, JUDGE)


def test_a_workflow_as_deep_as_its_saved_form_allows_restores(tmp_path):
    wf = workflow(
        [{"id": "a", "name": "A", "executor": "x", "executor_config": nested_lists(124)}, transform("b")],
        [{"from": "a", "to": "b", "condition": {"op": "eq", "pointer": "", "value": nested_lists(123)}}],
    )
    e = engine(wf, JUDGE).with_executor("x", korvo.create_executor(lambda c: {"output": "x"})).with_task_store(str(tmp_path))
    assert e.run() is None
    restored = korvo.WorkflowEngine.restore(str(tmp_path), e.task_id(), provider(), "m", JUDGE)
    assert restored.state() == "succeeded"


def test_argument_types():
    cases = [
        (lambda: korvo.WorkflowEngine([], provider(), "m", JUDGE), "workflow_dict"),
        (lambda: korvo.WorkflowEngine(two_steps(), "p", "m", JUDGE), "provider"),
        (lambda: korvo.WorkflowEngine(two_steps(), provider(), 1, JUDGE), "model"),
        (lambda: korvo.WorkflowEngine(two_steps(), provider(), "m", JUDGE, session_base_dir=None), "session_base_dir"),
        (lambda: korvo.WorkflowEngine(two_steps(), provider(), "m", JUDGE, env="."), "env"),
        (lambda: korvo.WorkflowEngine.restore(1, "t", provider(), "m", JUDGE), "task_store_dir"),
        (lambda: korvo.WorkflowEngine.restore_from_step(".", "t", 1, provider(), "m", JUDGE), "step"),
    ]
    for make, name in cases:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            make()
    assert repr(korvo.create_os_env()) == 'ExecutionEnv(working_dir=".")'


def test_a_new_engine():
    e = engine(two_steps(), JUDGE, env=korvo.create_os_env())
    assert e.task_id().startswith("task-") and len(e.task_id()) == 41
    assert repr(e) == f"WorkflowEngine(task_id={e.task_id()}, state=idle)"
    assert (e.state(), e.current_step(), e.step_history(), e.total_cost()) == ("idle", "a", [], ZERO_COST)
    assert e.get_context_variable("k") is None
    e.set_context_variable("k", [1, {"b": None}])
    assert e.get_context_variable("k") == [1, {"b": None}]
    with pytest.raises(TypeError):
        e.set_context_variable("k", {1, 2})
    assert e.get_context_variable("k") == [1, {"b": None}]
    assert e.checkpoint("first", {"n": 1}) is None
    with pytest.raises(ValueError, match="non-finite"):
        e.checkpoint("bad", float("nan"))


def test_outcomes_of_run():
    e = engine(two_steps(), korvo.create_judge(lambda c: "abort: done"))
    with e as same:
        assert same is e
        assert e.run() is None
        assert e.state() == "succeeded"
        [record] = e.step_history()
        assert list(record) == ["step_id", "started_at", "ended_at", "result", "transition", "cost"]
        # A step with a result holds its cost there; a record's own is for a step that had none.
        assert record["cost"] is None
        assert record["started_at"].endswith("+00:00")
        assert list(record["result"]) == ["output", "structured", "tool_calls_count", "structured_status", "session_id", "cost"]
        assert record["result"]["cost"] == ZERO_COST
        with pytest.raises(RuntimeError, match=r"^run: task is not Idle/Paused/Running \(status=Succeeded\)$"):
            e.run()
    # A finished task keeps its outcome when the block is left.
    assert e.state() == "succeeded"

    missing = engine(workflow([{"id": "a", "name": "A", "executor": "nope"}], []), JUDGE)
    with pytest.raises(RuntimeError) as raised:
        missing.run()
    assert raised.value.args == ("task failed: step 'a' failed: executor 'nope' not registered",)

    # Leaving the block cancels a task that has not ended.
    with engine(two_steps(), JUDGE) as idle:
        pass
    assert idle.state() == "cancelled"


def test_pause_resume_and_run_again():
    decide, _ = by_step(a="to:b", b=["pause: look", "abort: done"])
    e = engine(two_steps(), korvo.create_judge(decide))
    with pytest.raises(RuntimeError, match=r"^task paused: look$"):
        e.run()
    assert (e.state(), e.current_step()) == ("paused", "b")
    with pytest.raises(RuntimeError, match="run: task is not Idle/Paused/Running"):
        engine(two_steps(), JUDGE).resume()
    e.resume()
    assert e.run() is None
    assert [r["step_id"] for r in e.step_history()] == ["a", "b", "b"]

    # A pause request is taken at the next step boundary.
    requested = engine(two_steps(), korvo.create_judge(lambda c: "to:b"))
    requested.pause("wait")
    with pytest.raises(RuntimeError, match=r"^task paused: wait$"):
        requested.run()
    assert requested.current_step() == "b"


def test_control_from_another_thread_while_run_waits():
    gate = Gate()
    e = engine(two_steps(), korvo.create_judge(gate))
    thread, outcome = run_in_thread(e)
    assert gate.entered.wait(PATIENCE)
    assert e.state() == "running"
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        e.__exit__(None, None, None)
    with pytest.raises(RuntimeError, match=ALREADY_RUNNING):
        e.run()
    e.checkpoint("during", [1])
    e.set_context_variable("k", 1)
    e.cancel("stop")
    gate.release.set()
    thread.join(PATIENCE)
    assert outcome == [None]
    assert e.state() == "cancelled"
    # The cancel ended the task: the step that was being judged keeps its record and result, the
    # cancel is recorded after it, and nothing runs after it.
    assert [(r["step_id"], r["result"] is not None, r["transition"]["type"]) for r in e.step_history()] == [
        ("a", True, "to"),
        ("a", False, "abort"),
    ]
    assert e.__exit__(None, None, None) is False
    assert e.state() == "cancelled"


# A watchdog thread calling cancel() over and over beside with-blocks left again and again, of one
# engine (cancelled from the first on) and of a new idle engine each time: the exit cancels as such a
# cancel does, and neither side ever raises for the other.
@pytest.mark.parametrize("new_engine_each_time", [False, True], ids=["one engine", "new engines"])
def test_leaving_a_with_block_while_another_thread_is_inside_cancel_never_raises(new_engine_each_time):
    one = engine(two_steps(), JUDGE)
    left = []

    def next_engine():
        left.append(engine(two_steps(), JUDGE) if new_engine_each_time else one)
        return left[-1]

    failures, cancels = leave_with_blocks_beside_a_watchdog(lambda e: e.cancel("watchdog"), next_engine)
    assert not failures, f"{len(failures)} failures, the first: {failures[0]}"
    assert cancels, "the watchdog never ran beside the with-blocks"
    assert {e.state() for e in left} == {"cancelled"}


def test_a_cancel_stays_cancelled_with_a_pause_pending(tmp_path):
    """Cancelled from another thread with a pause pending, while the state that has moved on to b
    is being saved (the large output of a makes that save take a while; the cancel waits for the
    save before it, the first to hold the output): the pause that would follow never undoes the
    cancel, in memory or on disk, and the task cannot be resumed."""
    blob = "x" * 3_000_000
    wf = workflow([transform("a", {"blob": blob}), transform("b")], [{"from": "a", "to": "b"}])
    rng = random.Random(60)
    for round_ in range(10):
        e = engine(wf, korvo.create_judge(lambda c: "to:b" if c["step_id"] == "a" else "abort: done")).with_task_store(str(tmp_path))
        e.pause("hold")
        saved = tmp_path / e.task_id() / "workflow.json"
        delay = rng.uniform(0, 0.004)

        def cancel(saved=saved, e=e, delay=delay):
            deadline = time.monotonic() + PATIENCE
            while time.monotonic() < deadline:
                try:
                    if saved.stat().st_size > len(blob):
                        break
                except FileNotFoundError:
                    pass
                time.sleep(0.0005)
            time.sleep(delay)
            e.cancel("user cancelled")

        canceller = threading.Thread(target=cancel)
        canceller.start()
        try:
            outcome = e.run()
        except RuntimeError as error:
            outcome = error
        canceller.join(PATIENCE)
        on_disk = json.loads(saved.read_text())
        assert (e.state(), on_disk["status"], on_disk["reason"]) == ("cancelled", "cancelled", "user cancelled"), (round_, outcome)
        with pytest.raises(RuntimeError, match=r"status=Cancelled"):
            e.resume()
        assert [r["step_id"] for r in e.step_history() if r["result"] is not None] == ["a"]


INTERRUPTED_RUN = """
import os, shutil, signal, sys, threading
sys.path.insert(0, {support!r})
import korvo
from workflow_support import engine, two_steps, workflow

where, store = {where!r}, {store!r}
for round_ in range(40):
    release = threading.Event()
    executed, judged = [], []

    def execute(context):
        # Step a sends the signal and ends at once with a large output, whose saving keeps the
        # loop busy after it; step b is still busy in Python when run() raises.
        executed.append(context["step_id"])
        if len(executed) == 1:
            os.kill(os.getpid(), signal.SIGINT)
            return {{"output": "x" * 4_000_000}}
        if len(executed) == 2:
            release.wait(20)
        return {{"output": "x"}}

    def judge(context):
        judged.append(context["step_id"])
        if where == "judge" and len(judged) == 1:
            os.kill(os.getpid(), signal.SIGINT)
            release.wait(20)  # still busy in Python when run() raises
        return "to:b" if where == "step" and context["step_id"] == "a" else "abort: done"

    if where == "step":
        steps = [{{"id": s, "name": s, "executor": "x"}} for s in "ab"]
        e = engine(workflow(steps, [{{"from": "a", "to": "b"}}]), korvo.create_judge(judge)).with_task_store(store)
        e = e.with_executor("x", korvo.create_executor(execute))
    else:
        e = engine(two_steps(), korvo.create_judge(judge))
    try:
        e.run()
        raise AssertionError("no KeyboardInterrupt")
    except KeyboardInterrupt:
        pass
    # The interrupted loop has stopped: the next run() starts at once and finishes the task.
    assert e.run() is None, round_
    assert e.state() == "succeeded", round_
    release.set()
    if where == "judge":
        # The abandoned judge's late answer is dropped: one decided record, the second run's.
        assert [r["transition"]["type"] for r in e.step_history()] == ["abort"], round_
    else:
        shutil.rmtree(os.path.join(store, e.task_id()))  # its 4 MB output: one round's at a time
print("ok")
"""


@pytest.mark.parametrize("where", ["step", "judge"])
def test_a_run_interrupted_by_a_signal_leaves_the_engine_free(run_python, tmp_path, where, sigint_raises):
    """A real SIGINT during a step, or while the judge is busy in Python: run() raises
    KeyboardInterrupt once its loop has stopped, so a run() right after it is never refused as a
    concurrent one, and nothing of the interrupted run is recorded after it."""
    support = os.path.dirname(os.path.abspath(__file__))
    result = run_python(INTERRUPTED_RUN.format(support=support, where=where, store=str(tmp_path)))
    assert result.stdout.strip() == "ok"


def test_restore_errors(tmp_path):
    with pytest.raises(KeyError) as raised:
        korvo.WorkflowEngine.restore(str(tmp_path), "nope", provider(), "m", JUDGE)
    assert raised.value.args == ("restore: workflow not found in store for task nope",)
    store_task(tmp_path, "t1", {"steps": [stored_transform("a", 1), stored_transform("b")], "edges": [{"from": "a", "to": "b"}], "entry_step": "a"})
    with pytest.raises(RuntimeError, match=r"^restore_from_step: step 'b' not in step_history \(never executed\)$"):
        korvo.WorkflowEngine.restore_from_step(str(tmp_path), "t1", "b", provider(), "m", JUDGE)
    with pytest.raises(RuntimeError, match="task store error"):
        korvo.WorkflowEngine.restore(str(tmp_path), "../t1", provider(), "m", JUDGE)
    assert korvo.WorkflowEngine.list_tasks(str(tmp_path / "missing")) == []


@pytest.mark.parametrize("cancelled", [False, True], ids=["succeeded", "cancelled-after-the-end"])
def test_a_restored_task_keeps_saving_to_its_store(tmp_path, cancelled):
    plan = {"steps": [stored_transform("a", {"n": 1}), stored_transform("b")], "edges": [{"from": "a", "to": "b"}], "entry_step": "a"}
    store_task(tmp_path, "t1", plan)
    decide, _ = by_step(a="to:b", b="abort: done")
    e = korvo.WorkflowEngine.restore(str(tmp_path), "t1", provider(), "m", korvo.create_judge(decide))
    assert (e.task_id(), e.state()) == ("t1", "idle")
    e.checkpoint("start", {"k": 1})
    assert e.run() is None
    saved = json.loads((tmp_path / "t1" / "workflow.json").read_text())
    assert saved["status"] == "succeeded"
    assert json.loads((tmp_path / "t1" / "checkpoints.jsonl").read_text())["description"] == "start"
    [summary] = korvo.WorkflowEngine.list_tasks(str(tmp_path))
    assert list(summary) == ["task_id", "status", "current_step", "step_count", "started_at", "ended_at", "reason", "planned_by"]
    assert summary["task_id"] == "t1" and summary["status"] == "succeeded" and summary["step_count"] == 2
    assert summary["started_at"].endswith("+00:00") and summary["planned_by"] is None

    if cancelled:
        # A cancel after the end is recorded after b's record; a rewind to b cuts at b's run, not
        # at the cancel's record, so b's old result is not kept beside its new one.
        e.cancel("late")
        assert [(r["step_id"], r["result"] is None) for r in e.step_history()] == [("a", False), ("b", False), ("b", True)]
    # Rewound to b: paused there, and run again from it.
    again = korvo.WorkflowEngine.restore_from_step(str(tmp_path), "t1", "b", provider(), "m", korvo.create_judge(decide))
    assert (again.state(), again.current_step()) == ("paused", "b")
    again.resume()
    assert again.run() is None
    assert [(r["step_id"], r["result"] is None) for r in again.step_history()] == [("a", False), ("b", False)]


# How a cancelled task of the step a (edges a -> a and a -> b) came about: the judge's answer
# after each run of a, the run of a that the cancel cuts short (0: two cancels before any run), and
# the outputs of the runs of a that a rewind to a keeps. An answer that ends the run at a (a
# failure, a pause, a move the workflow refuses) is followed by resume() and a run() of a again.
CANCELLED_HISTORIES = {
    "self-loop": ("to:a", 3, ["run1", "run2"]),
    "retry": ("retry", 2, ["run1"]),
    "fail": ("fail: f", 2, ["run1"]),
    "pause": ("pause: p", 2, ["run1"]),
    "to-no-step": ("to:zz", 2, ["run1"]),
    "two-cancels": (None, 0, []),
}
ENDS_THE_RUN_AT_A = {"fail: f": "^task failed: f$", "pause: p": "^task paused: p$", "to:zz": "InvalidTransition"}


@pytest.mark.parametrize("history", CANCELLED_HISTORIES)
def test_a_rewind_after_a_cancel_keeps_every_run_before_the_one_it_starts_again(tmp_path, history):
    """A task cancelled in a run of a that follows runs of a (a loop on itself, a Retry, a failure,
    a pause or a refused move, the last three resumed and run again), or cancelled twice before any
    run: restore_from_step to a keeps every finished run before the cut-short one, as it was, and no
    cancel's record, in the engine and in the store; the run after it starts a again, and its
    records follow the kept ones."""
    answer, cut_short, kept = CANCELLED_HISTORIES[history]
    inside, go = threading.Event(), threading.Event()
    runs = []

    def execute(context):
        runs.append(context["step_id"])
        if len(runs) == cut_short:
            inside.set()
            go.wait(PATIENCE)
            raise RuntimeError("cut short")
        return {"output": f"run{len(runs)}"}

    wf = workflow([{"id": "a", "name": "A", "executor": "x"}, transform("b", 2)], [{"from": "a", "to": "a"}, {"from": "a", "to": "b"}])
    e = engine(wf, korvo.create_judge(lambda c: answer)).with_executor("x", korvo.create_executor(execute))
    e = e.with_task_store(str(tmp_path))
    if answer in ENDS_THE_RUN_AT_A:
        with pytest.raises(RuntimeError, match=ENDS_THE_RUN_AT_A[answer]):
            e.run()
        e.resume()
    if cut_short:
        assert cancel_inside(e, inside, go) == [None]
    else:
        e.cancel("one")
        e.cancel("two")
    cancelled = e.step_history()
    assert [r["result"]["output"] if r["result"] else None for r in cancelled] == kept + [None] * (1 if cut_short else 2)

    decide, _ = by_step(a="to:b", b="abort: done")
    rewound = korvo.WorkflowEngine.restore_from_step(str(tmp_path), e.task_id(), "a", provider(), "m", korvo.create_judge(decide))
    assert (rewound.state(), rewound.current_step()) == ("paused", "a")
    assert rewound.step_history() == cancelled[: len(kept)]
    on_disk = json.loads((tmp_path / e.task_id() / "workflow.json").read_text())
    assert [r["result"]["output"] for r in on_disk["step_history"]] == kept
    rewound = rewound.with_executor("x", korvo.create_executor(lambda context: {"output": "again"}))
    assert rewound.run() is None
    assert [(r["step_id"], r["result"]["output"]) for r in rewound.step_history()] == [
        *[("a", output) for output in kept], ("a", "again"), ("b", "2")]


KILLED_RUN = """
import sys, threading, korvo
root, marker = sys.argv[1], sys.argv[2]
def judge(context):
    if context["step_id"] == "a":
        return "to:b"
    open(marker, "w").close()
    threading.Event().wait()
e = korvo.WorkflowEngine.restore(root, "t1", korvo.create_openai_provider("k"), "m", korvo.create_judge(judge))
e.run()
"""


def test_a_task_killed_mid_run_is_finished_after_restore(tmp_path):
    plan = {"steps": [stored_transform("a", {"n": 1}), stored_transform("b")], "edges": [{"from": "a", "to": "b"}], "entry_step": "a"}
    store_task(tmp_path, "t1", plan)
    marker = tmp_path / "judging-b"
    child = subprocess.Popen([sys.executable, "-c", KILLED_RUN, str(tmp_path), str(marker)], env=os.environ.copy())
    try:
        deadline = time.monotonic() + PATIENCE
        while not marker.exists() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert marker.exists()
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    decide, seen = by_step(b="abort: done")
    e = korvo.WorkflowEngine.restore(str(tmp_path), "t1", provider(), "m", korvo.create_judge(decide))
    assert (e.state(), e.current_step()) == ("running", "b")
    assert e.run() is None
    assert [c["step_id"] for c in seen] == ["b"]
    assert transitions(e) == [("a", {"type": "to", "step_id": "b"}), ("b", {"type": "abort", "reason": "done"})]


FIVE_STEPS_RAN = ["s1", "s2", "s3", "s4", "s5"]
def task_files(root):
    return {path.name: path.read_bytes() for path in (Path(root) / "t1").iterdir()}


@contextlib.contextmanager
def run_held_in_s2(root, log, where, ends="succeeded"):
    """Runs the stored task of five steps in a thread of this process or in a process of its own
    (`where`), held inside step s2 while the block runs; then lets it end, which it must do as
    succeeded, or with the error whose text starts with `ends`."""
    child = thread = None
    if where == "process":
        child = subprocess.Popen(runner(root, log, hold="s2"), stdout=subprocess.PIPE, text=True)
    else:
        thread, outcome = run_in_thread(restore_five_steps(root, "t1", log, hold="s2"))
    try:
        assert wait_for_file(f"{log}.holding", child)
        yield
    finally:
        Path(f"{log}.go").touch()
        if thread is not None:
            thread.join(PATIENCE)
        else:
            try:
                printed, _ = child.communicate(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
                raise
    if thread is not None:
        [result] = outcome
        printed = "succeeded" if result is None else str(result)
    assert printed.startswith(ends), printed
    assert child is None or child.returncode == 0


def stored_five_steps(root, paused=False):
    """Stores the task of `five_steps_plan` at `root` as "t1", never run, or paused after s1 by an
    engine; returns the path of its side-effect log."""
    store_task(root, "t1", five_steps_plan())
    log = Path(root) / "side-effects"
    if paused:
        pausing = restore_five_steps(root, "t1", log)
        pausing.pause("hold")
        with pytest.raises(RuntimeError, match="^task paused: hold$"):
            pausing.run()
    return log


def assert_run_refused(root, engine, message, act=lambda e: e.run()):
    """The engine's run() (or `act` of the engine) raises `message` and changes nothing: not the
    task's files, not the engine's status or history. Returns the status."""
    before, status, history = task_files(root), engine.state(), engine.step_history()
    with pytest.raises(RuntimeError, match=message):
        act(engine)
    assert (task_files(root), engine.state(), engine.step_history()) == (before, status, history)
    return status


@pytest.mark.parametrize("source", ["running", "paused"])
def test_a_stored_task_runs_in_one_engine_at_a_time(tmp_path, source):
    """Two engines of one process over one stored task: while the first runs it (held inside step
    s2), the second's run() is refused at once and touches nothing, and every step runs once. The
    second is restored from the running task, or both from the task paused after s1."""
    log = stored_five_steps(tmp_path, paused=source == "paused")
    if source == "paused":
        second = restore_five_steps(tmp_path, "t1", log)
    with run_held_in_s2(tmp_path, log, "thread"):
        if source == "running":
            second = restore_five_steps(tmp_path, "t1", log)
        # A held task is listed and restored as any other.
        [summary] = korvo.WorkflowEngine.list_tasks(str(tmp_path))
        assert (summary["task_id"], summary["status"]) == ("t1", "running")
        assert assert_run_refused(tmp_path, second, ALREADY_RUNNING) == source
    assert log.read_text().split() == FIVE_STEPS_RAN


def test_a_stored_task_runs_in_one_process_at_a_time(tmp_path):
    """A child process runs the task and is held inside step s2: this process restores the task,
    and its run() is refused at once and touches nothing; the child then ends the task, and every
    step ran once."""
    log = stored_five_steps(tmp_path)
    with run_held_in_s2(tmp_path, log, "process"):
        second = restore_five_steps(tmp_path, "t1", log)
        assert assert_run_refused(tmp_path, second, ALREADY_RUNNING) == "running"
    assert log.read_text().split() == FIVE_STEPS_RAN


@pytest.mark.parametrize("source", ["idle", "paused", "thread", "process"])
def test_an_engine_restored_before_another_ran_the_task_is_refused_its_run(tmp_path, source):
    """An engine restored from the stored task before another engine ran it on holds a stale copy:
    restored while the task was idle (never run) or paused after s1 and then run to its end by
    another engine, or restored while another engine, in a thread or in another process, was
    inside s2. Its run() after that run is refused at once and touches nothing, rather than doing
    again the steps that ran, and so is its resume(); every step ran once, and a new restore holds
    the task as it ended."""
    log = stored_five_steps(tmp_path, paused=source == "paused")
    if source in ("idle", "paused"):
        stale = restore_five_steps(tmp_path, "t1", log)
        assert restore_five_steps(tmp_path, "t1", log).run() is None
    else:
        with run_held_in_s2(tmp_path, log, source):
            stale = restore_five_steps(tmp_path, "t1", log)
    status = assert_run_refused(tmp_path, stale, TASK_CHANGED)
    assert status == {"idle": "idle", "paused": "paused"}.get(source, "running")
    # Nor does a resume save the stale copy, for a run to take up after it.
    with pytest.raises(RuntimeError, match=TASK_CHANGED):
        stale.resume()
    assert_run_refused(tmp_path, stale, TASK_CHANGED)
    assert log.read_text().split() == FIVE_STEPS_RAN
    assert restore_five_steps(tmp_path, "t1", log).state() == "succeeded"


STALE_CHANGES = {
    "cancel": lambda e: e.cancel("late"),
    "checkpoint": lambda e: e.checkpoint("late", {"n": 1}),
}


@pytest.mark.parametrize("source", ["idle", "thread", "process"])
@pytest.mark.parametrize("change", STALE_CHANGES)
def test_a_stale_engine_changes_nothing_of_another_engines_run(tmp_path, source, change):
    """An engine restored while the task was idle and then run to its end by another engine, or
    restored while another engine, in a thread or in another process, was inside s2: its cancel or
    checkpoint during that run is refused as a second run() is, and after it as changed; neither
    touches the task's files or the engine, and a new restore holds the task as the run ended it,
    every step having run once."""
    log = stored_five_steps(tmp_path)
    if source == "idle":
        stale = restore_five_steps(tmp_path, "t1", log)
        assert restore_five_steps(tmp_path, "t1", log).run() is None
    else:
        with run_held_in_s2(tmp_path, log, source):
            stale = restore_five_steps(tmp_path, "t1", log)
            assert_run_refused(tmp_path, stale, ALREADY_RUNNING, STALE_CHANGES[change])
    status = assert_run_refused(tmp_path, stale, TASK_CHANGED, STALE_CHANGES[change])
    assert status == ("idle" if source == "idle" else "running")
    restored = restore_five_steps(tmp_path, "t1", log)
    assert (restored.state(), len(restored.step_history())) == ("succeeded", 5)
    assert not (tmp_path / "t1" / "checkpoints.jsonl").exists()
    assert log.read_text().split() == FIVE_STEPS_RAN


def linked_root(root):
    link = Path(root).parent / f"{Path(root).name}-link"
    link.symlink_to(root)
    return str(link)


# Ways to configure an engine again, given the root of its store.
RECONFIGURATIONS = {
    "own-store": lambda e, root: e.with_task_store(str(root)),
    "own-store-relative": lambda e, root: e.with_task_store(os.path.relpath(root)),
    "own-store-linked": lambda e, root: e.with_task_store(linked_root(root)),
    "own-store-after-another": lambda e, root: e.with_task_store(f"{root}-other").with_task_store(str(root)),
    "max-steps": lambda e, root: e.with_max_steps(50),
    "executor": lambda e, root: e.with_executor("y", korvo.create_executor(lambda context: {"output": ""})),
}


@pytest.mark.parametrize("change", ["cancel", "run"])
@pytest.mark.parametrize("reconfigure", RECONFIGURATIONS)
def test_a_stale_engine_configured_again_stays_stale(tmp_path, reconfigure, change):
    """An engine restored while the task was idle, which another engine then ran to its end, and
    then configured again (given its own store once more, by any name of it or after another store,
    or another setting): its cancel() and run() are refused as changed and touch nothing, rather
    than cancelling the finished task or running its steps again."""
    log = stored_five_steps(tmp_path)
    stale = restore_five_steps(tmp_path, "t1", log)
    assert restore_five_steps(tmp_path, "t1", log).run() is None
    stale = RECONFIGURATIONS[reconfigure](stale, tmp_path)
    act = STALE_CHANGES["cancel"] if change == "cancel" else lambda e: e.run()
    assert assert_run_refused(tmp_path, stale, TASK_CHANGED, act) == "idle"
    restored = restore_five_steps(tmp_path, "t1", log)
    assert (restored.state(), [r["step_id"] for r in restored.step_history()]) == ("succeeded", FIVE_STEPS_RAN)
    assert log.read_text().split() == FIVE_STEPS_RAN


@pytest.mark.parametrize("change", ["cancel", "checkpoint", "run"])
def test_a_stale_engine_given_its_store_at_a_new_name_stays_stale(tmp_path, change):
    """An engine restored while the task was idle, which another engine then ran to its end; the
    store's directory is renamed beside itself and the engine given it at its new path: its
    cancel(), checkpoint() and run() are refused as changed and touch nothing, there or at the old
    path, rather than taking the store for a new one and its stale copy for the task."""
    root, moved = tmp_path / "store", tmp_path / "moved"
    root.mkdir()
    log = stored_five_steps(root)
    stale = restore_five_steps(root, "t1", log)
    assert restore_five_steps(root, "t1", log).run() is None
    os.rename(root, moved)
    stale = stale.with_task_store(str(moved))
    act = STALE_CHANGES.get(change, lambda e: e.run())
    assert assert_run_refused(moved, stale, TASK_CHANGED, act) == "idle"
    assert not root.exists()
    restored = restore_five_steps(moved, "t1", moved / "side-effects")
    assert (restored.state(), [r["step_id"] for r in restored.step_history()]) == ("succeeded", FIVE_STEPS_RAN)
    assert not (moved / "t1" / "checkpoints.jsonl").exists()
    assert (moved / "side-effects").read_text().split() == FIVE_STEPS_RAN


@pytest.mark.parametrize("where", ["thread", "process"])
def test_a_task_is_not_rewound_under_its_runner(tmp_path, where):
    """restore_from_step of a task that another engine, in a thread or in another process, is
    running (inside s2) is refused as a second run() is and touches nothing: the run goes on to its
    end, every step once; the ended task is then rewound as ever."""
    log = stored_five_steps(tmp_path)
    with run_held_in_s2(tmp_path, log, where):
        before = task_files(tmp_path)
        with pytest.raises(RuntimeError, match=ALREADY_RUNNING):
            korvo.WorkflowEngine.restore_from_step(str(tmp_path), "t1", "s1", provider(), "m", JUDGE)
        assert task_files(tmp_path) == before
    assert log.read_text().split() == FIVE_STEPS_RAN
    rewound = korvo.WorkflowEngine.restore_from_step(str(tmp_path), "t1", "s2", provider(), "m", JUDGE)
    assert (rewound.state(), transitions(rewound)) == ("paused", [("s1", {"type": "to", "step_id": "s2"})])


def recreate_from_a_copy(task):
    copy = task.parent / "copy"
    shutil.copytree(task, copy)
    shutil.rmtree(task)
    copy.rename(task)


def replace_by_a_new_file(lock):
    fresh = lock.parent / "fresh"
    fresh.write_text("")
    os.replace(fresh, lock)


TAMPERINGS = {
    "unlinked": lambda task: (task / "run.lock").unlink(),
    "renamed": lambda task: (task / "run.lock").rename(task.parent / "old.lock"),
    "replaced": lambda task: replace_by_a_new_file(task / "run.lock"),
    "directory-recreated": recreate_from_a_copy,
}


@pytest.mark.parametrize("where", ["thread", "process"])
@pytest.mark.parametrize("kind", TAMPERINGS)
def test_a_task_stays_held_when_its_lock_file_is_tampered_with(tmp_path, where, kind):
    """While an engine, in a thread or in another process, runs the task (inside s2), its run.lock
    is unlinked, renamed away or replaced by a new file, or the task's directory is removed and
    recreated from a copy of it: an engine in another process restores the task and its run() is
    refused as ever, running no step. The first run ends as it would; the recreated directory is
    no longer the task it held, so it stops at its next save, writing nothing into the copy."""
    log = stored_five_steps(tmp_path)
    recreated = kind == "directory-recreated"
    with run_held_in_s2(tmp_path, log, where, ends="task store error: " if recreated else "succeeded"):
        TAMPERINGS[kind](tmp_path / "t1")
        second = subprocess.run(runner(tmp_path, log), capture_output=True, text=True, timeout=PATIENCE)
        assert (second.returncode, second.stdout.strip()) == (
            0, "run: task is already running (concurrent run() detected)"), second.stderr
        copied = task_files(tmp_path)
    if recreated:
        assert task_files(tmp_path) == copied
        assert log.read_text().split() == ["s1", "s2"]
    else:
        assert log.read_text().split() == FIVE_STEPS_RAN


@pytest.mark.parametrize("where", ["thread", "process"])
def test_a_task_removed_while_it_runs_is_not_brought_back(tmp_path, where):
    """The task's directory removed while an engine, in a thread or in another process, runs it
    (inside s2): the run stops at its next save with a store error and writes nothing, so the store
    neither lists the task nor holds a file of it; an engine restored before the removal is refused
    its run, rather than running the task again from its copy."""
    log = stored_five_steps(tmp_path)
    with run_held_in_s2(tmp_path, log, where, ends="task store error: "):
        stale = restore_five_steps(tmp_path, "t1", log)
        shutil.rmtree(tmp_path / "t1")
    assert not (tmp_path / "t1").exists()
    assert korvo.WorkflowEngine.list_tasks(str(tmp_path)) == []
    with pytest.raises(RuntimeError, match=TASK_GONE):
        stale.run()
    assert not (tmp_path / "t1").exists()
    assert korvo.WorkflowEngine.list_tasks(str(tmp_path)) == []
    assert log.read_text().split() == ["s1", "s2"]


def remove_both_lock_files(root):
    (Path(root) / "t1" / "run.lock").unlink()
    (Path(root) / "..run-locks" / "t1").unlink()


def assert_listed_tasks_restore(root, log):
    """Every task the store lists is restored, in the state it is listed with; returns the rows."""
    rows = korvo.WorkflowEngine.list_tasks(str(root))
    for row in rows:
        restored = restore_five_steps(root, row["task_id"], log)
        assert (restored.state(), len(restored.step_history())) == (row["status"], row["step_count"])
    return [(row["task_id"], row["status"], row["step_count"]) for row in rows]


REFUSED_IN_THE_HOLDERS_PROCESS = {
    "run": lambda e: e.run(),
    "cancel": lambda e: e.cancel("late"),
    "checkpoint": lambda e: e.checkpoint("late", {"n": 1}),
}


@pytest.mark.parametrize("act", REFUSED_IN_THE_HOLDERS_PROCESS)
def test_a_task_stays_held_in_its_process_when_both_lock_files_are_removed(tmp_path, act):
    """While an engine runs the task in a thread (inside s2), both its lock files are removed:
    another engine of the same process is refused its run(), cancel() or checkpoint() as ever and
    touches nothing, no new lock file made either. The run takes its locks again at its next save
    and ends as it would, every step once, and a second run is held out by the new files."""
    log = stored_five_steps(tmp_path)
    with run_held_in_s2(tmp_path, log, "thread"):
        second = restore_five_steps(tmp_path, "t1", log)
        remove_both_lock_files(tmp_path)
        assert assert_run_refused(tmp_path, second, ALREADY_RUNNING, REFUSED_IN_THE_HOLDERS_PROCESS[act]) == "running"
        assert not (tmp_path / "..run-locks" / "t1").exists()
    assert log.read_text().split() == FIVE_STEPS_RAN
    assert assert_listed_tasks_restore(tmp_path, log) == [("t1", "succeeded", 5)]


@pytest.mark.parametrize("where", ["thread", "process"])
@pytest.mark.parametrize("second_run", ["ended", "running"])
def test_a_run_whose_lock_files_another_process_took_stops_at_its_next_save(tmp_path, where, second_run):
    """While an engine, in a thread or in another process, runs the task (inside s2), both its lock
    files are removed and a runner in a third process takes new ones and runs the task from s2: no
    lock of the first run is left for it to find, so s2 runs twice (the one repeat no lock can
    prevent). The first run notices at its next save and stops there, writing nothing: while the
    second run still holds the task (inside s3) it finds the new files held, and once that run has
    ended it takes them again but finds the task changed. Every later step runs once, by the
    second run, whose record the store keeps and lists, and which restores as listed."""
    log = stored_five_steps(tmp_path)
    first_ends = {"ended": "run: task was changed by another engine since this one restored or saved it",
                  "running": "task store error: the lock files of the task were taken away while a run held it, "
                             f"and another run holds it now: {tmp_path / 't1'}"}[second_run]
    signals = tmp_path / "second"
    second = None
    try:
        with run_held_in_s2(tmp_path, log, where, ends=first_ends):
            remove_both_lock_files(tmp_path)
            if second_run == "ended":
                ended = subprocess.run(runner(tmp_path, log), capture_output=True, text=True, timeout=PATIENCE)
                assert (ended.returncode, ended.stdout.split()) == (0, ["succeeded"]), ended.stderr
            else:
                second = subprocess.Popen(runner(tmp_path, log, hold="s3", signals=signals), stdout=subprocess.PIPE,
                                          text=True)
                assert wait_for_file(f"{signals}.holding", second)
        if second is not None:
            Path(f"{signals}.go").touch()
            printed, _ = second.communicate(timeout=PATIENCE)
            assert (second.returncode, printed.split()) == (0, ["succeeded"])
    finally:
        Path(f"{signals}.go").touch()
        if second is not None and second.poll() is None:
            second.kill()
            second.wait()
    assert log.read_text().split() == ["s1", "s2", *FIVE_STEPS_RAN[1:]]
    assert assert_listed_tasks_restore(tmp_path, log) == [("t1", "succeeded", 5)]


def store_files(root):
    return sorted(str(path.relative_to(root)) for path in Path(root).rglob("*"))


CHANGES_OF_A_REMOVED_TASK = {**REFUSED_IN_THE_HOLDERS_PROCESS, "resume": lambda e: e.resume()}


@pytest.mark.parametrize("known", ["paused", "definition"])
@pytest.mark.parametrize("change", CHANGES_OF_A_REMOVED_TASK)
def test_a_change_refused_for_a_removed_task_makes_nothing(tmp_path, known, change):
    """The task's directory removed while no engine runs it, after this engine paused the task after
    s1 or was restored from its definition alone: its cancel, checkpoint, resume or run is refused
    as one of a task changed since, and makes nothing in the store, neither the task's directory
    nor a lock file, so that the store holds no file it did not hold before."""
    log = stored_five_steps(tmp_path, paused=known == "paused")
    engine = restore_five_steps(tmp_path, "t1", log)
    shutil.rmtree(tmp_path / "t1")
    before, status, history = store_files(tmp_path), engine.state(), engine.step_history()
    with pytest.raises(RuntimeError, match=TASK_GONE):
        CHANGES_OF_A_REMOVED_TASK[change](engine)
    assert (store_files(tmp_path), engine.state(), engine.step_history()) == (before, status, history)
    assert korvo.WorkflowEngine.list_tasks(str(tmp_path)) == []
    if change in ("cancel", "checkpoint"):  # their help names the refusal of a removed task
        assert "or removed it" in " ".join(getattr(korvo.WorkflowEngine, change).__doc__.split())


# Restores the stored task of five steps, waits for the file `start` so that several processes
# begin at one moment, and checkpoints the task `count` times (payloads 0, 1, ...; description
# `tag`), stopping at the first refusal when `until_refused` is "1", or once the file "stop" is in
# the store: prints the outcomes as JSON, "ok" for a checkpoint made and the error's text for one
# refused.
CHECKPOINTER = """
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
from workflow_support import make_checkpoints, restore_five_steps
root, log, start, count, tag, until_refused = sys.argv[2:8]
engine = restore_five_steps(root, "t1", log)
while not os.path.exists(start):
    time.sleep(0.001)
outcomes = []
make_checkpoints(engine, int(count), tag, outcomes, lambda: os.path.exists(os.path.join(root, "stop")),
                 until_refused == "1")
print(json.dumps(outcomes))
"""


def checkpointer(root, start, count, tag, until_refused=False):
    support = os.path.dirname(os.path.abspath(__file__))
    return subprocess.Popen(
        [sys.executable, "-c", CHECKPOINTER, support, str(root), str(Path(root) / "side-effects"), str(start),
         str(count), tag, "1" if until_refused else "0"], stdout=subprocess.PIPE, text=True)


def checkpoint_in_thread(e, count, tag, outcomes, start=None, until_refused=False, stop=None):
    """Checkpoints through `e` in a thread of its own, as CHECKPOINTER does, once `start` (a
    barrier) is passed, until `stop` (an event) is set when given; returns the thread."""

    def target():
        if start is not None:
            start.wait(PATIENCE)
        make_checkpoints(e, count, tag, outcomes, stop.is_set if stop is not None else lambda: False, until_refused)

    thread = threading.Thread(target=target)
    thread.start()
    return thread


def stored_checkpoints(root):
    path = Path(root) / "t1" / "checkpoints.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


@pytest.mark.parametrize("where", ["threads", "processes"])
def test_checkpoints_of_several_engines_take_turns(tmp_path, where):
    """Engines restored together from one paused task checkpoint it at one moment, 300 times each,
    three in threads of one process or two in processes of their own: no run holds the task, so
    none is refused; each waits its turn, and the store holds every checkpoint once, numbered 0, 1,
    2, ... in the order they were saved, each engine's in the order it made them."""
    log = stored_five_steps(tmp_path, paused=True)
    count, tags = 300, ["first", "second", "third"][: 3 if where == "threads" else 2]
    if where == "threads":
        start = threading.Barrier(len(tags))
        outcomes = [[] for _ in tags]
        threads = [checkpoint_in_thread(restore_five_steps(tmp_path, "t1", log), count, tag, made, start=start)
                   for tag, made in zip(tags, outcomes)]
        for thread in threads:
            thread.join(PATIENCE)
    else:
        start = tmp_path / "start"
        children = [checkpointer(tmp_path, start, count, tag) for tag in tags]
        start.touch()
        outcomes = [json.loads(child.communicate(timeout=PATIENCE)[0]) for child in children]
    for made in outcomes:
        assert made == ["ok"] * count, sorted(set(made))
    saved = stored_checkpoints(tmp_path)
    assert [record["seq"] for record in saved] == list(range(count * len(tags)))
    for tag in tags:
        assert [record["payload"] for record in saved if record["description"] == tag] == list(range(count))


@pytest.mark.parametrize("where", ["same-engine", "thread", "process"])
def test_a_run_waits_for_a_short_change_to_end(tmp_path, where):
    """While checkpoints of the task are made over and over (by another engine restored from it, in
    a thread or in another process, or by the running engine itself in another thread), run() waits
    for the one under way to end and is never refused, in 20 runs of 20 tasks. The other engine's
    checkpoints go on until the run holds the task, and its first refusal is true: "already
    running" while the run lasts, "changed" after it."""
    for trial in range(20):
        root = tmp_path / str(trial)
        log = stored_five_steps(root, paused=True)
        running = restore_five_steps(root, "t1", log)
        stop, outcomes = threading.Event(), []
        child = thread = None
        if where == "process":
            start = root / "start"
            start.touch()
            child = checkpointer(root, start, 10**6, "other", until_refused=True)
        else:
            other = running if where == "same-engine" else restore_five_steps(root, "t1", log)
            thread = checkpoint_in_thread(other, 10**6, "other", outcomes, until_refused=True, stop=stop)
        ran = False
        try:
            deadline = time.monotonic() + PATIENCE
            while not stored_checkpoints(root) and time.monotonic() < deadline:
                time.sleep(0.001)
            assert running.run() is None, f"trial {trial}"
            ran = True
        finally:
            # Another engine stops at its first refusal, which comes after the run, however late its
            # next checkpoint comes: told to stop at once, it may not have made one since the run.
            if not ran or where == "same-engine":
                stop.set()
                (root / "stop").touch()
            if thread is not None:
                thread.join(PATIENCE)
            if child is not None:
                outcomes = json.loads(child.communicate(timeout=PATIENCE)[0])
        assert log.read_text().split() == FIVE_STEPS_RAN
        refused = [outcome for outcome in outcomes if outcome != "ok"]
        if where == "same-engine":
            assert refused == []
        else:
            assert len(refused) == 1 and outcomes[-1] == refused[0], refused
            assert re.match(ALREADY_RUNNING, refused[0]) or re.match(TASK_CHANGED, refused[0]), refused


SHORT_CHANGES = {
    "checkpoint": lambda root, e: e.checkpoint("at once", 1),
    "cancel": lambda root, e: e.cancel("at once"),
    "resume": lambda root, e: e.resume(),
    "rewind": lambda root, e: korvo.WorkflowEngine.restore_from_step(str(root), "t1", "s1", provider(), "m", JUDGE),
}


def test_short_changes_at_one_moment_are_refused_only_for_what_they_missed(tmp_path):
    """Four engines restored from one task each make a short change of it at one moment (a
    checkpoint, a cancel, a resume, a rewind by restore_from_step), 40 times over: no run holds the
    task, so none is refused as already running. A change is refused only as changed (another
    engine saved the task since this one restored it) or for what the task holds (a resume of a
    cancelled task, a rewind to a step that an earlier rewind cut from the history)."""
    log = stored_five_steps(tmp_path, paused=True)
    allowed = [TASK_CHANGED, r"^run: task is not Idle/Paused/Running \(status=Cancelled\)$",
               r"^restore_from_step: step 's1' not in step_history \(never executed\)$"]
    refusals = []
    for _ in range(40):
        engines = [restore_five_steps(tmp_path, "t1", log) for _ in SHORT_CHANGES]
        start = threading.Barrier(len(engines))

        def change(act, e):
            start.wait(PATIENCE)
            try:
                act(tmp_path, e)
            except RuntimeError as refused:
                refusals.append(str(refused))

        threads = [threading.Thread(target=change, args=(act, e)) for act, e in zip(SHORT_CHANGES.values(), engines)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(PATIENCE)
    assert [text for text in refusals if not any(re.match(pattern, text) for pattern in allowed)] == []
    seqs = [record["seq"] for record in stored_checkpoints(tmp_path)]
    assert len(seqs) == len(set(seqs))


# A run of the stored task of five steps, held inside s2 in a thread, while the process forks: the
# child's copy of the engine tries its changes while the parent's run lasts and after it, and the
# parent prints what the child found, then the outcome of its own run.
FORKED_COPY = """
import json, os, sys, threading
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from workflow_support import PATIENCE, restore_five_steps, wait_for_file
root, log = sys.argv[2], sys.argv[3]
engine = restore_five_steps(root, "t1", log, hold="s2")
outcome = []
thread = threading.Thread(target=lambda: outcome.append(engine.run()))
thread.start()
assert wait_for_file(log + ".holding")
ended = Path(root) / "ended"
reader, writer = os.pipe()
child = os.fork()
if child == 0:
    os.close(reader)
    found = []
    def attempt(when, name, act):
        try:
            act()
            found.append([when, name, "ok"])
        except RuntimeError as refused:
            found.append([when, name, str(refused)])
    for name, act in [("cancel", lambda: engine.cancel("late")), ("checkpoint", lambda: engine.checkpoint("late", 1)),
                      ("run", engine.run)]:
        attempt("during", name, act)
    Path(log + ".go").touch()
    wait_for_file(ended)
    for name, act in [("cancel", lambda: engine.cancel("late")), ("checkpoint", lambda: engine.checkpoint("late", 1)),
                      ("resume", engine.resume), ("run", engine.run)]:
        attempt("after", name, act)
    os.write(writer, json.dumps(found).encode())
    os._exit(0)
os.close(writer)
thread.join(PATIENCE)
ended.touch()
with os.fdopen(reader) as lines:
    print(lines.read())
_, status = os.waitpid(child, 0)
print(status, outcome)
"""


def test_a_forked_copy_of_a_running_engine_holds_no_run(tmp_path, run_python):
    """A process forks while its engine runs the task (inside s2, in a thread): the child's copy of
    the engine holds none of its parent's run. Its cancel, checkpoint and run are refused as already
    running while the parent's run lasts, and, once that run has ended the task, as changed (its copy
    is stale), so the parent's run stands: succeeded after five steps, with no checkpoint."""
    log = stored_five_steps(tmp_path)
    support = os.path.dirname(os.path.abspath(__file__))
    arguments = f"import sys\nsys.argv[1:] = {[support, str(tmp_path), str(log)]!r}\n"
    ran = run_python(arguments + FORKED_COPY, timeout=PATIENCE)
    found, parent = ran.stdout.splitlines()
    already, changed = ALREADY_RUNNING.strip("^$").replace("\\", ""), TASK_CHANGED.strip("^$")
    assert json.loads(found) == [
        ["during", "cancel", already], ["during", "checkpoint", already], ["during", "run", already],
        ["after", "cancel", changed], ["after", "checkpoint", changed], ["after", "resume", changed],
        ["after", "run", changed]]
    assert parent == "0 [None]"
    for method in (korvo.WorkflowEngine.cancel, korvo.WorkflowEngine.checkpoint):
        assert "raises the RuntimeError that run() raises then" in " ".join(method.__doc__.split())
    restored = restore_five_steps(tmp_path, "t1", log)
    assert (restored.state(), len(restored.step_history())) == ("succeeded", 5)
    assert stored_checkpoints(tmp_path) == []
    assert log.read_text().split() == FIVE_STEPS_RAN


# An engine checkpoints the stored task of five steps over and over in a thread while the process
# forks 40 children, which touch nothing of korvo: each waits until the parent closes a pipe. With
# every child still alive, another process restores the task and checkpoints it once; then the
# parent lets its children go and prints what that process printed and its own outcomes.
FORKED_WHILE_CHECKPOINTING = """
import json, os, select, subprocess, sys, threading, time
sys.path.insert(0, sys.argv[1])
from workflow_support import PATIENCE, make_checkpoints, restore_five_steps
root, log, checkpointer = sys.argv[2:5]
engine = restore_five_steps(root, "t1", log)
stop, outcomes = threading.Event(), []
thread = threading.Thread(target=make_checkpoints, args=(engine, 10**6, "parent", outcomes, stop.is_set))
thread.start()
reader, writer = os.pipe()
children = []
going_on = True
while going_on and len(children) < 40:
    made = len(outcomes)
    child = os.fork()
    if child == 0:
        os.close(writer)
        select.select([reader], [], [], PATIENCE)
        os._exit(0)
    children.append(child)
    # The next fork comes in another checkpoint; the forks end if the checkpoints do not go on.
    deadline = time.monotonic() + 30
    while len(outcomes) == made and going_on:
        time.sleep(0.0005)
        going_on = thread.is_alive() and time.monotonic() < deadline
other = subprocess.run([sys.executable, "-c", checkpointer], capture_output=True, text=True, timeout=PATIENCE)
stop.set()
os.close(writer)
for child in children:
    os.waitpid(child, 0)
thread.join(PATIENCE)
print(json.dumps([other.stdout.strip(), sorted(set(outcomes)), len(outcomes)]))
"""

# Restores the stored task of five steps and checkpoints it once: prints "ok" or the error's text.
CHECKPOINT_ONCE = """
import sys
sys.path.insert(0, {support!r})
from workflow_support import make_checkpoints, restore_five_steps
outcomes = []
make_checkpoints(restore_five_steps({root!r}, "t1", {log!r}), 1, "other", outcomes)
print(outcomes[0])
"""


def test_a_child_forked_during_a_checkpoint_keeps_no_change_waiting(tmp_path, run_python):
    """A process forks 40 children that live on, touching nothing of korvo, while a thread of it
    checkpoints the task over and over, so that some are forked while a checkpoint is saved: none
    holds a lock of the store. The parent's checkpoints go on, and another process's checkpoint of
    the task, made while every child lives, is saved rather than waiting for them."""
    log = stored_five_steps(tmp_path, paused=True)
    support = os.path.dirname(os.path.abspath(__file__))
    once = CHECKPOINT_ONCE.format(support=support, root=str(tmp_path), log=str(log))
    arguments = f"import sys\nsys.argv[1:] = {[support, str(tmp_path), str(log), once]!r}\n"
    ran = run_python(arguments + FORKED_WHILE_CHECKPOINTING, timeout=PATIENCE)
    other, parents, made = json.loads(ran.stdout)
    assert (other, parents) == ("ok", ["ok"]), ran.stderr
    seqs = [record["seq"] for record in stored_checkpoints(tmp_path)]
    assert seqs == list(range(made + 1))


def test_a_checkpoint_after_a_large_record_keeps_no_other_change_waiting(tmp_path):
    """After a checkpoint with a payload of 64 MiB, two engines checkpoint the task at one moment:
    the one that goes second waits for the other, whose look at the last record costs what reading
    it once does, and both are saved after it, rather than the waiting one giving up after 60 s."""
    log = stored_five_steps(tmp_path, paused=True)
    restore_five_steps(tmp_path, "t1", log).checkpoint("large", "x" * (64 << 20))
    engines = [restore_five_steps(tmp_path, "t1", log) for _ in range(2)]
    start, outcomes = threading.Barrier(2), [[], []]
    threads = [checkpoint_in_thread(e, 1, tag, made, start=start) for e, tag, made in zip(engines, "ab", outcomes)]
    for thread in threads:
        thread.join(PATIENCE)
    assert outcomes == [["ok"], ["ok"]]
    path = tmp_path / "t1" / "checkpoints.jsonl"
    assert [json.loads(line)["seq"] for line in path.read_text().splitlines()] == [0, 1, 2]


def test_runs_refused_at_their_start_keep_no_change_of_another_process_refused(tmp_path):
    """An engine whose copy of the task is stale tries run() over and over, each refused as changed
    before anything runs, while another process restores the task and checkpoints it 300 times: no
    run holds the task, so every checkpoint waits for a refused start to end and is saved."""
    log = stored_five_steps(tmp_path, paused=True)
    stale = restore_five_steps(tmp_path, "t1", log)
    restore_five_steps(tmp_path, "t1", log).resume()
    stop, refusals = threading.Event(), []

    def run_over_and_over():
        while not stop.is_set():
            try:
                stale.run()
            except RuntimeError as refused:
                refusals.append(str(refused))

    thread = threading.Thread(target=run_over_and_over)
    thread.start()
    try:
        start = tmp_path / "start"
        child = checkpointer(tmp_path, start, 300, "other")
        start.touch()
        outcomes = json.loads(child.communicate(timeout=PATIENCE)[0])
    finally:
        stop.set()
        thread.join(PATIENCE)
    assert outcomes == ["ok"] * 300, sorted(set(outcomes))
    assert refusals and all(re.match(TASK_CHANGED, text) for text in refusals), sorted(set(refusals))
    assert log.read_text().split() == ["s1"]


# How long a cancel or a change that must not wait for another process may take before the test
# takes it for waiting: half the store's 60 s wait for a change, which is what such a wait lasts
# with a holder that never lets go, and ample for a loaded machine.
SOONER_THAN_A_CHANGE_WAIT = 30

# Takes the lock of the directory argv[1] as the task store's changes take it, says so on its
# output, and holds it until killed.
DIRECTORY_LOCK_HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)
"""


def test_a_cancel_stops_a_running_task_while_another_process_holds_its_directory(tmp_path):
    """A task loops on a step of 0.2 s while another process holds the task directory's lock (as
    one stopped in the middle of a change would): cancel() returns while that lock is still held,
    and no step starts after it has returned; run() then returns as cancelled."""
    started = []

    def execute(context):
        started.append(context["step_id"])
        time.sleep(0.2)
        return {"output": "x"}

    wf = workflow([{"id": "s", "name": "S", "executor": "x"}], [{"from": "s", "to": "s"}])
    e = engine(wf, korvo.create_judge(lambda context: "to:s")).with_executor("x", korvo.create_executor(execute))
    e = e.with_task_store(str(tmp_path))
    thread, outcome = run_in_thread(e)
    holder = None
    try:
        deadline = time.monotonic() + PATIENCE
        while len(started) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        holder = subprocess.Popen([sys.executable, "-c", DIRECTORY_LOCK_HOLDER, str(tmp_path / e.task_id())],
                                  stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "held\n"
        steps_at_cancel = []
        canceller = threading.Thread(target=lambda: (e.cancel("stop"), steps_at_cancel.append(len(started))))
        canceller.start()
        canceller.join(SOONER_THAN_A_CHANGE_WAIT)
        assert not canceller.is_alive(), "cancel() waited for the other process's lock"
        thread.join(PATIENCE)
        assert holder.poll() is None
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
        thread.join(PATIENCE)
    assert outcome == [None]
    assert [len(started)] == steps_at_cancel
    assert e.state() == "cancelled"
    assert korvo.WorkflowEngine.restore(str(tmp_path), e.task_id(), provider(), "m", JUDGE).state() == "cancelled"


CHANGE_WAIT_RAN_OUT = r"^task store error: another change of the task has held it for more than 60 s"


def test_a_cancel_during_a_start_that_waits_for_another_process_waits_60_s_in_all(tmp_path):
    """Another process holds the task directory's lock (as one stopped in the middle of a change
    would) while run() starts and waits for it, and a cancel() comes meanwhile: the cancel waits
    behind the start and then for the lock, 60 s in all rather than 60 s for each, and raises that
    another change has held the task for more than 60 s; the run raises so too. Neither saved a
    thing, and once the other process has let go, cancel() is saved."""
    log = stored_five_steps(tmp_path, paused=True)
    e = restore_five_steps(tmp_path, "t1", log)
    before = task_files(tmp_path)
    holder = subprocess.Popen([sys.executable, "-c", DIRECTORY_LOCK_HOLDER, str(tmp_path / "t1")],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        thread, outcome = run_in_thread(e)
        time.sleep(1)  # the run is waiting at its start by then
        cancelled = []

        def cancel():
            try:
                e.cancel("stop")
                cancelled.append(None)
            except RuntimeError as refused:
                cancelled.append(str(refused))

        canceller = threading.Thread(target=cancel)
        canceller.start()
        # Half the wait again: cancel() returns well before it if it waits 60 s, never if 120 s.
        canceller.join(90)
        assert not canceller.is_alive(), "cancel() waited longer than 60 s"
        thread.join(PATIENCE)
        assert holder.poll() is None
    finally:
        holder.kill()
        holder.wait()
    assert re.match(CHANGE_WAIT_RAN_OUT, cancelled[0]), cancelled
    assert re.match(CHANGE_WAIT_RAN_OUT, str(outcome[0])), outcome
    assert (task_files(tmp_path), e.state()) == (before, "paused")
    e.cancel("stop")
    assert korvo.WorkflowEngine.restore(str(tmp_path), "t1", provider(), "m", JUDGE).state() == "cancelled"


@pytest.mark.parametrize("where", ["thread", "process"])
def test_a_change_beside_a_cancelled_run_whose_judge_decides_is_refused_at_once(tmp_path, where):
    """A run is cancelled while its judge decides (until the test releases it). The run still runs,
    so another engine restored right after the cancel, in this process or another, is refused
    "already running" at once, its checkpoint() and run() alike, touching nothing. Once the judge
    has returned and the run has ended, that engine is refused as changed (the run saved the step
    it judged after the restore), and a checkpoint of an engine restored after that is saved."""
    log = stored_five_steps(tmp_path)
    entered, release = threading.Event(), threading.Event()

    def judge(context):
        entered.set()
        release.wait(PATIENCE)
        return "to:s2"

    running = korvo.WorkflowEngine.restore(str(tmp_path), "t1", provider(), "m", korvo.create_judge(judge))
    running = running.with_executor("x", korvo.create_executor(lambda context: {"output": context["step_id"]}))
    thread, outcome = run_in_thread(running)
    other = None
    try:
        assert entered.wait(PATIENCE)
        running.cancel("now")
        if where == "process":
            start = tmp_path / "start"
            start.touch()
            child = checkpointer(tmp_path, start, 1, "beside", until_refused=True)
            try:
                refusals = json.loads(child.communicate(timeout=SOONER_THAN_A_CHANGE_WAIT)[0])
            finally:
                child.kill()
                child.wait()
        else:
            other = restore_five_steps(tmp_path, "t1", log)
            refusals = []

            def refused(act):
                try:
                    act()
                    refusals.append("ok")
                except RuntimeError as error:
                    refusals.append(str(error))

            before = task_files(tmp_path)
            changes = threading.Thread(target=lambda: [refused(lambda: other.checkpoint("beside", 1)),
                                                       refused(other.run)])
            changes.start()
            changes.join(SOONER_THAN_A_CHANGE_WAIT)
            assert not changes.is_alive(), "the changes waited for the cancelled run's judge"
            assert task_files(tmp_path) == before
        assert refusals and all(re.match(ALREADY_RUNNING, text) for text in refusals), refusals
        assert not release.is_set() and thread.is_alive()
    finally:
        release.set()
        thread.join(PATIENCE)
    assert outcome == [None]
    if other is not None:
        with pytest.raises(RuntimeError, match=TASK_CHANGED):
            other.checkpoint("after the run", 1)
    restored = restore_five_steps(tmp_path, "t1", log)
    assert (restored.state(), [r["step_id"] for r in restored.step_history()]) == ("cancelled", ["s1", "s1"])
    restored.checkpoint("later", 2)
    assert [record["description"] for record in stored_checkpoints(tmp_path)] == ["later"]


def test_lock_files_of_ended_runs_do_not_pile_up(tmp_path):
    """Each run holds a lock file in "..run-locks" only while it lasts: after 30 tasks were run
    (to their end, to a pause, or to a failure) and their directories removed by hand, the
    directory holds none of them."""
    for n in range(30):
        ends = ["abort: done", "pause: wait", "fail: no"][n % 3]
        judge = korvo.create_judge(lambda context, ends=ends: "to:b" if context["step_id"] == "a" else ends)
        e = engine(two_steps(), judge).with_task_store(str(tmp_path))
        with contextlib.suppress(RuntimeError):
            e.run()
        shutil.rmtree(tmp_path / e.task_id())
    assert os.listdir(tmp_path / "..run-locks") == []


# Pauses the stored task of five steps after s1, puts a FIFO or a link to /dev/zero where its state
# was saved, tries a restore, and runs the paused engine: arguments, the store, the side-effect log,
# "fifo" or "device". Its memory is limited, so that a read without end fails rather than fills it.
SWAPPED_STATE = """
import os, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
sys.path.insert(0, sys.argv[1])
from workflow_support import restore_five_steps
root, log, kind = sys.argv[2:5]
engine = restore_five_steps(root, "t1", log)
engine.pause("hold")
try:
    engine.run()
except RuntimeError as paused:
    print(paused)
state = os.path.join(root, "t1", "workflow.json")
os.remove(state)
os.mkfifo(state) if kind == "fifo" else os.symlink("/dev/zero", state)
try:
    restore_five_steps(root, "t1", log)
except RuntimeError as refused:
    print(refused)
engine.run()
print(engine.state())
"""


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_state_that_is_no_regular_file_is_not_waited_on(tmp_path, kind):
    """A FIFO, or a link to a device that never ends, where the task's state was saved: a restore
    reports it at once, and the run of an engine that holds the task, which reads the state to
    compare, runs as it would without that read and saves the state over it."""
    log = stored_five_steps(tmp_path)
    support = os.path.dirname(os.path.abspath(__file__))
    ran = subprocess.run([sys.executable, "-c", SWAPPED_STATE, support, str(tmp_path), str(log), kind],
                         capture_output=True, text=True, timeout=PATIENCE)
    state = tmp_path / "t1" / "workflow.json"
    assert (ran.returncode, ran.stdout.splitlines()) == (
        0, ["task paused: hold", f"task store error: not a regular file: {state}", "succeeded"]), ran.stderr
    assert state.is_file() and not state.is_symlink()
    assert log.read_text().split() == FIVE_STEPS_RAN


# Context values whose text could read back otherwise than it was written.
AWKWARD_VALUES = {"z": 0.1, "a": [2**63 - 1, -(2**63), -0.0, 3.0, 5e-324, 1.7976931348623157e308],
                  "text": 'é\u2028\x00"\\', "nested": [[{}], []]}


@pytest.mark.parametrize("restore_at_pauses", [False, True], ids=["one-engine", "restored-at-each-pause"])
def test_an_engine_runs_a_task_it_saved_last(tmp_path, restore_at_pauses):
    """Only another engine's save refuses a run: an engine goes on with the task after its own
    runs, pauses, checkpoints and resumes, with context values of every kind saved and changed
    meanwhile; so does an engine restored at each pause."""
    log = stored_five_steps(tmp_path)
    e = restore_five_steps(tmp_path, "t1", log)
    e.set_context_variable("values", AWKWARD_VALUES)
    for reason in ["one", "two"]:
        e.pause(reason)
        with pytest.raises(RuntimeError, match=f"^task paused: {reason}$"):
            e.run()
        e.checkpoint(reason, AWKWARD_VALUES)
        if restore_at_pauses:
            e = restore_five_steps(tmp_path, "t1", log)
        e.set_context_variable(reason, AWKWARD_VALUES)
        e.resume()
    assert e.run() is None
    assert log.read_text().split() == FIVE_STEPS_RAN
    assert e.get_context_variable("two") == AWKWARD_VALUES
    with pytest.raises(RuntimeError, match=r"^run: task is not Idle/Paused/Running \(status=Succeeded\)$"):
        e.run()


@pytest.mark.parametrize("fork", [False, True], ids=["alone", "with-a-forked-child-alive"])
def test_a_task_whose_runner_was_killed_runs_at_once_in_a_new_process(tmp_path, fork):
    """A process killed (SIGKILL) inside step s2 of its run holds the task no more: a new process
    restores it and runs it at once, s2 again and on. Nor does a process that the killed run
    forked (in s1) and that still lives. The lock file the killed run left in "..run-locks" goes
    with the new run."""
    store_task(tmp_path, "t1", five_steps_plan())
    log, forked = tmp_path / "side-effects", tmp_path / "forked"
    child = subprocess.Popen(runner(tmp_path, log, hold="s2", fork_into=forked if fork else ""))
    grandchild = None
    try:
        assert wait_for_file(f"{log}.holding", child)
        child.send_signal(signal.SIGKILL)
        child.wait(PATIENCE)
        if fork:
            grandchild = int(forked.read_text())
            os.kill(grandchild, 0)  # alive, with whatever it inherited
        again = subprocess.run(runner(tmp_path, log), capture_output=True, text=True, timeout=PATIENCE)
        assert (again.returncode, again.stdout.split()) == (0, ["succeeded"]), again.stderr
        assert os.listdir(tmp_path / "..run-locks") == []
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if grandchild is not None:
            os.kill(grandchild, signal.SIGKILL)
    assert log.read_text().split() == ["s1", "s2", *FIVE_STEPS_RAN[1:]]


def test_restoring_a_task_removes_the_temporary_files_of_killed_writers(tmp_path):
    plan = {"steps": [stored_transform("a", 1)], "edges": [], "entry_step": "a"}
    directory = store_task(tmp_path, "t1", plan)
    stale = [".workflow.json.0123456789abcdef.tmp", ".plan.json.fedcba9876543210.tmp", ".event_wait.json.00000000000000ff.tmp"]
    kept = ["notes.tmp", ".workflow.json.tmp", ".checkpoints.jsonl.0123456789abcdef.tmp", ".workflow.json.0123.tmp"]
    for name in stale + kept:
        (directory / name).write_text('{"status":')
    e = korvo.WorkflowEngine.restore(str(tmp_path), "t1", provider(), "m", JUDGE)
    assert sorted(p.name for p in directory.iterdir()) == sorted(["plan.json", *kept])
    assert e.run() is None
    assert sorted(p.name for p in directory.iterdir()) == sorted(["plan.json", "workflow.json", "run.lock", *kept])


STORE_SWITCHES = {
    "resume": lambda e: e.resume(),
    "cancel": lambda e: e.cancel("moved"),
    "checkpoint": lambda e: e.checkpoint("moved", {"k": 1}),
    "run": lambda e: e.run(),
}


def paused_in_store(root, judge):
    """An engine of `two_steps` that paused its task before a, saved in the store at `root`."""
    e = engine(two_steps(), judge).with_task_store(str(root))
    e.pause("hold")
    with pytest.raises(RuntimeError, match="task paused: hold"):
        e.run()
    return e


def directory_given(parent, inode, tries=100):
    """A new directory under `parent` that the file system gave the inode number `inode`, or none
    when it gave another to each of `tries` directories made one after another."""
    for n in range(tries):
        made = parent / f"new-{n}"
        made.mkdir()
        if made.stat().st_ino == inode:
            return made
    return None


def copy_store(original, copy):
    """Copies a store's directory with everything in it, as `cp -a` does."""
    subprocess.run(["cp", "-a", str(original), str(copy)], check=True)


@pytest.mark.parametrize("second_store", ["another", "removed-store's-inode", "copy-without-the-task", "older-copy"])
@pytest.mark.parametrize("source", ["paused_run", "restored"])
@pytest.mark.parametrize("operation", STORE_SWITCHES)
def test_a_task_written_to_another_store_is_listed_and_restored_from_it(tmp_path, second_store, source, operation):
    """An engine given another store after it paused its task in one (or was restored from there)
    writes the task into that store at its resume(), cancel(), checkpoint() or run(), as into any
    new store; so also where the first store's directory was removed and the other, new and empty,
    was given its inode number (as ext4 gives a freed one again at once), and where the other is a
    copy of the first with its identity file, made before the task was saved there (it holds
    another task) or before the engine saved the task last (it holds the task as it was)."""
    decide, _ = by_step(a="to:b", b="abort: done")
    judge = korvo.create_judge(decide)
    first, second = tmp_path / "x", tmp_path / "y"
    if second_store == "copy-without-the-task":
        paused_in_store(first, judge)
        copy_store(first, second)
    e = paused_in_store(first, judge)
    if source == "restored":
        e = korvo.WorkflowEngine.restore(str(first), e.task_id(), provider(), "m", judge)
    if second_store == "older-copy":
        copy_store(first, second)
        e.resume()
    if second_store == "removed-store's-inode":
        inode = first.stat().st_ino
        shutil.rmtree(first)
        second = directory_given(tmp_path, inode)
        if second is None:
            pytest.skip("the file system gave no new directory the removed one's inode number")
    e = e.with_task_store(str(second))
    STORE_SWITCHES[operation](e)
    [summary] = [row for row in korvo.WorkflowEngine.list_tasks(str(second)) if row["task_id"] == e.task_id()]
    assert summary["status"] == e.state()
    restored = korvo.WorkflowEngine.restore(str(second), e.task_id(), provider(), "m", judge)
    assert (restored.state(), restored.current_step()) == (e.state(), e.current_step())
    assert transitions(restored) == transitions(e)
    checkpoints = second / e.task_id() / "checkpoints.jsonl"
    saved = checkpoints.read_text().splitlines() if checkpoints.exists() else []
    assert [json.loads(line)["description"] for line in saved] == ["moved"] * (operation == "checkpoint")


def test_an_engine_moving_between_a_store_and_its_copy_knows_each(tmp_path):
    """An engine paused its task in a store that was then copied: it resumes the task in the copy,
    checkpoints it in the original (which still holds the task as the engine saved it there), and
    again in the copy, each saved where it was made. Once another engine has cancelled the task in
    the original, this one's run() is refused there as changed (and the task restored from there is
    the cancelled one), while in the copy it runs the task to its end."""
    decide, _ = by_step(a="to:b", b="abort: done")
    judge = korvo.create_judge(decide)
    original, copy = tmp_path / "original", tmp_path / "copy"
    e = paused_in_store(original, judge)
    copy_store(original, copy)
    e = e.with_task_store(str(copy))
    e.resume()
    for root in (original, copy):
        e = e.with_task_store(str(root))
        e.checkpoint(root.name, {})
    korvo.WorkflowEngine.restore(str(original), e.task_id(), provider(), "m", judge).cancel("other")
    e = e.with_task_store(str(original))
    with pytest.raises(RuntimeError, match=TASK_CHANGED):
        e.run()
    e = e.with_task_store(str(copy))
    e.run()
    for root, status in ((original, "cancelled"), (copy, "succeeded")):
        assert korvo.WorkflowEngine.restore(str(root), e.task_id(), provider(), "m", judge).state() == status
        lines = (root / e.task_id() / "checkpoints.jsonl").read_text().splitlines()
        assert [json.loads(line)["description"] for line in lines] == [root.name]


def test_an_original_and_its_copy_are_two_stores_for_two_engines(tmp_path):
    """A task paused in a store, which is then copied; the first engine resumes it in the original,
    and a second, restored from the original after that, is given the copy, which holds the task
    as it was before: both run the task to its end at once, each in its own store, which then holds
    that engine's run."""
    decide, _ = by_step(a="to:b", b="abort: done")
    judge = korvo.create_judge(decide)
    original, copy = tmp_path / "original", tmp_path / "copy"
    first = paused_in_store(original, judge)
    copy_store(original, copy)
    first.resume()
    second = korvo.WorkflowEngine.restore(str(original), first.task_id(), provider(), "m", judge)
    second = second.with_task_store(str(copy))
    runs = [run_in_thread(e) for e in (first, second)]
    for thread, outcome in runs:
        thread.join(PATIENCE)
        assert outcome == [None]
    for e, root in ((first, original), (second, copy)):
        restored = korvo.WorkflowEngine.restore(str(root), e.task_id(), provider(), "m", judge)
        assert (restored.state(), transitions(restored)) == ("succeeded", transitions(e))


@pytest.mark.parametrize("where", ["copy", "new-store"])
def test_an_engine_given_a_store_where_another_ran_its_task_runs_none_of_its_steps_again(tmp_path, where):
    """An engine paused its task in a store; another engine ran the task to its end in a copy of that
    store (restored from the copy), or in a new store it saved the task to first. The first engine,
    then given that store, has neither read nor written the task there: its resume(), run(),
    cancel() and checkpoint() are refused as for a task changed since, so neither step runs again,
    and the finished run stays in that store as it was, file for file."""
    decide, seen = by_step(a="to:b", b="abort: done")
    judge = korvo.create_judge(decide)
    original, other = tmp_path / "original", tmp_path / "other"
    first = paused_in_store(original, judge)
    if where == "copy":
        copy_store(original, other)
        second = korvo.WorkflowEngine.restore(str(other), first.task_id(), provider(), "m", judge)
    else:
        second = korvo.WorkflowEngine.restore(str(original), first.task_id(), provider(), "m", judge)
        second = second.with_task_store(str(other))
    second.resume()
    assert second.run() is None
    finished = {path: (other / path).read_bytes() for path in store_files(other) if (other / path).is_file()}
    first = first.with_task_store(str(other))
    for operation in ("resume", "run", "cancel", "checkpoint"):
        with pytest.raises(RuntimeError, match=TASK_CHANGED):
            STORE_SWITCHES[operation](first)
    assert [context["step_id"] for context in seen] == ["a", "b"]
    assert {path: (other / path).read_bytes() for path in store_files(other) if (other / path).is_file()} == finished
    restored = korvo.WorkflowEngine.restore(str(other), first.task_id(), provider(), "m", judge)
    assert (restored.state(), transitions(restored)) == ("succeeded", transitions(second))


# What stands at a store's path once its directory was removed.
MADE_AGAIN = {
    "nothing": lambda root, judge: None,
    "empty-directory": lambda root, judge: root.mkdir(),
    "another-engine's-store": lambda root, judge: paused_in_store(root, judge),
}


@pytest.mark.parametrize("again", MADE_AGAIN)
@pytest.mark.parametrize("operation", STORE_SWITCHES)
def test_a_store_removed_and_made_again_at_its_path_is_the_store_it_was(tmp_path, again, operation):
    """An engine paused its task in a store whose directory was then removed, and nothing, a new
    empty directory or another engine's new store stands at its path since (a directory with
    another inode number): given that path again, the engine finds its task gone from it, as it does
    without being given it again, and its resume(), cancel(), checkpoint() and run() are refused as
    for a task changed since and make nothing there."""
    decide, _ = by_step(a="to:b", b="abort: done")
    judge = korvo.create_judge(decide)
    root = tmp_path / "store"
    e = paused_in_store(root, judge)
    status, history = e.state(), e.step_history()
    # Held open, the removed directory keeps its inode number from the one made at its path.
    removed = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        shutil.rmtree(root)
        MADE_AGAIN[again](root, judge)
        before = store_files(root) if root.exists() else None
        e = e.with_task_store(str(root))
        with pytest.raises(RuntimeError, match=TASK_GONE):
            STORE_SWITCHES[operation](e)
        assert (store_files(root) if root.exists() else None) == before
        assert (e.state(), e.step_history()) == (status, history)
    finally:
        os.close(removed)


def contents(root):
    """Every file and directory under `root`, with the bytes of each file."""
    return {path: (Path(root) / path).read_bytes() if (Path(root) / path).is_file() else None
            for path in store_files(root)}


def test_an_engine_is_free_to_configure_once_run_and_a_cancel_from_a_timer_have_returned(tmp_path):
    """A json_transform step and a shell step, cancelled from a timer 0-10 ms into the run, at any
    moment of either step or of the judge: once run() has returned and the timer's thread is
    joined, nothing of the run holds the engine, and with_task_store takes it, round after round."""
    steps = [transform("a", {"n": 1}),
             {"id": "b", "name": "B", "executor": "shell",
              "executor_config": {"command": "sh", "args": ["-c", "sleep 0.005"]}}]
    wf = workflow(steps, [{"from": "a", "to": "b"}])
    judge = korvo.create_judge(lambda context: "to:b" if context["step_id"] == "a" else "abort: done")
    shell, env = korvo.create_shell_executor(["sh"]), korvo.create_os_env(str(tmp_path))
    refused = []
    for _ in range(1500):
        e = engine(wf, judge, env=env).with_executor("shell", shell)
        timer = threading.Timer(random.uniform(0, 0.01), e.cancel, ("stop",))
        timer.start()
        with contextlib.suppress(RuntimeError):  # a cancel before the start leaves nothing to run
            e.run()
        timer.join()
        try:
            e.with_task_store(str(tmp_path / "store"))
        except RuntimeError as error:
            refused.append(str(error))
    assert refused == []


@pytest.mark.parametrize("operation", STORE_SWITCHES)
def test_a_copy_taken_while_a_cancelled_runs_judge_decides_is_the_engines_own(tmp_path, operation):
    """The run is cancelled while the judge of a decides; the store is copied (cp -a) after cancel()
    has returned, and the judge answers after that, so the run puts a's record ahead of the cancel's
    in the original. Given the copy, which holds the task as this engine saved it, the engine goes
    on there: a cancel or checkpoint is saved, a run or resume is refused for the cancelled status
    alone. A copy in which another engine has cancelled the task again since stays refused."""
    gate = Gate()
    original, copy, foreign = tmp_path / "original", tmp_path / "copy", tmp_path / "foreign"
    e = engine(two_steps(), korvo.create_judge(gate)).with_task_store(str(original))
    thread, outcome = run_in_thread(e)
    try:
        assert gate.entered.wait(PATIENCE)
        e.cancel("stop")
        copy_store(original, copy)
        copy_store(original, foreign)
    finally:
        gate.release.set()
        thread.join(PATIENCE)
    assert outcome == [None]
    assert [(r["step_id"], r["result"] is not None) for r in e.step_history()] == [("a", True), ("a", False)]
    korvo.WorkflowEngine.restore(str(foreign), e.task_id(), provider(), "m", JUDGE).cancel("other")
    e = e.with_task_store(str(copy))
    if operation in ("run", "resume"):
        before = contents(copy / e.task_id())
        with pytest.raises(RuntimeError, match=r"\(status=Cancelled\)$"):
            STORE_SWITCHES[operation](e)
        assert contents(copy / e.task_id()) == before
    else:
        STORE_SWITCHES[operation](e)
        restored = korvo.WorkflowEngine.restore(str(copy), e.task_id(), provider(), "m", JUDGE)
        assert (restored.state(), transitions(restored)) == ("cancelled", transitions(e))
    e = e.with_task_store(str(foreign))
    before = contents(foreign)
    with pytest.raises(RuntimeError, match=TASK_CHANGED):
        STORE_SWITCHES[operation](e)
    assert contents(foreign) == before


@pytest.mark.parametrize("operation", STORE_SWITCHES)
def test_a_change_refused_as_changed_leaves_the_store_as_it_was(tmp_path, operation):
    """The task saved by this engine's checkpoint, then cancelled by another engine: this engine's
    run(), resume(), cancel() and checkpoint() are refused as changed and leave every file of the
    store as it was, no lock file of a run made."""
    e = engine(two_steps(), JUDGE).with_task_store(str(tmp_path))
    e.checkpoint("saved", {})
    korvo.WorkflowEngine.restore(str(tmp_path), e.task_id(), provider(), "m", JUDGE).cancel("other")
    before = contents(tmp_path)
    with pytest.raises(RuntimeError, match=TASK_CHANGED):
        STORE_SWITCHES[operation](e)
    assert contents(tmp_path) == before
