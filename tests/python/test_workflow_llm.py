"""LLM steps of a WorkflowEngine against the fake LLM server: what the steps send and how runs end."""

import _thread
import json
import secrets
import subprocess
import sys
import threading
import time

import korvo
import pytest
from fake_llm import answers
from workflow_support import PATIENCE, by_step, cancel_inside, run_in_thread, transform, workflow

END = korvo.create_judge(lambda c: "abort: done")


@pytest.fixture
def provider(fake_llm):
    return korvo.create_anthropic_provider("key", base_url=fake_llm.url)


def llm_step(step_id, prompt="Do it", **keys):
    return {"id": step_id, "name": step_id.upper(), "prompt": prompt, **keys}


def two_llm_steps():
    return workflow([llm_step("a"), llm_step("b")], [{"from": "a", "to": "b"}])


def llm_engine(provider, wf, judge, tmp_path, **kwargs):
    return korvo.WorkflowEngine(wf, provider, "claude-test", judge, session_base_dir=str(tmp_path / "sessions"), **kwargs)


def bodies(fake_llm):
    return [r.json() for r in fake_llm.requests]


def tool_names(body):
    return [t["name"] for t in body.get("tools", [])]


def test_a_structured_step_routes_by_its_answer(fake_llm, provider, tmp_path):
    fake_llm.enqueue(answers.anthropic_text('{"ok":true}'))
    wf = workflow(
        [llm_step("review", "Review it", structured=True), transform("shape")],
        [{"from": "review", "to": "shape", "condition": {"op": "eq", "pointer": "/ok", "value": True}}],
    )
    e = llm_engine(provider, wf, korvo.create_composite_judge(), tmp_path)
    e.set_context_variable("topic", "cats")
    assert e.run() is None
    review, shape = e.step_history()
    assert (review["result"]["structured"], review["result"]["structured_status"]) == ({"ok": True}, "ok")
    assert review["transition"] == {"type": "to", "step_id": "shape"}
    assert shape["result"]["output"] == '{"ok":true}'
    step_dir = tmp_path / "sessions" / e.task_id() / "review-1"
    assert [p.name for p in step_dir.rglob("entries.jsonl")] == ["entries.jsonl"]
    [body] = bodies(fake_llm)
    content = body["messages"][0]["content"]
    assert (content if isinstance(content, str) else content[0]["text"]) == 'Context:\n  topic: "cats"\n\n---\n\nReview it'
    assert "JSON object" in json.dumps(body["system"], ensure_ascii=False)


def test_keyboard_interrupt_while_a_step_waits_for_the_model(fake_llm, provider, tmp_path, sigint_raises):
    fake_llm.enqueue(dict(answers.anthropic_text("late"), delay=60))
    e = llm_engine(provider, two_llm_steps(), END, tmp_path)

    def interrupt_once_asked():
        while not fake_llm.requests:
            time.sleep(0.01)
        _thread.interrupt_main()

    threading.Thread(target=interrupt_once_asked, daemon=True).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            e.run()
        assert e.state() == "running"
    finally:
        e.cancel("done")


RETRY, TO_B, CANCEL = {"type": "retry"}, {"type": "to", "step_id": "b"}, {"type": "abort", "reason": "cancelled: stop"}


# Where a cancel("stop") lands, the judge's answers in turn, and the records the task then holds.
# ("judge", n) and ("model", n): while the judge's n-th decision, or the n-th model call, waits for
# the test, which cancels and then lets it go on; "paused": once run() has ended paused (a pause was
# requested before it); "ended": once run() has returned.
CANCEL_MOMENTS = [
    pytest.param("idle", [], [("a", CANCEL)], id="before_the_run"),
    pytest.param(("model", 1), [], [("a", CANCEL)], id="during_the_first_attempt"),
    pytest.param(("judge", 1), ["to:b"], [("a", TO_B), ("a", CANCEL)], id="while_the_judge_decides"),
    pytest.param(
        ("judge", 2), ["retry", "to:b"], [("a", RETRY), ("a", TO_B), ("a", CANCEL)], id="while_the_judge_decides_after_a_retry"
    ),
    pytest.param(("model", 2), ["retry"], [("a", RETRY), ("a", CANCEL)], id="during_a_retried_attempt"),
    pytest.param("paused", ["retry"], [("a", RETRY), ("a", CANCEL)], id="paused_between_attempts"),
    pytest.param(
        "paused", ["pause: look"], [("a", {"type": "pause", "reason": "look"}), ("a", CANCEL)], id="paused_by_the_judge"
    ),
    pytest.param(
        "ended", ["to:b", "abort: done"], [("a", TO_B), ("b", {"type": "abort", "reason": "done"}), ("b", CANCEL)], id="after_the_end"
    ),
]


@pytest.mark.parametrize(("moment", "decisions", "records"), CANCEL_MOMENTS)
def test_a_cancel_is_recorded_once_after_the_steps_that_finished(fake_llm, provider, tmp_path, moment, decisions, records):
    """Wherever a cancel lands, the task ends cancelled with one record of the cancel, carrying its
    reason, after the record of every step that finished; each of those keeps its result and the
    cost of its model call (1000 tokens in, 500 out, as step_finished reported it), in the engine
    and in its store. A step whose model call the cancel cut short has no record of its own."""
    usage = {"input_tokens": 1000, "output_tokens": 500}
    fake_llm.enqueue(*[answers.anthropic_text("Done.", usage=usage) for _ in range(3)])
    waiting, release = threading.Event(), threading.Event()
    decided, asked = [], []

    def hold(calls, where):
        if moment == (where, len(calls)):
            waiting.set()
            release.wait(30)

    def judge(context):
        decided.append(context["step_id"])
        hold(decided, "judge")
        return decisions[len(decided) - 1]

    def route(request):
        asked.append(request)
        hold(asked, "model")

    fake_llm.router = route
    store = tmp_path / "store"
    e = llm_engine(provider, two_llm_steps(), korvo.create_judge(judge), tmp_path).with_task_store(str(store))
    events = e.subscribe(timeout_ms=100)
    if moment == "idle":
        e.cancel("stop")
        with pytest.raises(RuntimeError, match=r"status=Cancelled"):
            e.run()
    elif moment == "paused":
        e.pause("hold")
        with pytest.raises(RuntimeError, match=r"^task paused: "):
            e.run()
        e.cancel("stop")
    elif moment == "ended":
        assert e.run() is None and e.state() == "succeeded"
        e.cancel("stop")
    else:
        assert cancel_inside(e, waiting, release) == [None]
    finished = sum(1 for _, transition in records if transition != CANCEL)
    sent = list(events)
    reported = [event["cost"]["total_input_tokens"] for event in sent if event["type"] == "step_finished"]
    assert reported == [1000] * finished
    assert [event for event in sent if event["type"] == "cancelled"] == [{"type": "cancelled", "reason": "stop"}]
    restored = korvo.WorkflowEngine.restore(str(store), e.task_id(), provider, "claude-test", END)
    for seen in (e, restored):
        history = seen.step_history()
        assert [(r["step_id"], r["transition"]) for r in history] == records
        assert [r["result"] and r["result"]["output"] for r in history] == ["Done."] * finished + [None]
        cost = seen.total_cost()
        assert (cost["total_input_tokens"], cost["total_output_tokens"]) == (1000 * finished, 500 * finished)
        assert seen.state() == "cancelled"
    [summary] = korvo.WorkflowEngine.list_tasks(str(store))
    assert (summary["status"], summary["reason"]) == ("cancelled", "stop")


def test_a_change_beside_a_cancelled_run_whose_step_builder_builds_is_refused_at_once(fake_llm, provider, tmp_path):
    """A run is cancelled while its step builder builds the step's harness (until the test lets it
    return): the run goes on until then, so another engine restored right after the cancel is
    refused "already running" at once rather than kept waiting for the builder; once the builder
    has returned, the run ends as cancelled without asking the model, and the other engine's copy
    is current."""
    store = tmp_path / "store"
    e = llm_engine(provider, two_llm_steps(), END, tmp_path).with_task_store(str(store))
    entered, release = threading.Event(), threading.Event()

    def build(builder):
        entered.set()
        release.wait(PATIENCE)
        return builder

    e.with_step_builder("a", build)
    thread, outcome = run_in_thread(e)
    refusals = []
    try:
        assert entered.wait(PATIENCE)
        e.cancel("now")
        other = korvo.WorkflowEngine.restore(str(store), e.task_id(), provider, "claude-test", END)

        def checkpoint():
            try:
                other.checkpoint("beside", 1)
                refusals.append("ok")
            except RuntimeError as error:
                refusals.append(str(error))

        beside = threading.Thread(target=checkpoint)
        beside.start()
        # Half the store's 60 s wait for a change: a checkpoint kept waiting for the builder.
        beside.join(30)
        assert not beside.is_alive(), "the checkpoint waited for the cancelled run's step builder"
        assert refusals == ["run: task is already running (concurrent run() detected)"]
        assert thread.is_alive()
    finally:
        release.set()
        thread.join(PATIENCE)
    assert outcome == [None] and fake_llm.requests == []
    other.checkpoint("after the run", 2)
    saved = (store / e.task_id() / "checkpoints.jsonl").read_text().splitlines()
    assert [json.loads(line)["description"] for line in saved] == ["after the run"]


def test_engine_wide_settings_reach_every_step(fake_llm, provider, tmp_path):
    fake_llm.enqueue(answers.anthropic_text("one"), answers.anthropic_text("two"))
    order = []

    def named(name):
        return korvo.create_before_turn_hook(lambda c: order.append(name))

    decide, _ = by_step(a="to:b", b="abort: done")
    e = (
        llm_engine(provider, two_llm_steps(), korvo.create_judge(decide), tmp_path)
        .with_max_tokens(1000)
        .with_max_tokens(2000)
        .with_hooks([named("h1")])
        .with_hooks([named("h2"), named("h3")])
        .with_step_builder("b", lambda builder: builder.max_tokens(3000))
    )
    e.run()
    assert [b["max_tokens"] for b in bodies(fake_llm)] == [2000, 3000]
    assert order == ["h1", "h2", "h3"] * 2


def thinking_budget(fake_llm, provider, tmp_path, level):
    fake_llm.reset()
    fake_llm.enqueue(answers.anthropic_text("x"))
    e = llm_engine(provider, workflow([llm_step("a")], []), END, tmp_path).with_max_tokens(64000)
    if level is not None:
        e.with_thinking_level(level)
    e.run()
    thinking = bodies(fake_llm)[0].get("thinking")
    return thinking and thinking["budget_tokens"]


def test_thinking_levels(fake_llm, provider, tmp_path):
    budgets = {level: thinking_budget(fake_llm, provider, tmp_path, level) for level in ["high", "HIGH", "maximum", "", "XHigh", "Off"]}
    assert budgets["high"] and budgets["XHigh"] and budgets["high"] != budgets["XHigh"]
    assert budgets["HIGH"] == budgets["maximum"] == budgets[""] == budgets["high"]
    assert budgets["Off"] is None


def test_a_step_plugin_reaches_its_step_only(fake_llm, provider, tmp_path):
    fake_llm.enqueue(answers.anthropic_text("one"), answers.anthropic_text("two"))
    plugin = korvo.create_plugin("p", tools=[korvo.create_tool("lookup", "", "{}", lambda args, ctx: "ok")])
    decide, _ = by_step(a="to:b", b="abort: done")
    e = llm_engine(provider, two_llm_steps(), korvo.create_judge(decide), tmp_path).with_step_plugin("b", plugin)
    e.run()
    first, second = bodies(fake_llm)
    assert "lookup" not in tool_names(first)
    assert "lookup" in tool_names(second)


def test_step_builders(fake_llm, provider, tmp_path):
    calls = []

    def first(builder):
        calls.append("first")
        return builder

    def second(builder):
        calls.append("second")
        return builder

    fake_llm.enqueue(answers.anthropic_text("x"))
    e = llm_engine(provider, workflow([llm_step("a")], []), END, tmp_path)
    e.with_step_builder("a", first).with_step_builder("a", second).with_step_builder("nowhere", first)
    assert e.run() is None
    assert calls == ["second"]

    broken = llm_engine(provider, workflow([llm_step("a")], []), END, tmp_path).with_step_builder("a", lambda b: None)
    events = broken.subscribe(timeout_ms=100)
    with pytest.raises(korvo.NativePanicError) as raised:
        broken.run()
    assert raised.value.args[0].startswith("with_step_builder: Python callback panicked")
    # The task ended soundly: failed, told so, and not run again.
    assert broken.state() == "failed"
    failed = [event for event in events if event["type"] == "failed"]
    assert len(failed) == 1 and "with_step_builder: Python callback panicked" in failed[0]["error"]
    with pytest.raises(RuntimeError, match=r"status=Failed"):
        broken.run()


def run_from(caller, e):
    """What e.run() gave, called on the main thread or on a thread of its own: [None], or what it
    raised (on a thread of its own)."""
    if caller == "main":
        return [e.run()]
    thread, outcome = run_in_thread(e)
    thread.join(PATIENCE)
    return outcome


@pytest.mark.parametrize("caller", ["main", "worker"])
def test_a_cancel_from_a_step_builder_cancels_the_task(fake_llm, provider, tmp_path, caller):
    """The step builder runs on the thread that drives the run loop: its cancel() ends the task as
    a judge's does, with the cancel's record, and run() returns None; the step never asks the model.
    The loop runs on a runtime thread when run() is called on the main thread, on the caller's own
    otherwise."""
    fake_llm.enqueue(answers.anthropic_text("Done."))
    store = tmp_path / "store"
    e = llm_engine(provider, two_llm_steps(), END, tmp_path).with_task_store(str(store))

    def cancel_then_build(builder):
        e.cancel("from the builder")
        return builder

    e.with_step_builder("a", cancel_then_build)
    events = e.subscribe(timeout_ms=100)
    assert run_from(caller, e) == [None]
    cancel = {"type": "abort", "reason": "cancelled: from the builder"}
    restored = korvo.WorkflowEngine.restore(str(store), e.task_id(), provider, "claude-test", END)
    for seen in (e, restored):
        assert seen.state() == "cancelled"
        assert [(r["step_id"], r["transition"], r["result"]) for r in seen.step_history()] == [("a", cancel, None)]
    sent = [event for event in events if event["type"] in ("cancelled", "failed", "step_finished")]
    assert sent == [{"type": "cancelled", "reason": "from the builder"}]
    assert fake_llm.requests == []


def outcome_of(call):
    """What a call gave: ("ok", its answer), or the class and text of what it raised."""
    try:
        return "ok", call()
    except Exception as error:  # noqa: BLE001 - the test compares it
        return type(error).__name__, str(error)


ALREADY_RUNNING = ("RuntimeError", "run: task is already running (concurrent run() detected)")
# What the engine's own calls give in the middle of its run, made from the step builder of its
# second step, from its judge deciding after that step or from its pricing callback as that step's
# model answers: the queries answer and a checkpoint is taken; a second run(), a resume() and a
# rewind of the running task are refused in words.
CALLS_DURING_THE_RUN = {
    "state": (lambda e, store, provider: e.state(), ("ok", "running")),
    "current_step": (lambda e, store, provider: e.current_step(), ("ok", "b")),
    "step_history": (lambda e, store, provider: [r["step_id"] for r in e.step_history()], ("ok", ["a"])),
    "total_cost": (lambda e, store, provider: e.total_cost()["total_input_tokens"], ("ok", 10)),
    "repr": (lambda e, store, provider: repr(e).endswith(", state=running)"), ("ok", True)),
    "checkpoint": (lambda e, store, provider: e.checkpoint("inside", {"n": 1}), ("ok", None)),
    "restore": (
        lambda e, store, provider: korvo.WorkflowEngine.restore(store, e.task_id(), provider, "claude-test", END).state(),
        ("ok", "running"),
    ),
    "restore_from_step": (
        lambda e, store, provider: korvo.WorkflowEngine.restore_from_step(store, e.task_id(), "a", provider, "claude-test", END),
        ALREADY_RUNNING,
    ),
    "list_tasks": (lambda e, store, provider: [t["status"] for t in korvo.WorkflowEngine.list_tasks(store)], ("ok", ["running"])),
    "resume": (
        lambda e, store, provider: e.resume(),
        {
            "step builder": ("RuntimeError", "resume() cannot be called from a step builder while its run is in "
                             "progress: only a paused or failed task can be resumed"),
            "judge": ("RuntimeError", "run: task is not Idle/Paused/Running (status=Running)"),
            "pricing callback": ("RuntimeError", "run: task is not Idle/Paused/Running (status=Running)"),
        },
    ),
    "run": (
        lambda e, store, provider: e.run(),
        {
            "step builder": ("RuntimeError", "run() cannot be called from a step builder while its run is in "
                             "progress: that run is waiting for the builder to return"),
            "judge": ALREADY_RUNNING,
            "pricing callback": ALREADY_RUNNING,
        },
    ),
}


@pytest.mark.parametrize("where", ["step builder", "judge", "pricing callback"])
def test_the_engines_own_calls_from_the_callbacks_of_its_run(fake_llm, provider, tmp_path, where):
    """The step builder and the pricing callback run on a runtime thread, where a call that waits
    on the runtime is refused: the engine's queries and its checkpoint wait only for its locks and
    its files, so they answer there as from any thread, and the calls that cannot be made during
    the run are refused with words that say why, never as a native failure. A judge, which runs on
    the blocking pool, gets the same answers (its refusals, as the pricing callback's, in the
    engine's own words). The run then goes on to its end as if nothing had been asked."""
    usage = {"input_tokens": 10, "output_tokens": 5}
    fake_llm.enqueue(answers.anthropic_text("one", usage=usage), answers.anthropic_text("two", usage=usage))
    store = str(tmp_path / "store")
    seen = {}

    def ask_everything():
        for name, (call, expected) in CALLS_DURING_THE_RUN.items():
            seen[name] = outcome_of(lambda call=call: call(e, store, provider))

    def build(builder):
        ask_everything()
        return builder

    def price(model, provider_name):
        if where == "pricing callback" and judged and not seen:
            ask_everything()

    judged = []

    def decide(context):
        judged.append(context["step_id"])
        if context["step_id"] == "a":
            return "to:b"
        if where == "judge":
            ask_everything()
        return "abort: done"

    e = llm_engine(provider, two_llm_steps(), korvo.create_judge(decide), tmp_path).with_task_store(store)
    if where == "step builder":
        e.with_step_builder("b", build)
    e.with_pricing(korvo.create_pricing_provider_callback(price))
    thread, outcome = run_in_thread(e)
    thread.join(PATIENCE)
    assert outcome == [None]
    expected = {name: rule if isinstance(rule, tuple) else rule[where] for name, (_, rule) in CALLS_DURING_THE_RUN.items()}
    assert seen == expected
    assert (e.state(), [r["step_id"] for r in e.step_history()], len(fake_llm.requests)) == ("succeeded", ["a", "b"], 2)
    assert [c["description"] for c in map(json.loads, (tmp_path / "store" / e.task_id() / "checkpoints.jsonl").read_text().splitlines())] == ["inside"]


@pytest.mark.parametrize("caller", ["main", "thread"])
@pytest.mark.parametrize("where", ["step builder", "judge", "pricing callback"])
def test_another_engine_and_a_harness_run_from_the_callbacks_of_a_run(fake_llm, provider, tmp_path, where, caller):
    """A step builder, a judge and a pricing callback of a run may run another engine's task and a
    harness's prompt to their end, as from any thread: the step builder and the pricing callback run
    on a thread that drives the runtime, where such a call raised NativePanicError "cannot block on
    the shared runtime ..."; the run that called them goes on to its end."""
    fake_llm.enqueue(*[answers.anthropic_text("answered")] * 2)
    seen = []

    def inside():
        if seen:
            return
        other = korvo.WorkflowEngine(workflow([transform("x", {"n": 2})], []), provider, "claude-test", END)
        seen.append(outcome_of(other.run))
        seen.append(other.state())
        harness = korvo.HarnessBuilder("claude-test").provider("*", provider).build()
        seen.append(outcome_of(lambda: harness.prompt("inner")))
        seen.append(harness.last_response())

    def build(builder):
        inside()
        return builder

    def decide(context):
        inside()
        return "abort: done"

    def price(model, provider_name):
        if where == "pricing callback":
            inside()

    wf = workflow([llm_step("a"), transform("b")], [{"from": "a", "to": "b"}])
    e = llm_engine(provider, wf, korvo.create_judge(decide) if where == "judge" else END, tmp_path)
    if where == "step builder":
        e.with_step_builder("a", build)
    e.with_pricing(korvo.create_pricing_provider_callback(price))
    assert run_from(caller, e) == [None]
    assert seen == [("ok", None), "succeeded", ("ok", None), "answered"]
    assert (e.state(), len(fake_llm.requests)) == ("succeeded", 2)


# Runs one LLM step in a child whose files may not grow past a size limit (the signal for it is
# ignored, so a write past the limit fails instead).
STEP_UNDER_A_FILE_SIZE_LIMIT = """
import resource, signal, sys, korvo
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
wf = {"entry_step": "a", "steps": [{"id": "a", "name": "A", "prompt": "p"}], "edges": []}
provider = korvo.create_anthropic_provider("k", base_url=sys.argv[3])
e = korvo.WorkflowEngine(wf, provider, "m", korvo.create_judge(lambda c: "abort: x"), session_base_dir=sys.argv[1])
try:
    e.run()
except RuntimeError as error:
    print(e.task_id())
    print(error.args[0])
"""


def step_under_file_size_limit(directory, limit, url="http://127.0.0.1:9"):
    """(the step's directory, the run's error)"""
    done = subprocess.run([sys.executable, "-c", STEP_UNDER_A_FILE_SIZE_LIMIT, str(directory), str(limit), url],
                          capture_output=True, text=True, timeout=60)
    task_id, message = done.stdout.splitlines()
    return directory / task_id / "a-1", message


def test_a_step_session_that_cannot_be_written_says_whose_it_is_and_where(tmp_path):
    # No file may grow in the child: the step's session cannot write its metadata.
    where, message = step_under_file_size_limit(tmp_path, 0)
    assert message.startswith(f"task failed: step 'a' failed: factory error: internal: failed to create the session of step 'a' in '{where}': ")
    assert "File too large" in message and "sub-agent" not in message


def test_an_answer_the_step_session_cannot_hold_leaves_its_log_whole(fake_llm, tmp_path):
    # The answer's line passes the limit part-way through.
    fake_llm.enqueue(answers.anthropic_text("x" * 300_000))
    where, message = step_under_file_size_limit(tmp_path, 100_000, fake_llm.url)
    assert message.startswith("task failed: step 'a' failed: ") and "File too large" in message
    [log] = where.rglob("entries.jsonl")
    text = log.read_bytes()
    assert text.endswith(b"\n"), f"a torn line of {len(text)} bytes is left"
    payloads = [json.loads(line)["payload"] for line in text.splitlines()]
    assert [(p["entry_type"], p["role"]) for p in payloads] == [("message", "user")]


def test_a_structured_answer_too_deep_to_save_counts_as_not_parsed(fake_llm, provider, tmp_path):
    deep = '{"a":' * 125 + "1" + "}" * 125
    fake_llm.enqueue(*[answers.anthropic_text(deep)] * 4)
    e = llm_engine(provider, workflow([llm_step("a", structured=True)], []), END, tmp_path).with_task_store(str(tmp_path / "store"))
    assert e.run() is None
    [record] = e.step_history()
    assert (record["result"]["structured"], record["result"]["structured_status"]) == (None, "failed")
    restored = korvo.WorkflowEngine.restore(str(tmp_path / "store"), e.task_id(), provider, "claude-test", END)
    assert restored.state() == "succeeded"


def test_a_sub_agent_result_the_step_took_is_kept_in_its_session_where_the_model_saw_it(fake_llm, provider, tmp_path):
    sub_agents = tmp_path / "sessions"

    def gate(args, ctx):
        # Holds the step's first turn until the sub-agent has answered, so the answers below are
        # taken in this order.
        for _ in range(3000):
            if any("counted three" in path.read_text() for path in sub_agents.rglob("sub-agents/*/entries.jsonl")):
                break
            time.sleep(0.01)
        return "go"

    spawn = {"tool_use": {"id": "toolu_1", "name": "spawn_agent", "input": {"prompt": "count to three"}}}
    fake_llm.enqueue(
        answers.anthropic_stream(spawn, {"tool_use": {"id": "toolu_2", "name": "gate", "input": {}}}),
        answers.anthropic_text("counted three"),
        # Given a moment, so that the sub-agent's result is there to deliver when this answer ends
        # if it was not yet at the end of the first turn.
        dict(answers.anthropic_text("waiting for it"), delay=0.5),
        answers.anthropic_text("it counted"),
    )
    wf = workflow([llm_step("a", allowed_tools=["spawn_agent", "gate"])], [])
    e = llm_engine(provider, wf, END, tmp_path).with_tool(korvo.create_tool("gate", "", "{}", gate))
    e.run()
    *_, last_request = bodies(fake_llm)
    delivered = last_request["messages"][-1]
    assert delivered["role"] == "user" and "counted three" in json.dumps(delivered)

    sessions = korvo.read_sessions(str(sub_agents / e.task_id() / "a-1"))["sessions"]
    [step] = [session for session in sessions if "waiting for it" in json.dumps(session["entries"])]
    by_id = {entry["id"]: entry["payload"] for entry in step["entries"]}
    [active] = [branch for branch in step["branches"] if branch["is_active"]]
    shown = [json.dumps(by_id[entry_id]) for entry_id in active["path"]]
    # The result reaches the step at the end of its first turn (steered into the next request) or,
    # when it arrives later, once "waiting for it" would end the run (as a follow-up); either way the
    # session holds it as a message right before the answer the model gave to it.
    final = "it counted" if any("it counted" in text for text in shown) else "waiting for it"
    delivered_at = max(i for i, text in enumerate(shown) if "counted three" in text)
    assert json.loads(shown[delivered_at])["entry_type"] == "message"
    assert next(i for i, text in enumerate(shown) if final in text) == delivered_at + 1


def roles(messages):
    return [m["role"] for m in messages]


STRUCTURED_PROTOCOLS = {
    "anthropic": (korvo.create_anthropic_provider, answers.anthropic_text),
    "openai": (korvo.create_openai_provider, answers.openai_text),
}


# The Anthropic provider has no JSON-object format, so a step gets one further turn there; the
# OpenAI-compatible one gets two, both in that format.
@pytest.mark.parametrize(
    "protocol, texts, status",
    [
        ("anthropic", ["not json at all", '{"ok":true}'], "ok"),
        ("anthropic", ["not json at all", "still not"], "failed"),
        ("openai", ["not json at all", "still not", 'Here: {"ok":true}'], "ok"),
        ("openai", ["not json at all", "still not", "nor this"], "failed"),
    ],
)
def test_a_structured_steps_further_turns_end_with_a_user_message(fake_llm, tmp_path, protocol, texts, status):
    make_provider, text_answer = STRUCTURED_PROTOCOLS[protocol]
    fake_llm.enqueue(*[text_answer(text) for text in texts])
    wf = workflow([llm_step("review", "Review it", structured=True)], [])
    e = llm_engine(make_provider("key", base_url=fake_llm.url), wf, END, tmp_path)

    assert e.run() is None

    [review] = e.step_history()
    assert review["result"]["structured_status"] == status
    assert review["result"].get("structured") == ({"ok": True} if status == "ok" else None)
    sent = bodies(fake_llm)
    assert len(sent) == len(texts)
    for number, body in enumerate(sent[1:], start=2):
        conversation = [m for m in body["messages"] if m["role"] != "system"]
        # Every chat API wants the turns to alternate and the model to answer a user message.
        assert roles(conversation) == ["user", "assistant"] * (number - 1) + ["user"], number
        assert conversation[-1]["content"] and "JSON" in json.dumps(conversation[-1]["content"], ensure_ascii=False)
        assert body.get("response_format", {}).get("type") == ("json_object" if protocol == "openai" else None)
    # The reminders are part of what the model saw, so the step's session holds them in order.
    entries = (tmp_path / "sessions" / e.task_id() / "review-1").rglob("entries.jsonl")
    [path] = list(entries)
    payloads = [json.loads(line)["payload"] for line in path.read_text().splitlines()]
    assert roles(p for p in payloads if p["entry_type"] == "message") == ["user", "assistant"] * len(texts)


# A writer replacing a session file holds its temporary file locked until the rename; killed on the
# way, it leaves the file behind, unlocked.
TEMPORARY_WRITER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
os.write(fd, b'{"id":')
print("written", flush=True)
time.sleep(120)
"""


@pytest.fixture
def session_temporaries():
    """Plants, in every session directory below a step's directory, the temporary files that killed
    writers of meta.json and entries.jsonl leave, one that a living writer holds, and a file of
    another naming; returns (the stale ones, the ones to keep)."""
    living = []

    def write(path):
        child = subprocess.Popen([sys.executable, "-c", TEMPORARY_WRITER, str(path)], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "written\n"
        return child

    def plant(step_dir):
        sub_agent = step_dir / "sub-agents" / "child"
        sub_agent.mkdir(parents=True, exist_ok=True)
        stale, kept = [], []
        for session in [p.parent for p in step_dir.glob("*/meta.json")] + [sub_agent]:
            for name in ("meta.json", "entries.jsonl"):
                path = session / f".{name}.{secrets.token_hex(8)}.tmp"
                killed = write(path)
                killed.kill()
                killed.wait()
                stale.append(path)
            held = session / f".meta.json.{secrets.token_hex(8)}.tmp"
            living.append(write(held))
            (session / "notes.tmp").write_text("mine")
            kept += [held, session / "notes.tmp"]
        return stale, kept

    yield plant
    for child in living:
        child.kill()
        child.wait()


def test_stale_temporaries_of_step_sessions_go_when_the_task_is_restored_or_a_step_reruns(
    fake_llm, provider, tmp_path, session_temporaries
):
    fake_llm.enqueue(answers.anthropic_text("first"), answers.anthropic_text("again"))
    decide, _ = by_step(a="to:b", b="abort: done")
    judge = korvo.create_judge(decide)
    store, sessions = str(tmp_path / "store"), str(tmp_path / "sessions")
    e = llm_engine(provider, workflow([llm_step("a"), transform("b")], [{"from": "a", "to": "b"}]), judge, tmp_path)
    e = e.with_task_store(store)
    e.pause("hold")
    with pytest.raises(RuntimeError, match="task paused: hold"):
        e.run()
    step_dir = tmp_path / "sessions" / e.task_id() / "a-1"

    stale, kept = session_temporaries(step_dir)
    korvo.WorkflowEngine.restore(store, e.task_id(), provider, "claude-test", judge, session_base_dir=sessions)
    assert [p for p in stale if p.exists()] == [] and all(p.exists() for p in kept)

    # Rewound to a, which runs again into a-1: those left since the restore go when it is opened.
    again = korvo.WorkflowEngine.restore_from_step(store, e.task_id(), "a", provider, "claude-test", judge, session_base_dir=sessions)
    stale, kept = session_temporaries(step_dir)
    assert again.run() is None
    assert [p for p in stale if p.exists()] == [] and all(p.exists() for p in kept)
    assert len(list(step_dir.glob("*/entries.jsonl"))) == 2


def test_a_failed_llm_step_warns_once_with_what_the_service_said(fake_llm, provider, tmp_path, caplog):
    refusal = {"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}}
    fake_llm.enqueue(answers.error(401, refusal))
    e = llm_engine(provider, workflow([llm_step("a")], []), END, tmp_path)
    with pytest.raises(RuntimeError, match="^task failed: step 'a' failed: .*llm provider error: unauthorized$"):
        e.run()
    warnings = [r.getMessage() for r in caplog.records if r.name == "korvo" and r.levelname == "WARNING"]
    assert warnings == [
        "[tessel_agent::harness] run ended with an error: llm provider error: unauthorized "
        "(the service said: invalid x-api-key)"
    ]
