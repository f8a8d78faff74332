"""Objects of the module tied to each other through Python callables are freed by the cycle
collector, with their threads and descriptors; what a run in progress needs stays alive."""

import contextlib
import gc
import os
import threading
import time
import weakref

import korvo
import pytest
from fake_llm import answers
from workflow_support import engine, provider, two_steps, workflow


def threads_and_fds():
    # Native threads too: threading.active_count() sees only Python's.
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def quiet_counts():
    """The counts once collecting and finished threads leaving no longer change them."""
    previous = None
    for _ in range(100):
        gc.collect()
        counts = threads_and_fds()
        if counts == previous:
            break
        previous = counts
        time.sleep(0.05)
    return counts


def counts_back_to(before, timeout=10):
    """The counts once neither is above `before` (threads of a freed harness may still be
    leaving; idle threads of the runtime may have gone), or as they are when the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        gc.collect()
        counts = threads_and_fds()
        if (counts[0] <= before[0] and counts[1] <= before[1]) or time.monotonic() > deadline:
            return counts
        time.sleep(0.05)


def tool_call(name):
    return answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": name, "input": {}}})


def steering_harness(fake_llm):
    """A harness whose tool steers the harness itself, after one run that called the tool. Its
    provider's connections hold a thread and descriptors."""
    mine = []

    def steer(args, ctx):
        mine[0].steer("and then?")
        return "steered"

    llm = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = korvo.HarnessBuilder("m").provider("*", llm).tool(korvo.create_tool("steer", "", "{}", steer)).build()
    mine.append(harness)
    fake_llm.enqueue(tool_call("steer"), answers.anthropic_text("done"))
    harness.prompt("go")
    return weakref.ref(harness)


def test_harnesses_whose_tool_steers_them_are_freed_with_their_threads_and_fds(fake_llm):
    steering_harness(fake_llm)  # the runtime's own threads are started by the first run
    before = quiet_counts()
    harnesses = [steering_harness(fake_llm) for _ in range(300)]
    gc.collect()
    assert sum(h() is not None for h in harnesses) == 0
    after = counts_back_to(before)
    assert after[0] <= before[0] and after[1] <= before[1], (before, after)


def executing_engine():
    """An engine whose Python executor asks the engine itself, after one run."""
    mine = []

    def execute(ctx):
        return {"output": mine[0].task_id()}

    wf = workflow([{"id": "a", "name": "A", "executor": "mine"}], [])
    e = engine(wf, korvo.create_judge(lambda c: "abort: done")).with_executor("mine", korvo.create_executor(execute))
    mine.append(e)
    e.run()
    return weakref.ref(e)


def test_engines_whose_executor_refers_to_them_are_freed():
    executing_engine()
    before = quiet_counts()
    engines = [executing_engine() for _ in range(500)]
    gc.collect()
    assert sum(e() is not None for e in engines) == 0
    after = counts_back_to(before)
    assert after[0] <= before[0] and after[1] <= before[1], (before, after)


def builder_with(add):
    """A builder holding what add(builder, refer) gives it, where refer() refers to the builder."""
    builder = korvo.HarnessBuilder("m")
    add(builder, lambda *args: builder)
    return builder


def engine_with(add, judge=lambda refer: korvo.create_judge(lambda c: "abort: done")):
    """An engine holding what add(engine, refer) gives it, where refer() refers to the engine."""
    mine = []
    e = engine(two_steps(), judge(lambda *args: mine))
    add(e, lambda *args: mine)
    mine.append(e)
    return e


def harness_built_with_a_tool():
    mine = []
    tool = korvo.create_tool("t", "", "{}", lambda *args: mine)
    mine.append(korvo.HarnessBuilder("m").provider("*", provider()).tool(tool).build())
    return mine[0]


def harness_with_own_tools():
    mine = []
    harness = korvo.HarnessBuilder("m").provider("*", provider()).build()
    harness.set_tools([korvo.create_tool("t", "", "{}", lambda *args: mine)])
    mine.append(harness)
    return harness


def composite(refer):
    judge = korvo.create_composite_judge()
    judge.on("a", refer)
    judge.fallback(refer)
    return judge


class Agent:
    """The usual shape of a program: one object holding a tool and the harness built with it,
    the tool being one of its methods."""

    def __init__(self):
        self.tool = korvo.create_tool("look", "", "{}", self.look)
        self.harness = korvo.HarnessBuilder("m").provider("*", provider()).tool(self.tool).build()

    def look(self, args, ctx):
        return self.harness.phase()


def tool_of_its_own():
    mine = []
    tool = korvo.create_tool("t", "", "{}", lambda *args: mine)
    mine.append(tool)
    return tool


def nothing(e, refer):
    pass


CYCLES = {
    "builder, hooks": lambda: builder_with(lambda b, refer: b.hooks([korvo.create_before_turn_hook(refer)])),
    "builder, should-stop hook": lambda: builder_with(lambda b, refer: b.should_stop_hook(korvo.create_should_stop_hook(refer))),
    "builder, tool": lambda: builder_with(lambda b, refer: b.tool(korvo.create_tool("t", "", "{}", refer))),
    "builder, plugin": lambda: builder_with(
        lambda b, refer: b.plugin(korvo.create_plugin("p", [korvo.create_tool("t", "", "{}", refer)], [korvo.create_after_turn_hook(refer)]))
    ),
    "builder, pricing": lambda: builder_with(lambda b, refer: b.pricing(korvo.create_pricing_provider_callback(refer))),
    "builder, budget": lambda: builder_with(lambda b, refer: b.budget(1.0, korvo.create_budget_exceeded_hook(refer))),
    "harness built with a tool": harness_built_with_a_tool,
    "harness, set_tools": harness_with_own_tools,
    "an object holding a tool and its harness": Agent,
    "tool": tool_of_its_own,
    "engine, judge": lambda: engine_with(nothing, judge=korvo.create_judge),
    "engine, composite judge": lambda: engine_with(nothing, judge=composite),
    "engine, executor": lambda: engine_with(lambda e, refer: e.with_executor("x", korvo.create_executor(refer))),
    "engine, tool": lambda: engine_with(lambda e, refer: e.with_tool(korvo.create_tool("t", "", "{}", refer))),
    "engine, hooks": lambda: engine_with(lambda e, refer: e.with_hooks([korvo.create_before_run_hook(refer)])),
    "engine, pricing": lambda: engine_with(lambda e, refer: e.with_pricing(korvo.create_pricing_provider_callback(refer))),
    "engine, step builder": lambda: engine_with(lambda e, refer: e.with_step_builder("a", refer)),
    "engine, step plugin": lambda: engine_with(
        lambda e, refer: e.with_step_plugin("a", korvo.create_plugin("p", [korvo.create_tool("t", "", "{}", refer)]))
    ),
}


@pytest.mark.parametrize("make", CYCLES.values(), ids=CYCLES.keys())
def test_a_cycle_through_a_callable_is_collected(make):
    dead = weakref.ref(make())
    gc.collect()
    assert dead() is None


def test_what_a_cycle_holds_lives_while_something_outside_it_holds_that():
    """A tool held from outside keeps its callable, and the harness that callable refers to."""
    mine = []
    tool = korvo.create_tool("t", "", "{}", lambda *args, mine=mine: mine)
    mine.append(korvo.HarnessBuilder("m").provider("*", provider()).tool(tool).build())
    harness = weakref.ref(mine[0])
    del mine
    gc.collect()
    assert harness() is not None
    del tool
    gc.collect()
    assert harness() is None


@contextlib.contextmanager
def collecting_on_another_thread():
    """Runs the cycle collector over and over on a thread of its own for the duration."""
    stop = threading.Event()

    def collect():
        while not stop.is_set():
            gc.collect()

    collector = threading.Thread(target=collect)
    collector.start()
    try:
        yield
    finally:
        stop.set()
        collector.join()


COLLECTED_AROUND_RUNS = """
import gc, sys, weakref
sys.path[:0] = [{tests!r}, {here!r}]
import korvo
from fake_llm import FakeLlmServer, answers
from test_reference_cycles import collecting_on_another_thread

with collecting_on_another_thread(), FakeLlmServer() as server:
    llm = korvo.create_anthropic_provider("key", base_url=server.url)
    freed = []
    for round_ in range(60):
        mine = []

        def steer(args, ctx, mine=mine):
            gc.collect()  # while the run holds the harness
            mine[0].steer("and then?")
            return "steered"

        harness = korvo.HarnessBuilder("m").provider("*", llm).tool(korvo.create_tool("steer", "", "{{}}", steer)).build()
        mine.append(harness)
        call = {{"tool_use": {{"id": "toolu_1", "name": "steer", "input": {{}}}}}}
        server.enqueue(answers.anthropic_stream(call), answers.anthropic_text("done"))
        harness.prompt("go")
        freed.append(weakref.ref(harness))
        del harness, mine, steer
        gc.collect()  # as the run has just ended
gc.collect()
assert sum(ref() is not None for ref in freed) == 0
print("ok")
"""


def test_collecting_while_runs_start_and_end_neither_crashes_nor_hangs(run_python):
    here = os.path.dirname(os.path.abspath(__file__))
    result = run_python(COLLECTED_AROUND_RUNS.format(tests=os.path.dirname(here), here=here))
    assert result.stdout.strip() == "ok"


class Looker:
    """An object that only a tool's callable (its bound method) holds. It counts, where it
    outlives it, the calls made after the collector finalized it."""

    def __init__(self, late_calls):
        self.finalized = False
        self.late_calls = late_calls

    def look(self, args, ctx):
        if self.finalized:
            self.late_calls.append(1)
        return "seen"

    def __del__(self):
        self.finalized = True


def test_an_object_a_running_tool_calls_is_never_finalized_by_a_collection_on_another_thread(fake_llm):
    """Native threads take and drop the tool's callable while the collector runs on another thread:
    what the tool holds stays reachable whatever moment a collection falls on."""
    late_calls = []
    looker = Looker(late_calls)
    alive = weakref.ref(looker)
    tool = korvo.create_tool("look", "", "{}", looker.look)
    del looker
    llm = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = korvo.HarnessBuilder("m").provider("*", llm).tool(tool).build()
    calls = [{"tool_use": {"id": f"toolu_{n}", "name": "look", "input": {}}} for n in range(8)]
    with collecting_on_another_thread():
        for _ in range(60):
            fake_llm.enqueue(answers.anthropic_stream(*calls), answers.anthropic_text("done"))
            harness.prompt("go")
    assert (alive() is not None, len(late_calls)) == (True, 0)
