import gc
import threading

import korvo
import pytest
from fake_llm import tool_result_of
from workflow_support import review_engine, waits_then_answers

CAPACITY = 16


def fill(handle, count):
    for i in range(count):
        assert handle.submit(f"event {i}", None) is None


def test_the_seventeenth_submit_with_nobody_waiting_finds_no_capacity():
    handle, _tool = korvo.create_event_channel("review-1")
    fill(handle, CAPACITY)
    with pytest.raises(RuntimeError, match=r"^submit failed: no available capacity$"):
        handle.submit("one too many", None)
    # Still full: the refused event took no place.
    with pytest.raises(RuntimeError, match=r"^submit failed: no available capacity$"):
        handle.submit(content="again", details={"n": 1})


@pytest.mark.parametrize(
    "content, details, error, text",
    [
        ("x", (1, 2), TypeError, "cannot convert tuple to JSON value"),
        ("x", float("nan"), ValueError, "non-finite float"),
        ("x", {"deep": [1.0, float("inf")]}, ValueError, "non-finite float"),
        ("x", {1: "key is not text"}, TypeError, "not an instance of 'str'"),
        (b"x", None, TypeError, "argument 'content'"),
    ],
    ids=["tuple", "nan", "nested-inf", "int-key", "bytes-content"],
)
def test_a_submit_that_fails_to_convert_queues_nothing(content, details, error, text):
    handle, _tool = korvo.create_event_channel("review-1")
    fill(handle, CAPACITY - 1)
    with pytest.raises(error, match=text):
        handle.submit(content, details)
    # Exactly one place is left: the failed submit did not take it.
    assert handle.submit("", None) is None
    with pytest.raises(RuntimeError, match="no available capacity"):
        handle.submit("x", None)


def test_releasing_the_tool_closes_the_channel_for_submit():
    handle, tool = korvo.create_event_channel("review-1")
    handle.submit("queued before", [1, "two"])
    del tool
    gc.collect()
    with pytest.raises(RuntimeError, match=r"^submit failed: channel closed$"):
        handle.submit("x", None)


def test_the_tool_names_and_describes_itself():
    _handle, tool = korvo.create_event_channel("")
    assert tool.name() == "wait_for_external_event"
    description = tool.description()
    assert len(description.encode()) == 148
    assert description.startswith("阻塞等待一个外部事件（如 CI 完成、IO 完成、上游 task 完成）。")
    assert tool.description() == description


def test_the_task_id_must_be_text():
    with pytest.raises(TypeError, match="argument 'task_id': 'int' object is not an instance of 'str'"):
        korvo.create_event_channel(123)
    handle, tool = korvo.create_event_channel(task_id="any text")
    assert isinstance(handle, korvo.EventStreamHandle)
    assert isinstance(tool, korvo.WaitForExternalEventTool)


@pytest.mark.parametrize("cls", [korvo.EventStreamHandle, korvo.WaitForExternalEventTool], ids=lambda c: c.__name__)
def test_the_channel_classes_are_final_and_made_only_by_create_event_channel(cls):
    with pytest.raises(TypeError, match="cannot create"):
        cls()
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


def test_the_handle_class_text():
    assert korvo.EventStreamHandle.__doc__.startswith("持有 sender 侧，供 Python 外部推送事件。 ")


@pytest.mark.parametrize(
    "content, details",
    [("approved", {"by": "ana", "checks": [1, 2.5, True]}), ("", None)],
    ids=["text-and-dict", "empty-text-and-none"],
)
def test_an_event_queued_before_the_call_is_the_tools_result_with_its_details(fake_llm, tmp_path, content, details):
    handle, tool = korvo.create_event_channel("review-1")
    handle.submit(content, details)
    results = []
    seen = korvo.create_after_tool_call_hook(lambda ctx: results.append(ctx["result"]) or "passthrough")
    fake_llm.enqueue(*waits_then_answers())
    assert review_engine(fake_llm, tmp_path, tool).with_hooks([seen]).run() is None
    assert results == [{"content": [{"text": content, "type": "text"}], "details": details, "terminate": False}]
    assert tool_result_of(fake_llm.requests[1].json()) == (content, False)


def on_wait(engine, action):
    """Runs `action()` on another thread once the step's model is inside "wait_for_external_event";
    returns (thread, the progress entries of the tool's end)."""
    events = engine.subscribe(timeout_ms=30_000)
    ends = []

    def follow():
        for event in events:
            progress = event.get("progress", {})
            if progress.get("type") == "tool_execution_start" and progress["tool_name"] == "wait_for_external_event":
                action()
            if progress.get("type") == "tool_execution_end":
                ends.append(progress)
            if event["type"] == "step_finished":
                return

    thread = threading.Thread(target=follow)
    thread.start()
    return thread, ends


def test_an_event_submitted_from_another_thread_ends_the_models_wait(fake_llm, tmp_path):
    handle, tool = korvo.create_event_channel("review-1")
    fake_llm.enqueue(*waits_then_answers("Merged."))
    engine = review_engine(fake_llm, tmp_path, tool)
    thread, ends = on_wait(engine, lambda: handle.submit("approved", {"ok": True}))
    assert engine.run() is None
    thread.join()
    first, second = (request.json() for request in fake_llm.requests)
    offered = {t["name"]: t for t in first["tools"]}["wait_for_external_event"]
    assert offered["description"] == tool.description()
    assert offered["input_schema"] == {"type": "object", "properties": {}, "additionalProperties": False}
    assert tool_result_of(second) == ("approved", False)
    assert ends == [{"type": "tool_execution_end", "tool_use_id": "toolu_1", "ok": True, "error": None}]
    assert engine.step_history()[0]["result"]["output"] == "Merged."


def test_releasing_the_handle_while_a_step_waits_ends_the_wait_as_closed(fake_llm, tmp_path):
    handle, tool = korvo.create_event_channel("review-1")
    holder = [handle]
    del handle
    fake_llm.enqueue(*waits_then_answers("Nobody answered."))
    engine = review_engine(fake_llm, tmp_path, tool)

    def release():
        holder.clear()
        gc.collect()

    thread, ends = on_wait(engine, release)
    assert engine.run() is None
    thread.join()
    assert tool_result_of(fake_llm.requests[1].json()) == ("tool execution failed: event stream closed", True)
    # The progress entry shows the failure as the loop's event carries it, wrapped once more.
    assert [e["ok"] for e in ends] == [False]
    assert ends[0]["error"].endswith("tool execution failed: event stream closed")
