import gc
import threading

import korvo
import pytest
from workflow_support import engine as new_engine
from workflow_support import review_engine, transform, waits_then_answers, workflow

FINISHED_KEYS = ["type", "step_id", "output", "structured", "tool_calls_count", "cost"]


def chain_engine(tmp_path, ids, at_last="abort: done"):
    """json_transform steps ids[0] -> ids[1] -> ..., step i answering {"n": i}; the judge goes on
    along the chain and decides `at_last` after the last step."""
    steps = [transform(step, {"n": i}) for i, step in enumerate(ids)]
    edges = [{"from": a, "to": b} for a, b in zip(ids, ids[1:])]
    following = dict(zip(ids, ids[1:]))
    judge = korvo.create_judge(lambda ctx: f"to:{following[ctx['step_id']]}" if ctx["step_id"] in following else at_last)
    return new_engine(workflow(steps, edges), judge, session_base_dir=str(tmp_path / "sessions"))


@pytest.fixture
def two_steps(tmp_path):
    return chain_engine(tmp_path, ["a", "b"])


@pytest.mark.parametrize(
    "max_timeouts, entries",
    [(3, [{"type": "timeout"}, {"type": "timeout"}]), (2, [{"type": "timeout"}]), (1, []), (0, [])],
    ids=["three", "two", "one", "zero-as-one"],
)
def test_an_idle_engine_gives_time_out_entries_until_the_time_out_rule_ends_the_iteration(
    two_steps, max_timeouts, entries
):
    assert list(two_steps.subscribe(timeout_ms=50, max_consecutive_timeouts=max_timeouts)) == entries


def test_an_executor_run_reports_each_step_start_and_finish(two_steps):
    events = two_steps.subscribe(timeout_ms=100)
    assert two_steps.run() is None
    got = list(events)
    assert [(e["type"], e["step_id"]) for e in got] == [
        ("step_started", "a"),
        ("step_finished", "a"),
        ("step_started", "b"),
        ("step_finished", "b"),
    ], "a run that succeeds sends no closing event"
    assert got[0] == {"type": "step_started", "step_id": "a", "step_name": "A"}
    finished = got[1]
    assert list(finished) == FINISHED_KEYS
    assert finished["output"] == '{"n":0}'
    assert finished["structured"] == {"n": 0}
    assert finished["tool_calls_count"] == 0
    assert finished["cost"]["total_cost"] == 0.0 and finished["cost"]["by_model"] == {}


def test_pause_resume_cancel_and_failure_are_reported(tmp_path):
    engine = chain_engine(tmp_path, ["a", "b"], at_last="fail: broken")
    events = engine.subscribe(timeout_ms=100)
    engine.pause("lunch")
    with pytest.raises(RuntimeError, match="task paused: lunch"):
        engine.run()
    engine.resume()
    with pytest.raises(RuntimeError, match="^task failed: broken$"):
        engine.run()
    engine.cancel("enough")
    own = [e for e in events if e["type"] not in ("step_started", "step_finished")]
    assert own[0] == {"type": "paused", "reason": "lunch"}
    assert own[1] == {"type": "resumed"}
    assert list(own[2].items()) == [("type", "failed"), ("error", "broken")]
    assert own[3] == {"type": "cancelled", "reason": "enough"}
    assert len(own) == 4


def test_with_no_wait_buffered_events_come_one_by_one_then_the_time_out_rule_applies(two_steps):
    events = two_steps.subscribe(timeout_ms=0, max_consecutive_timeouts=2)
    two_steps.run()
    assert [next(events)["type"] for _ in range(4)] == ["step_started", "step_finished"] * 2
    assert next(events) == {"type": "timeout"}
    with pytest.raises(StopIteration):
        next(events)


def test_an_ended_iterator_waits_again_and_returns_what_came_meanwhile(two_steps):
    events = two_steps.subscribe(timeout_ms=50)
    assert list(events) == []
    two_steps.run()
    assert [e["step_id"] for e in events] == ["a", "a", "b", "b"]
    assert list(events) == [], "the kept count ends it at the next time-out"


def test_iterators_are_independent_and_see_only_later_events(two_steps):
    first = two_steps.subscribe(timeout_ms=50, max_consecutive_timeouts=2)
    second = two_steps.subscribe(timeout_ms=50, max_consecutive_timeouts=2)
    assert next(second) == {"type": "timeout"}  # counts against the second only
    two_steps.run()
    late = two_steps.subscribe(timeout_ms=50)
    assert list(late) == []
    from_first = list(first)
    assert [e["type"] for e in from_first] == ["step_started", "step_finished"] * 2 + ["timeout"]
    assert list(second) == from_first


def test_a_second_thread_stepping_the_same_iterator_is_refused(two_steps):
    events = two_steps.subscribe(timeout_ms=60_000)
    outcomes = []

    def step():
        try:
            outcomes.append(next(events))
        except RuntimeError as error:
            outcomes.append(error)

    threads = [threading.Thread(target=step) for _ in range(2)]
    for thread in threads:
        thread.start()
    # Whichever thread came second is refused at once; the first waits, lock released, until an event.
    while not outcomes:
        threads[0].join(0.01)
    assert str(outcomes[0]) == "Already borrowed"
    two_steps.cancel("wake up")
    for thread in threads:
        thread.join()
    assert outcomes[1] == {"type": "cancelled", "reason": "wake up"}


def test_a_reader_that_falls_behind_is_told_how_many_events_it_lost(tmp_path):
    engine = chain_engine(tmp_path, [f"s{i}" for i in range(40)])
    events = engine.subscribe(timeout_ms=100)
    engine.run()  # 80 events while nobody reads; the channel keeps the last 64
    got = list(events)
    assert got[0] == {"type": "lagged", "skipped": 16}
    assert [(e["type"], e["step_id"]) for e in got[1:3]] == [("step_started", "s8"), ("step_finished", "s8")]
    assert len(got) == 1 + 64
    assert [e["step_id"] for e in got[1::2]] == [f"s{i}" for i in range(8, 40)]


def test_an_iterator_outlives_its_engine_and_ends_once_the_buffered_events_are_read(tmp_path):
    engine = chain_engine(tmp_path, ["a", "b"])
    events = engine.subscribe(timeout_ms=5_000, max_consecutive_timeouts=2)
    engine.run()
    del engine
    gc.collect()
    # A time-out entry here would mean the channel stayed open.
    assert [e["type"] for e in events] == ["step_started", "step_finished"] * 2


def test_an_llm_step_reports_its_tool_calls_turns_and_messages_but_not_its_text(fake_llm, tmp_path):
    handle, tool = korvo.create_event_channel("review-1")
    handle.submit("approved", None)  # waiting already, so the tool returns at once
    fake_llm.enqueue(*waits_then_answers("Approved."))
    engine = review_engine(fake_llm, tmp_path, tool)
    events = engine.subscribe(timeout_ms=200)
    assert engine.run() is None
    got = list(events)
    assert got[0]["type"] == "step_started" and got[-1]["type"] == "step_finished"
    assert got[-1]["tool_calls_count"] == 1 and got[-1]["output"] == "Approved."
    reported = got[1:-1]
    assert all(list(e) == ["type", "step_id", "progress"] and e["step_id"] == "review" for e in reported)
    progress = [e["progress"] for e in reported]
    ids = [p.pop("message_id") for p in progress if p["type"] == "message_end"]
    assert all(isinstance(i, str) and i for i in ids) and ids[0] != ids[1]
    assert progress == [
        {"type": "tool_call_start", "tool_use_id": "toolu_1", "name": "wait_for_external_event"},
        {"type": "tool_call_end", "tool_use_id": "toolu_1", "args": '{"note":"x"}'},
        {"type": "message_end", "kind": "Progress"},
        {"type": "tool_execution_start", "tool_use_id": "toolu_1", "tool_name": "wait_for_external_event"},
        {"type": "tool_execution_end", "tool_use_id": "toolu_1", "ok": True, "error": None},
        {"type": "turn_end", "index": 0},
        {"type": "message_end", "kind": "FinalAnswer"},
        {"type": "turn_end", "index": 1},
    ]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"timeout_ms": -1}, OverflowError),
        ({"timeout_ms": 1.5}, TypeError),
        ({"max_consecutive_timeouts": 2**32}, OverflowError),
        ({"max_consecutive_timeouts": "3"}, TypeError),
    ],
    ids=["negative", "float", "too-large", "text"],
)
def test_subscribe_takes_unsigned_integers(two_steps, kwargs, error):
    with pytest.raises(error):
        two_steps.subscribe(**kwargs)


def test_the_iterator_class_is_made_only_by_subscribe():
    with pytest.raises(TypeError, match="cannot create"):
        korvo.WorkflowEventIterator()
