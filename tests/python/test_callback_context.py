"""Each callback starts in a context of its own: what one sets in its contextvars (a ContextVar, the
decimal precision) is gone when the next callback, of any harness, runs on the same korvo thread,
and a callback that runs on the caller's own thread neither finds nor changes the caller's values."""

import asyncio
import contextvars
import decimal
import tempfile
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

    def answer_to(self, args):
        return self.answer(*args) if callable(self.answer) else self.answer

    def callback(self):
        def call(*args):
            self.note(f"call {len(self.seen)}")
            return self.answer_to(args)

        return call


class AsyncProbe(Probe):
    def callback(self):
        async def call(*args):
            await asyncio.sleep(0)
            self.note(f"call {len(self.seen)}")
            return self.answer_to(args)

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


def hook_in_a_tool_call(factory):
    """Runs a turn with a tool call and the hook `factory` makes of the probe's callback."""

    def run(fake_llm, probe):
        fake_llm.enqueue(
            answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "t", "input": {}}}),
            answers.anthropic_text("ok"),
        )
        tool = korvo.create_tool("t", "", "{}", lambda args, ctx: "tool answer")
        hook = getattr(korvo, factory)(probe.callback())
        korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).tool(tool).hooks([hook]).build().prompt("go")

    return run


def run_before_compact_hook(fake_llm, probe):
    # The third prompt needs a compaction: the second answer reports 500 output tokens, over the
    # threshold of 100 (window 1000, reserve 900).
    fake_llm.enqueue(
        answers.anthropic_text("a"),
        answers.anthropic_text("b", usage={"input_tokens": 1, "output_tokens": 500}),
        answers.anthropic_text("c"),
    )
    harness = (
        korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).auto_compact(True).model_info(1000, 100)
        .compaction_reserve_tokens(900).compaction_keep_recent_tokens(10)
        .hooks([korvo.create_before_compact_hook(probe.callback())]).build()
    )
    for text in ["first", "second", "third"]:
        harness.prompt(text)


def run_pricing(fake_llm, probe):
    fake_llm.enqueue(answers.anthropic_text("ok"))
    pricing = korvo.create_pricing_provider_callback(probe.callback())
    korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).pricing(pricing).build().prompt("go")


def run_pricing_continued(fake_llm, probe):
    fake_llm.enqueue(answers.anthropic_text("ok"), answers.anthropic_text("more"))
    pricing = korvo.create_pricing_provider_callback(probe.callback())
    harness = korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).pricing(pricing).build()
    harness.prompt("go")
    harness.continue_run()


def run_pricing_of_a_branch_summary(fake_llm, probe):
    # The summary's call is priced by the thread that asked for it, the caller's own.
    fake_llm.enqueue(answers.anthropic_text("ok"), answers.anthropic_text("a summary"))
    pricing = korvo.create_pricing_provider_callback(probe.callback())
    harness = korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).pricing(pricing).build()
    harness.prompt("go")
    harness.generate_branch_summary(harness.read_active_path()[-1]["id"])
    assert len(probe.seen) == 2


def run_budget(fake_llm, probe):
    # One answer costs more than the limit: the hook is asked once and stops the run.
    fake_llm.enqueue(answers.anthropic_text("ok"))
    prices = korvo.create_pricing_provider({"m": {"input_per_mtok": 1_000_000.0}})
    hook = korvo.create_budget_exceeded_hook(probe.callback())
    korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).pricing(prices).budget(0.5, hook).build().prompt("go")


def run_executor(fake_llm, probe):
    wf = workflow([{"id": "a", "name": "A", "executor": "x"}], [])
    judge = korvo.create_judge(lambda context: "abort: done")
    engine(wf, judge).with_executor("x", korvo.create_executor(probe.callback())).run()


def run_judge(fake_llm, probe):
    engine(two_steps(), korvo.create_judge(probe.callback())).run()


def run_step_handler(fake_llm, probe):
    judge = korvo.create_composite_judge()
    judge.on("a", probe.callback())
    engine(two_steps(), judge).run()


def run_fallback_handler(fake_llm, probe):
    judge = korvo.create_composite_judge()
    judge.fallback(probe.callback())
    engine(two_steps(), judge).run()


def run_step_builder(fake_llm, probe):
    fake_llm.enqueue(answers.anthropic_text("ok"))
    wf = workflow([{"id": "a", "name": "A", "prompt": "p"}], [])
    with tempfile.TemporaryDirectory() as sessions:
        judge = korvo.create_judge(lambda context: "abort: done")
        e = korvo.WorkflowEngine(wf, anthropic(fake_llm), "m", judge, session_base_dir=sessions)
        e.with_step_builder("a", probe.callback()).run()


KINDS = {
    "tool": (run_tool, lambda: Probe("tool answer")),
    "hook": (run_hook, Probe),
    "pricing callback": (run_pricing, Probe),
    "executor": (run_executor, lambda: Probe({"output": "done"})),
    "judge": (run_judge, lambda: Probe("abort: done")),
}

# Every kind of callable korvo calls, with the answer that lets the run go on.
HOOKS = {
    "before-turn hook": "create_before_turn_hook",
    "after-turn hook": "create_after_turn_hook",
    "before-run hook": "create_before_run_hook",
    "after-provider-response hook": "create_after_provider_response_hook",
    "before-provider-request hook": "create_before_provider_request_hook",
    "before-tool-call hook": "create_before_tool_call_hook",
    "after-tool-call hook": "create_after_tool_call_hook",
    "should-stop hook": "create_should_stop_hook",
    "transform-context hook": "create_transform_context_hook",
    "prepare-next-turn hook": "create_prepare_next_turn_hook",
}
HOOK_ANSWERS = {
    "create_before_tool_call_hook": "allow",
    "create_after_tool_call_hook": "passthrough",
    "create_should_stop_hook": True,
    "create_transform_context_hook": lambda context: context,
}
EVERY_KIND = {
    "tool": (run_tool, lambda: Probe("tool answer")),
    **{
        name: (hook_in_a_tool_call(factory), lambda factory=factory: Probe(HOOK_ANSWERS.get(factory)))
        for name, factory in HOOKS.items()
    },
    "before-compact hook": (run_before_compact_hook, lambda: Probe("skip")),
    "pricing callback": (run_pricing, Probe),
    "pricing callback, continue_run": (run_pricing_continued, Probe),
    "pricing callback, branch summary": (run_pricing_of_a_branch_summary, Probe),
    "budget-exceeded hook": (run_budget, lambda: Probe(False)),
    "executor": (run_executor, lambda: Probe({"output": "done"})),
    "judge": (run_judge, lambda: Probe("abort: done")),
    "composite judge step handler": (run_step_handler, lambda: Probe("abort: done")),
    "composite judge fallback": (run_fallback_handler, lambda: Probe("abort: done")),
    "step builder": (run_step_builder, lambda: Probe(lambda builder: builder)),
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


def caller_values():
    return REQUEST_ID.get(), decimal.getcontext().prec


def as_caller(run):
    """Sets the caller's own values, runs, and gives the values the caller has afterwards."""
    REQUEST_ID.set("caller")
    decimal.getcontext().prec = 7
    run()
    return caller_values()


def from_the_main_thread(fake_llm, run):
    return contextvars.Context().run(as_caller, run)


def from_a_python_thread(fake_llm, run):
    after = []
    thread = threading.Thread(target=lambda: after.append(as_caller(run)))
    thread.start()
    thread.join(timeout=60)
    assert not thread.is_alive()
    return after[0]


def inside_a_callback(fake_llm, run):
    # A tool whose callable drives the run through a blocking call; its own answer to the model is
    # queued once that run has taken its answers.
    after = []

    def outer(args, ctx):
        after.append(as_caller(run))
        fake_llm.enqueue(answers.anthropic_text("outer done"))
        return "outer answer"

    fake_llm.enqueue(answers.anthropic_stream({"tool_use": {"id": "toolu_outer", "name": "outer", "input": {}}}))
    tool = korvo.create_tool("outer", "", "{}", outer)
    korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).tool(tool).build().prompt("go")
    return after[0]


PLACES = {
    "main thread": from_the_main_thread,
    "python thread": from_a_python_thread,
    "inside a callback": inside_a_callback,
}


@pytest.mark.parametrize("place", PLACES.values(), ids=PLACES.keys())
@pytest.mark.parametrize(("run", "make_probe"), EVERY_KIND.values(), ids=EVERY_KIND.keys())
def test_a_callback_neither_finds_nor_changes_the_values_of_the_code_that_waits_for_it(fake_llm, run, make_probe, place):
    # Where the call runs on the waiting thread itself (a pricing callback or a step builder under
    # a blocking call off the main thread, or nested in another callback), it still starts in a
    # context of its own and leaves the caller's as it was.
    probe = make_probe()
    after = place(fake_llm, lambda: run(fake_llm, probe))
    assert probe.seen, "the callback was not called"
    assert [(value, precision) for _, value, precision in probe.seen] == [("unset", DEFAULT_PRECISION)] * len(probe.seen)
    assert after == ("caller", 7)
