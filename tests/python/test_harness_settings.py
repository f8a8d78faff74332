"""AgentHarness setters, message readers and branch operations, observed in the requests the fake
LLM server receives, the session entries and the events."""

import re
import threading
import time

import korvo
import pytest
from fake_llm import answers

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
LEVEL_HELP = "'. Use: off, minimal, low, medium, high, xhigh, or budget:<tokens>"


@pytest.fixture
def harness(fake_llm):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    return korvo.HarnessBuilder("m").provider("*", provider).build()


def tool(name):
    return korvo.create_tool(name, "", "{}", lambda args, ctx: "")


def next_request(fake_llm, harness):
    """The body of the request that the next prompt sends."""
    fake_llm.enqueue(answers.anthropic_text("ok"))
    harness.prompt("hi")
    return fake_llm.requests[-1].json()


def sent(harness, action):
    """The events that `action(harness)` sends, read after it returned."""
    events = harness.events(timeout_ms=200)
    action(harness)
    return list(events)


def payloads(harness):
    return [entry["payload"] for entry in harness.read_active_path()]


@pytest.mark.parametrize(
    "text, shown, recorded",
    [
        ("HIGH", "High", "High"),
        ("Budget:2048", "Budget(2048)", {"Budget": 2048}),
        ("budget:+5", "Budget(5)", {"Budget": 5}),
        ("budget:0", "Budget(0)", {"Budget": 0}),
    ],
)
def test_set_thinking_level_records_and_announces_the_level(harness, text, shown, recorded):
    assert sent(harness, lambda h: h.set_thinking_level(text)) == [
        {"type": "thinking_level_update", "from": "Off", "to": shown}
    ]
    assert payloads(harness) == [{"entry_type": "thinking_level_change", "to": recorded}]


@pytest.mark.parametrize(
    "text, message",
    [
        ("budget:", "invalid budget value: cannot parse integer from empty string"),
        ("budget:-1", "invalid budget value: invalid digit found in string"),
        ("budget:4294967296", "invalid budget value: number too large to fit in target type"),
        (" high", "invalid thinking level: ' high" + LEVEL_HELP),
        ("none", "invalid thinking level: 'none" + LEVEL_HELP),
    ],
)
def test_set_thinking_level_refuses_bad_texts_before_touching_the_harness(harness, text, message):
    def refused(h):
        with pytest.raises(ValueError) as raised:
            h.set_thinking_level(text)
        assert str(raised.value) == message

    assert sent(harness, refused) == []
    assert payloads(harness) == []


def test_set_model_sends_the_new_name_and_ignores_the_same_one(fake_llm, harness):
    assert sent(harness, lambda h: h.set_model("m", context_window=5)) == []
    assert sent(harness, lambda h: h.set_model("m2", 1000, max_tokens=50)) == [
        {"type": "model_update", "from": "m", "to": "m2"}
    ]
    assert payloads(harness) == [{"entry_type": "model_change", "to": "m2", "provider": None, "model_id": None}]
    assert next_request(fake_llm, harness)["model"] == "m2"
    assert repr(harness) == "AgentHarness(model=m2, phase=idle)"
    for bad, error in [(-1, OverflowError), (2**32, OverflowError), ("5", TypeError)]:
        with pytest.raises(error):
            harness.set_model("m3", context_window=bad)


def test_set_model_refuses_a_window_that_automatic_compaction_cannot_work_with(fake_llm):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = (korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True)
               .compaction_keep_recent_tokens(2000).build())
    events = harness.events(timeout_ms=200)
    with pytest.raises(RuntimeError) as refused:
        harness.set_model("small", context_window=1999, max_tokens=100)
    assert str(refused.value) == (
        "auto_compact cannot work with compaction_keep_recent_tokens (2000) above the context window of 1999 "
        "(model_info): no compaction could keep that much beside the next request; set "
        "compaction_keep_recent_tokens within the window, or leave it unset to scale with it"
    )
    assert repr(harness) == "AgentHarness(model=m, phase=idle)"
    assert payloads(harness) == []
    harness.set_model("small", context_window=2000, max_tokens=100)
    assert [e["type"] for e in events] == ["model_update"]
    # Without automatic compaction any window goes.
    plain = korvo.HarnessBuilder("m").provider("*", provider).compaction_keep_recent_tokens(2000).build()
    plain.set_model("small", context_window=0, max_tokens=100)


def test_set_tools_replaces_the_list_or_refuses_it_whole(fake_llm, harness):
    harness.set_tools([tool("lookup")])
    assert [t["name"] for t in next_request(fake_llm, harness)["tools"]] == ["lookup"]
    refusals = [
        ((tool("other"),), TypeError, None),
        ([tool("other"), "lookup"], TypeError, "'str' object is not an instance of 'Tool'"),
        ([None], TypeError, "'None' is not an instance of 'Tool'"),
        ([tool("twice"), tool("twice")], RuntimeError, None),
    ]
    for tools, error, message in refusals:
        with pytest.raises(error) as raised:
            harness.set_tools(tools)
        if message:
            assert str(raised.value) == message
    assert str(raised.value).startswith("internal: ")
    assert [t["name"] for t in next_request(fake_llm, harness)["tools"]] == ["lookup"]
    harness.set_tools([])
    assert "tools" not in next_request(fake_llm, harness)


def test_set_active_tools_narrows_the_offer_until_reset(fake_llm, harness):
    harness.set_tools([tool("lookup"), tool("write")])
    harness.set_active_tools(["write", "write"])
    assert [t["name"] for t in next_request(fake_llm, harness)["tools"]] == ["write"]
    with pytest.raises(TypeError):
        harness.set_active_tools("write")
    # Not checked when set; the run that would offer it says so.
    assert harness.set_active_tools(["nope"]) is None
    with pytest.raises(RuntimeError, match="^internal: active tool 'nope' is not registered$"):
        harness.prompt_and_collect("hi")
    harness.set_active_tools()
    assert [t["name"] for t in next_request(fake_llm, harness)["tools"]] == ["lookup", "write"]


def test_request_settings_reach_the_next_request_and_reset(fake_llm, harness):
    harness.set_max_tokens(77)
    harness.set_temperature(1)
    harness.set_system_prompt("Be brief.")
    request = next_request(fake_llm, harness)
    assert (request["max_tokens"], request["temperature"]) == (77, 1.0)
    assert "Be brief." in str(request["system"])
    harness.set_temperature()
    harness.set_system_prompt()
    harness.set_max_tokens(0)
    request = next_request(fake_llm, harness)
    assert "temperature" not in request and "system" not in request
    with pytest.raises(OverflowError):
        harness.set_max_tokens(-1)
    with pytest.raises(TypeError):
        harness.set_system_prompt(5)


def test_message_readers_follow_the_model_facing_context(fake_llm, harness):
    assert (harness.get_messages(), harness.last_response(), harness.message_count()) == ([], "", 0)
    fake_llm.enqueue(answers.anthropic_stream({"thinking": "hm"}, {"text": "Hello"}))
    harness.prompt("hi")
    assert harness.last_response() == "Hello"
    harness.set_tools([korvo.create_tool("stop", "", "{}", lambda args, ctx: {"content": [], "terminate": True})])
    fake_llm.enqueue(answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "stop", "input": {}}}))
    harness.prompt("again")
    messages = harness.get_messages()
    assert [m["role"] for m in messages] == ["user", "assistant", "user", "assistant", "tool_result"]
    assert messages[0]["content"] == [{"type": "text", "text": "hi"}]
    # The newest assistant message holds only a tool call, so the older text does not count.
    assert harness.last_response() == ""
    assert harness.message_count() == len(messages) == 5


def test_branch_ids_round_trip_as_plain_text(fake_llm, harness):
    fake_llm.enqueue(answers.anthropic_text("one"), answers.anthropic_text("two"))
    harness.prompt("first")
    harness.prompt("second")
    path = [entry["id"] for entry in harness.read_active_path()]
    leaf = harness.fork_branch(path[1], label="alt")
    assert re.fullmatch(UUID, leaf)
    assert [entry["id"] for entry in harness.read_active_path()] == path[:2] + [leaf]
    branches = {branch["leaf_id"]: branch for branch in harness.list_branches()}
    assert set(branches) == {leaf, path[3]}
    for branch in branches.values():
        assert list(branch) == ["leaf_id", "label", "message_count", "last_activity", "summary"]
        assert branch["last_activity"].endswith("+00:00") and branch["summary"] is None
    assert (branches[leaf]["label"], branches[leaf]["message_count"]) == ("alt", 3)
    assert branches[path[3]]["message_count"] == 4
    harness.navigate_tree(path[3])
    assert [entry["id"] for entry in harness.read_active_path()] == path
    assert len(harness.read_all_entries()) == 5
    harness.delete_branch(leaf)
    assert [branch["leaf_id"] for branch in harness.list_branches()] == [path[3]]
    assert sorted(entry["id"] for entry in harness.read_all_entries()) == sorted(path)


def test_branch_operations_refuse_bad_ids_and_a_busy_harness(fake_llm, harness):
    with pytest.raises(ValueError) as raised:
        harness.fork_branch("not-an-id")
    assert "not-an-id" not in str(raised.value) and str(raised.value)
    missing = "0190f5c2-8d4e-7a21-9b3c-5e6f7a8b9c0d"
    with pytest.raises(RuntimeError, match=f"^entry not found: {missing}$"):
        harness.navigate_tree(missing)
    assert harness.phase() == "idle"
    fake_llm.enqueue(dict(answers.anthropic_text("late"), delay=60))
    thread = threading.Thread(target=harness.prompt, args=("hi",))
    thread.start()
    while harness.phase() != "turning":
        time.sleep(0.01)
    with pytest.raises(RuntimeError, match=r"^harness is not idle \(current phase: Turning\)$"):
        harness.fork_branch(missing)
    harness.set_max_tokens(10)
    assert harness.list_branches() == [] and harness.read_active_path() == []
    harness.abort()
    thread.join(10)


def test_deleting_the_leaf_of_a_linear_conversation_deletes_the_chain(fake_llm, harness):
    fake_llm.enqueue(answers.anthropic_text("one"))
    harness.prompt("first")
    harness.delete_branch(harness.read_active_path()[-1]["id"])
    assert harness.read_all_entries() == [] and harness.read_active_path() == []


def test_a_branch_summary_is_stored_and_listed(fake_llm, harness):
    fake_llm.enqueue(answers.anthropic_text("one"))
    harness.prompt("first")
    leaf = harness.read_active_path()[-1]["id"]
    fake_llm.enqueue(answers.anthropic_text("they said hi"))
    summary = harness.generate_branch_summary(leaf)
    assert list(summary) == ["leaf_id", "from_entry", "summary", "token_count"]
    assert (summary["leaf_id"], summary["summary"]) == (leaf, "they said hi")
    assert re.fullmatch(UUID, summary["from_entry"]) and isinstance(summary["token_count"], int)
    assert harness.read_active_path()[-1]["payload"]["entry_type"] == "branch_summary"
    assert [branch["summary"] for branch in harness.list_branches()] == ["they said hi"]
