"""A command run by the bash tool or a shell executor ends when it exits, even while a process
that another thread of this one forked holds copies of its output pipes."""

import contextlib
import json
import os
import shlex
import signal
import subprocess
import sys
import threading
import time

import korvo
import pytest
from fake_llm import answers, tool_result_of
from workflow_support import engine, workflow

# How long the stranger holds the pipes at most: a hang guard, far beyond any sound run.
HANG_GUARD_SECONDS = 60


class Stranger:
    """A process forked by another thread of this one that holds the write ends of a command's
    output pipes until released, as a fork made while the pipes were being made does. No fork can
    be aimed at that moment, so the forked process takes them through /proc instead: the command
    tells it its pid and waits until it says whether it holds them."""

    def __init__(self, directory):
        self.pid_path = directory / "pid"
        self.said_path = directory / "said"
        os.mkfifo(self.pid_path)
        os.mkfifo(self.said_path)
        self.release_r, self.release_w = os.pipe()
        self.forked = None
        self.released_by_guard = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.fork_holder, daemon=True)
        self.thread.start()
        self.guard = threading.Timer(HANG_GUARD_SECONDS, self.release, kwargs={"by_guard": True})
        self.guard.start()

    def script(self, then):
        pid, said = shlex.quote(str(self.pid_path)), shlex.quote(str(self.said_path))
        return f'echo $$ > {pid}; read said < {said}; echo "$said"; {then}'

    def fork_holder(self):
        with open(self.pid_path) as told:
            pid = int(told.read())
        child = os.fork()
        if child == 0:
            os.close(self.release_w)
            try:
                held = [os.open(f"/proc/{pid}/fd/{stream}", os.O_WRONLY) for stream in (1, 2)]
                said = b"held\n" if held else b""
            except OSError:
                said = b"not held\n"
            answer = os.open(self.said_path, os.O_WRONLY)
            os.write(answer, said)
            os.close(answer)
            os.read(self.release_r, 1)
            os._exit(0)
        self.forked = child

    def release(self, by_guard=False):
        with self.lock:
            if self.release_w is not None:
                self.released_by_guard = by_guard
                os.close(self.release_w)
                self.release_w = None

    def finish(self):
        self.guard.cancel()
        self.release()
        self.thread.join(HANG_GUARD_SECONDS)
        if self.forked is not None:
            os.waitpid(self.forked, 0)
        os.close(self.release_r)


@pytest.fixture
def stranger(tmp_path):
    holder = Stranger(tmp_path)
    yield holder
    holder.finish()


def bash_tool_output(fake_llm, directory, command):
    fake_llm.enqueue(
        answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "bash", "input": {"command": command}}}),
        answers.anthropic_text("done"),
    )
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = (korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(str(directory)))
               .plugin(korvo.create_fs_tools_plugin()).build())
    harness.prompt("go")
    return tool_result_of(fake_llm.requests[1].json())[0]


def shell_executor_output(fake_llm, directory, command):
    step = {"id": "a", "name": "A", "executor": "x", "executor_config": {"command": "sh", "args": ["-c", command]}}
    e = engine(workflow([step], []), korvo.create_judge(lambda c: "abort: done"), env=korvo.create_os_env(str(directory)))
    e.with_executor("x", korvo.create_shell_executor(["sh"])).run()
    [record] = e.step_history()
    return json.loads(record["result"]["output"])["stdout"]


@pytest.mark.parametrize("run", [bash_tool_output, shell_executor_output], ids=["bash tool", "shell executor"])
def test_a_command_ends_when_it_exits_whoever_else_holds_its_output(fake_llm, tmp_path, stranger, run):
    output = run(fake_llm, tmp_path, stranger.script("echo hi"))
    returned_before_release = not stranger.released_by_guard
    stranger.release()
    assert returned_before_release, "the command's run waited for the stranger"
    assert output == "held\nhi\n"


@pytest.mark.parametrize("run", [bash_tool_output, shell_executor_output], ids=["bash tool", "shell executor"])
def test_a_background_child_in_a_group_of_its_own_keeps_the_command_waiting(fake_llm, tmp_path, run):
    # A backgrounded time-out puts itself in a group of its own, and is still the command's child.
    assert run(fake_llm, tmp_path, "timeout 20 sh -c 'sleep 0.3; echo late' & echo x") == "x\nlate\n"


# Processes a command starts outside its session that hold its output: one in a session of its
# own, and a time-out started in one, which also puts itself in a group of its own.
STRANGERS = ["setsid sleep 30", "setsid timeout 30 sleep 30"]


def still_runs(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def kill_group_named_in(path):
    """Kills the group led by the pid the command wrote to `path` (setsid and timeout lead one)."""
    try:
        pid = int(path.read_text())
    except (OSError, ValueError):
        return
    if pid > 1:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pid, signal.SIGKILL)


def ends_soon(pid):
    """Whether the process has gone, or only waits to be reaped, within about five seconds."""
    deadline = time.monotonic() + 5
    while still_runs(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_a_timed_out_command_leaves_nothing_it_started_running(tmp_path):
    # A backgrounded time-out and its child sit in a group of their own.
    command = f"timeout 60 sh -c 'echo $$ > {tmp_path}/inner; exec sleep 60' & echo $! > {tmp_path}/outer; wait"
    step = {"id": "a", "name": "A", "executor": "x",
            "executor_config": {"command": "sh", "args": ["-c", command], "timeout_ms": 2000}}
    e = engine(workflow([step], []), korvo.create_judge(lambda c: "abort: done"), env=korvo.create_os_env(str(tmp_path)))
    try:
        with pytest.raises(RuntimeError, match="exit -1"):
            e.with_executor("x", korvo.create_shell_executor(["sh"])).run()
        ended = {name: ends_soon(int((tmp_path / name).read_text())) for name in ("outer", "inner")}
    finally:
        kill_group_named_in(tmp_path / "outer")
    assert ended == {"outer": True, "inner": True}


@pytest.mark.parametrize("stranger", STRANGERS)
@pytest.mark.parametrize("run", [bash_tool_output, shell_executor_output], ids=["bash tool", "shell executor"])
def test_a_background_child_that_exited_keeps_no_command_waiting(fake_llm, tmp_path, run, stranger):
    # The subshell that starts the background child becomes the stranger, which holds the output
    # and never reaps the child once it has exited.
    pid_file = tmp_path / "stranger"
    try:
        output = run(fake_llm, tmp_path, f"echo x; ((sleep 0.2; echo late) & exec {stranger}) & echo $! > {pid_file}")
        returned_while_the_stranger_ran = still_runs(int(pid_file.read_text()))
    finally:
        kill_group_named_in(pid_file)
    assert returned_while_the_stranger_ran, "the command's run waited for the stranger"
    assert output == "x\nlate\n"


# In a subreaper, as a program running as PID 1 in a container is, every orphan becomes the
# program's child and nobody else reaps it. Run in a child interpreter of its own, so that the test
# runner does not become one.
SUBREAPER_RUN = r"""
import ctypes, json, os, signal, sys
own_child = os.fork()
if own_child == 0:
    os._exit(7)
PR_SET_CHILD_SUBREAPER = 36
assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
directory, stranger = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
import korvo
from workflow_support import engine, workflow
command = (f"{stranger} & echo $! > {directory}/stranger; (sleep 0.2; echo late) & echo $! > {directory}/member;"
           " echo x")
step = {"id": "a", "name": "A", "executor": "x",
        "executor_config": {"command": "sh", "args": ["-c", command], "timeout_ms": 10000}}
e = engine(workflow([step], []), korvo.create_judge(lambda c: "abort: done"), env=korvo.create_os_env(directory))
e.with_executor("x", korvo.create_shell_executor(["sh"])).run()
[record] = e.step_history()
stranger_pid = int(open(f"{directory}/stranger").read())
os.killpg(stranger_pid, signal.SIGKILL)
try:
    os.waitpid(int(open(f"{directory}/member").read()), os.WNOHANG)
    member = "left"
except ChildProcessError:
    member = "reaped"
print(json.dumps({
    "result": record["result"]["structured"] if "result" in record else record,
    "member": member,
    "own child": os.waitstatus_to_exitcode(os.waitpid(own_child, 0)[1]),
    "stranger": "kept" if os.waitpid(stranger_pid, 0)[0] == stranger_pid else "taken",
}))
"""


@pytest.mark.parametrize("stranger", STRANGERS)
def test_as_a_subreaper_a_command_reaps_its_exited_background_children_and_no_other(tmp_path, stranger):
    done = subprocess.run([sys.executable, "-c", SUBREAPER_RUN, str(tmp_path), stranger, os.path.dirname(__file__)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["result"]["stdout"] == "x\nlate\n" and report["result"]["exit_code"] == 0, report
    # The program's own exited child keeps its status for its own wait, and so does the stranger,
    # outside the command's session.
    assert (report["member"], report["own child"], report["stranger"]) == ("reaped", 7, "kept")
