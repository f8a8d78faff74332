"""Each callback starts in a context of its own: what one sets in its contextvars (a ContextVar, the
decimal precision) is gone when the next callback, of any harness, runs on the same korvo thread."""

import asyncio
import contextvars
import decimal
import threading

import korvo
import pytest
from fake_llm import answers, tool_result_of
from workflow_support import engine, two_steps, workflow

REQUEST_ID = contextvars.ContextVar("request_id", default="unset")
DEFAULT_PRECISION = decimal.DefaultContext.prec


class Probe:
    """A callback that notes its thread and what it finds in its context, then sets both values,
    as a callback that tags its work with a request id and a precision would."""

    def __init__(self, answer=None):
        self.answer = answer
        self.seen = []  # (thread id, request id, precision) per call

    def note(self, tag):
        self.seen.append((threading.get_ident(), REQUEST_ID.get(), decimal.getcontext().prec))
        REQUEST_ID.set(tag)
        decimal.getcontext().prec = 5
        # Set for the rest of this call.
        assert REQUEST_ID.get() == tag and decimal.getcontext().prec == 5

    def callback(self):
        def call(*args):
            self.note(f"call {len(self.seen)}")
            return self.answer

        return call


class AsyncProbe(Probe):
    def callback(self):
        async def call(*args):
            await asyncio.sleep(0)
            self.note(f"call {len(self.seen)}")
            return self.answer

        return call


def anthropic(fake_llm):
    return korvo.create_anthropic_provider("key", base_url=fake_llm.url)


def run_tool(fake_llm, probe):
    fake_llm.enqueue(
        answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "t", "input": {}}}), answers.anthropic_text("ok")
    )
    tool = korvo.create_tool("t", "", "{}", probe.callback())
    korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).tool(tool).build().prompt("go")
    assert tool_result_of(fake_llm.requests[-1].json()) == ("tool answer", False)


def run_hook(fake_llm, probe):
    fake_llm.enqueue(answers.anthropic_text("ok"))
    hook = korvo.create_before_run_hook(probe.callback())
    korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).hooks([hook]).build().prompt("go")


def run_pricing(fake_llm, probe):
    fake_llm.enqueue(answers.anthropic_text("ok"))
    pricing = korvo.create_pricing_provider_callback(probe.callback())
    korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).pricing(pricing).build().prompt("go")


def run_executor(fake_llm, probe):
    wf = workflow([{"id": "a", "name": "A", "executor": "x"}], [])
    judge = korvo.create_judge(lambda context: "abort: done")
    engine(wf, judge).with_executor("x", korvo.create_executor(probe.callback())).run()


def run_judge(fake_llm, probe):
    engine(two_steps(), korvo.create_judge(probe.callback())).run()


KINDS = {
    "tool": (run_tool, lambda: Probe("tool answer")),
    "hook": (run_hook, Probe),
    "pricing callback": (run_pricing, Probe),
    "executor": (run_executor, lambda: Probe({"output": "done"})),
    "judge": (run_judge, lambda: Probe("abort: done")),
}


@pytest.mark.parametrize(("run", "make_probe"), KINDS.values(), ids=KINDS.keys())
def test_a_callback_finds_no_value_an_earlier_callback_set(fake_llm, run, make_probe):
    # One harness (or engine) after another, each with its own callback; the blocking pool hands a
    # call to the thread that went idle last, so later calls land on threads earlier ones used.
    probes = [make_probe() for _ in range(6)]
    for probe in probes:
        run(fake_llm, probe)
    seen = [call for probe in probes for call in probe.seen]
    threads = [thread for thread, _, _ in seen]
    assert len(set(threads)) < len(threads), "no thread ran two callbacks"
    assert [(value, precision) for _, value, precision in seen] == [("unset", DEFAULT_PRECISION)] * len(seen)


@pytest.fixture
def running_loop():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    yield loop, thread
    loop.call_soon_threadsafe(loop.stop)
    thread.join()
    loop.close()


@pytest.mark.parametrize("registered", [False, True], ids=["fresh loop", "registered loop"])
def test_a_coroutine_finds_no_value_an_earlier_callback_set(fake_llm, running_loop, registered):
    # A coroutine runs in a copy of the context of the thread that handed it over, on a throwaway
    # loop there or on the registered loop's thread: that context must be as clean as for a plain
    # callback. (A loop once registered stays so; stopped, it sends coroutines to fresh loops.)
    loop, thread = running_loop
    if registered:
        korvo.set_event_loop(loop)
    plain, coroutines = [Probe("tool answer") for _ in range(3)], [AsyncProbe("tool answer") for _ in range(3)]
    for first, second in zip(plain, coroutines):
        run_tool(fake_llm, first)
        run_tool(fake_llm, second)
    on_loop = {ident for probe in coroutines for ident, _, _ in probe.seen} == {thread.ident}
    assert on_loop == registered
    seen = [call for probe in plain + coroutines for call in probe.seen]
    assert [(value, precision) for _, value, precision in seen] == [("unset", DEFAULT_PRECISION)] * len(seen)
