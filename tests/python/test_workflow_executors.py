import collections
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import korvo
import pytest
from workflow_support import by_step, engine, workflow

ONE_STEP_END = korvo.create_judge(lambda c: "abort: done")


def one_step(executor_name="x", config=None):
    step = {"id": "a", "name": "A", "executor": executor_name}
    if config is not None:
        step["executor_config"] = config
    return workflow([step], [{"from": "a", "to": "a"}])


def run_with(executor, wf=None, **kwargs):
    e = engine(wf or one_step(), ONE_STEP_END, **kwargs).with_executor("x", executor)
    e.run()
    return e


async def async_executor(context):
    return {"output": "x"}


PY_FAILURES = [
    (lambda c: {"structured": {}}, "KeyError: \"missing 'output' key\""),
    (lambda c: {"output": 1}, "TypeError: 'int' object is not an instance of 'str'"),
    (lambda c: ["output"], "TypeError: 'list' object is not an instance of 'dict'"),
    (async_executor, "TypeError: 'coroutine' object is not an instance of 'dict'"),
    (42, "TypeError: 'int' object is not callable"),
    (lambda c: (_ for _ in ()).throw(ValueError("bad")), "ValueError: bad"),
    (lambda c: {"output": "x", "structured": math.nan}, "ValueError: cannot convert non-finite float"),
    (lambda c: {"output": "x", "structured": (1, 2)}, "TypeError: cannot convert"),
]


@pytest.mark.filterwarnings("ignore:coroutine:RuntimeWarning")
@pytest.mark.parametrize(
    ("callback", "text"),
    PY_FAILURES,
    ids=["no_output", "output_int", "list", "async", "not_callable", "raises", "nan", "tuple"],
)
def test_python_executor_failures_fail_the_step(callback, text):
    with pytest.raises(RuntimeError) as raised:
        run_with(korvo.create_executor(callback))
    prefix = "task failed: step 'a' failed: step 'a' failed: executor callback error: "
    assert raised.value.args[0].startswith(prefix + text)


@pytest.mark.parametrize(
    ("answer", "structured"),
    [({"output": "x"}, None), ({"output": "x", "structured": None, "other": 1}, None), ({"output": "x", "structured": [1, 2]}, [1, 2])],
    ids=["output", "structured_none", "structured_list"],
)
def test_python_executor_answers(answer, structured):
    e = run_with(korvo.create_executor(lambda c: answer))
    [record] = e.step_history()
    assert (record["result"]["output"], record["result"]["structured"]) == ("x", structured)


def test_the_python_executor_context():
    seen = []

    def executor(context):
        seen.append(json.loads(json.dumps(context)))
        context["context"]["k"] = "changed"
        del context["context"]["n"]
        return {"output": context["step_id"] + "-out"}

    wf = workflow(
        [{"id": "a", "name": "A", "executor": "x"}, {"id": "b", "name": "B", "executor": "x", "executor_config": {"c": [1]}}],
        [{"from": "a", "to": "b"}],
    )
    decide, _ = by_step(a="to:b", b="abort: done")
    e = engine(wf, korvo.create_judge(decide)).with_executor("x", korvo.create_executor(executor))
    e.set_context_variable("n", 1)
    e.set_context_variable("k", "v")
    e.run()
    assert list(seen[0]) == ["step_id", "step_name", "config", "prev_output", "context"]
    assert seen == [
        {"step_id": "a", "step_name": "A", "config": None, "prev_output": None, "context": {"k": "v", "n": 1}},
        {"step_id": "b", "step_name": "B", "config": {"c": [1]}, "prev_output": "a-out", "context": {"k": "v", "n": 1}},
    ]
    assert (e.get_context_variable("k"), e.get_context_variable("n")) == ("v", 1)


def test_the_shell_executor(tmp_path):
    shell = korvo.create_shell_executor(["echo"])
    e = run_with(shell, one_step(config={"command": "echo", "args": ["hi"]}), env=korvo.create_os_env(str(tmp_path)))
    [record] = e.step_history()
    assert json.loads(record["result"]["output"]) == {
        "args": ["hi"],
        "command": "echo",
        "exit_code": 0,
        "stderr": "",
        "stderr_truncated": False,
        "stdout": "hi\n",
        "stdout_truncated": False,
    }
    failures = [
        ({}, {"command": "echo", "args": ["hi"]}, "other: execution environment is not available"),
        ({"env": korvo.create_os_env(str(tmp_path))}, {"command": "echo", "env": {"PATH": "/tmp"}}, "PATH"),
        ({"env": korvo.create_os_env(str(tmp_path))}, {"command": "ls"}, "ls"),
    ]
    for kwargs, config, text in failures:
        with pytest.raises(RuntimeError, match="^task failed: step 'a' failed: ") as raised:
            run_with(shell, one_step(config=config), **kwargs)
        assert text in raised.value.args[0]


def shell_step_failure(tmp_path, commands, config, work=None):
    """The error text of a one-step run of the shell executor, or None when the step succeeded."""
    env = korvo.create_os_env(str(work or tmp_path))
    try:
        run_with(korvo.create_shell_executor(commands), one_step(config=config), env=env)
    except RuntimeError as error:
        return error.args[0].removeprefix("task failed: step 'a' failed: ").removeprefix("step 'a' failed: ")
    return None


@pytest.mark.parametrize("key", ["GCONV_PATH", "BASHOPTS", "PATH", "LD_PRELOAD"])
def test_environment_keys_that_load_code_or_set_shell_options_are_refused(tmp_path, key):
    # GCONV_PATH names where the C library loads character-set converters from; BASHOPTS sets
    # the options of a bash that starts.
    (tmp_path / "gconv").mkdir()
    failure = shell_step_failure(tmp_path, ["true"], {"command": "true", "env": {key: str(tmp_path / "gconv")}})
    assert failure == f"shell env key '{key}' is not allowed"


@pytest.fixture
def linked_work(tmp_path):
    """A working directory holding a directory, a link to it, a link that leads outside and a
    link to a place that does not exist."""
    work, outside = tmp_path / "work", tmp_path / "outside"
    (work / "sub").mkdir(parents=True)
    outside.mkdir()
    (work / "inner").symlink_to(work / "sub")
    (work / "escape").symlink_to(outside)
    (work / "sub" / "up").symlink_to("../..")
    (work / "self").symlink_to(".")
    (work / "dangling").symlink_to(tmp_path / "missing")
    return work


@pytest.mark.parametrize(
    ("cwd", "ran_in"),
    [
        ("escape", None),
        ("escape/", None),
        ("sub/up", None),
        ("sub/up/work", "work"),
        ("inner", "work/sub"),
        ("self", "work"),
        ("sub", "work/sub"),
    ],
)
def test_a_cwd_whose_real_path_leaves_the_working_directory_is_refused(tmp_path, linked_work, cwd, ran_in):
    config = {"command": "pwd", "args": ["-P"], "cwd": cwd}
    env = korvo.create_os_env(str(linked_work))
    if ran_in is None:
        assert shell_step_failure(tmp_path, ["pwd"], config, work=linked_work) == (
            "shell cwd must not lead outside the working directory")
        return
    e = run_with(korvo.create_shell_executor(["pwd"]), one_step(config=config), env=env)
    assert json.loads(e.step_history()[0]["result"]["output"])["stdout"] == f"{tmp_path / ran_in}\n"


def test_a_cwd_that_does_not_exist_fails_where_the_command_starts(tmp_path, linked_work):
    for cwd, text in [("missing", "No such file or directory"), ("dangling", "No such file or directory"),
                      ("sub\0", "NUL"), ("sub\0/x", "NUL")]:
        failure = shell_step_failure(tmp_path, ["pwd"], {"command": "pwd", "cwd": cwd}, work=linked_work)
        assert failure is not None and text in failure, failure


def as_another_user(run):
    """What `run()` returns when called by a user other than root, who may not enter what its mode
    closes: in a forked child that has dropped its privileges when this process runs as root."""
    if os.geteuid() != 0:
        return run()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            try:
                answer = run()
            except BaseException as error:  # noqa: BLE001 - told to the parent, which fails on it
                answer = f"the child raised {error!r}"
            os.write(write_end, json.dumps(answer).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as answer:
        text = answer.read()
    os.waitpid(pid, 0)
    return json.loads(text)


@pytest.mark.parametrize(("cwd", "mode"), [("closed", 0o000), ("unsearchable", 0o644), ("closed/inner", 0o000)])
def test_a_cwd_the_user_may_not_enter_fails_with_the_permission(cwd, mode):
    # Under /tmp, so that the other user reaches the working directory.
    work = Path(tempfile.mkdtemp())
    try:
        work.chmod(0o755)
        top = cwd.split("/")[0]
        (work / cwd).mkdir(parents=True)
        (work / top).chmod(mode)
        failure = as_another_user(lambda: shell_step_failure(work, ["pwd"], {"command": "pwd", "cwd": cwd}))
        assert failure == "io error: Permission denied (os error 13)"
        # Where the mode lets the user in, the step runs.
        (work / top).chmod(0o755)
        assert as_another_user(lambda: shell_step_failure(work, ["pwd"], {"command": "pwd", "cwd": cwd})) is None
    finally:
        (work / top).chmod(0o755)
        shutil.rmtree(work)


# Swaps two entries of a directory, without a pause, until killed.
SWAPPER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
first, second = (os.fsencode(path) for path in sys.argv[1:3])
print("swapping", flush=True)
while libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) == 0:
    pass
sys.exit(os.strerror(ctypes.get_errno()))
"""


def test_a_cwd_swapped_with_a_link_leading_out_never_runs_a_command_outside(tmp_path):
    """Another process swaps `sub` between the directory and a link leading out, all the while:
    each step runs in the directory it checked, or is refused, and never outside."""
    work, outside = tmp_path / "work", tmp_path / "outside"
    (work / "sub").mkdir(parents=True)
    outside.mkdir()
    (work / "link").symlink_to(outside)
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(work / "sub"), str(work / "link")],
                               stdout=subprocess.PIPE, text=True)
    ran_in = collections.Counter()
    try:
        assert swapper.stdout.readline() == "swapping\n"
        shell, env = korvo.create_shell_executor(["pwd"]), korvo.create_os_env(str(work))
        for _ in range(300):
            try:
                e = run_with(shell, one_step(config={"command": "pwd", "args": ["-P"], "cwd": "sub"}), env=env)
            except RuntimeError as error:
                ran_in[error.args[0].rpartition(": ")[2]] += 1
                continue
            ran_in[json.loads(e.step_history()[0]["result"]["output"])["stdout"]] += 1
        assert swapper.poll() is None, "the swapper stopped"
    finally:
        swapper.kill()
        swapper.wait()
    real_work = os.path.realpath(work)
    # The directory is named "sub" or "link" by the time the command runs in it.
    inside = {f"{real_work}/sub\n", f"{real_work}/link\n"}
    assert set(ran_in) <= inside | {"shell cwd must not lead outside the working directory"}, ran_in
    assert sum(ran_in[where] for where in inside) > 0, ran_in


BIG = 20 * 1024 * 1024
KEPT = 16 * 1024 * 1024


@pytest.fixture(scope="module")
def output_files(tmp_path_factory):
    """Makes, once each, a file of `size` copies of one byte."""
    directory = tmp_path_factory.mktemp("outputs")

    def made(byte, size):
        path = directory / f"{byte.hex()}-{size}"
        if not path.exists():
            path.write_bytes(byte * size)
        return path

    return made


# Outputs of one byte repeated: "x", or 0xFF, which is no UTF-8 and is shown as U+FFFD (three
# bytes each); 20 MiB is past the 16 MiB of each stream that the environment keeps, 1 MiB is not.
@pytest.mark.parametrize(
    ("byte", "size", "stream", "strategy", "cap"),
    [
        (b"x", BIG, "stdout", "head", 100),
        (b"x", BIG, "stdout", "tail", 100),
        (b"x", BIG, "stdout", "head_tail", 100),
        (b"x", BIG, "stdout", "head_tail", 200),
        (b"x", BIG, "stdout", "head", 32 * 1024 * 1024),
        (b"\xff", BIG, "stdout", "head", 100),
        (b"\xff", BIG, "stderr", "head", 100),
        (b"\xff", BIG, "stdout", "tail", 100),
        (b"\xff", BIG, "stdout", "head_tail", 200),
        (b"\xff", BIG, "stderr", "head_tail", 200),
        (b"\xff", 1024 * 1024, "stdout", "head_tail", 200),
        (b"\xff", 1024 * 1024, "stderr", "head_tail", 200),
    ],
)
def test_the_notes_of_a_cut_output_count_every_byte_it_wrote(output_files, byte, size, stream, strategy, cap):
    path = output_files(byte, size)
    shell = korvo.create_shell_executor(["sh"], max_output_bytes=cap)
    redirect = " >&2" if stream == "stderr" else ""
    config = {"command": "sh", "args": ["-c", f"cat {path.name}{redirect}"], "output_truncation": strategy}
    e = run_with(shell, one_step(config=config), env=korvo.create_os_env(str(path.parent)))
    output = json.loads(e.step_history()[0]["result"]["output"])
    text = output[stream]
    assert output[f"{stream}_truncated"] is True and len(text.encode()) <= cap
    # Past what the environment keeps, the note at the end is whole and counts every byte after
    # the last one shown: with "tail" the shown bytes end where the kept ones do. Up to there, what
    # is shown (a byte each) and what a head_tail marker counts make up the output.
    past_kept = size > KEPT
    assert bool(re.search(r"\n\[output truncated: \d+ more bytes were dropped\]$", text)) == past_kept, text[-120:]
    counted = [int(a or b) for a, b in re.findall(r"\[truncated (\d+) bytes\]|(\d+) more bytes were dropped\]", text)]
    shown = text.count(byte.decode(errors="replace"))
    shown_from = KEPT - shown if strategy == "tail" else 0
    assert shown_from + shown + sum(counted) == size, (shown, counted)
    assert "the first" not in text


NOTE = "\n[output truncated: {} more bytes were dropped]"


# The note is there whenever it fits. With nothing shown, "head" counts every byte written (a
# note of 53 bytes for 20 MiB) and "tail" those past the 16 MiB kept (46 bytes for one).
@pytest.mark.parametrize(
    ("size", "strategy", "cap", "shown"),
    [
        (BIG, "head", 52, "x" * 52),
        (BIG, "head", 53, NOTE.format(BIG)),
        (BIG, "head", 54, "x" + NOTE.format(BIG - 1)),
        (KEPT + 1, "tail", 45, "x" * 45),
        (KEPT + 1, "tail", 46, NOTE.format(1)),
        (KEPT + 1, "tail", 53, "x" * 7 + NOTE.format(1)),
        (KEPT + 1, "tail", 54, "x" * 8 + NOTE.format(1)),
        (KEPT + 1, "head_tail", 46, "x" * 5 + f"\n... [truncated {KEPT - 10} bytes] ...\n" + "x" * 5),
        (KEPT + 1, "head_tail", 53, NOTE.format(KEPT + 1)),
    ],
)
def test_a_cut_output_carries_its_note_whenever_the_note_fits(output_files, size, strategy, cap, shown):
    path = output_files(b"x", size)
    shell = korvo.create_shell_executor(["cat"], max_output_bytes=cap)
    config = {"command": "cat", "args": [path.name], "output_truncation": strategy}
    e = run_with(shell, one_step(config=config), env=korvo.create_os_env(str(path.parent)))
    output = json.loads(e.step_history()[0]["result"]["output"])
    assert (output["stdout"], output["stdout_truncated"]) == (shown, True)


def test_executor_factory_arguments():
    cases = [
        (lambda: korvo.create_shell_executor("echo"), TypeError, "commands"),
        (lambda: korvo.create_shell_executor(["echo"], default_timeout_ms=-1), OverflowError, "default_timeout_ms"),
        (lambda: korvo.create_shell_executor(["echo"], max_output_bytes="1"), TypeError, "max_output_bytes"),
        (lambda: korvo.create_http_executor("127.0.0.1"), TypeError, "allowed_hosts"),
        (lambda: korvo.create_http_executor([], allowed_schemes="http"), TypeError, "allowed_schemes"),
        (lambda: korvo.create_http_executor([], max_timeout_ms=-1), OverflowError, "max_timeout_ms"),
        (lambda: korvo.create_http_executor([], allow_private_ip_targets=1), TypeError, "allow_private_ip_targets"),
    ]
    for make, error, name in cases:
        with pytest.raises(error, match=name):
            make()
    assert isinstance(korvo.create_executor(42), korvo.Executor)
    with pytest.raises(TypeError):
        korvo.Executor()


def http_step(url):
    return one_step(config={"url": url, "method": "GET"})


def test_the_http_executor(fake_llm):
    fake_llm.enqueue({"json": {"ok": True}, "headers": {"x-test": "1"}})
    executor = korvo.create_http_executor(["127.0.0.1"], allowed_schemes=["http"], allow_private_ip_targets=True)
    e = run_with(executor, http_step(fake_llm.url + "/thing?q=1"))
    output = json.loads(e.step_history()[0]["result"]["output"])
    assert (output["status"], output["body"], output["method"], output["url"]) == (200, {"ok": True}, "GET", fake_llm.url + "/thing?q=1")
    assert output["headers"]["x-test"] == "1" and output["body_truncated"] is False
    assert [r.path for r in fake_llm.requests] == ["/thing?q=1"]

    refused = [
        (korvo.create_http_executor(["127.0.0.1"], allowed_schemes=[]), "https://127.0.0.1/", "http_call scheme 'https' is not allowlisted"),
        (korvo.create_http_executor(["localhost"], allowed_schemes=["http"]), f"http://localhost:{fake_llm.port}/", "private"),
    ]
    for executor, url, text in refused:
        with pytest.raises(RuntimeError) as raised:
            run_with(executor, http_step(url))
        assert text in raised.value.args[0]
    assert len(fake_llm.requests) == 1


def nested_lists(levels):
    """`levels` levels of arrays, the innermost empty."""
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


@pytest.mark.parametrize(
    ("levels", "kind"),
    [(123, "python"), (124, "python"), (123, "http")],
    ids=["python_at_the_limit", "python_too_deep", "http_body_too_deep"],
)
def test_an_output_the_task_store_could_not_read_back_fails_its_step(tmp_path, fake_llm, levels, kind):
    if kind == "python":
        executor = korvo.create_executor(lambda c: {"output": "x", "structured": nested_lists(levels)})
        wf = one_step()
    else:
        # The response's body lies one level down in the step's structured output.
        fake_llm.enqueue({"json": nested_lists(levels)})
        executor = korvo.create_http_executor(["127.0.0.1"], allowed_schemes=["http"], allow_private_ip_targets=True)
        wf = http_step(fake_llm.url + "/deep")
    e = engine(wf, ONE_STEP_END).with_executor("x", executor).with_task_store(str(tmp_path))
    too_deep = kind == "http" or levels > 123
    if too_deep:
        with pytest.raises(RuntimeError) as raised:
            e.run()
        assert raised.value.args[0] == (
            "task failed: step 'a' failed: structured output nests arrays and objects more than 123 levels deep; "
            "the saved run state could not be read back"
        )
    else:
        assert e.run() is None
    # Whatever happened, the task is listed and restores.
    [summary] = korvo.WorkflowEngine.list_tasks(str(tmp_path))
    assert summary["status"] == ("failed" if too_deep else "succeeded")
    restored = korvo.WorkflowEngine.restore(str(tmp_path), e.task_id(), korvo.create_openai_provider("k"), "m", ONE_STEP_END)
    assert restored.state() == summary["status"]
    assert len(restored.step_history()) == (0 if too_deep else 1)


def test_a_checkpoint_the_task_store_could_not_read_back_is_refused(tmp_path):
    e = engine(one_step(), ONE_STEP_END).with_task_store(str(tmp_path))
    with pytest.raises(RuntimeError, match=r"^task store error: refusing to write checkpoints.jsonl: it nests arrays and objects 128 levels deep, and at most 127 can be read back$"):
        e.checkpoint("deep", nested_lists(127))
    e.checkpoint("fits", nested_lists(126))
    lines = (tmp_path / e.task_id() / "checkpoints.jsonl").read_text().splitlines()
    assert [json.loads(line)["description"] for line in lines] == ["fits"]


# Executors whose structured output holds an integer that the executor made itself, with the
# pointer to it and its value: each equals the same number read from JSON text.
NUMBERS_MADE = {
    "shell": ("/exit_code", 0),
    "http": ("/status", 200),
    "python": ("/exit_code", 0),
}


@pytest.mark.parametrize("kind", NUMBERS_MADE)
def test_an_eq_edge_holds_on_a_number_an_executor_made(fake_llm, tmp_path, kind):
    pointer, value = NUMBERS_MADE[kind]
    if kind == "shell":
        executor, config = korvo.create_shell_executor(["true"]), {"command": "true"}
    elif kind == "http":
        fake_llm.enqueue({"json": {"ok": True}})
        executor = korvo.create_http_executor(["127.0.0.1"], allowed_schemes=["http"], allow_private_ip_targets=True)
        config = {"url": fake_llm.url + "/thing", "method": "GET"}
    else:
        executor, config = korvo.create_executor(lambda c: {"output": "x", "structured": {"exit_code": 0}}), None
    steps = [
        {"id": "a", "name": "A", "executor": "x", "executor_config": config},
        {"id": "b", "name": "B", "executor": "json_transform"},
    ]
    edges = [{"from": "a", "to": "b", "condition": {"op": "eq", "pointer": pointer, "value": value}}]
    e = engine(workflow(steps, edges), korvo.create_composite_judge(), env=korvo.create_os_env(str(tmp_path)))
    assert e.with_executor("x", executor).run() is None
    assert [r["step_id"] for r in e.step_history()] == ["a", "b"]
