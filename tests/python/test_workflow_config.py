import json
import threading

import korvo
import pytest
from workflow_support import PATIENCE, Gate, by_step, engine, run_in_thread, two_steps

END = korvo.create_judge(lambda c: "abort: done")


def hook():
    return korvo.create_before_turn_hook(lambda c: None)


def tool():
    return korvo.create_tool("t", "", "{}", lambda args, ctx: "ok")


def test_configuration_methods_chain_and_keep_the_engine_on_bad_arguments():
    e = engine(two_steps(), END)
    assert e.with_max_steps(10).with_max_retries(0) is e
    handle, external = korvo.create_event_channel("t1")
    calls = [
        (lambda: e.with_tool(tool()), None),
        (lambda: e.with_external_tool(external), None),
        (lambda: e.with_executor("x", korvo.create_executor(lambda c: {"output": ""})), None),
        (lambda: e.with_hooks([hook(), hook()]).with_hooks([]), None),
        (lambda: e.with_pricing(korvo.create_pricing_provider({})), None),
        (lambda: e.with_max_tokens(4294967295), None),
        (lambda: e.with_thinking_level("anything"), None),
        (lambda: e.with_step_builder("nowhere", 42), None),
        (lambda: e.with_step_plugin("a", korvo.create_plugin("p")), None),
        (lambda: e.with_max_tokens(-1), OverflowError),
        (lambda: e.with_max_tokens(2**32), OverflowError),
        (lambda: e.with_max_steps(-1), OverflowError),
        (lambda: e.with_max_retries("1"), TypeError),
        (lambda: e.with_tool(external), TypeError),
        (lambda: e.with_external_tool(tool()), TypeError),
        (lambda: e.with_executor("x", lambda c: None), TypeError),
        (lambda: e.with_executor(1, korvo.create_executor(None)), TypeError),
        (lambda: e.with_task_store(None), TypeError),
        (lambda: e.with_hooks((hook(),)), TypeError),
        (lambda: e.with_hooks([hook(), 42]), TypeError),
        (lambda: e.with_pricing(None), TypeError),
        (lambda: e.with_thinking_level(None), TypeError),
        (lambda: e.with_step_builder(None, lambda b: b), TypeError),
        (lambda: e.with_step_plugin("a", tool()), TypeError),
    ]
    for call, error in calls:
        if error is None:
            assert call() is e
        else:
            with pytest.raises(error):
                call()
        # A refused call leaves the engine in place.
        assert e.state() == "idle"
    assert e.run() is None


def test_limits_and_the_executor_table():
    too_many = engine(two_steps(), korvo.create_judge(lambda c: "to:b")).with_max_steps(1)
    with pytest.raises(RuntimeError, match=r"^task failed: max_steps \(1\) exceeded$"):
        too_many.run()
    no_retry = engine(two_steps(), korvo.create_judge(lambda c: "retry")).with_max_retries(0)
    with pytest.raises(RuntimeError, match=r"^task failed: max_retries \(0\) exceeded for step 'a'$"):
        no_retry.run()
    replaced = engine(two_steps(), END).with_executor("json_transform", korvo.create_executor(lambda c: {"output": "mine"}))
    replaced.run()
    assert replaced.step_history()[0]["result"]["output"] == "mine"


def test_a_limit_of_no_steps_is_refused_and_the_one_before_kept():
    limited = engine(two_steps(), korvo.create_judge(lambda c: "to:b")).with_max_steps(1)
    with pytest.raises(ValueError) as raised:
        limited.with_max_steps(0)
    assert str(raised.value) == "argument 'max': must be > 0; a task of at most 0 steps runs none"
    with pytest.raises(RuntimeError, match=r"^task failed: max_steps \(1\) exceeded$"):
        limited.run()


def test_a_task_store_in_a_missing_directory(tmp_path):
    root = tmp_path / "not" / "yet"
    decide, _ = by_step(a="to:b", b="abort: done")
    with engine(two_steps(), korvo.create_judge(decide)).with_task_store(str(root)) as e:
        assert not root.exists()
        e.run()
    # Leaving the block keeps a finished task's outcome, on disk too.
    saved = json.loads((root / e.task_id() / "workflow.json").read_text())
    assert saved["status"] == "succeeded"
    restored = korvo.WorkflowEngine.restore(str(root), e.task_id(), korvo.create_openai_provider("k"), "m", END)
    assert restored.state() == "succeeded"


def test_configuration_is_refused_while_a_run_holds_the_engine(sigint_raises):
    import _thread

    gate = Gate("abort: done")
    e = engine(two_steps(), korvo.create_judge(gate))
    thread, outcome = run_in_thread(e)
    assert gate.entered.wait(PATIENCE)
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        e.with_max_steps(1)
    gate.release.set()
    thread.join(PATIENCE)
    assert outcome == [None]

    # A run abandoned by Ctrl-C has stopped its loop by the time run() raises: the engine takes a
    # configuration at once, while the abandoned judge call is still busy in Python.
    release = threading.Event()

    def interrupting(context):
        _thread.interrupt_main()
        release.wait(30)
        return "abort: done"

    abandoned = engine(two_steps(), korvo.create_judge(interrupting))
    with pytest.raises(KeyboardInterrupt):
        abandoned.run()
    try:
        assert abandoned.with_max_steps(3) is abandoned
    finally:
        release.set()
    assert abandoned.state() == "running"
