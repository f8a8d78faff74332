"""Event dictionaries, the event iterator and the two collectors, through real runs against the
fake LLM server."""

import gc
import re
import threading
import time

import korvo
import pytest
from fake_llm import answers

# The keys of every dictionary kind, in the order Python sees them.
KEYS = {
    "agent_start": [],
    "agent_end": ["new_messages_count", "new_messages"],
    "turn_start": ["index"],
    "turn_end": ["index", "message_text", "tool_results"],
    "message_start": ["message_id"],
    "message_update": ["message_id", "text"],
    "message_end": ["message_id", "text"],
    "text_delta": ["message_id", "text"],
    "thinking_delta": ["message_id", "thinking"],
    "tool_call_start": ["message_id", "tool_use_id", "tool_name"],
    "tool_call_args_delta": ["tool_use_id", "partial_input"],
    "tool_call_end": ["tool_use_id", "args"],
    "tool_execution_start": ["tool_use_id", "tool_name", "args"],
    "tool_execution_update": ["tool_use_id", "result"],
    "error": ["message"],
    "retry_attempt": ["attempt", "max_retries", "delay_ms", "error"],
    "phase_change": ["from", "to"],
    "model_update": ["from", "to"],
    "thinking_level_update": ["from", "to"],
    "tools_update": ["added", "removed"],
    "active_tools_update": ["active"],
    "compaction_start": ["estimated_tokens", "counted_tokens"],
    "compaction_end": ["stats", "error"],
    "savepoint": ["entries_flushed"],
    "branch_forked": ["from", "new_leaf", "label"],
    "branch_switched": ["from", "to"],
    "branch_deleted": ["leaf"],
    "branch_summarized": ["leaf", "summary"],
    "harness_tool_call_start": ["tool_use_id", "tool_name", "args"],
    "harness_tool_call_end": ["tool_use_id", "tool_name", "result"],
    "settled": [],
    "aborted": [],
}
TOOL_RESULT_KEYS = ["terminate", "text", "details"]
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


def check_keys(events):
    """Every dictionary has "type" first and then exactly its kind's keys, in order."""
    for event in events:
        if event["type"] == "tool_execution_end":
            expected = ["tool_use_id", "ok", "result" if event["ok"] else "error"]
        else:
            expected = KEYS[event["type"]]
        assert list(event) == ["type"] + expected, event
    return events


def types(events):
    return [event["type"] for event in events]


def of_type(events, kind):
    return [event for event in events if event["type"] == kind]


def build(fake_llm, builder=None, **tools):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    builder = builder or korvo.HarnessBuilder("m")
    for name, function in tools.items():
        builder = builder.tool(korvo.create_tool(name, "", "{}", function))
    return builder.provider("*", provider).build()


@pytest.fixture
def harness(fake_llm):
    return build(fake_llm)


def drain(harness, action):
    """The events sent while `action(harness)` runs on this thread (read once it returned)."""
    events = harness.events(timeout_ms=300)
    action(harness)
    return check_keys(list(events))


def start_prompt(harness, text="hi"):
    """Runs a prompt on another thread once the harness turns; returns the thread."""
    thread = threading.Thread(target=harness.prompt, args=(text,))
    thread.start()
    while harness.phase() != "turning" and thread.is_alive():
        time.sleep(0.01)
    return thread


def stalled():
    """An answer whose head arrives only when the server stops."""
    return dict(answers.anthropic_text("late"), delay=60)


def test_a_text_answer_gives_its_dictionaries_in_order(fake_llm, harness):
    fake_llm.enqueue(answers.anthropic_stream({"thinking": "hm"}, {"text": ["He", "llo"]}))
    events = check_keys(harness.prompt_and_collect("hi"))
    assert types(events) == [
        "phase_change", "agent_start", "turn_start", "message_start", "thinking_delta", "message_update",
        "text_delta", "message_update", "text_delta", "message_update", "message_end", "savepoint", "turn_end",
        "agent_end", "settled",
    ]
    assert events[0] == {"type": "phase_change", "from": "idle", "to": "turning"}
    message_id = events[3]["message_id"]
    assert {event["message_id"] for event in events if "message_id" in event} == {message_id}
    assert events[4] == {"type": "thinking_delta", "message_id": message_id, "thinking": "hm"}
    assert [e["text"] for e in of_type(events, "message_update")] == ["", "He", "Hello"]
    assert of_type(events, "message_end")[0]["text"] == "Hello"
    assert of_type(events, "savepoint") == [{"type": "savepoint", "entries_flushed": 2}]
    assert of_type(events, "turn_end") == [{"type": "turn_end", "index": 0, "message_text": "Hello", "tool_results": {}}]
    assert of_type(events, "agent_end") == [
        {"type": "agent_end", "new_messages_count": 1, "new_messages": [{"role": "assistant", "text": "Hello"}]}
    ]


def test_tool_calls_give_results_and_failures_their_own_shapes(fake_llm):
    def lookup(args, ctx):
        ctx.send_update("half way")
        return {"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}], "details": {"n": 1}}

    def broken(args, ctx):
        raise ValueError("bad path")

    harness = build(fake_llm, lookup=lookup, broken=broken)
    fake_llm.enqueue(
        answers.anthropic_stream(
            {"tool_use": {"id": "toolu_1", "name": "lookup", "input": {"path": "x"}}},
            {"tool_use": {"id": "toolu_2", "name": "broken", "input": {}}},
        ),
        answers.anthropic_stream({"text": "a"}, {"text": "b"}),
    )
    events = check_keys(harness.prompt_and_collect("go"))
    assert "".join(e["partial_input"] for e in of_type(events, "tool_call_args_delta") if e["tool_use_id"] == "toolu_1") == '{"path":"x"}'
    assert of_type(events, "tool_call_end")[0] == {"type": "tool_call_end", "tool_use_id": "toolu_1", "args": {"path": "x"}}
    assert of_type(events, "tool_execution_start")[0] == {
        "type": "tool_execution_start", "tool_use_id": "toolu_1", "tool_name": "lookup", "args": {"path": "x"}
    }
    assert of_type(events, "tool_execution_update") == [
        {"type": "tool_execution_update", "tool_use_id": "toolu_1",
         "result": {"terminate": False, "text": "half way", "details": None}}
    ]
    succeeded, failed = of_type(events, "tool_execution_end")
    assert succeeded["ok"] is True and succeeded["result"] == {"terminate": False, "text": "a\nb", "details": {"n": 1}}
    assert failed["ok"] is False and failed["error"].endswith("tool execution failed: ValueError: bad path")
    assert of_type(events, "harness_tool_call_start")[0]["args"] == {"path": "x"}
    assert [e["result"] for e in of_type(events, "harness_tool_call_end")] == [
        {"details": {"n": 1}, "is_error": False},
        {"details": None, "is_error": True},
    ]
    first_turn_end = of_type(events, "turn_end")[0]
    assert first_turn_end["tool_results"] == {
        "toolu_1": {"terminate": False, "text": "a\nb", "details": {"n": 1}},
        "toolu_2": {"ok": False, "error": "tool execution failed: ValueError: bad path"},
    }
    assert list(first_turn_end["tool_results"]) == ["toolu_1", "toolu_2"]
    assert list(first_turn_end["tool_results"]["toolu_1"]) == TOOL_RESULT_KEYS
    assert of_type(events, "agent_end")[0]["new_messages"] == [
        {"role": "assistant", "text": ""},
        {"role": "tool_result", "text": "a\nb"},
        {"role": "tool_result", "text": "tool execution failed: ValueError: bad path"},
        {"role": "assistant", "text": "ab"},
    ]


def test_a_provider_failure_is_an_error_event_and_raised_by_prompt_and_collect(fake_llm):
    harness = build(fake_llm, korvo.HarnessBuilder("m").retry(max_retries=1, base_delay_ms=1))
    overloaded = {"type": "error", "error": {"type": "overloaded_error", "message": "busy"}}
    fake_llm.enqueue(answers.error(529, overloaded), answers.error(400, "boom"))
    events = harness.events(timeout_ms=300)
    with pytest.raises(RuntimeError, match=r"^llm provider error: invalid request: boom$"):
        harness.prompt_and_collect("hi")
    events = check_keys(list(events))
    retry = of_type(events, "retry_attempt")[0]
    assert (retry["attempt"], retry["max_retries"]) == (0, 1) and isinstance(retry["delay_ms"], int)
    assert retry["error"] == "server overloaded (retry after None)"
    assert of_type(events, "error") == [{"type": "error", "message": "llm provider error: invalid request: boom"}]
    assert types(events)[-2:] == ["settled", "phase_change"]


def test_prompt_and_collect_ends_with_aborted_when_another_thread_aborts(fake_llm, harness):
    fake_llm.enqueue(stalled())
    threading.Timer(0.3, harness.abort).start()
    events = check_keys(harness.prompt_and_collect("hi"))
    assert events[-1] == {"type": "aborted"} and "settled" not in types(events)
    assert harness.phase() == "idle"


def test_prompt_and_collect_cut_by_its_timeout_cancels_the_run(fake_llm, harness):
    fake_llm.enqueue(stalled())
    events = harness.prompt_and_collect("hi", timeout_ms=300)
    assert events and events[-1]["type"] not in ("settled", "aborted")
    assert harness.phase() == "idle"
    fake_llm.enqueue(answers.anthropic_text("Hello"))
    assert harness.prompt_and_collect("again")[-1] == {"type": "settled"}


def test_collectors_with_a_zero_time_out_return_at_once_with_nothing(fake_llm, harness):
    fake_llm.enqueue(answers.anthropic_text("Hello"))
    assert harness.prompt_and_collect("hi", timeout_ms=0) == []
    harness.wait_for_idle()
    assert harness.collect_until_settled(timeout_ms=0) == []


def test_prompt_and_collect_on_a_busy_harness_raises_not_idle(fake_llm, harness):
    fake_llm.enqueue(stalled())
    thread = start_prompt(harness)
    with pytest.raises(RuntimeError, match=r"^harness is not idle \(current phase: Turning\)$"):
        harness.prompt_and_collect("again", timeout_ms=300)
    harness.abort()
    thread.join(10)


def test_collect_until_settled_sees_a_run_another_thread_started(fake_llm, harness):
    fake_llm.enqueue(dict(answers.anthropic_text(["la", "te"]), delay=0.5))
    thread = start_prompt(harness)
    events = check_keys(harness.collect_until_settled(timeout_ms=10000))
    thread.join(10)
    assert events[-1] == {"type": "settled"}
    assert [e["text"] for e in of_type(events, "text_delta")] == ["la", "te"]
    assert harness.collect_until_settled(timeout_ms=200) == []


def test_the_default_iterator_ends_after_one_gap_without_a_timeout_dict(harness):
    assert list(harness.events()) == []


@pytest.mark.parametrize("most", [0, 1])
def test_a_maximum_of_zero_or_one_time_out_ends_at_the_first_gap(harness, most):
    assert list(harness.events(timeout_ms=50, max_consecutive_timeouts=most)) == []


def test_three_consecutive_time_outs_end_the_iteration_and_an_event_resets_the_count(harness):
    events = harness.events(timeout_ms=50, max_consecutive_timeouts=3)
    assert iter(events) is events
    assert [next(events), next(events)] == [{"type": "timeout"}] * 2
    harness.set_active_tools()
    assert next(events) == {"type": "active_tools_update", "active": None}
    assert list(events) == [{"type": "timeout"}] * 2


def test_a_zero_time_out_still_delivers_a_waiting_event(harness):
    events = harness.events(timeout_ms=0)
    harness.set_active_tools(["a"])
    assert next(events) == {"type": "active_tools_update", "active": {"a"}}
    assert list(events) == []


def test_a_reader_that_falls_behind_is_told_how_many_events_it_lost(harness):
    events = harness.events(timeout_ms=100)
    for index in range(300):
        harness.set_active_tools([str(index)])
    assert next(events) == {"type": "lagged", "skipped": 44}
    assert next(events) == {"type": "active_tools_update", "active": {"44"}}


def test_the_iteration_ends_when_the_harness_is_gone(fake_llm):
    harness = build(fake_llm)
    # Without the end of the broadcast, this would give 999 timeout dicts before it stopped.
    events = harness.events(timeout_ms=50, max_consecutive_timeouts=1000)
    harness.set_active_tools()
    del harness
    gc.collect()
    assert list(events) == [{"type": "active_tools_update", "active": None}]


def test_a_second_thread_on_the_same_iterator_is_refused(harness):
    events = harness.events(timeout_ms=3000)
    entered = threading.Event()
    got = []

    def first():
        entered.set()
        got.append(next(events))

    reader = threading.Thread(target=first)
    reader.start()
    entered.wait()
    time.sleep(0.3)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(events)
    harness.set_active_tools()
    reader.join(10)
    assert got == [{"type": "active_tools_update", "active": None}]


def test_iterators_cannot_be_made_from_python():
    for cls in (korvo.HarnessEventIterator, korvo.EventIterator):
        with pytest.raises(TypeError):
            cls()


def test_setters_send_their_events(fake_llm, harness):
    tool = korvo.create_tool("lookup", "", "{}", lambda args, ctx: "")

    def change(h):
        h.set_model("m2")
        h.set_thinking_level("budget:2048")
        h.set_tools([tool])
        h.set_active_tools(("lookup", "lookup", "other"))
        h.set_active_tools()
        h.set_tools([])

    assert drain(harness, change) == [
        {"type": "model_update", "from": "m", "to": "m2"},
        {"type": "thinking_level_update", "from": "Off", "to": "Budget(2048)"},
        {"type": "tools_update", "added": ["lookup"], "removed": []},
        {"type": "active_tools_update", "active": {"lookup", "other"}},
        {"type": "active_tools_update", "active": None},
        {"type": "tools_update", "added": [], "removed": ["lookup"]},
    ]


def test_branch_events_show_debug_ids_where_entries_show_plain_ones(fake_llm, harness):
    fake_llm.enqueue(answers.anthropic_text("first"))
    harness.prompt("hi")
    root, answer = (entry["id"] for entry in harness.read_active_path())
    leaf = []
    fake_llm.enqueue(answers.anthropic_text("a summary"))
    events = drain(harness, lambda h: (
        leaf.append(h.fork_branch(root)),
        h.navigate_tree(answer),
        h.generate_branch_summary(answer),
        h.delete_branch(leaf[0]),
    ))
    assert re.fullmatch(UUID, leaf[0])
    branch_events = [event for event in events if event["type"] != "phase_change"]
    assert branch_events == [
        {"type": "branch_forked", "from": f"EntryId({root})", "new_leaf": f"EntryId({leaf[0]})", "label": None},
        {"type": "branch_switched", "from": f"EntryId({leaf[0]})", "to": f"EntryId({answer})"},
        {"type": "branch_summarized", "leaf": f"EntryId({answer})", "summary": "a summary"},
        {"type": "branch_deleted", "leaf": f"EntryId({leaf[0]})"},
    ]
    assert [(e["from"], e["to"]) for e in of_type(events, "phase_change")] == [("idle", "branching"), ("branching", "idle")] * 4


@pytest.mark.parametrize(
    "summary, stats, error",
    [
        # The second exchange (500 tokens) is more than a compaction keeps in a window of 1,000, so
        # both are summarised.
        (answers.anthropic_text("older turns"),
         r"CompactionStats \{ tokens_before: 507, tokens_after: \d+, compressed_entries: 4 \}", None),
        (answers.error(400, "boom"), None, "summary model call failed: invalid request: boom"),
    ],
    ids=["compacted", "failed"],
)
def test_compaction_end_gives_stats_or_an_error_and_none_for_the_other(fake_llm, summary, stats, error):
    builder = (korvo.HarnessBuilder("m").auto_compact(True).model_info(1000, 100)
               .compaction_reserve_tokens(900).compaction_keep_recent_tokens(10))
    harness = build(fake_llm, builder)
    # The answer's reported output counts for its size: 500 tokens pass the threshold of 100.
    fake_llm.enqueue(answers.anthropic_text("a"), answers.anthropic_text("b", usage={"input_tokens": 1, "output_tokens": 500}))
    harness.prompt("first")
    harness.prompt("second")
    fake_llm.enqueue(summary, answers.anthropic_text("ok"))

    def third(h):
        try:
            h.prompt("third")
        except RuntimeError as raised:
            assert str(raised) == error

    events = drain(harness, third)
    assert of_type(events, "compaction_start") == [{"type": "compaction_start", "estimated_tokens": 507, "counted_tokens": 507}]
    (end,) = of_type(events, "compaction_end")
    assert end["error"] == error
    assert end["stats"] is None if stats is None else re.fullmatch(stats, end["stats"])


def test_session_entries_have_plain_ids_and_utc_offsets(fake_llm, harness):
    fake_llm.enqueue(answers.anthropic_text("Hello"))
    harness.prompt("hi")
    user, assistant = harness.read_active_path()
    for entry in (user, assistant):
        assert list(entry) == ["id", "parent_id", "timestamp", "payload"]
        assert re.fullmatch(UUID, entry["id"])
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", entry["timestamp"])
    assert user["parent_id"] is None and assistant["parent_id"] == user["id"]
    assert user["payload"]["entry_type"] == "message" and user["payload"]["role"] == "user"
    assert user["payload"]["content"] == [{"type": "text", "text": "hi"}]
    assert assistant["payload"]["role"] == "assistant" and assistant["payload"]["content"][0]["text"] == "Hello"
