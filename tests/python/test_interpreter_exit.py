"""A process whose interpreter exits while threads are still inside korvo calls ends without a crash.

Each scenario is a small program whose main thread ends a fraction of a second after a daemon
thread entered korvo, while a fake LLM server in this process goes on streaming to it. What the
thread (or a korvo thread working for it) does then overlaps Python's shutdown and exit()'s own
handlers and destructors. A crash there is rare in any one process, so each scenario runs in many
children, several at a time, each with a time limit; KORVO_EXIT_CHILDREN sets another count for a
longer run by hand."""

import os
import shutil
import signal
import subprocess
import sys
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import korvo
import pytest
from fake_llm import FakeLlmServer, answers
from fake_llm.server import expand

COMMON = """
import os, random, sys, threading, time
import korvo

provider = korvo.create_anthropic_provider("key", base_url=os.environ["FAKE_URL"])


def exit_while(work):
    threading.Thread(target=work, daemon=True).start()
    time.sleep(random.uniform(0.2, 0.5))
"""

# The daemon thread reads a long streamed answer.
MID_STREAM = """
harness = korvo.HarnessBuilder("m").provider("*", provider).build()
exit_while(lambda: harness.prompt("go"))
"""

# A tool holds the interpreter lock past the grace that exit gives callbacks; once the interpreter
# has stopped it, the run goes on with the next request and its long answer. The tool sleeps in C
# with the lock held, a slice at a time, giving the lock up between slices as a computation in
# Python does, without the processor time.
TOOL_PAST_THE_GRACE = """
import ctypes
libc = ctypes.PyDLL(None)


def compute(args, ctx):
    for _ in range(300):
        libc.usleep(10000)
    return "done"


tool = korvo.create_tool("compute", "", "{}", compute)
harness = korvo.HarnessBuilder("m").provider("*", provider).tool(tool).build()
exit_while(lambda: harness.prompt("go"))
"""

# The daemon thread runs a workflow whose model step reads a long streamed answer into its session.
WORKFLOW_RUN = """
steps = [{"id": "a", "name": "A", "prompt": "Do it"}]
wf = {"entry_step": "a", "steps": steps, "edges": []}
judge = korvo.create_judge(lambda c: "abort: done")
engine = korvo.WorkflowEngine(wf, provider, "m", judge, session_base_dir=os.environ["SESSIONS"])
exit_while(engine.run)
"""

# The run goes on a korvo thread, turn after turn, each request logging a warning (the thinking
# budget finds no room) through the bridge to Python's logging; once the interpreter is going, the
# tool calls and the records are refused and the run goes on.
POOL_THREAD_LOGGING = """
harness = (
    korvo.HarnessBuilder("m").provider("*", provider).max_tokens(1000).thinking_level("high")
    .tool(korvo.create_tool("look", "", "{}", lambda args, ctx: "seen")).build()
)
exit_while(lambda: harness.prompt_and_collect("go", timeout_ms=60000))
"""

# Thirty-two daemon threads wait inside prompt_and_collect, each on its own harness's run, which goes on
# turn after turn; every answer comes a little after the collectors' signal check, so each of them
# asks Python for signals once a turn, also while the interpreter is going away.
COLLECTORS_AT_THEIR_SIGNAL_CHECK = """
tool = korvo.create_tool("look", "", "{}", lambda args, ctx: "seen")
harnesses = [korvo.HarnessBuilder("m").provider("*", provider).tool(tool).build() for _ in range(32)]
for harness in harnesses[1:]:
    threading.Thread(target=harness.prompt_and_collect, args=("go",), kwargs={"timeout_ms": 60000}, daemon=True).start()
exit_while(lambda: harnesses[0].prompt_and_collect("go", timeout_ms=60000))
"""


# Encoded once: the server would encode its events anew for every child.
LONG_ANSWER = {
    "body": expand(answers.anthropic_stream({"text": ["word "] * 20000}))[1].decode(),
    "headers": {"content-type": "text/event-stream"},
    "chunk_size": 8000,
    "chunk_delay": 0.002,
}


def tool_call(name, **options):
    return answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": name, "input": {}}}, **options)


# script, the replies of each child's server, children in the suite
SCENARIOS = {
    "mid-stream": (MID_STREAM, lambda: [LONG_ANSWER], 400),
    "tool past the exit grace": (TOOL_PAST_THE_GRACE, lambda: [tool_call("compute"), LONG_ANSWER], 48),
    "workflow run": (WORKFLOW_RUN, lambda: [LONG_ANSWER], 100),
    "pool thread logging": (POOL_THREAD_LOGGING, lambda: [tool_call("look")] * 2000, 100),
    "collectors at their signal check": (COLLECTORS_AT_THEIR_SIGNAL_CHECK,
                                         lambda: [tool_call("look", delay=0.21)] * 4000, 300),
}

BATCH = 8
LIMIT = 30


def run_child(code, replies, sessions, **more_env):
    """The child's exit status (negative: the signal that ended it), or "hung"."""
    with FakeLlmServer() as server:
        server.enqueue(*replies)
        env = {k: v for k, v in os.environ.items() if k not in ("KORVO_LOG", "KLOG_FILTER")}
        env.update(FAKE_URL=server.url, SESSIONS=sessions, **more_env)
        child = subprocess.Popen(
            [sys.executable, "-c", code], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )
        try:
            _, err = child.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            return "hung", ""
        return child.returncode, err


@pytest.mark.parametrize("script, replies, children", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_exit_while_a_thread_is_inside_a_korvo_call_never_crashes(script, replies, children, tmp_path):
    children = int(os.environ.get("KORVO_EXIT_CHILDREN", children))
    code = COMMON + script
    with ThreadPoolExecutor(BATCH) as pool:
        outcomes = list(pool.map(lambda _: run_child(code, replies(), str(tmp_path)), range(children)))
    failed = [(status, err[-2000:]) for status, err in outcomes if status != 0]
    assert not failed, f"{len(failed)} of {children} children failed; the first: {failed[0]}"


# The main thread returns 5 ms after a daemon thread's abort() began, while that abort waits for an
# edit of a 30 MB file that the run has under way: the orderly exit lets the edit end, so the file
# holds its new content, whole, and nothing of the edit is left beside it. Through one name the
# edit replaces the file; with a second hard link it rewrites it in place, where a cut write
# leaves the new head on the old tail.
EDIT_UNDER_WAY_AT_EXIT = """
work = os.environ["WORK"]
f = os.path.join(work, "f.txt")
harness = (korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(work))
           .plugin(korvo.create_fs_tools_plugin()).build())


def edit_under_way():
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target == f or target.startswith(os.path.join(work, ".f.txt.")):
            return True
    return False


threading.Thread(target=harness.prompt, args=("go",), daemon=True).start()
while not edit_under_way():
    time.sleep(0.0005)
threading.Thread(target=harness.abort, daemon=True).start()
time.sleep(0.005)
"""

OLD_LINES = "".join(f"line {n:08d} ".ljust(63, ".") + "\n" for n in range(30 * (1 << 20) // 64))


def edit_first_line():
    args = {"path": "f.txt", "operations": [{"type": "insert", "start": 1, "lines": ["edit 0"]}]}
    return answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "edit", "input": args}})


@pytest.mark.parametrize("names", [["f.txt"], ["f.txt", "g.txt"]], ids=["one-name", "hard-link"])
def test_exit_beside_an_abort_waiting_for_an_edit_keeps_the_file_whole(names, tmp_path):
    children = int(os.environ.get("KORVO_EXIT_CHILDREN", 60))
    master = tmp_path / "master"
    master.write_text(OLD_LINES)
    new = ("edit 0\n" + OLD_LINES).encode()

    def child(n):
        work = tmp_path / str(n)
        work.mkdir()
        shutil.copyfile(master, work / "f.txt")
        for name in names[1:]:
            os.link(work / "f.txt", work / name)
        status, err = run_child(COMMON + EDIT_UNDER_WAY_AT_EXIT, [edit_first_line(), answers.anthropic_text("done")],
                                str(tmp_path), WORK=str(work))
        content = (work / "f.txt").read_bytes()
        left = sorted(os.listdir(work))
        shutil.rmtree(work)
        if status != 0:
            return f"exit status {status}: {err[-2000:]}"
        if content != new:
            whole = "old content" if content == OLD_LINES.encode() else "a mix of old and new"
            return f"{whole} ({len(content)} bytes), beside {left}"
        if left != sorted(names):
            return f"left beside the file: {left}"
        return None

    with ThreadPoolExecutor(BATCH) as pool:
        failed = [outcome for outcome in pool.map(child, range(children)) if outcome]
    assert not failed, f"{len(failed)} of {children} children failed; the first: {failed[0]}"


# The agent's bash tool runs a command that writes a file four seconds on, and the main thread
# returns once the command has begun: the orderly exit ends the command as abort() would, so the
# file never appears, also well after the process has ended.
COMMAND_UNDER_WAY_AT_EXIT = """
work = os.environ["WORK"]
harness = (korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(work))
           .plugin(korvo.create_fs_tools_plugin()).build())
threading.Thread(target=harness.prompt, args=("go",), daemon=True).start()
while not os.path.exists(os.path.join(work, "began")):
    time.sleep(0.005)
"""


def test_a_command_the_agent_started_does_not_outlive_an_orderly_exit(tmp_path):
    command = {"command": "touch began; sleep 4; echo late > late.txt"}
    run_bash = answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "bash", "input": command}})

    def child(n):
        work = tmp_path / str(n)
        work.mkdir()
        status, err = run_child(COMMON + COMMAND_UNDER_WAY_AT_EXIT, [run_bash, answers.anthropic_text("done")],
                                str(tmp_path), WORK=str(work))
        ended = time.monotonic()
        return work, status, err, ended

    with ThreadPoolExecutor(2) as pool:
        children = list(pool.map(child, range(2)))
    # Past the moment the command would have written, counted from the last child's end.
    time.sleep(max(0.0, max(ended for *_, ended in children) + 5 - time.monotonic()))
    for work, status, err, _ in children:
        assert status == 0, err[-2000:]
        assert (work / "began").exists()
        assert not (work / "late.txt").exists(), "the command went on after the process had ended"
        shutil.rmtree(work)


# An exit that stops waiting for a change under way says so. The exit gives an edit of a large file
# 30 s (steady time); here the child is stopped for that long just after its exit began waiting,
# and the edit, which needs a second or more, is still under way when the exit looks again. The
# exit prints one line naming the file and removes the temporary file the edit writes; the
# file, by one name, keeps its old content or the new one, whole.
EXIT_GIVES_UP_ON_AN_EDIT = """
import atexit
work = os.environ["WORK"]
f = os.path.join(work, "f.txt")
harness = (korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(work))
           .plugin(korvo.create_fs_tools_plugin()).build())
threading.Thread(target=harness.prompt, args=("go",), daemon=True).start()


def edit_under_way():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == f:
                return True
        except OSError:
            pass
    return False


while not edit_under_way():
    time.sleep(0.0005)
# Registered after korvo's exit hook, so run just before it.
atexit.register(lambda: print("exit began", flush=True))
"""


def test_an_exit_that_stops_waiting_for_an_edit_says_so_and_leaves_no_temporary_file(tmp_path):
    old = "".join(f"line {n:08d} ".ljust(63, ".") + "\n" for n in range(100 * (1 << 20) // 64))
    f = tmp_path / "f.txt"
    try:
        f.write_text(old)
        with FakeLlmServer() as server:
            server.enqueue(edit_first_line(), answers.anthropic_text("done"))
            env = {k: v for k, v in os.environ.items() if k not in ("KORVO_LOG", "KLOG_FILTER")}
            env.update(FAKE_URL=server.url, WORK=str(tmp_path))
            child = subprocess.Popen([sys.executable, "-c", COMMON + EXIT_GIVES_UP_ON_AN_EDIT], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                assert child.stdout.readline() == "exit began\n"
                time.sleep(0.3)  # the exit is waiting by now, and the edit still under way
                child.send_signal(signal.SIGSTOP)
                time.sleep(31)
                child.send_signal(signal.SIGCONT)
                _, err = child.communicate(timeout=LIMIT)
            finally:
                child.kill()
                child.wait()
        said = [line for line in err.splitlines() if line.startswith("korvo:")]
        assert said == [f"korvo: exit stopped waiting after 30 s for the change of {f} under way; "
                        "the file may be left part-written"], err[-2000:]
        assert child.returncode == 0, err[-2000:]
        assert sorted(os.listdir(tmp_path)) == ["f.txt"], "something of the edit was left beside the file"
        content = f.read_text()
        assert content in (old, "edit 0\n" + old), "the file is not whole"
    finally:
        f.unlink(missing_ok=True)


# The main thread returns while a daemon thread runs a task whose executor steps (Python ones, or
# a shell executor's commands, which the exit ends) and Python judge go round and round, saved in
# a task store after every step. Whenever the exit comes, a call the interpreter can no longer make,
# or a command the exit ended, is no outcome of the step: the task is left as it was last saved,
# "running", for a later run to go on with, in every child (never "failed" with "... join failed:
# the Python interpreter is shutting down" or "operation aborted").
EXECUTOR_STEPS_AT_EXIT = """
store = os.environ["STORE"]
config = {"command": "sh", "args": ["-c", "sleep 0.02"]}
steps = [{"id": s, "name": s, "executor": "x", "executor_config": config} for s in ("a", "b")]
wf = {"entry_step": "a", "steps": steps, "edges": [{"from": "a", "to": "b"}, {"from": "b", "to": "a"}]}
judge = korvo.create_judge(lambda c: "to: b" if c["step_id"] == "a" else "to: a")
executor = (korvo.create_shell_executor(["sh"]) if os.environ["EXECUTOR"] == "shell"
            else korvo.create_executor(lambda c: {"output": "ok"}))
engine = (korvo.WorkflowEngine(wf, provider, "m", judge, session_base_dir=os.path.join(store, "s"),
                               env=korvo.create_os_env(store))
          .with_executor("x", executor).with_task_store(store).with_max_steps(10 ** 9))
threading.Thread(target=engine.run, daemon=True).start()
while not korvo.WorkflowEngine.list_tasks(store):  # saved once, however slow the start
    time.sleep(0.01)
time.sleep(random.uniform(0.05, 0.3))
"""


@pytest.mark.parametrize("executor", ["python", "shell"])
def test_an_exit_during_executor_steps_leaves_the_task_as_last_saved(executor, tmp_path):
    def child(n):
        store = tmp_path / str(n)
        store.mkdir()
        status, err = run_child(COMMON + EXECUTOR_STEPS_AT_EXIT, [], str(tmp_path), STORE=str(store),
                                EXECUTOR=executor)
        tasks = korvo.WorkflowEngine.list_tasks(str(store))
        shutil.rmtree(store)
        return status, [(task["status"], task["reason"]) for task in tasks], err[-2000:]

    with ThreadPoolExecutor(BATCH) as pool:
        outcomes = list(pool.map(child, range(50)))
    seen = Counter((status, tuple(tasks)) for status, tasks, _ in outcomes)
    assert list(seen) == [(0, (("running", None),))], f"{seen}; the first child's stderr: {outcomes[0][2]}"
