"""Sub-agents of an LLM step against the fake LLM server, whose router answers the step's agent
(the parent) and its sub-agents (the children) each from a script of its own: what the parent is
told of its children, when, and that nothing of the step runs on after run() has returned."""

import itertools
import json
import os
import re
import subprocess
import sys
import threading
import time

import korvo
import pytest
from fake_llm import answers
from workflow_support import PATIENCE, workflow

END = korvo.create_judge(lambda c: "abort: done")
KEY = "sk-ant-test-7f3e9c2b41d84a6f"
PARENT = "PARENT TASK"


def first_text(body):
    return json.dumps(body["messages"][0])


def is_parent(body):
    return PARENT in first_text(body)


def child_tag(body):
    """The tag of a child's prompt "CHILD <tag>"."""
    found = re.search(r"CHILD (\w+)", first_text(body))
    return found and found.group(1)


def spawned_ids(body):
    return re.findall(r"Spawned agent '([^']+)'", json.dumps(body))


def last_tool_result(body):
    """The text of the last tool result the parent reads, or None."""
    content = body["messages"][-1]["content"]
    if isinstance(content, str):
        return None
    texts = []
    for block in content:
        if block.get("type") == "tool_result":
            inner = block["content"]
            texts.append(inner if isinstance(inner, str) else "".join(part.get("text", "") for part in inner))
    return "\n".join(texts) if texts else None


def call(name, **args):
    return answers.anthropic_stream(*[{"tool_use": {"id": f"toolu_{name}_{time.monotonic_ns()}", "name": name, "input": args}}])


def calls(*named):
    return answers.anthropic_stream(
        *[{"tool_use": {"id": f"toolu_{i}_{time.monotonic_ns()}", "name": name, "input": args}} for i, (name, args) in enumerate(named)]
    )


# The provider maker and the streamed answer of each protocol.
PROTOCOLS = {
    "anthropic": (korvo.create_anthropic_provider, answers.anthropic_stream),
    "openai": (korvo.create_openai_provider, answers.openai_stream),
}


def parent_bodies(fake_llm):
    return [r.json() for r in fake_llm.requests if is_parent(r.json())]


def run_step(fake_llm, tmp_path, parent, child, **options):
    """Runs the engine of `step_engine`; returns it."""
    e = step_engine(fake_llm, tmp_path, parent, child, **options)
    e.run()
    return e


def step_engine(fake_llm, tmp_path, parent, child, tools=(), allowed=("spawn_agent",), hooks=(), api="anthropic",
                configure=lambda e: e, prompt=PARENT):
    """An engine of one LLM step whose parent answers `parent(body, n)` (n counts its requests from
    1) and whose children answer `child(tag, body)`, with `hooks` in every harness of the step, on
    the protocol `api`, passed through `configure`; its sessions go under `tmp_path`/sessions. The
    step's prompt, which tells the parent's requests, holds PARENT."""
    counter = itertools.count(1)
    lock = threading.Lock()

    def route(request):
        body = request.json()
        if is_parent(body):
            with lock:
                n = next(counter)
            return parent(body, n)
        return child(child_tag(body), body)

    fake_llm.router = route
    provider = PROTOCOLS[api][0](KEY, base_url=fake_llm.url)
    step = {"id": "a", "name": "A", "prompt": prompt, "allowed_tools": list(allowed)}
    e = korvo.WorkflowEngine(workflow([step], []), provider, "claude-test", END, session_base_dir=str(tmp_path / "sessions"))
    for tool in tools:
        e = e.with_tool(tool)
    if hooks:
        e = e.with_hooks(list(hooks))
    return configure(e)


REFUSALS = {
    "401": (answers.error(401, {"type": "error", "error": {"type": "authentication_error", "message": f"invalid x-api-key {KEY}"}}), "unauthorized"),
    "404": (answers.error(404, {"type": "error", "error": {"type": "not_found_error", "message": "model: claude-nope"}}), "model: claude-nope"),
    "529": (answers.error(529, {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}), "Overloaded"),
    "cut": (answers.anthropic_text("a partial answer that the service never ends " * 20, close_at=400), "llm provider error"),
}


def child_answer(kind):
    if kind == "done":
        return answers.anthropic_text("the child's answer")
    if kind == "aborted":
        return dict(answers.anthropic_text("too late"), delay=60)
    return REFUSALS[kind][0]


def ended_parent(kind, way):
    """The parent's script: spawn a child, then (by `way`) wait for its end through
    await_subagent_reply or by asking query_subagent until it has ended (its result then comes
    by delivery); aborting it first when `kind` is "aborted"; then answer. Also the event set
    once the parent asks after its first turn."""
    state = {"asked again": threading.Event()}

    def parent(body, n):
        if n == 1:
            return call("spawn_agent", prompt="CHILD one")
        state["asked again"].set()
        [child] = spawned_ids(body)
        seen = last_tool_result(body) or ""
        said = json.dumps(body["messages"])
        if kind == "aborted" and "abort_subagent" not in said:
            return call("abort_subagent", agent_id=child)
        if way == "await" and "await_subagent_reply" not in said:
            return call("await_subagent_reply", **{"from": child, "timeout": 20})
        if way == "delivery" and not state.get("ended"):
            if seen.startswith(f"{child}: ") and not seen.startswith(f"{child}: running"):
                state["ended"] = True
                return answers.anthropic_text("noted")
            return dict(call("query_subagent", agent_id=child), delay=0.05)
        return answers.anthropic_text("noted")

    return parent, state["asked again"]


@pytest.mark.parametrize("way", ["delivery", "await"])
@pytest.mark.parametrize("kind", ["done", "401", "404", "529", "cut", "aborted"])
def test_a_child_reaches_its_parent_as_what_happened_to_it(fake_llm, tmp_path, kind, way):
    parent, asked_again = ended_parent(kind, way)

    def child(tag, body):
        # Ends once the parent's first turn is over, so that its end is not delivered before the
        # parent waits for it.
        asked_again.wait(10)
        return child_answer(kind)

    run_step(fake_llm, tmp_path, parent, child)
    sent = parent_bodies(fake_llm)
    [child] = spawned_ids(sent[-1])
    seen = json.dumps(sent[-1]["messages"], ensure_ascii=False)
    assert KEY not in json.dumps([r.json() for r in fake_llm.requests if is_parent(r.json())])

    if way == "await":
        awaited = next(last_tool_result(b) for b in sent if "await_subagent_reply" in json.dumps(b["messages"][-2:-1]))
        expected = {
            "done": f"[agent '{child}' completed] the child's answer",
            "aborted": f"[agent '{child}' aborted]",
        }.get(kind, f"[agent '{child}' failed] ")
        assert awaited.startswith(expected), awaited
        if kind not in ("done", "aborted"):
            assert REFUSALS[kind][1] in awaited
        # Handed to the wait, it is not delivered a second time.
        assert f"[Sub-agent '{child}'" not in seen
    else:
        queried = [last_tool_result(b) for b in sent if "query_subagent" in json.dumps(b["messages"][-2:])]
        status = {"done": "done", "aborted": "aborted"}.get(kind, "failed")
        assert queried[-1] == f"{child}: {status}", queried
        if kind == "done":
            assert seen.count(f"[Sub-agent '{child}' completed]\\nthe child's answer") == 1
        elif kind == "aborted":
            assert f"[Sub-agent '{child}'" not in seen
        else:
            assert seen.count(f"[Sub-agent '{child}' failed]") == 1 and REFUSALS[kind][1] in seen
        assert f"[Sub-agent '{child}' completed]" in seen or kind != "done"
    if kind != "done":
        assert f"'{child}' completed]" not in seen


def test_results_that_arrived_reach_the_parent_at_its_next_turn_or_await(fake_llm, tmp_path):
    children = [f"c{i}" for i in range(6)]
    ids = {}
    asked_again = threading.Event()

    def parent(body, n):
        if n == 1:
            return calls(*[("spawn_agent", {"prompt": f"CHILD {tag}"}) for tag in children])
        asked_again.set()
        for tag, child in zip(children, spawned_ids(body)):
            ids[tag] = child
        if n == 2:
            # Given a moment, so that every child has ended before this turn's tool runs.
            return dict(call("noop"), delay=1.0)
        if n == 3:
            return dict(call("await_subagent_reply", timeout=5), delay=1.5)
        if n == 4:
            return calls(
                ("await_subagent_reply", {"from": ids["c0"], "timeout": 5}),
                ("await_subagent_reply", {"from": "no-such-agent", "timeout": 5}),
            )
        return answers.anthropic_text("all in")

    def child(tag, body):
        # Once the parent's first turn is over, the first three answer at once and the others
        # while the parent waits for its third answer.
        asked_again.wait(10)
        return dict(answers.anthropic_text(f"answer of {tag}"), delay=0 if tag in children[:3] else 1.6)

    noop = korvo.create_tool("noop", "", "{}", lambda args, ctx: "ok")
    e = run_step(fake_llm, tmp_path, parent, child, tools=[noop], allowed=("spawn_agent", "noop"))
    sent = parent_bodies(fake_llm)
    assert len(sent) == 5

    # The turn after noop reads what had arrived by then, steered in after its tool result.
    third = json.dumps(sent[2]["messages"][-1])
    assert all(f"answer of {tag}" in third for tag in children[:3]), third
    # The await takes what arrived since, all of it at once.
    awaited = last_tool_result(sent[3])
    assert all(f"[agent '{ids[tag]}' completed] answer of {tag}" in awaited for tag in children[3:]), awaited
    # A child whose result was delivered, and an id that names no agent, are answered at once.
    assert last_tool_result(sent[4]) == (
        f"[agent '{ids['c0']}' done] Already delivered earlier in this conversation.\nAgent 'no-such-agent' not found."
    )
    # Every result reached the parent once.
    seen = json.dumps(sent[-1]["messages"])
    assert [seen.count(f"answer of {tag}") for tag in children] == [1] * len(children)
    # Each request served (10 input tokens) counts once in the step, a result awaited twice too.
    [record] = e.step_history()
    assert record["result"]["cost"]["total_input_tokens"] == 10 * len(fake_llm.requests)


@pytest.mark.parametrize("priced", ["engine", "step"])
@pytest.mark.parametrize("api", PROTOCOLS)
def test_what_children_spend_counts_in_the_step_and_its_budget_however_they_end(fake_llm, tmp_path, api, priced):
    """Three children each make a call (to a tool they lack); then "done" answers, "failed" is
    refused and "aborted" is aborted by the parent while its second call waits. Every call that
    reported usage counts in the step's totals once, at the step's prices for the model called
    (set for every harness of the step, or for the step's agent alone), and the step's budget
    sees them."""
    stream = PROTOCOLS[api][1]

    def tool_call(*named):
        return stream(*[{"tool_use": {"id": f"call_{i}_{time.monotonic_ns()}", "name": name, "input": args}}
                        for i, (name, args) in enumerate(named)])

    def say(text):
        return stream({"text": text})

    lock = threading.Lock()
    asked = {"done": 0, "failed": 0, "aborted": 0}
    second_call_of_aborted = threading.Event()

    def child(tag, body):
        with lock:
            asked[tag] += 1
            n = asked[tag]
        if n == 1:
            return tool_call(("look", {}))
        if tag == "done":
            return say("the child's answer")
        if tag == "failed":
            return answers.error(401, {"error": {"type": "authentication_error", "message": "no"}})
        second_call_of_aborted.set()
        return dict(say("too late"), delay=60)

    def parent(body, n):
        if n == 1:
            return tool_call(*[("spawn_agent", {"prompt": f"CHILD {tag}"}) for tag in asked])
        ids = dict(zip(asked, spawned_ids(body)))
        if n == 2:
            return tool_call(*[("await_subagent_reply", {"from": ids[tag], "timeout": 20}) for tag in ("done", "failed")])
        if n == 3:
            second_call_of_aborted.wait(20)
            return tool_call(("abort_subagent", {"agent_id": ids["aborted"]}))
        return say("noted")

    seen = []
    # 10 input and 5 output tokens a call, at one dollar an input token: the parent's four calls
    # cost 40, its children's four 40 more.
    prices = korvo.create_pricing_provider({"claude-test": {"input_per_mtok": 1e6}})

    def budget(builder):
        # Without the budget the step's agent would never stop.
        keep_going = korvo.create_should_stop_hook(lambda ctx: False)
        exceeded = korvo.create_budget_exceeded_hook(lambda cost, limit: seen.append(cost["total_cost"]) or False)
        if priced == "step":
            builder = builder.pricing(prices)
        return builder.should_stop_hook(keep_going).budget(75.0, exceeded)

    def configure(e):
        return (e.with_pricing(prices) if priced == "engine" else e).with_step_builder("a", budget)

    e = run_step(fake_llm, tmp_path, parent, child, api=api, configure=configure)
    assert asked == {"done": 2, "failed": 2, "aborted": 2}
    # The children's spending passed the limit at the parent's first final answer, which ended the
    # run as the parent's own spending would have.
    assert len(parent_bodies(fake_llm)) == 4
    assert seen == [80.0]
    [record] = e.step_history()
    cost = record["result"]["cost"]
    assert (cost["total_input_tokens"], cost["total_output_tokens"], cost["total_cost"]) == (80, 40, 80.0)
    assert [(m["input_tokens"], m["call_count"], m["cost"]) for m in cost["by_model"].values()] == [(80, 8, 80.0)]
    assert e.total_cost() == cost


@pytest.mark.parametrize("end", ["cancelled", "failed"])
@pytest.mark.parametrize("api", PROTOCOLS)
def test_what_a_cancelled_or_failed_step_spent_counts(fake_llm, tmp_path, api, end):
    """The step's agent makes a call that spawns three children, which make a call each; its next
    call is then cancelled while it waits, or refused. The four calls count once each in
    total_cost(), in the cost of the record that ended the step (the cancel's, or the failure's)
    and in the task store: on OpenAI's protocol the input tokens are the prompt's less the cached
    ones, which count as cache reads."""
    stream = PROTOCOLS[api][1]
    children_counted = threading.Event()
    second_call = threading.Event()

    def children_answers():
        """The session files of the children that hold their answers, which are written after
        their calls were counted."""
        return [p for p in tmp_path.rglob("sub-agents/*/entries.jsonl") if "answer of" in p.read_text()]

    def parent(body, n):
        if n == 1:
            return stream(*[{"tool_use": {"id": f"call_{i}", "name": "spawn_agent", "input": {"prompt": f"CHILD c{i}"}}}
                            for i in range(3)], usage={"input_tokens": 100, "output_tokens": 10})
        deadline = time.monotonic() + PATIENCE
        while len(children_answers()) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        if len(children_answers()) == 3:
            children_counted.set()
        second_call.set()
        if end == "failed":
            return answers.error(401, {"error": {"type": "authentication_error", "message": "no"}})
        return dict(stream({"text": "too late"}), delay=60)

    def child(tag, body):
        return stream({"text": f"answer of {tag}"}, usage={"input_tokens": 1000, "output_tokens": 20, "cache_read_tokens": 400})

    prices = korvo.create_pricing_provider(
        {"claude-test": {"input_per_mtok": 1e6, "output_per_mtok": 2e6, "cache_read_per_mtok": 1e5}})
    store = str(tmp_path / "store")
    e = step_engine(fake_llm, tmp_path, parent, child, api=api, configure=lambda e: e.with_pricing(prices).with_task_store(store))
    if end == "failed":
        with pytest.raises(RuntimeError, match="^task failed: step 'a' failed: "):
            e.run()
    else:
        thread = threading.Thread(target=e.run)
        thread.start()
        assert second_call.wait(PATIENCE)
        e.cancel("stop")
        thread.join(PATIENCE)
    assert children_counted.is_set() and e.state() == end

    children_input = 1000 if api == "anthropic" else 600
    served = (100 + 3 * children_input, 10 + 3 * 20, 3 * 400)
    cost = e.total_cost()
    assert (cost["total_input_tokens"], cost["total_output_tokens"], cost["total_cache_read_tokens"]) == served
    assert cost["total_cost"] == pytest.approx(served[0] + 2 * served[1] + 0.1 * served[2])
    assert [(m["input_tokens"], m["call_count"]) for m in cost["by_model"].values()] == [(served[0], 4)]
    history = e.step_history()
    [ended] = history
    assert ended["result"] is None and ended["cost"] == cost
    if end == "cancelled":
        assert ended["transition"] == {"type": "abort", "reason": "cancelled: stop"}
    else:
        assert ended["transition"]["type"] == "fail"
        assert ended["transition"]["reason"].startswith("step 'a' failed: ")
    restored = korvo.WorkflowEngine.restore(store, e.task_id(), PROTOCOLS[api][0](KEY, base_url=fake_llm.url), "claude-test", END)
    assert restored.total_cost() == cost and restored.step_history() == history


def test_nothing_of_a_step_runs_on_after_run_returns(fake_llm, tmp_path):
    for round_ in range(30):
        fake_llm.reset()
        last_answer = threading.Event()
        # In the first round the child c0 is also held past the parent's last answer, in an
        # after-turn hook let go only once run() has returned and the sessions were read: the
        # step's end gives the hook up, and what c0 does once the hook returns must show below.
        held, released = threading.Event(), threading.Event()

        def hold(context, held=held, released=released, round_=round_):
            if round_ == 0 and "c0 holds" in json.dumps(context["new_messages"]):
                held.set()
                released.wait(10)

        def parent(body, n, last_answer=last_answer, held=held, round_=round_):
            if n == 1:
                return calls(*[("spawn_agent", {"prompt": f"CHILD c{i}"}) for i in range(20)])
            if round_ == 0:
                held.wait(10)
            last_answer.set()
            return dict(answers.anthropic_text("done" if n == 2 else "again"), delay=0.2)

        def child(tag, body, last_answer=last_answer, round_=round_):
            if tag == "c0" and round_ == 0:
                return answers.anthropic_text("c0 holds")
            # The children end around the parent's last answer, a little before it and after it.
            last_answer.wait(10)
            return dict(answers.anthropic_text(f"answer of {tag}"), delay=0.2 + 0.003 * (int(tag[1:]) - 5))

        e = run_step(fake_llm, tmp_path / str(round_), parent, child, hooks=[korvo.create_after_turn_hook(hold)])
        returned = time.time()
        assert held.is_set() or round_ != 0

        def sessions(base=tmp_path / str(round_)):
            return {p: p.read_bytes() for p in base.rglob("entries.jsonl")}

        written = sessions()
        released.set()
        time.sleep(0.5)
        # The server stamps a request when its bytes arrive, however late its threads read it:
        # any stamped after the return was sent after it.
        late = [(round(r.arrived_at - returned, 3), first_text(r.json())) for r in fake_llm.requests if r.arrived_at > returned]
        assert late == [], f"round {round_}"
        assert sessions() == written, f"round {round_}"
        assert e.state() == "succeeded"


def test_a_step_cancelled_while_it_spawns_starts_no_child_and_writes_nothing_once_run_returns(fake_llm, tmp_path):
    """cancel() while the step's agent spawns 30 children in one batch: once run() has returned, no
    request of the step reaches the service, no session directory is made and no session file
    changes. The cancel comes at moments across the batch (as the answer of 30 calls is sent, or
    as the first child asks, a few milliseconds later from round to round); the rounds run one
    after another and what each left is looked at again a second after the last has returned."""
    rounds = 30
    returned, trees = {}, {}

    def tree(base):
        """Every path below `base` with its size and time of change: cheap, so that the server's
        threads, which take turns with this one, record the requests that come meanwhile at once."""
        found = {}
        for directory, _, files in os.walk(base):
            found[directory] = None
            for name in files:
                path = os.path.join(directory, name)
                try:
                    status = os.stat(path)
                except FileNotFoundError:  # a temporary file renamed meanwhile
                    continue
                found[path] = (status.st_size, status.st_mtime_ns)
        return found

    for round_ in range(rounds):
        batch_sent, child_asked = threading.Event(), threading.Event()

        # A request of an earlier round that the server reads only now reaches this round's router:
        # it answers, and moves nothing here.
        def parent(body, n, batch_sent=batch_sent, round_=round_):
            if n == 1 and f" r{round_}" in first_text(body):
                batch_sent.set()
                return calls(*[("spawn_agent", {"prompt": f"CHILD r{round_}c{i}"}) for i in range(30)])
            return answers.anthropic_text("done")

        def child(tag, body, child_asked=child_asked, round_=round_):
            if tag.startswith(f"r{round_}c"):
                child_asked.set()
            return dict(answers.anthropic_text(f"answer of {tag}"), delay=0.1)

        base = tmp_path / str(round_)
        e = step_engine(fake_llm, base, parent, child, prompt=f"{PARENT} r{round_}")
        trigger, pause = (batch_sent, child_asked)[round_ % 2], 0.003 * (round_ // 2 % 5)

        def cancel(e=e, trigger=trigger, pause=pause):
            assert trigger.wait(PATIENCE)
            time.sleep(pause)
            e.cancel("stop")

        canceller = threading.Thread(target=cancel)
        canceller.start()
        e.run()
        returned[round_] = time.time()
        trees[round_] = tree(base)
        canceller.join(PATIENCE)
        assert e.state() == "cancelled"

    time.sleep(1.0)
    problems = []
    for round_ in range(rounds):
        now = tree(tmp_path / str(round_))
        made = sorted(set(now) - set(trees[round_]))
        changed = sorted(p for p in trees[round_] if now.get(p) != trees[round_][p])
        if made or changed:
            problems.append((round_, "made", made[:3], "changed", changed[:3]))
    for request in fake_llm.requests:
        text = first_text(request.json())
        round_ = int(re.search(r" r(\d+)", text).group(1))
        # Stamped when its bytes arrived, however late the server's threads read it.
        if request.arrived_at > returned[round_]:
            problems.append((round_, "asked", round(request.arrived_at - returned[round_], 3), text[:60]))
    assert problems == [], f"{len({p[0] for p in problems})} of {rounds} rounds"


# Runs one LLM step in a process of its own against the fake server at argv[1]: the parent spawns
# a child, and a hook of kind argv[2] holds that child (only) until the script sets an event, which
# it does once run() has returned; argv[3] "cancel" cancels the engine while the child is held.
# Prints what it saw as JSON: when run() returned, the state, whether the hold had begun and ended
# by then, and the session files that changed after the hold was let go.
HELD_CHILD = r"""
import json, pathlib, sys, threading, time
import korvo
from workflow_support import workflow

url, kind, end, held_file = sys.argv[1:5]
base = pathlib.Path(held_file).parent / "sessions"
held, release, ended = threading.Event(), threading.Event(), threading.Event()

# What shows the child's call of the hook: its prompt before its answer, its answer after it.
mark = "child done" if kind in ("should_stop", "after_turn") else "CHILD"

def hook(context):
    text = json.dumps(context, default=str)
    if "PARENT TASK" not in text and mark in text and not held.is_set():
        held.set()
        pathlib.Path(held_file).write_text("held")
        release.wait(60)
        ended.set()
    return {"should_stop": True, "transform_context": context}.get(kind)

make = getattr(korvo, f"create_{kind}_hook")
provider = korvo.create_anthropic_provider("sk-ant-test-key", base_url=url)
step = {"id": "a", "name": "A", "prompt": "PARENT TASK", "allowed_tools": ["spawn_agent"]}
judge = korvo.create_judge(lambda c: "abort: done")
e = korvo.WorkflowEngine(workflow([step], []), provider, "claude-test", judge, session_base_dir=str(base))
e = e.with_hooks([make(hook)])
if end == "cancel":
    threading.Thread(target=lambda: (held.wait(30), time.sleep(0.3), e.cancel("stop")), daemon=True).start()
e.run()
returned = time.time()
seen = {"returned": returned, "state": e.state(), "held": held.is_set(), "ended": ended.is_set()}
def files():
    return {str(p): p.read_bytes() for p in base.rglob("*") if p.is_file()}

before = files()
release.set()
ended.wait(5)
time.sleep(0.5)
after = files()
seen["changed"] = sorted(p for p in after if after[p] != before.get(p))
print(json.dumps(seen))
"""


@pytest.mark.parametrize("end", ["plain", "cancel"])
@pytest.mark.parametrize("kind", ["before_run", "transform_context", "should_stop", "after_turn"])
def test_a_step_ends_without_waiting_for_a_child_held_in_a_hook(fake_llm, tmp_path, kind, end):
    """A child's hook that waits for something that comes only after run() has returned (a human, an
    event) is given up at the step's end: run() returns, and what the child does once the hook
    returns reaches neither the service nor the store."""
    held_file = tmp_path / "held"
    counter = itertools.count(1)

    def route(request):
        body = request.json()
        if not is_parent(body):
            return answers.anthropic_text("child done")
        if next(counter) == 1:
            return call("spawn_agent", prompt="CHILD one")
        # The parent's last answer, once the child is held; slow enough to be cancelled first.
        deadline = time.monotonic() + 10
        while not held_file.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        return dict(answers.anthropic_text("parent done"), delay=0 if end == "plain" else 20)

    fake_llm.router = route
    script = tmp_path / "held_child.py"
    script.write_text(HELD_CHILD)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(korvo.__file__), os.path.dirname(__file__)]))
    try:
        done = subprocess.run(
            [sys.executable, str(script), fake_llm.url, kind, end, str(held_file)],
            capture_output=True, text=True, env=env, timeout=40,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("run() did not return while a child was held in its hook")
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["held"] and not seen["ended"], seen
    assert seen["state"] == ("succeeded" if end == "plain" else "cancelled")
    assert seen["changed"] == []
    late = [first_text(r.json()) for r in fake_llm.requests if r.arrived_at > seen["returned"]]
    assert late == []
