"""A process forked after korvo ran (os.fork, multiprocessing's fork start method) can use korvo.

Each scenario runs in a fresh interpreter, which does its parent's work and forks; the parent
waits for its children with a time limit, so a child that hangs fails the test, not the suite."""

import subprocess
from pathlib import Path

import pytest
from fake_llm import answers
from fake_llm.reading import tool_result_of

GUARD_DELAY_SHIM = Path(__file__).resolve().parent.parent / "cpp" / "support" / "guard_delay_shim.cc"

COMMON = """
import asyncio, json, os, sys, threading, time
import korvo

URL = os.environ["FAKE_URL"]


def harness(**tools):
    provider = korvo.create_anthropic_provider("key", base_url=URL)
    builder = korvo.HarnessBuilder("m").provider("*", provider)
    for name, callback in tools.items():
        builder = builder.tool(korvo.create_tool(name, "", "{}", callback))
    return builder.build()


def workflow_run():
    steps = [
        {"id": "a", "name": "A", "executor": "json_transform", "executor_config": {"input": {"n": 1}}},
        {"id": "b", "name": "B", "executor": "json_transform"},
    ]
    wf = {"entry_step": "a", "steps": steps, "edges": [{"from": "a", "to": "b"}]}
    provider = korvo.create_openai_provider("key", base_url="http://127.0.0.1:9")
    engine = korvo.WorkflowEngine(wf, provider, "m", korvo.create_judge(lambda c: "abort: done"))
    assert engine.run() is None
    return engine.state()


def wait_for_child(pid, limit=30):
    deadline = time.monotonic() + limit
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            sys.exit("the child hung")
        time.sleep(0.02)
"""

# The child prompts the harness its parent built and used, and one of its own, right after the
# parent's prompt (while the parent's runtime threads wait idle). It may not send on the parent's
# connection: it says which prompt is whose through the text.
FORK_AFTER_A_PROMPT = """
parents = harness()
parents.prompt("parent's first")
workflow_run()
pid = os.fork()
if pid == 0:
    parents.prompt("child's on the parent's harness")
    harness().prompt("child's on its own harness")
    assert workflow_run() == "succeeded"
    sys.exit(0)
assert wait_for_child(pid) == 0, "the child failed"
parents.prompt("parent's after the child")
"""

# Workers forked by a multiprocessing pool each prompt a harness and run a workflow.
FORKED_POOL_WORKERS = """
import multiprocessing


def work(number):
    harness().prompt(f"worker {number}")
    return workflow_run()


harness().prompt("parent's")
workflow_run()
with multiprocessing.get_context("fork").Pool(3) as pool:
    try:
        states = pool.map_async(work, range(3)).get(timeout=30)
    except multiprocessing.TimeoutError:
        sys.exit("a worker hung")
assert states == ["succeeded"] * 3, states
"""

# An async tool's coroutine goes to the loop registered in the parent, which runs on a thread of
# the parent; the child has no such thread and runs the coroutine itself.
ASYNC_TOOL_WITH_THE_PARENTS_LOOP = """
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
korvo.set_event_loop(loop)


async def look(args, ctx):
    await asyncio.sleep(0)
    return "seen"


looking = harness(look=look)
looking.prompt("parent's")
pid = os.fork()
if pid == 0:
    looking.prompt("child's")
    os._exit(0)
assert wait_for_child(pid) == 0, "the child failed"
"""


def look_call():
    return answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "look", "input": {}}})


def texts(count):
    return [answers.anthropic_text("done") for _ in range(count)]


def prompt_text(request):
    content = [m for m in request.json()["messages"] if m["role"] == "user"][-1]["content"]
    return content if isinstance(content, str) else "".join(block.get("text", "") for block in content)


def test_a_child_forked_after_a_prompt_prompts_on_connections_of_its_own(run_python, fake_llm):
    fake_llm.enqueue(*texts(4))
    run_python(COMMON + FORK_AFTER_A_PROMPT, env={"FAKE_URL": fake_llm.url})
    port = {prompt_text(request): request.client_port for request in fake_llm.requests}
    assert len(port) == 4, port
    assert port["child's on the parent's harness"] != port["parent's first"], "the child sent on its parent's connection"


def test_forked_pool_workers_prompt_and_run_workflows(run_python, fake_llm):
    fake_llm.enqueue(*texts(4))
    run_python(COMMON + FORKED_POOL_WORKERS, env={"FAKE_URL": fake_llm.url})
    assert sorted(prompt_text(request) for request in fake_llm.requests) == ["parent's", "worker 0", "worker 1", "worker 2"]


def test_a_forked_childs_async_tool_does_not_wait_for_the_parents_loop(run_python, fake_llm):
    fake_llm.enqueue(look_call(), *texts(1), look_call(), *texts(1))
    run_python(COMMON + ASYNC_TOOL_WITH_THE_PARENTS_LOOP, env={"FAKE_URL": fake_llm.url})
    results = [tool_result_of(request.json()) for request in fake_llm.requests[1::2]]
    assert results == [("seen", False), ("seen", False)]


# Children forked while other threads of the parent go through the shared provider's connection
# pool and call Python callbacks on korvo's threads: none may find a lock or a thread state of a
# parent thread taken for ever. Forks come in batches; each child has a time limit, which tells a
# hung child (none takes a second even on a loaded machine). The thousands of children, each
# prompting, take the whole process about 20 s on an idle machine and over 120 s on a loaded one,
# so its own limit only stops a parent that hangs.
FORKS_BESIDE_BUSY_THREADS = """
ROUNDS = int(os.environ["ROUNDS"])
shared = korvo.create_anthropic_provider("key", base_url=URL)


def shared_harness():
    return korvo.HarnessBuilder("m").provider("*", shared).build()


def executing_engine(executor):
    steps = [{"id": s, "name": s, "executor": "mine"} for s in "abc"]
    edges = [{"from": "a", "to": "b"}, {"from": "b", "to": "c"}]
    wf = {"entry_step": "a", "steps": steps, "edges": edges}
    provider = korvo.create_openai_provider("key", base_url="http://127.0.0.1:9")
    engine = korvo.WorkflowEngine(wf, provider, "m", korvo.create_judge(lambda c: "abort: done"))
    return engine.with_executor("mine", korvo.create_executor(executor))


stop = threading.Event()


def keep_prompting():
    mine = shared_harness()
    while not stop.is_set():
        mine.prompt("a thread's")


def keep_executing():
    while not stop.is_set():
        executing_engine(lambda ctx: {"output": ctx["step_id"]}).run()


def fork_batches(child, batch=8):
    for _ in range(0, ROUNDS, batch):
        pids = []
        for _ in range(batch):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    child()
                    code = 0
                finally:
                    os._exit(code)
            pids.append(pid)
        for pid in pids:
            assert wait_for_child(pid) == 0


busy = [threading.Thread(target=keep_prompting) for _ in range(3)]
busy += [threading.Thread(target=keep_executing) for _ in range(3)]
for thread in busy:
    thread.start()
try:
    idle = shared_harness()
    idle.prompt("the parent's idle harness, once")
    {scenario}
finally:
    stop.set()
    for thread in busy:
        thread.join()
print("ok")
"""

# What the main thread does beside the busy threads, and how many children each fork_batches
# call forks.
SCENARIOS = {
    # The child's first request takes a connection from the pool the busy threads use.
    "child prompts through the shared pool": ("fork_batches(lambda: idle.prompt('a child'))", 1000),
    # The child exits at once: only the interpreter's own after-fork work runs.
    "child exits at once": ("fork_batches(lambda: None)", 3000),
    # A Python executor on a korvo thread forks, in each of three steps; its children prompt.
    "fork from an executor": (
        "executing_engine(lambda ctx: fork_batches(lambda: idle.prompt('a child'), 4) or {'output': 'forked'}).run()",
        1000,
    ),
}


@pytest.mark.parametrize("scenario, rounds", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_children_forked_beside_busy_threads_never_hang(run_python, fake_llm, scenario, rounds):
    fake_llm.enqueue(*texts(20000))
    result = run_python(
        COMMON + FORKS_BESIDE_BUSY_THREADS.replace("{scenario}", scenario),
        env={"FAKE_URL": fake_llm.url, "ROUNDS": str(rounds)},
        timeout=900,
    )
    assert result.stdout.strip() == "ok"


# Children forked by another thread while the process makes and uses its first harness and runs its
# first engine (an LLM step through the other protocol, with a session of its own): nothing korvo
# makes on first use may be left half made in a child, whose own harness and engine must work. The
# preloaded shim holds every function-local static 3 ms longer in the making, so that forks land
# in those windows. Each process prints how many children it forked and how many of them hung
# (killed after a generous time) or failed.
FORKS_DURING_FIRST_USE = """
import signal

SESSIONS = os.environ["SESSIONS"]


def first_use(who):
    harness().prompt(who)
    steps = [{"id": "a", "name": "A", "prompt": who}, {"id": "b", "name": "B", "executor": "json_transform"}]
    wf = {"entry_step": "a", "steps": steps, "edges": [{"from": "a", "to": "b"}]}
    provider = korvo.create_openai_provider("key", base_url=URL)
    judge = korvo.create_judge(lambda c: "abort: done")
    engine = korvo.WorkflowEngine(wf, provider, "m", judge, session_base_dir=os.path.join(SESSIONS, who))
    assert engine.run() is None
    return engine.state() == "succeeded"


done = threading.Event()
children = []


def keep_forking():
    while not done.is_set() or len(children) < 20:
        pid = os.fork()
        if pid == 0:
            ok = False
            try:
                ok = first_use(f"child {os.getpid()}")
            finally:
                os._exit(0 if ok else 1)
        children.append(pid)
        time.sleep(0.002)


forker = threading.Thread(target=keep_forking)
forker.start()
while not children:
    time.sleep(0)
first = first_use("parent")
done.set()
forker.join()
hung = failed = 0
deadline = time.monotonic() + 60
for pid in children:
    while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    if not ended[0]:
        hung += 1
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    elif os.waitstatus_to_exitcode(ended[1]) != 0:
        failed += 1
print(first, len(children), hung, failed)
"""


def by_protocol(request):
    if request.path.endswith("/chat/completions"):
        return answers.openai_text("done")
    return answers.anthropic_text("done")


@pytest.fixture(scope="module")
def guard_delay_shim(tmp_path_factory):
    shim = tmp_path_factory.mktemp("shim") / "guard_delay_shim.so"
    subprocess.run(["c++", "-O2", "-shared", "-fPIC", "-o", str(shim), str(GUARD_DELAY_SHIM), "-ldl"], check=True)
    return shim


def sanitized():
    with open("/proc/self/maps") as maps:
        mapped = maps.read()
    return "libasan" in mapped or "libtsan" in mapped


# Under the sanitizers a forked child of a threaded process is not sound (their allocator is not
# held across fork), and their runtime must come first of the preloaded libraries.
@pytest.mark.skipif(sanitized(), reason="a forked child of a threaded process is not sound under the sanitizers")
def test_children_forked_during_the_first_harness_and_engine_use_their_own(run_python, fake_llm, guard_delay_shim, tmp_path):
    fake_llm.router = by_protocol
    for round_ in range(4):
        env = {"FAKE_URL": fake_llm.url, "LD_PRELOAD": str(guard_delay_shim), "SESSIONS": str(tmp_path / str(round_))}
        result = run_python(COMMON + FORKS_DURING_FIRST_USE, env=env)
        first, children, hung, failed = result.stdout.split()
        assert first == "True"
        assert int(children) >= 20
        assert (int(hung), int(failed)) == (0, 0), f"of {children} children in round {round_}"
