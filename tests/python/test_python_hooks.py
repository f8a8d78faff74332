import json
import logging
import re

import korvo
import pytest
from fake_llm import answers

FACTORIES = [
    "create_before_turn_hook",
    "create_after_turn_hook",
    "create_before_run_hook",
    "create_after_provider_response_hook",
    "create_before_provider_request_hook",
    "create_before_tool_call_hook",
    "create_after_tool_call_hook",
    "create_should_stop_hook",
    "create_before_compact_hook",
    "create_transform_context_hook",
    "create_prepare_next_turn_hook",
]


def builder(fake_llm):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    return korvo.HarnessBuilder("m").provider("*", provider).system_prompt("be brief")


def tool_call(args=None):
    return answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "lookup", "input": args or {"path": "a"}}})


def echo_tool(calls):
    def lookup(args, ctx):
        calls.append(args)
        return "ran with " + args["path"]

    return korvo.create_tool("lookup", "", "{}", lookup)


def hook_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("[korvo::pyhooks]")]


def tool_result_text(request):
    block = request["messages"][-1]["content"][0]
    content = block["content"]
    return content if isinstance(content, str) else "".join(part.get("text", "") for part in content)


def test_hook_objects_come_only_from_the_factories():
    with pytest.raises(TypeError, match="cannot create 'korvo.Hook' instances"):
        korvo.Hook()
    for name in FACTORIES:
        assert type(getattr(korvo, name)(callback=print)) is korvo.Hook
        with pytest.raises(TypeError):
            getattr(korvo, name)()


def test_single_kind_builder_methods_check_the_kind_and_leave_the_builder_pending(fake_llm):
    pending = builder(fake_llm)
    with pytest.raises(TypeError, match="^expected an AfterTurn hook, got BeforeRun$"):
        pending.after_turn_hook(korvo.create_before_run_hook(print))
    with pytest.raises(TypeError, match="^expected a ShouldStop hook, got AfterTurn$"):
        pending.should_stop_hook(korvo.create_after_turn_hook(print))
    with pytest.raises(TypeError):
        pending.hooks("not a list")
    with pytest.raises(TypeError):
        pending.hooks([print])
    assert pending.after_turn_hook(korvo.create_after_turn_hook(print)) is pending
    pending.build()
    # A consumed builder does not look at the kind.
    assert pending.should_stop_hook(korvo.create_before_run_hook(print)) is pending


def test_observer_hooks_see_the_run_in_order(fake_llm):
    seen = []

    def record(kind):
        return lambda ctx: seen.append((kind, ctx))

    hooks = [
        korvo.create_before_run_hook(record("before_run")),
        korvo.create_before_turn_hook(record("before_turn")),
        korvo.create_before_provider_request_hook(record("request")),
        korvo.create_after_provider_response_hook(record("response")),
        korvo.create_after_turn_hook(record("after_turn")),
    ]
    fake_llm.enqueue(answers.anthropic_text("hello"))
    builder(fake_llm).stream_options(timeout_ms=5000).hooks(hooks).build().prompt("hi")
    kinds = [kind for kind, _ in seen]
    assert kinds == ["before_run", "before_turn", "request", "response", "after_turn"]
    contexts = dict(seen)
    before_run = contexts["before_run"]
    assert list(before_run) == ["prompt_text", "initial_messages", "system_prompt"]
    assert before_run["prompt_text"] == "hi" and before_run["system_prompt"] == "be brief"
    assert before_run["initial_messages"][0]["role"] == "user"
    assert before_run["initial_messages"][0]["content"] == [{"type": "text", "text": "hi"}]
    assert list(contexts["before_turn"]) == ["turn_index", "model", "system_prompt"]
    assert contexts["before_turn"]["model"] == "m" and contexts["before_turn"]["system_prompt"] == "be brief"
    request = contexts["request"]
    assert list(request) == ["timeout_ms", "max_retries", "max_retry_delay_ms", "headers", "metadata", "cache_config"]
    assert request["timeout_ms"] == 5000 and isinstance(request["headers"], list)
    response = contexts["response"]
    assert response["status_code"] == 200
    assert list(response["usage"]) == ["input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens",
                                       "reasoning_tokens"]
    assert all(isinstance(pair, list) and len(pair) == 2 for pair in response["response_headers"])
    after = contexts["after_turn"]
    assert list(after) == ["turn_index", "new_messages"]
    assert after["new_messages"][-1]["role"] == "assistant"
    assert after["new_messages"][-1]["content"] == [{"type": "text", "text": "hello"}]


def test_a_before_run_hook_adds_messages_and_replaces_the_system_prompt(fake_llm):
    extra = {"role": "user", "content": [{"type": "text", "text": "remember this"}],
             "timestamp": "2026-01-01T00:00:00Z"}

    def before_run(ctx):
        return {"additional_messages": [extra], "system_prompt": "be long"}

    fake_llm.enqueue(answers.anthropic_text("ok"))
    builder(fake_llm).hooks([korvo.create_before_run_hook(before_run)]).build().prompt("hi")
    body = fake_llm.requests[0].json()
    assert "remember this" in str(body["messages"])
    assert "be long" in str(body["system"])


@pytest.mark.parametrize(
    "answer, text",
    [
        ({"additional_messages": None}, "TypeError: additional_messages: "),
        ([1], "TypeError: 'list' object is not an instance of 'dict'"),
    ],
    ids=["null-messages", "list"],
)
def test_a_failing_before_run_hook_fails_the_run(fake_llm, answer, text):
    harness = builder(fake_llm).hooks([korvo.create_before_run_hook(lambda ctx: answer)]).build()
    with pytest.raises(RuntimeError, match="internal: " + text):
        harness.prompt("hi")
    assert fake_llm.requests == []


def test_an_after_turn_hook_that_raises_warns_once_and_the_run_settles(fake_llm, caplog):
    def after_turn(ctx):
        raise KeyError("boom")

    fake_llm.enqueue(answers.anthropic_text("hello"))
    harness = builder(fake_llm).after_turn_hook(korvo.create_after_turn_hook(after_turn)).build()
    with caplog.at_level(logging.WARNING, logger="korvo"):
        harness.prompt("hi")
    harness.wait_for_settled()
    assert hook_warnings(caplog) == ["[korvo::pyhooks] AfterTurnHook error: KeyError: 'boom'"]
    assert harness.phase() == "idle"


# Aborts a prompt while each hook waits in its callable, and prints every record of the "korvo"
# logger; the filter is read at import, so this runs in an interpreter of its own.
GIVEN_UP_SCRIPT = """
import json, logging, threading, korvo
records = []
handler = logging.Handler()
handler.emit = lambda record: records.append([record.levelname, record.getMessage()])
logging.getLogger("korvo").addHandler(handler)
logging.getLogger("korvo").setLevel(logging.DEBUG)
provider = korvo.create_anthropic_provider("key", base_url=URL)


def prompt(harness):
    try:
        harness.prompt("go")
    except RuntimeError:
        pass


for kind in KINDS:
    reached, release = threading.Event(), threading.Event()

    def wait(ctx, kind=kind, reached=reached, release=release):
        reached.set()
        release.wait(30)
        return True if kind == "should_stop" else None

    hook = getattr(korvo, "create_" + kind + "_hook")(wait)
    harness = korvo.HarnessBuilder("m").provider("*", provider).hooks([hook]).build()
    thread = threading.Thread(target=prompt, args=(harness,))
    thread.start()
    reached.wait(30)
    harness.abort()
    thread.join(30)
    release.set()
print(json.dumps(records))
"""


def test_a_hook_given_up_for_an_abort_is_told_at_info_level_not_as_a_failure(fake_llm, run_python):
    """A Python hook whose run was aborted while its callable ran did not fail: no warning of an
    error, but, with the hooks' info records shown, one record by the hook's name."""
    kinds = {"before_run": "BeforeRunHook", "before_turn": "BeforeTurnHook", "after_turn": "AfterTurnHook",
             "should_stop": "ShouldStopHook"}
    # The turns of the after-turn and should-stop hooks get an answer; the others end before any.
    fake_llm.enqueue(answers.anthropic_text("done"), answers.anthropic_text("done"))
    code = GIVEN_UP_SCRIPT.replace("URL", repr(fake_llm.url)).replace("KINDS", repr(list(kinds)))
    result = run_python(code, env={"KORVO_LOG": "warn,korvo::pyhooks=info"})
    given_up = ": its run ended while the callable ran, which runs on to its end with its answer dropped"
    assert json.loads(result.stdout) == [["INFO", f"[korvo::pyhooks] {name} given up{given_up}"] for name in kinds.values()]


DENIED = "tool call denied: the approval hook failed"


@pytest.mark.parametrize(
    "decision, ran_with, result, warning",
    [
        ("allow", [{"path": "a"}], "ran with a", None),
        ({"action": "allow"}, [{"path": "a"}], "ran with a", None),
        ({"action": "modify", "args": {"path": "b"}}, [{"path": "b"}], "ran with b", None),
        ("deny", [], "", None),
        ({"action": "deny", "result": "no"}, [], "", None),
        ({"action": "deny", "result": {"content": [{"type": "text", "text": "not allowed"}]}}, [], "not allowed", None),
        ("Allow", [], DENIED, "BeforeToolCallHook error: ValueError: unknown decision: Allow"),
        ("modify", [], DENIED, "BeforeToolCallHook error: ValueError: action 'modify' requires a dict with 'args'"),
        ({"action": "modify"}, [], DENIED, "BeforeToolCallHook error: ValueError: missing 'args'"),
        ({"action": "deny"}, [], DENIED, "BeforeToolCallHook error: ValueError: missing 'result'"),
        ({"args": {}}, [], DENIED, "BeforeToolCallHook error: ValueError: missing 'action'"),
        ({"action": "drop"}, [], DENIED, "BeforeToolCallHook error: ValueError: unknown action: drop"),
        (3, [], DENIED, "BeforeToolCallHook error: TypeError: 'int' object is not an instance of 'dict'"),
    ],
    ids=["allow", "allow-dict", "modify", "deny", "deny-bare-text", "deny-with-result", "capital-allow",
         "modify-word", "modify-no-args", "deny-no-result", "no-action", "unknown-action", "int"],
)
def test_before_tool_call_decisions(fake_llm, caplog, decision, ran_with, result, warning):
    calls, contexts = [], []

    def approve(ctx):
        contexts.append(ctx)
        return decision

    fake_llm.enqueue(tool_call(), answers.anthropic_text("done"))
    harness = builder(fake_llm).tool(echo_tool(calls)).hooks([korvo.create_before_tool_call_hook(approve)]).build()
    with caplog.at_level(logging.WARNING, logger="korvo"):
        harness.prompt("go")
    assert calls == ran_with
    assert tool_result_text(fake_llm.requests[1].json()) == result
    assert hook_warnings(caplog) == ([] if warning is None else ["[korvo::pyhooks] " + warning])
    assert list(contexts[0]) == ["tool_use_id", "tool_name", "args", "turn_index", "assistant_message"]
    assert contexts[0]["tool_use_id"] == "toolu_1" and contexts[0]["args"] == {"path": "a"}
    assert "role" not in contexts[0]["assistant_message"]


@pytest.mark.parametrize(
    "decision, result, warning",
    [
        ("passthrough", "ran with a", None),
        ({"action": "patch"}, "ran with a", None),
        ({"action": "patch", "content": [{"type": "text", "text": "patched"}]}, "patched", None),
        ({"action": "patch", "content": "bare", "details": None}, "ran with a", None),
        ("patch", "ran with a", "AfterToolCallHook error: ValueError: action 'patch' requires a dict"),
    ],
    ids=["passthrough", "empty-patch", "patch-content", "patch-bare-content", "patch-word"],
)
def test_after_tool_call_decisions(fake_llm, caplog, decision, result, warning):
    contexts = []

    def review(ctx):
        contexts.append(ctx)
        return decision

    fake_llm.enqueue(tool_call(), answers.anthropic_text("done"))
    harness = builder(fake_llm).tool(echo_tool([])).hooks([korvo.create_after_tool_call_hook(review)]).build()
    with caplog.at_level(logging.WARNING, logger="korvo"):
        harness.prompt("go")
    assert tool_result_text(fake_llm.requests[1].json()) == result
    assert hook_warnings(caplog) == ([] if warning is None else ["[korvo::pyhooks] " + warning])
    assert contexts[0]["result_ok"] is True
    assert contexts[0]["result"] == {"content": [{"type": "text", "text": "ran with a"}], "details": None,
                                     "terminate": False}


def test_should_stop_answers(fake_llm, caplog):
    answers_given = iter([False, True])
    contexts = []

    def should_stop(ctx):
        contexts.append(ctx)
        return next(answers_given)

    fake_llm.enqueue(answers.anthropic_text("one"), answers.anthropic_text("two"))
    builder(fake_llm).should_stop_hook(korvo.create_should_stop_hook(should_stop)).build().prompt("hi")
    assert len(fake_llm.requests) == 2
    assert [ctx["turn_index"] for ctx in contexts] == [0, 1]
    assert contexts[0]["stop_reason"] == "end_turn" and "role" not in contexts[0]["last_assistant"]

    fake_llm.reset()
    fake_llm.enqueue(answers.anthropic_text("one"), answers.anthropic_text("two"))
    with caplog.at_level(logging.WARNING, logger="korvo"):
        builder(fake_llm).should_stop_hook(korvo.create_should_stop_hook(lambda ctx: None)).build().prompt("hi")
    assert len(fake_llm.requests) == 1
    assert hook_warnings(caplog) == ["[korvo::pyhooks] ShouldStopHook error: TypeError: 'None' is not an instance of 'bool'"]


def test_transform_context_replaces_the_context_and_fails_the_run_when_it_fails(fake_llm):
    def keep_messages_only(ctx):
        assert ctx["system_prompt"] == "be brief"
        return {"messages": ctx["messages"]}

    fake_llm.enqueue(answers.anthropic_text("ok"))
    builder(fake_llm).hooks([korvo.create_transform_context_hook(keep_messages_only)]).build().prompt("hi")
    body = fake_llm.requests[0].json()
    assert "system" not in body and body["messages"][0]["role"] == "user"

    # A failing transform ends the run before the model is asked.
    fake_llm.reset()
    fake_llm.enqueue(answers.anthropic_text("never asked"))
    harness = builder(fake_llm).hooks([korvo.create_transform_context_hook(lambda ctx: None)]).build()
    events = harness.events(timeout_ms=300)
    with pytest.raises(RuntimeError, match=r"^internal: TypeError: 'None' is not an instance of 'dict'$"):
        harness.prompt_and_collect("hi")
    assert [e for e in events if e["type"] == "error"] == [
        {"type": "error", "message": "internal: TypeError: 'None' is not an instance of 'dict'"}
    ]
    assert fake_llm.requests == []
    assert harness.phase() == "idle"


def test_prepare_next_turn_changes_the_next_request(fake_llm):
    contexts = []

    def prepare(ctx):
        contexts.append(ctx)
        return {"model": "m2", "temperature": 0.25, "thinking_level": "budget:2048"}

    fake_llm.enqueue(tool_call(), answers.anthropic_text("done"))
    builder(fake_llm).tool(echo_tool([])).hooks([korvo.create_prepare_next_turn_hook(prepare)]).build().prompt("go")
    body = fake_llm.requests[1].json()
    assert body["model"] == "m2" and body["temperature"] == 0.25 and "thinking" not in body
    assert contexts[0]["last_tool_results"] == [
        {"tool_use_id": "toolu_1", "result": {"content": [{"type": "text", "text": "ran with a"}], "details": None,
                                              "terminate": False}}]


@pytest.mark.parametrize(
    "temperature, error",
    [
        ("hot", "TypeError: temperature must be a float, got str"),
        # Each would go out as "temperature": null.
        (float("nan"), "ValueError: temperature must be a finite 32-bit float, got NaN"),
        (float("-inf"), "ValueError: temperature must be a finite 32-bit float, got -inf"),
        (1e39, "ValueError: temperature must be a finite 32-bit float, got 1e39"),
    ],
)
def test_a_bad_temperature_from_prepare_next_turn_ends_the_run(fake_llm, temperature, error):
    fake_llm.enqueue(tool_call(), answers.anthropic_text("done"))
    harness = builder(fake_llm).tool(echo_tool([])).hooks(
        [korvo.create_prepare_next_turn_hook(lambda ctx: {"temperature": temperature})]).build()
    # The run ends after the tool turn; the queued answer is never asked for.
    with pytest.raises(RuntimeError) as raised:
        harness.prompt_and_collect("go")
    assert str(raised.value) == "internal: " + error
    assert len(fake_llm.requests) == 1


def test_async_hooks_are_awaited(fake_llm):
    seen = []

    async def after_turn(ctx):
        seen.append(ctx["turn_index"])

    fake_llm.enqueue(answers.anthropic_text("hello"))
    builder(fake_llm).hooks([korvo.create_after_turn_hook(after_turn)]).build().prompt("hi")
    assert seen == [0]


def compacting_harness(fake_llm, hook):
    """A harness whose third prompt needs compaction: the second answer reports 500 output tokens,
    over the threshold of 100 (window 1000, reserve 900)."""
    harness = (builder(fake_llm).auto_compact(True).model_info(1000, 100).compaction_reserve_tokens(900)
               .compaction_keep_recent_tokens(10).hooks([korvo.create_before_compact_hook(hook)]).build())
    fake_llm.enqueue(answers.anthropic_text("a"), answers.anthropic_text("b", usage={"input_tokens": 1, "output_tokens": 500}))
    harness.prompt("first")
    harness.prompt("second")
    return harness


def override_summary(ctx):
    summary = {"role": "compaction_summary", "summary": "they talked", "timestamp": "2025-03-01T09:30:00Z"}
    return {"action": "override", "summary": summary, "first_kept_entry": ctx["entry_ids"][2]}


def refuse(ctx):
    raise RuntimeError("no")


@pytest.mark.parametrize(
    "hook, summary_requests, stats, warning",
    [
        (lambda ctx: "skip", 0, None, None),
        (override_summary, 0, r"CompactionStats \{ tokens_before: 507, tokens_after: 0, compressed_entries: 2 \}", None),
        # The default rule summarises both exchanges: the second (500 tokens) is more than it keeps.
        (refuse, 1, r"CompactionStats \{ tokens_before: 507, tokens_after: \d+, compressed_entries: 4 \}",
         "[korvo::pyhooks] BeforeCompactHook error: RuntimeError: no"),
    ],
    ids=["skip", "override", "raising-proceeds"],
)
def test_a_before_compact_hook_decides_the_compaction_of_a_prompt(fake_llm, caplog, hook, summary_requests, stats, warning):
    contexts = []

    def recording(ctx):
        contexts.append(ctx)
        return hook(ctx)

    harness = compacting_harness(fake_llm, recording)
    entries = [entry["id"] for entry in harness.read_active_path()]
    contexts.clear()
    caplog.clear()
    fake_llm.reset()
    if summary_requests:
        fake_llm.enqueue(answers.anthropic_text("older turns"))
    fake_llm.enqueue(answers.anthropic_text("ok"))
    events = harness.events(timeout_ms=300)
    harness.prompt("third")
    (ctx,) = contexts
    assert ctx["entry_ids"] == entries and ctx["estimated_tokens"] == 507
    assert (ctx["context_window"], ctx["reserve_tokens"], ctx["keep_recent_tokens"]) == (1000, 900, 10)
    assert [m["role"] for m in ctx["messages"]] == ["user", "assistant", "user", "assistant"]
    assert len(fake_llm.requests) == summary_requests + 1
    ends = [e for e in events if e["type"] == "compaction_end"]
    if stats is None:
        assert ends == []
    else:
        assert ends[0]["error"] is None and re.fullmatch(stats, ends[0]["stats"])
    assert hook_warnings(caplog) == ([warning] if warning else [])
    if hook is override_summary:
        assert "they talked" in str(fake_llm.requests[-1].json()["messages"][0])
