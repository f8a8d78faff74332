import _thread
import contextlib
import fcntl
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import korvo
import pytest
from fake_llm import answers


def call(name, args, n):
    return answers.anthropic_stream({"tool_use": {"id": f"toolu_{n}", "name": name, "input": args}})


def result_text(request):
    block = request["messages"][-1]["content"][0]
    content = block["content"]
    return content if isinstance(content, str) else "".join(part.get("text", "") for part in content)


def test_the_fs_tools_plugin_works_in_the_harness_environment(fake_llm, tmp_path):
    plugin = korvo.create_fs_tools_plugin()
    assert plugin.name == "fs-tools"
    fake_llm.enqueue(
        call("write", {"path": "notes.txt", "content": "hello\nworld\n"}, 1),
        call("read", {"path": "notes.txt"}, 2),
        call("edit", {"path": "notes.txt", "operations": [{"type": "swap", "start": 1, "end": 1, "lines": ["HELLO"]}]}, 3),
        call("bash", {"command": "cat notes.txt; pwd"}, 4),
        answers.anthropic_text("done"),
    )
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = (korvo.HarnessBuilder("m").provider("*", provider)
               .env(korvo.create_os_env(str(tmp_path))).plugin(plugin).build())
    harness.prompt("go")
    offered = [tool["name"] for tool in fake_llm.requests[0].json()["tools"]]
    assert offered[:4] == ["read", "write", "edit", "bash"]
    assert "hello" in result_text(fake_llm.requests[2].json()) and "world" in result_text(fake_llm.requests[2].json())
    assert (tmp_path / "notes.txt").read_text() == "HELLO\nworld\n"
    shell = result_text(fake_llm.requests[4].json())
    assert "HELLO" in shell and str(tmp_path) in shell


def test_a_python_plugin_installs_its_tools_and_hooks_at_once(fake_llm):
    order = []
    tool = korvo.create_tool("lookup", "", "{}", lambda args, ctx: "looked")
    later = korvo.create_tool("later", "", "{}", lambda args, ctx: "later")
    hooks = [
        korvo.create_before_turn_hook(lambda ctx: order.append("turn 1")),
        korvo.create_after_turn_hook(lambda ctx: order.append("after")),
        korvo.create_before_turn_hook(lambda ctx: order.append("turn 2")),
    ]
    plugin = korvo.create_plugin("mine", tools=[tool], hooks=hooks)
    assert plugin.name == "mine" and korvo.create_plugin(name="empty").name == "empty"
    fake_llm.enqueue(answers.anthropic_text("hi"))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    korvo.HarnessBuilder("m").provider("*", provider).plugin(plugin).tool(later).build().prompt("go")
    assert [t["name"] for t in fake_llm.requests[0].json()["tools"]][:2] == ["lookup", "later"]
    assert order == ["turn 1", "turn 2", "after"]


def test_plugin_and_env_arguments_are_checked(fake_llm):
    tool = korvo.create_tool("lookup", "", "{}", lambda args, ctx: "")
    with pytest.raises(TypeError, match="tools"):
        korvo.create_plugin("p", tools=tool)
    with pytest.raises(TypeError, match="hooks"):
        korvo.create_plugin("p", hooks=[tool])
    with pytest.raises(TypeError, match="working_dir"):
        korvo.create_os_env(working_dir=__import__("pathlib").Path("."))
    assert repr(korvo.create_os_env()) == 'ExecutionEnv(working_dir=".")'
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    twice = korvo.create_plugin("p", tools=[tool, tool])
    with pytest.raises(RuntimeError):
        korvo.HarnessBuilder("m").provider("*", provider).plugin(twice).build()
    for cls in (korvo.Plugin, korvo.ExecutionEnv):
        with pytest.raises(TypeError, match="cannot create"):
            cls()


def working_dirs(root):
    """Paths of every kind below `root`, by name, and /dev/null."""
    (root / "file").write_text("x")
    (root / "dir").mkdir()
    os.mkfifo(root / "fifo")
    os.symlink(root / "file", root / "link-to-file")
    os.symlink(root / "dir", root / "link-to-dir")
    return {name: root / name for name in ["file", "dir", "fifo", "link-to-file", "link-to-dir", "nothing-yet"]} | {
        "/dev/null": Path("/dev/null")
    }


@pytest.mark.parametrize(
    ("kind", "refused"),
    [("file", True), ("fifo", True), ("/dev/null", True), ("link-to-file", True), ("dir", False), ("link-to-dir", False),
     ("nothing-yet", False)],
)
def test_an_os_env_is_refused_a_working_dir_that_is_no_directory(tmp_path, kind, refused):
    path = str(working_dirs(tmp_path)[kind])
    if refused:
        with pytest.raises(ValueError) as raised:
            korvo.create_os_env(path)
        assert str(raised.value) == f'working_dir is not a directory: "{path}"'
    else:
        assert repr(korvo.create_os_env(path)) == f'ExecutionEnv(working_dir="{path}")'


def test_an_env_given_after_build_changes_nothing(fake_llm, tmp_path):
    builder = korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
    builder.plugin(korvo.create_fs_tools_plugin())
    harness = builder.build()
    assert builder.env(korvo.create_os_env(str(tmp_path))) is builder
    fake_llm.enqueue(call("write", {"path": "x.txt", "content": "x"}, 1), answers.anthropic_text("done"))
    harness.prompt("go")
    assert "not available" in result_text(fake_llm.requests[1].json())
    assert not (tmp_path / "x.txt").exists()


# A harness with the file tools over a directory, run in a child process (under a file-size limit
# when one is given) against the fake LLM server of the test, with a time limit.
TOOLS_CHILD = """
import resource, sys, korvo
if int(sys.argv[3]):
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), resource.RLIM_INFINITY))
provider = korvo.create_anthropic_provider("key", base_url=sys.argv[1])
(korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(sys.argv[2]))
 .plugin(korvo.create_fs_tools_plugin()).build().prompt("go"))
"""


def run_tools_in_child(fake_llm, work, file_size_limit=0):
    env = dict(os.environ, PYTHONPATH=str(Path(korvo.__file__).parent))
    env.pop("KORVO_LOG", None)
    subprocess.run([sys.executable, "-c", TOOLS_CHILD, fake_llm.url, str(work), str(file_size_limit)],
                   env=env, capture_output=True, timeout=30, check=True)


def test_a_write_or_edit_failing_part_way_leaves_the_file_whole(fake_llm, tmp_path):
    lines = [f"line {n}" for n in range(1, 11)]
    notes = tmp_path / "notes.txt"
    notes.write_text("".join(line + "\n" for line in lines))
    old = notes.read_text()
    tag = hashlib.sha256("\n".join(lines).encode()).hexdigest()[:4]
    longer = [{"type": "insert", "start": 1, "lines": ["a first line long enough to pass the limit"]}]
    fake_llm.enqueue(
        call("write", {"path": "notes.txt", "content": "new text\n" * 20}, 1),
        call("edit", {"path": "notes.txt", "tag": tag, "operations": longer}, 2),
        # The failed edit left the file as the tag says: an edit against it still applies.
        call("edit", {"path": "notes.txt", "tag": tag, "operations": [{"type": "delete", "start": 1, "end": 1}]}, 3),
        answers.anthropic_text("done"),
    )
    run_tools_in_child(fake_llm, tmp_path, file_size_limit=100)
    for request in fake_llm.requests[1:3]:
        assert result_text(request.json()) == "tool execution failed: io error: File too large (os error 27)"
    assert result_text(fake_llm.requests[3].json()).startswith(f"Edited {notes}: 1 operation(s) applied")
    assert notes.read_text() == old.split("\n", 1)[1]
    assert [path.name for path in tmp_path.iterdir()] == ["notes.txt"]


def test_write_refuses_a_fifo_without_waiting_for_a_reader(fake_llm, tmp_path):
    os.mkfifo(tmp_path / "pipe")
    fake_llm.enqueue(call("write", {"path": "pipe", "content": "x"}, 1), answers.anthropic_text("done"))
    run_tools_in_child(fake_llm, tmp_path)
    assert result_text(fake_llm.requests[1].json()) == f"tool execution failed: io error: not a regular file: {tmp_path / 'pipe'}"


def harness_with_fs_tools(fake_llm, work, hooks=()):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    builder = (korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(str(work)))
               .plugin(korvo.create_fs_tools_plugin()))
    if hooks:
        builder = builder.hooks(list(hooks))
    return builder.build()


# Five writes of different lengths in one answer, which the harness runs at once: through one
# name (each replaces the file) and through five hard links of one file (each rewrites it in
# place). Either way every round ends with one of the five contents, whole.
@pytest.mark.parametrize("names", [["f.txt"] * 5, ["f.txt", "g.txt", "h.txt", "i.txt", "j.txt"]],
                         ids=["one-name", "hard-links"])
def test_parallel_writes_of_one_file_end_with_one_whole_content(fake_llm, tmp_path, names):
    (tmp_path / "f.txt").write_text("old")
    for name in sorted(set(names) - {"f.txt"}):
        os.link(tmp_path / "f.txt", tmp_path / name)
    contents = [letter * length for letter, length in zip("ABCDE", (1_500_000, 600_000, 150_000, 20_000, 7))]
    for round_ in range(40):
        calls = [{"tool_use": {"id": f"toolu_{n}", "name": "write", "input": {"path": name, "content": content}}}
                 for n, (name, content) in enumerate(zip(names, contents))]
        fake_llm.enqueue(answers.anthropic_stream(*calls), answers.anthropic_text("done"))
        harness_with_fs_tools(fake_llm, tmp_path).prompt("go")
        written = (tmp_path / "f.txt").read_text()
        whole = written in contents
        assert whole, f"round {round_}: {len(written)} bytes, {written[:1]!r} to {written[-1:]!r}"
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(set(names))
    assert (tmp_path / "f.txt").stat().st_nlink == len(set(names))


def tool_results(request):
    return [block["content"] if isinstance(block["content"], str) else "".join(p.get("text", "") for p in block["content"])
            for block in request["messages"][-1]["content"] if block["type"] == "tool_result"]


TEN_LINES = [f"line {n}" for n in range(1, 11)]


def names_of_one_file(work, second):
    """f.txt, and the name that the calls alternate with: f.txt itself, a link to it or a hard link."""
    f = work / "f.txt"
    f.write_text("".join(line + "\n" for line in TEN_LINES))
    if second == "symlink":
        (work / "g.txt").symlink_to("f.txt")
    elif second == "hard-link":
        os.link(f, work / "g.txt")
    return ["f.txt", "f.txt" if second == "one-name" else "g.txt"]


def swap(name, line, text, n, tag=None):
    args = {"path": name, "operations": [{"type": "swap", "start": line, "end": line, "lines": [text]}]}
    if tag is not None:
        args["tag"] = tag
    return {"tool_use": {"id": f"toolu_{n}", "name": "edit", "input": args}}


# Eight edits of one ten-line file in one answer, each swapping a different line (the harness runs
# the calls of an answer at once): every one lands, through one name, a symbolic link or a hard
# link alike.
@pytest.mark.parametrize("second", ["one-name", "symlink", "hard-link"])
def test_parallel_edits_of_one_file_each_land(fake_llm, tmp_path, second):
    names = names_of_one_file(tmp_path, second)
    f = tmp_path / "f.txt"
    for round_ in range(8):
        f.write_text("".join(line + "\n" for line in TEN_LINES))
        calls = [swap(names[n % 2], n + 1, f"edited {n + 1}", n) for n in range(8)]
        fake_llm.enqueue(answers.anthropic_stream(*calls), answers.anthropic_text("done"))
        harness_with_fs_tools(fake_llm, tmp_path).prompt("go")
        results = tool_results(fake_llm.requests[-1].json())
        assert [r.split(":")[0] for r in results] == [f"Edited {tmp_path / names[n % 2]}" for n in range(8)], results
        expected = [f"edited {n}" for n in range(1, 9)] + TEN_LINES[8:]
        assert f.read_text().splitlines() == expected, f"round {round_}"


# Writes of the original text and edits carrying the tag of that text, in one answer: an edit
# applies only to the very text its tag names, so at most one edit lands on what each write (or the
# file as it was) left, and the others are refused as stale; none is reported applied that the
# file does not hold.
@pytest.mark.parametrize("second", ["one-name", "symlink", "hard-link"])
def test_parallel_edits_and_writes_of_one_file_each_land_on_the_one_before(fake_llm, tmp_path, second):
    names = names_of_one_file(tmp_path, second)
    f = tmp_path / "f.txt"
    original = "".join(line + "\n" for line in TEN_LINES)
    tag = hashlib.sha256("\n".join(TEN_LINES).encode()).hexdigest()[:4]
    for round_ in range(8):
        f.write_text(original)
        calls = [swap(names[n % 2], n + 1, f"edited {n + 1}", n, tag) for n in range(6)]
        calls[2:2] = [{"tool_use": {"id": "toolu_w1", "name": "write", "input": {"path": names[1], "content": original}}}]
        calls[5:5] = [{"tool_use": {"id": "toolu_w2", "name": "write", "input": {"path": names[0], "content": original}}}]
        fake_llm.enqueue(answers.anthropic_stream(*calls), answers.anthropic_text("done"))
        harness_with_fs_tools(fake_llm, tmp_path).prompt("go")
        results = tool_results(fake_llm.requests[-1].json())
        edited = [r for r in results if r.startswith("Edited ")]
        stale = [r for r in results if r.startswith("tool execution failed: stale snapshot: tag ")]
        assert sum(r.startswith("Wrote ") for r in results) == 2 and len(edited) + len(stale) == 6, results
        assert 1 <= len(edited) <= 3, results
        lines = f.read_text().splitlines()
        changed = [n for n, (line, old) in enumerate(zip(lines, TEN_LINES), 1) if line != old]
        assert len(lines) == 10 and len(changed) <= 1, f"round {round_}: {lines}"
        if changed:
            assert lines[changed[0] - 1] == f"edited {changed[0]}"


def large_text(kilobytes):
    """A text of that many kilobytes in numbered lines of 64 bytes."""
    return "".join(f"line {n:08d} ".ljust(63, ".") + "\n" for n in range(kilobytes * 1024 // 64))


def insert_first(name, text, n):
    args = {"path": name, "operations": [{"type": "insert", "start": 1, "lines": [text]}]}
    return {"tool_use": {"id": f"toolu_{n}", "name": "edit", "input": args}}


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "waited too long"
        time.sleep(0.01)


def has_tool_results(body):
    content = body["messages"][-1]["content"]
    return isinstance(content, list) and any(block.get("type") == "tool_result" for block in content)


def assert_lines_inserted(f, base, inserted):
    """The file is `base` after the inserted lines, in any order."""
    *head, rest = f.read_text().split("\n", len(inserted))
    missing = sorted(set(inserted) - set(head))
    assert not missing, f"{len(missing)} of {len(inserted)} edits reported applied are not in the file: {missing}"
    assert rest == base


def fs_tools_step_engine(fake_llm, work, hook=None):
    """A workflow of one LLM step whose agent may edit and write with the file tools over `work`,
    and `hook`."""
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    plan = {"entry_step": "a", "edges": [],
            "steps": [{"id": "a", "name": "A", "prompt": "go", "allowed_tools": ["edit", "write"]}]}
    engine = korvo.WorkflowEngine(plan, provider, "m", korvo.create_judge(lambda context: "abort: done"),
                                  session_base_dir=str(work / "sessions"), env=korvo.create_os_env(str(work)))
    engine.with_step_builder("a", lambda builder: builder.plugin(korvo.create_fs_tools_plugin())
                             .hooks([hook] if hook else []))
    return engine


# One answer of 64 edits of a large file (or writes of a smaller one: each comes whole in the
# answer), which wait for the file's turn one after another, and an abort once the first of them
# has ended (a workflow's cancel, for its step's agent): once prompt() (or run()) has returned, no
# call of the answer changes the file (watched for a second), and the file holds exactly the
# changes whose calls said they made them.
@pytest.mark.parametrize("tool, runner", [("edit", "harness"), ("write", "harness"), ("edit", "workflow")])
def test_no_call_of_an_aborted_answer_changes_the_file_after_the_run_returns(fake_llm, tmp_path, tool, runner):
    f = tmp_path / "big.txt"
    base = large_text(5 * 1024 if tool == "edit" else 64)
    f.write_text(base)
    if tool == "edit":
        calls = [insert_first("big.txt", f"edit {n}", n) for n in range(64)]
    else:
        calls = [{"tool_use": {"id": f"toolu_{n}", "name": "write",
                               "input": {"path": "big.txt", "content": f"write {n}\n" + base}}} for n in range(64)]
    outcomes, lock, first_ended = {}, threading.Lock(), threading.Event()

    def after(ctx):
        with lock:
            text = "".join(block.get("text", "") for block in ctx["result"]["content"]) if ctx["result_ok"] else ""
            outcomes[int(ctx["tool_use_id"].split("_")[1])] = text
        first_ended.set()
        return "passthrough"

    hook = korvo.create_after_tool_call_hook(after)
    fake_llm.enqueue(answers.anthropic_stream(*calls), answers.anthropic_text("done"))
    if runner == "harness":
        harness = harness_with_fs_tools(fake_llm, tmp_path, [hook])
        run, stop = (lambda: harness.prompt("go")), harness.abort
    else:
        engine = fs_tools_step_engine(fake_llm, tmp_path, hook)
        run, stop = engine.run, (lambda: engine.cancel("stop"))

    def stop_after_the_first():
        first_ended.wait(60)
        stop()

    stopper = threading.Thread(target=stop_after_the_first, daemon=True)
    stopper.start()
    assert run() is None
    returned = f.stat()
    watch_until = time.monotonic() + 1
    while time.monotonic() < watch_until:
        now = f.stat()
        assert (now.st_ino, now.st_size, now.st_mtime_ns) == (returned.st_ino, returned.st_size, returned.st_mtime_ns), \
            "the file changed after the run returned"
        time.sleep(0.01)
    stopper.join(10)
    # Every call ends, and tells its after-tool-call hook how (the refused ones too).
    wait_for(lambda: len(outcomes) == 64)
    made = [n for n, said in sorted(outcomes.items()) if said.startswith("Edited " if tool == "edit" else "Wrote ")]
    if tool == "edit":
        assert_lines_inserted(f, base, [f"edit {n}" for n in made])
    else:
        first, rest = f.read_text().split("\n", 1)
        assert rest == base and int(first.split()[1]) in made, (first, made)


# An edit of a file this large lasts long enough (tens of milliseconds on an idle machine, several
# times the ten turns of the ticker below) for a stop to come while it is under way.
LARGE_FILE_MEGABYTES = 32


def write_large_file(f, megabytes=LARGE_FILE_MEGABYTES):
    """`megabytes` MiB of numbered lines of 64 bytes, written a MiB at a time."""
    with open(f, "w") as out:
        for piece in range(megabytes):
            out.write("".join(f"line {piece:04d} {n:05d} ".ljust(63, ".") + "\n" for n in range(1 << 14)))


def change_under_way(f):
    """Whether this process has `f` open, or the temporary file that a rewrite of it writes: only
    a change of the file under way opens them (an edit reads the file, works on the text with
    nothing open, then writes)."""
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target == str(f) or target.startswith(str(f.parent / f".{f.name}.")):
                return True
    return False


# A stop (abort(), Ctrl-C in prompt(), a workflow's cancel()) that comes while an edit of a large
# file is under way waits for that edit to end, and Python threads run meanwhile: a ticker notes
# the time of each of its turns, and some of them come after the stop began and before the edit
# wrote its last byte (the new file's modification time). A round whose stop came before the edit
# began (the edit is then refused, and nothing waits), or too near its end for ten turns, is played
# again.
#
# Ctrl-C is seen where prompt() next looks for signals, every 200 ms from its start, and the edit
# begins a few milliseconds after the start: the answer is held back a while, a different while
# each round, so that a look falls early in the edit rather than after it.
@pytest.mark.parametrize("stop", ["abort", "ctrl-c", "workflow cancel"])
def test_python_threads_run_while_a_stop_waits_for_an_edit_under_way(fake_llm, tmp_path, stop, sigint_raises):
    f = tmp_path / "big.txt"
    write_large_file(f)
    ticks, done, began = [], threading.Event(), []

    def tick():
        while not done.is_set():
            ticks.append(time.time_ns())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    waited = []  # the ticker's turns in each round whose stop came while the edit was under way
    for held in (0.15, 0.11, 0.07, 0.03, 0.19):
        fake_llm.reset()
        fake_llm.enqueue(answers.anthropic_stream(insert_first("big.txt", "edit 0", 0), delay=held if stop == "ctrl-c" else 0),
                         answers.anthropic_text("done"))
        if stop == "workflow cancel":
            engine = fs_tools_step_engine(fake_llm, tmp_path)
            run, halt = engine.run, (lambda: engine.cancel("stop"))
        else:
            harness = harness_with_fs_tools(fake_llm, tmp_path)
            run, halt = (lambda: harness.prompt("go")), harness.abort
        if stop == "ctrl-c":
            def interrupted(signum, frame):
                began.append(time.time_ns())
                raise KeyboardInterrupt

            signal.signal(signal.SIGINT, interrupted)
            halt = _thread.interrupt_main

        def stop_once_the_edit_is_under_way():
            while not change_under_way(f):  # looked for often: the edit reads the file in a moment
                time.sleep(0.0005)
            if stop != "ctrl-c":
                began.append(time.time_ns())
            halt()

        began.clear()
        stopper = threading.Thread(target=stop_once_the_edit_is_under_way, daemon=True)
        stopper.start()
        try:
            run()
        except KeyboardInterrupt:
            assert stop == "ctrl-c"
        stopper.join(60)
        with open(f) as edited:
            first = edited.readline()
        written = f.stat().st_mtime_ns
        if first == "edit 0\n" and began[0] < written:
            waited.append(sum(began[0] < at < written for at in ticks))
            if waited[-1] >= 10:
                break
    done.set()
    ticker.join(10)
    assert waited, "no round's stop came while the edit was under way"
    assert max(waited) >= 10, f"the ticker ran at most {max(waited)} times while a stop waited for the edit"


# Several threads stop the run at once (a harness's abort(), a workflow's cancel() of a task whose
# LLM step edits) while an edit of a large file is under way: each of them returns only once the
# edit has ended, which it finds on disk as it returns (the file, by one name, is replaced whole:
# its first line is the inserted one, and nothing of the change is open any more). A round whose
# stops came before the edit began (the edit is then refused) is played again.
@pytest.mark.parametrize("runner, stoppers", [("harness", 8), ("workflow", 3), ("workflow", 8)])
def test_every_one_of_several_stops_at_once_returns_after_the_edit_under_way(fake_llm, tmp_path, runner, stoppers):
    f = tmp_path / "big.txt"
    write_large_file(f)
    try:
        for _ in range(3):
            fake_llm.reset()
            fake_llm.enqueue(answers.anthropic_stream(insert_first("big.txt", "edit 0", 0)),
                             answers.anthropic_text("done"))
            if runner == "harness":
                harness = harness_with_fs_tools(fake_llm, tmp_path)
                run, stop = (lambda: harness.prompt("go")), harness.abort
            else:
                engine = fs_tools_step_engine(fake_llm, tmp_path)
                run, stop = engine.run, (lambda: engine.cancel("stop"))
            under_way, found = threading.Event(), []
            lock = threading.Lock()

            def stop_and_look():
                under_way.wait(60)
                stop()
                # One at a time: another stopper reading the file would be taken for the edit.
                with lock:
                    with open(f) as now:
                        first = now.readline()
                    found.append((first, change_under_way(f)))

            threads = [threading.Thread(target=stop_and_look, daemon=True) for _ in range(stoppers)]
            for thread in threads:
                thread.start()

            def start_the_stops_once_the_edit_is_under_way():
                while not change_under_way(f):
                    time.sleep(0.0005)
                under_way.set()

            threading.Thread(target=start_the_stops_once_the_edit_is_under_way, daemon=True).start()
            run()
            for thread in threads:
                thread.join(60)
            with open(f) as edited:
                if edited.readline() == "edit 0\n":
                    break
    finally:
        f.unlink()
    assert len(found) == stoppers
    early = [seen for seen in found if seen != ("edit 0\n", False)]
    assert not early, f"{len(early)} of {stoppers} stops returned before the edit had ended: {early}"


# Edits of one file, each inserting its own line, more of them at once than ever waited in the
# tests before: one answer of 128, and four harnesses of one process sending 24 each at once.
# Every edit reported applied is in the file, however many wait for its turn.
def test_every_edit_of_one_answer_reported_applied_is_in_the_file(fake_llm, tmp_path):
    f = tmp_path / "big.txt"
    base = large_text(1024)
    for _ in range(3):
        f.write_text(base)
        fake_llm.enqueue(answers.anthropic_stream(*[insert_first("big.txt", f"edit {n}", n) for n in range(128)]),
                         answers.anthropic_text("done"))
        harness_with_fs_tools(fake_llm, tmp_path).prompt("go")
        results = tool_results(fake_llm.requests[-1].json())
        assert len(results) == 128 and all(r.startswith(f"Edited {f}:") for r in results), results
        assert_lines_inserted(f, base, [f"edit {n}" for n in range(128)])


def test_every_edit_of_several_harnesses_reported_applied_is_in_the_file(fake_llm, tmp_path):
    f = tmp_path / "big.txt"
    base = large_text(1024)

    def route(request):
        body = request.json()
        if has_tool_results(body):
            return answers.anthropic_text("done")
        first = body["messages"][0]["content"]
        who = (first if isinstance(first, str) else first[0]["text"]).split()[1]
        return answers.anthropic_stream(*[insert_first("big.txt", f"harness {who} edit {n}", n) for n in range(24)])

    for _ in range(3):
        f.write_text(base)
        fake_llm.reset()
        fake_llm.router = route
        harnesses = [harness_with_fs_tools(fake_llm, tmp_path) for _ in range(4)]
        threads = [threading.Thread(target=h.prompt, args=(f"go {who}",)) for who, h in enumerate(harnesses)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
            assert not thread.is_alive()
        reported = [r for request in fake_llm.requests if has_tool_results(request.json())
                    for r in tool_results(request.json())]
        assert len(reported) == 96 and all(r.startswith(f"Edited {f}:") for r in reported), reported
        assert_lines_inserted(f, base, [f"harness {who} edit {n}" for who in range(4) for n in range(24)])


def sizes_of_temporaries(directory, name):
    sizes = []
    for path in directory.iterdir():
        if path.name.startswith(f".{name}."):
            with contextlib.suppress(FileNotFoundError):
                sizes.append(path.stat().st_size)
    return sizes


# A child process writing a large file through the write tool, killed for real while the content
# goes to its temporary file beside the target.
def test_the_next_write_removes_what_a_killed_writer_left(fake_llm, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    target = work / "f.txt"
    target.write_text("old")
    size = 48 << 20
    # In pieces of a megabyte, as an event of the stream holds 16 MiB at most. The child is killed
    # before it asks for more.
    text = json.dumps({"path": "f.txt", "content": "x" * size})
    pieces = [text[start:start + (1 << 20)] for start in range(0, len(text), 1 << 20)]
    fake_llm.enqueue(answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "write", "input_json": pieces}}))
    env = dict(os.environ, PYTHONPATH=str(Path(korvo.__file__).parent))
    env.pop("KORVO_LOG", None)
    child = subprocess.Popen([sys.executable, "-c", TOOLS_CHILD, fake_llm.url, str(work), "0"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not any(0 < written < size for written in sizes_of_temporaries(work, "f.txt")):
            assert child.poll() is None and time.monotonic() < deadline, "the writer ended before it was caught"
            time.sleep(0.0002)
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.wait()
    [left] = [path for path in work.iterdir() if path.name != "f.txt"]
    assert re.fullmatch(r"\.f\.txt\.[0-9a-f]{16}\.tmp", left.name) and 0 < left.stat().st_size <= size
    assert target.read_text() == "old"
    # A writer at work on a temporary file of its own holds a lock on it: that one stays.
    live = work / ".f.txt.0000000000000001.tmp"
    live.write_text("a live writer's part")
    with open(live) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        fake_llm.enqueue(call("write", {"path": "f.txt", "content": "new"}, 2), answers.anthropic_text("done"))
        harness_with_fs_tools(fake_llm, work).prompt("go")
        assert sorted(path.name for path in work.iterdir()) == [live.name, "f.txt"]
    assert target.read_text() == "new" and live.read_text() == "a live writer's part"
