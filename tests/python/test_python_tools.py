import asyncio
import threading

import korvo
import pytest
from fake_llm import answers, tool_result_of

OBJECT_SCHEMA = '{"type": "object", "properties": {"path": {"type": "string"}}}'


def tool_call(name="lookup", args=None, call_id="toolu_1"):
    return answers.anthropic_stream({"tool_use": {"id": call_id, "name": name, "input": args or {"path": "a.txt"}}})


def run_with_tool(fake_llm, tool, *, answer="done"):
    """One run in which the model calls `tool` once, then answers; returns the second request."""
    fake_llm.enqueue(tool_call(tool.name), answers.anthropic_text(answer))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    korvo.HarnessBuilder("m").provider("*", provider).tool(tool).build().prompt("go")
    return fake_llm.requests[1].json()


def test_a_python_tool_gets_the_arguments_and_its_text_reaches_the_model(fake_llm):
    seen = []

    def lookup(args, ctx):
        seen.append((args, type(ctx).__name__, ctx.is_cancelled()))
        return "contents of " + args["path"]

    tool = korvo.create_tool("lookup", "Read a file", OBJECT_SCHEMA, lookup)
    assert (tool.name, tool.description) == ("lookup", "Read a file")
    request = run_with_tool(fake_llm, tool)
    assert seen == [({"path": "a.txt"}, "ToolContext", False)]
    assert tool_result_of(request) == ("contents of a.txt", False)
    offered = fake_llm.requests[0].json()["tools"]
    assert offered[0]["name"] == "lookup" and offered[0]["input_schema"]["properties"]["path"]["type"] == "string"


def test_a_result_dict_gives_its_blocks_in_order(fake_llm):
    def lookup(args, ctx):
        return {"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b", "extra": 1}],
                "details": {"lines": 2}, "terminate": 1}

    request = run_with_tool(fake_llm, korvo.create_tool("lookup", "", "{}", lookup))
    block = request["messages"][-1]["content"][0]
    assert [part["text"] for part in block["content"]] == ["a", "b"]


def test_a_terminating_result_ends_the_run_without_another_turn(fake_llm):
    def finish(args, ctx):
        return {"content": [], "terminate": True}

    fake_llm.enqueue(tool_call("finish"))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    korvo.HarnessBuilder("m").provider("*", provider).tool(korvo.create_tool("finish", "", "{}", finish)).build().prompt("go")
    assert len(fake_llm.requests) == 1


def raises_bad_path(args, ctx):
    raise ValueError("bad path")


@pytest.mark.parametrize(
    "callback, text",
    [
        (raises_bad_path, "ValueError: bad path"),
        (lambda args, ctx: None, "TypeError: 'None' is not an instance of 'dict'"),
        (lambda args, ctx: 7, "TypeError: 'int' object is not an instance of 'dict'"),
        (lambda args, ctx: {"content": ({"type": "text", "text": "a"},)},
         "TypeError: 'tuple' object is not an instance of 'list'"),
        (lambda args, ctx: {"content": ["a"]}, "TypeError: 'str' object is not an instance of 'dict'"),
        (lambda args, ctx: {"content": [{"type": "image"}]}, "ValueError: unsupported content block type: image"),
        (lambda args, ctx: {"content": [{"text": "a"}]}, "ValueError: content block missing 'type'"),
        (lambda args, ctx: {"content": [{"type": 3}]}, "TypeError: 'int' object is not an instance of 'str'"),
        (lambda args, ctx: {"content": [{"type": "text"}]}, "ValueError: text content block missing 'text'"),
        (lambda args, ctx: {"content": [{"type": "text", "text": 1}]},
         "TypeError: 'int' object is not an instance of 'str'"),
        (lambda args, ctx: {"details": {1: 2}}, "TypeError"),
        (lambda args, ctx: asyncio.sleep(0), "TypeError: 'coroutine' object is not an instance of 'dict'"),
    ],
    ids=["raises", "none", "int", "tuple-content", "str-block", "image", "no-type", "int-type", "no-text",
         "int-text", "bad-details", "unawaited"],
)
@pytest.mark.filterwarnings("ignore:coroutine 'sleep' was never awaited:RuntimeWarning")
def test_a_failing_call_gives_the_model_an_error_result(fake_llm, callback, text):
    request = run_with_tool(fake_llm, korvo.create_tool("lookup", "", "{}", callback))
    got, is_error = tool_result_of(request)
    assert is_error
    assert got.startswith("tool execution failed: " + text)


def test_a_callback_that_is_not_callable_fails_every_call(fake_llm):
    request = run_with_tool(fake_llm, korvo.create_tool("lookup", "", "{}", 42))
    assert tool_result_of(request) == ("tool execution failed: TypeError: 'int' object is not callable", True)


def test_progress_updates_arrive_as_events_in_order_before_the_result(fake_llm):
    def lookup(args, ctx):
        ctx.send_update("reading")
        ctx.send_update({"content": [{"type": "text", "text": "half"}], "details": {"done": 0.5}})
        return "all of it"

    fake_llm.enqueue(tool_call("lookup"), answers.anthropic_text("done"))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = korvo.HarnessBuilder("m").provider("*", provider).tool(korvo.create_tool("lookup", "", "{}", lookup)).build()
    events = [e for e in harness.prompt_and_collect("go") if e["type"].startswith("tool_execution")]
    assert events == [
        {"type": "tool_execution_start", "tool_use_id": "toolu_1", "tool_name": "lookup", "args": {"path": "a.txt"}},
        {"type": "tool_execution_update", "tool_use_id": "toolu_1",
         "result": {"terminate": False, "text": "reading", "details": None}},
        {"type": "tool_execution_update", "tool_use_id": "toolu_1",
         "result": {"terminate": False, "text": "half", "details": {"done": 0.5}}},
        {"type": "tool_execution_end", "tool_use_id": "toolu_1", "ok": True,
         "result": {"terminate": False, "text": "all of it", "details": None}},
    ]


def test_updates_are_refused_when_the_queue_is_full_and_after_the_call(fake_llm):
    kept = []

    def chatty(args, ctx):
        kept.append(ctx)
        with pytest.raises(TypeError):
            ctx.send_update(5)
        # The run forwards updates as they come, so push until all sixteen places are taken.
        for sent in range(100000):
            try:
                ctx.send_update({"content": [{"type": "text", "text": str(sent)}]})
            except RuntimeError as error:
                return f"{sent} {error}"
        return "never full"

    request = run_with_tool(fake_llm, korvo.create_tool("chatty", "", "{}", chatty))
    text, _ = tool_result_of(request)
    sent, _, reason = text.partition(" ")
    assert reason == "no available capacity" and int(sent) >= 16
    with pytest.raises(RuntimeError, match="^channel closed$"):
        kept[0].send_update("late")


@pytest.mark.parametrize("factory", [korvo.create_tool, korvo.create_sync_tool], ids=["create_tool", "create_sync_tool"])
def test_an_async_tool_runs_on_a_fresh_loop_without_a_running_registered_one(fake_llm, factory):
    loops = []

    async def lookup(args, ctx):
        await asyncio.sleep(0)
        loops.append(asyncio.get_running_loop())
        return "async " + args["path"]

    request = run_with_tool(fake_llm, factory("lookup", "", "{}", lookup))
    assert tool_result_of(request) == ("async a.txt", False)
    assert len(loops) == 1 and loops[0].is_closed()


def test_an_async_tool_runs_on_the_registered_loop_while_it_runs(fake_llm):
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    korvo.set_event_loop(loop)
    try:
        loops = []

        async def lookup(args, ctx):
            loops.append((asyncio.get_running_loop(), threading.current_thread()))
            return "on the loop"

        request = run_with_tool(fake_llm, korvo.create_tool("lookup", "", "{}", lookup))
        assert tool_result_of(request) == ("on the loop", False)
        assert loops == [(loop, thread)]
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        # A registered loop that no longer runs sends coroutines back to fresh loops.
    loops.clear()
    request = run_with_tool(fake_llm, korvo.create_tool("lookup", "", "{}", lookup))
    assert tool_result_of(request)[0] == "on the loop" and loops[0][0] is not loop
    loop.close()


def test_schema_text_is_checked_when_the_tool_is_made():
    # The reader's text first, then the argument and the tool it belongs to.
    with pytest.raises(ValueError) as raised:
        korvo.create_tool("t", "", "{not json", lambda a, c: "")
    assert str(raised.value) == (
        "key must be a string at line 1 column 2: argument 'parameters_schema' of tool 't' is not JSON text"
    )
    with pytest.raises(TypeError, match="parameters_schema"):
        korvo.create_tool("t", "", {"type": "object"}, lambda a, c: "")
    with pytest.raises(TypeError):
        korvo.create_tool("t", "", "{}")
    assert korvo.create_tool(name="t", description="d", parameters_schema="42", callback=None).name == "t"


def test_tool_classes_cannot_be_made_directly():
    for cls in (korvo.Tool, korvo.ToolContext):
        with pytest.raises(TypeError, match=f"cannot create 'korvo.{cls.__name__}' instances"):
            cls()
