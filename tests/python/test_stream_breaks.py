"""A streamed answer that stops mid-body: a read the caller cancelled (abort, a prompt_and_collect
time-out, a workflow engine's cancel) is a cancel and logs nothing, while a body the server cut
is still reported once as a broken stream, on both protocols."""

import gc
import threading
import weakref

import korvo
import pytest
from fake_llm import answers
from fake_llm.server import expand
from workflow_support import workflow

BROKEN = "SSE stream errored mid-flight; reporting StreamIncomplete"
TOOL = {"tool_use": {"id": "toolu_1", "name": "lookup", "input": {"q": "x"}}}


def anthropic(url):
    return korvo.create_anthropic_provider("key", base_url=url)


def openai(url):
    return korvo.create_openai_provider("key", base_url=url + "/v1")


def tool_call(make):
    return answers.anthropic_stream(TOOL) if make is anthropic else answers.openai_stream(TOOL)


def after_the_call_opens(reply):
    """The byte offset in the reply's body just after the event that opens the tool call."""
    body = expand(reply)[1]
    return body.index(b"\n\n", body.index(b"toolu_1")) + 2


def stalled(make):
    reply = tool_call(make)
    return dict(reply, stall={"at": after_the_call_opens(reply), "seconds": 60})


def cut(make):
    reply = tool_call(make)
    return dict(reply, close_at=after_the_call_opens(reply))


def broken_stream_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().endswith(BROKEN)]


def harness_of(fake_llm, make):
    lookup = korvo.create_tool("lookup", "", "{}", lambda args, ctx: "found")
    return korvo.HarnessBuilder("m").provider("*", make(fake_llm.url)).tool(lookup).build()


def until_the_call_opens(events, opened):
    for event in events:
        if opened(event):
            return
    raise AssertionError("the tool call never opened")


def abort_mid_body(fake_llm, make, tmp_path):
    harness = harness_of(fake_llm, make)
    events = harness.events(timeout_ms=10_000)
    thread = threading.Thread(target=harness.prompt, args=("hi",))
    thread.start()
    until_the_call_opens(events, lambda e: e["type"] == "tool_call_start")
    harness.abort()
    thread.join()


def collect_until_the_time_out(fake_llm, make, tmp_path):
    events = harness_of(fake_llm, make).prompt_and_collect("hi", timeout_ms=3000)
    # The time-out cut the body, not the wait for the response's head.
    assert "tool_call_start" in [e["type"] for e in events]


def cancel_the_engine_mid_body(fake_llm, make, tmp_path):
    def judge(context):
        return "abort: done"

    # run() returns without waiting for the step it gave up, which holds the engine until it has
    # ended: the engine's judge goes only then.
    step_ended = threading.Event()
    weakref.finalize(judge, step_ended.set)
    engine = korvo.WorkflowEngine(
        workflow([{"id": "a", "name": "A", "prompt": "Do it"}], []), make(fake_llm.url), "m",
        korvo.create_judge(judge), session_base_dir=str(tmp_path / "sessions"),
    )
    del judge
    events = engine.subscribe(timeout_ms=10_000)
    thread = threading.Thread(target=engine.run)
    thread.start()
    until_the_call_opens(events, lambda e: e.get("progress", {}).get("type") == "tool_call_start")
    engine.cancel("stop")
    thread.join()
    assert engine.state() == "cancelled"
    del engine, events
    gc.collect()
    assert step_ended.wait(30)


@pytest.mark.parametrize("make", [anthropic, openai])
@pytest.mark.parametrize("road", [abort_mid_body, collect_until_the_time_out, cancel_the_engine_mid_body])
def test_a_cancelled_read_is_no_broken_stream(fake_llm, caplog, tmp_path, make, road):
    fake_llm.enqueue(stalled(make))
    road(fake_llm, make, tmp_path)
    assert broken_stream_warnings(caplog) == []


@pytest.mark.parametrize("make", [anthropic, openai])
def test_a_body_the_server_cut_is_one_broken_stream(fake_llm, caplog, make):
    fake_llm.enqueue(cut(make))
    harness = harness_of(fake_llm, make)
    assert harness.prompt("hi") is None
    target = "anthropic" if make is anthropic else "openai"
    assert broken_stream_warnings(caplog) == [f"[vantor::{target}::stream] {BROKEN}"]


CRASH = "model runner crashed: out of memory"


@pytest.mark.parametrize(("make", "counts_every_chunk"), [(anthropic, False), (openai, False), (openai, True)],
                         ids=["anthropic", "openai", "openai-counts-on-every-chunk"])
def test_an_error_inside_a_stream_fails_the_turn_in_the_servers_words(fake_llm, caplog, make, counts_every_chunk):
    """An error the server sends inside a 200 stream, after part of the answer: the turn fails with
    the server's words, and the part before the error is no answer."""
    api = "anthropic" if make is anthropic else "openai"
    text = answers.anthropic_text if api == "anthropic" else answers.openai_text
    fake_llm.enqueue(text("first"), answers.unfinished("## Goal\n", "the user wants", api=api, error=CRASH,
                                                       counts_every_chunk=counts_every_chunk))
    harness = korvo.HarnessBuilder("m").provider("*", make(fake_llm.url)).build()
    harness.prompt("hi")
    with pytest.raises(RuntimeError, match=CRASH):
        harness.prompt_and_collect("go on")
    # Nothing of the cut answer is kept, as the answer or in the session.
    assert harness.last_response() == "first"
    assert "the user wants" not in str(harness.read_all_entries())
    assert any(CRASH in record.getMessage() for record in caplog.records)
    fake_llm.enqueue(text("second"))
    harness.prompt("again")
    assert harness.last_response() == "second"
