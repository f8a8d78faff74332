"""A command run by the bash tool or a shell executor ends when it exits, even while a process
that another thread of this one forked holds copies of its output pipes."""

import json
import os
import shlex
import threading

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
