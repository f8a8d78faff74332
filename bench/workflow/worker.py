"""Runs one workflow loop in this fresh process and prints its measurements as JSON.

  python worker.py ENGINE STEPS DIR

A two-step loop a -> b -> a ... whose steps return the same small state, run until STEPS steps
have run. ENGINE is one of:
  korvo               json_transform steps, one condition-expression edge (a native judge)
  korvo-store         the same with a task store in DIR (the state file replaced after each save)
  korvo-py-judge      the same loop decided by a Python judge
  korvo-py-executor   the same loop with its steps done by a Python executor
  langgraph           a two-node StateGraph, no checkpointer
  langgraph-sqlite    the same with the SQLite checkpointer in DIR, synchronous=FULL

Before the timed runs, a short run of the same kind warms the process up (imports, first calls).
A short loop without durable saves takes a few milliseconds, so it is run several times (each
with a new engine or graph) and the median run counts.
"""

import json
import os
import sys
import time

WARM_UP_STEPS = 20
# Steps that the timed runs of a loop without durable saves add up to, at least (20 runs at most).
REPEATED_STEPS = 4000
STATE = {"n": 1}


def korvo_engine(kind, steps, directory):
    import korvo

    provider = korvo.create_openai_provider("key", base_url="http://127.0.0.1:9")
    executor = "json_transform"
    config = {"input": STATE}
    if kind == "korvo-py-executor":
        executor = "py"
        config = None
    steps_ = [{"id": step, "name": step.upper(), "executor": executor, "executor_config": config} for step in "ab"]
    edges = [
        {"from": "a", "to": "b", "condition": {"op": "eq", "pointer": "/n", "value": 1}},
        {"from": "b", "to": "a"},
    ]
    if kind == "korvo-py-judge":
        judge = korvo.create_judge(lambda context: "to:b" if context["step_id"] == "a" else "to:a")
    else:
        # Without a handler the composite judge decides by the edges, natively.
        judge = korvo.create_composite_judge()
    engine = korvo.WorkflowEngine({"entry_step": "a", "steps": steps_, "edges": edges}, provider, "m", judge,
                                  session_base_dir=os.path.join(directory, "sessions"))
    engine = engine.with_max_steps(steps)
    if kind == "korvo-py-executor":
        engine = engine.with_executor("py", korvo.create_executor(lambda context: {"output": '{"n":1}',
                                                                                   "structured": STATE}))
    if kind == "korvo-store":
        engine = engine.with_task_store(os.path.join(directory, "tasks"))
    return engine


class Clock:
    """Wall and CPU time (all threads) of what runs inside it."""

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.wall, time.process_time() - self.cpu


def run_korvo(kind, steps, directory):
    engine = korvo_engine(kind, steps, directory)
    with Clock() as clock:
        try:
            engine.run()
        except RuntimeError as error:
            # The loop never ends by itself: the step limit stops it.
            if "max_steps" not in str(error):
                raise
    records = len(engine.step_history())
    if records != steps:
        raise SystemExit(f"{kind}: {records} records, not {steps}")
    return clock


def langgraph_graph(kind, steps, directory):
    from typing import TypedDict

    from langgraph.graph import END, START, StateGraph

    class State(TypedDict):
        n: int
        count: int

    def a(state):
        return {"n": 1, "count": state["count"] + 1}

    def b(state):
        return {"n": 1, "count": state["count"] + 1}

    graph = StateGraph(State)
    graph.add_node("a", a)
    graph.add_node("b", b)
    graph.add_edge(START, "a")
    graph.add_conditional_edges("a", lambda state: END if state["count"] >= steps else "b")
    graph.add_conditional_edges("b", lambda state: END if state["count"] >= steps else "a")
    if kind == "langgraph-sqlite":
        import sqlite3

        from langgraph.checkpoint.sqlite import SqliteSaver

        connection = sqlite3.connect(os.path.join(directory, f"checkpoints-{steps}.sqlite"), check_same_thread=False)
        saver = SqliteSaver(connection)
        saver.setup()
        connection.execute("PRAGMA synchronous=FULL")
        return graph.compile(checkpointer=saver)
    return graph.compile()


def run_langgraph(kind, steps, directory):
    graph = langgraph_graph(kind, steps, directory)
    config = {"recursion_limit": steps + 10, "configurable": {"thread_id": f"t{steps}"}}
    with Clock() as clock:
        final = graph.invoke({"n": 0, "count": 0}, config)
    if final["count"] != steps:
        raise SystemExit(f"{kind}: {final['count']} steps, not {steps}")
    return clock


def state_kb(directory):
    """The size of the task's state file after the run, KB."""
    import korvo

    # The store's root holds more than task directories (the run locks' directory).
    root = os.path.join(directory, "tasks")
    [task] = korvo.WorkflowEngine.list_tasks(root)
    return os.path.getsize(os.path.join(root, task["task_id"], "workflow.json")) / 1024


def main():
    kind, steps, directory = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    run = run_korvo if kind.startswith("korvo") else run_langgraph
    warm = os.path.join(directory, "warm")
    os.makedirs(warm, exist_ok=True)
    run(kind, WARM_UP_STEPS, warm)
    durable = kind in ("korvo-store", "langgraph-sqlite")
    runs = 1 if durable else min(20, -(-REPEATED_STEPS // steps))
    clocks = []
    for index in range(runs):
        timed = os.path.join(directory, f"timed-{index}")
        os.makedirs(timed, exist_ok=True)
        clocks.append(run(kind, steps, timed))
    clock = sorted(clocks, key=lambda c: c.wall)[len(clocks) // 2]
    figures = {"ms_per_step": clock.wall * 1e3 / steps, "cpu_ms_per_step": clock.cpu * 1e3 / steps}
    if kind == "korvo-store":
        figures["state_kb"] = state_kb(os.path.join(directory, "timed-0"))
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
