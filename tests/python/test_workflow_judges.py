import korvo
import pytest
from workflow_support import by_step, engine, store_task, stored_transform, transform, transitions, two_steps, workflow

TO_B = {"type": "to", "step_id": "b"}
DONE = {"type": "abort", "reason": "done"}


async def async_judge(context):
    return "abort: done"


def raising(context):
    raise ValueError("x")


# The first answer of step a, then "to:b"; b always ends the task.
DECISIONS = [
    (" retry \n", None, [("a", {"type": "retry"}), ("a", TO_B), ("b", DONE)]),
    ("to:  b ", None, [("a", TO_B), ("b", DONE)]),
    ("abort: done", None, [("a", DONE)]),
    ("pause:", "task paused: ", [("a", {"type": "pause", "reason": ""})]),
    ("fail: x", "task failed: x", [("a", {"type": "fail", "reason": "x"})]),
    ("Retry", "task failed: invalid transition: Retry", [("a", {"type": "fail", "reason": "invalid transition: Retry"})]),
    (
        "retry:again",
        "task failed: invalid transition: retry:again",
        [("a", {"type": "fail", "reason": "invalid transition: retry:again"})],
    ),
    ("abort", "task failed: invalid transition: abort", [("a", {"type": "fail", "reason": "invalid transition: abort"})]),
    (" to:c ", "task failed: InvalidTransition: step 'c' not in workflow", [("a", {"type": "to", "step_id": "c"})]),
]


@pytest.mark.parametrize(("answer", "error", "records"), DECISIONS, ids=[repr(d[0]) for d in DECISIONS])
def test_decision_texts(answer, error, records):
    decide, _ = by_step(a=[answer, "to:b"], b="abort: done")
    e = engine(two_steps(), korvo.create_judge(decide))
    if error is None:
        assert e.run() is None
        assert e.state() == "succeeded"
    else:
        with pytest.raises(RuntimeError) as raised:
            e.run()
        assert raised.value.args == (error,)
        assert e.state() == ("paused" if error.startswith("task paused") else "failed")
    assert transitions(e) == records


FAILING_JUDGES = [
    (raising, "judge callback error: ValueError: x"),
    (lambda c: None, "judge callback error: TypeError: 'None' is not an instance of 'str'"),
    (lambda c: 1, "judge callback error: TypeError: 'int' object is not an instance of 'str'"),
    (async_judge, "judge callback error: TypeError: 'coroutine' object is not an instance of 'str'"),
    (42, "judge callback error: TypeError: 'int' object is not callable"),
]


# The coroutine that is never awaited warns when it is dropped.
@pytest.mark.filterwarnings("ignore:coroutine:RuntimeWarning")
@pytest.mark.parametrize(("callback", "reason"), FAILING_JUDGES, ids=["raises", "none", "int", "async", "not_callable"])
def test_a_failing_judge_fails_the_task(callback, reason):
    e = engine(two_steps(), korvo.create_judge(callback))
    events = e.subscribe(timeout_ms=100)
    with pytest.raises(RuntimeError) as raised:
        e.run()
    assert raised.value.args == ("task failed: " + reason,)
    assert e.state() == "failed"
    assert [event["type"] for event in events] == ["step_started", "step_finished", "failed"]
    assert transitions(e) == [("a", {"type": "fail", "reason": reason})]


def test_the_judge_context():
    # a retries twice, goes to b, b goes back to a, a ends the task.
    wf = workflow([transform("a", {"n": 1}), transform("b", "plain")], [{"from": "a", "to": "b"}, {"from": "b", "to": "a"}])
    decide, seen = by_step(a=["retry", "retry", "to:b", "abort: done"], b="to:a")
    e = engine(wf, korvo.create_judge(decide))
    assert e.run() is None
    assert list(seen[0]) == [
        "step_id",
        "output",
        "step_count",
        "retry_count",
        "tool_calls_count",
        "structured",
        "structured_status",
    ]
    assert seen[0] == {
        "step_id": "a",
        "output": '{"n":1}',
        "step_count": 0,
        "retry_count": 0,
        "tool_calls_count": 0,
        "structured": {"n": 1},
        "structured_status": "not_required",
    }
    assert [(c["step_id"], c["step_count"], c["retry_count"]) for c in seen] == [
        ("a", 0, 0),
        ("a", 1, 1),
        ("a", 2, 2),
        ("b", 3, 0),
        ("a", 4, 0),
    ]
    assert seen[3]["output"] == '"plain"'


def label_workflow():
    return workflow([transform("a", {"ok": True}), transform("b")], [{"from": "a", "to": "b", "condition": "yes"}])


def expression_workflow():
    """a -> b when a's structured output has ok == true; a -> c otherwise."""
    return workflow(
        [transform("a", {"ok": True}), transform("b"), transform("c")],
        [
            {"from": "a", "to": "c", "condition": {"op": "eq", "pointer": "/ok", "value": False}},
            {"from": "a", "to": "b", "condition": {"op": "eq", "pointer": "/ok", "value": True}},
        ],
    )


def test_a_composite_judge_without_a_handler_fails_the_step():
    e = engine(label_workflow(), korvo.create_composite_judge())
    with pytest.raises(RuntimeError, match=r"^task failed: no handler registered for step 'a'$"):
        e.run()
    assert e.state() == "failed"


def test_composite_handlers_fallback_and_repr():
    judge = korvo.create_composite_judge()
    assert repr(judge) == "CompositeJudge(handlers=0)"
    first, first_seen = by_step(a="fail: first")
    second, _ = by_step(a="to:b")
    fallback, fallback_seen = by_step(b="abort: done")
    judge.on("a", first)
    judge.on("a", second)
    judge.fallback(fallback)
    assert repr(judge) == "CompositeJudge(handlers=1)"
    e = engine(label_workflow(), judge)
    assert e.run() is None
    assert first_seen == []
    assert [c["step_id"] for c in fallback_seen] == ["b"]
    with pytest.raises(TypeError, match="step"):
        judge.on(1, second)


def test_expression_edges_route_the_steps_without_a_handler():
    judge = korvo.create_composite_judge()
    e = engine(expression_workflow(), judge)
    assert e.run() is None
    # a goes to b by the expression; b has no outgoing edge, which ends the task.
    assert transitions(e) == [("a", TO_B), ("b", {"type": "abort", "reason": "workflow complete"})]

    # A handler takes precedence over the edges, also for an engine built before it was registered.
    later = engine(expression_workflow(), judge)
    judge.on("a", lambda c: "to:c")
    assert later.run() is None
    assert [r["step_id"] for r in later.step_history()] == ["a", "c"]


def test_expression_edges_route_a_restored_task(tmp_path):
    plan = {
        "steps": [stored_transform("a", {"ok": True}), stored_transform("b")],
        "edges": [{"from": "a", "to": "b", "condition": {"op": "eq", "pointer": "/ok", "value": True}}],
        "entry_step": "a",
    }
    store_task(tmp_path, "t1", plan)
    restored = korvo.WorkflowEngine.restore(str(tmp_path), "t1", korvo.create_openai_provider("k"), "m", korvo.create_composite_judge())
    assert restored.run() is None
    assert transitions(restored) == [("a", TO_B), ("b", {"type": "abort", "reason": "workflow complete"})]


def routed_by_n():
    """a -> b when a's output has n == 1, else a -> c (a outputs {"n": 1})."""
    return workflow(
        [transform("a", {"n": 1}), transform("b"), transform("c")],
        [
            {"from": "a", "to": "b", "condition": {"op": "eq", "pointer": "/n", "value": 1}},
            {"from": "a", "to": "c"},
        ],
    )


# Another workflow's expression edge: from a to z, a step that routed_by_n lacks, or from x to y,
# which leaves a without an outgoing edge.
OTHER_EDGES = {"a": "z", "x": "y"}


def other_workflow(source, entry=None):
    edge = {"from": source, "to": OTHER_EDGES[source], "condition": {"op": "exists", "pointer": ""}}
    return workflow([transform(source, {"k": 1}), transform(OTHER_EDGES[source])], [edge], entry)


def second_engine(judge, tmp_path, source):
    return engine(other_workflow(source), judge)


def refused_engine(judge, tmp_path, source):
    with pytest.raises(ValueError):
        engine(other_workflow(source, entry="nowhere"), judge)


def restored_engine(judge, tmp_path, source):
    wf = other_workflow(source)
    steps = [stored_transform(source, {"k": 1}), stored_transform(OTHER_EDGES[source])]
    store_task(tmp_path, "other", {"steps": steps, "edges": wf["edges"], "entry_step": source})
    return korvo.WorkflowEngine.restore(str(tmp_path), "other", korvo.create_openai_provider("k"), "m", judge)


@pytest.mark.parametrize("source", ["a", "x"], ids=["edges_from_a", "edges_elsewhere"])
@pytest.mark.parametrize("make", [second_engine, refused_engine, restored_engine], ids=["engine", "refused", "restore"])
def test_engines_sharing_a_composite_judge_each_route_by_their_own_edges(make, source, tmp_path):
    judge = korvo.create_composite_judge()
    first = engine(routed_by_n(), judge)
    other = make(judge, tmp_path, source)
    assert first.run() is None
    assert transitions(first) == [("a", TO_B), ("b", {"type": "abort", "reason": "workflow complete"})]
    if other is not None:
        # The other engine routes by its own edges too, not by those of the first.
        assert other.run() is None
        assert transitions(other)[0] == (source, {"type": "to", "step_id": OTHER_EDGES[source]})
    # Handlers and the fallback stay shared by every engine and go before the edges.
    judge.on("a", lambda c: "to:c")
    again = engine(routed_by_n(), judge)
    assert again.run() is None
    assert [r["step_id"] for r in again.step_history()] == ["a", "c"]


@pytest.mark.parametrize("judge", [None, "to:b", lambda c: "to:b"], ids=["none", "str", "callable"])
def test_only_judge_objects_are_judges(judge, tmp_path):
    text = "judge must be created by create_judge() or create_composite_judge()"
    with pytest.raises(TypeError, match=rf"^{text.replace('(', '[(]').replace(')', '[)]')}$"):
        engine(two_steps(), judge)
    # Refused before the store is read: the task does not exist.
    with pytest.raises(TypeError):
        korvo.WorkflowEngine.restore(str(tmp_path), "nope", korvo.create_openai_provider("k"), "m", judge)
    with pytest.raises(TypeError):
        korvo.WorkflowEngine.restore_from_step(str(tmp_path), "nope", "a", korvo.create_openai_provider("k"), "m", judge)
    for cls in (korvo.Judge, korvo.CompositeJudge):
        with pytest.raises(TypeError):
            cls()
