"""The local model server of scripts/local-model.sh shared by several runs under one cache: no run
loses it while using it, and none is left behind.

Each test has a cache directory of its own whose `site` links to the installed packages of the
usual cache, so that its server is its own and nothing is downloaded again. Skipped, with the
reason, where the server cannot be installed.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import korvo
import pytest

pytestmark = pytest.mark.real_model

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "local-model.sh"
README = " ".join((ROOT / "README.md").read_text().split())
CACHE = Path(os.environ.get("KORVO_MODEL_CACHE")
             or Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "korvo" / "local-model")


def script(command, cache, timeout=300):
    env = dict(os.environ, KORVO_MODEL_CACHE=str(cache))
    return subprocess.run(["bash", str(SCRIPT), command], capture_output=True, text=True, env=env, timeout=timeout)


def servers(cache):
    """The processes serving the model of this cache (its packages on their PYTHONPATH)."""
    found = []
    for proc in Path("/proc").iterdir():
        try:
            if "local_model_server.py" not in (proc / "cmdline").read_text():
                continue
            environ = (proc / "environ").read_bytes().split(b"\0")
        except (OSError, ValueError):
            continue
        if f"PYTHONPATH={cache / 'site'}".encode() in environ:
            found.append(int(proc.name))
    return found


@pytest.fixture(scope="module")
def installed():
    """The usual cache's packages, installed now where they are not yet."""
    if not (CACHE / "site" / ".korvo-installed").is_file():
        started = script("start", CACHE, timeout=900)
        if started.returncode != 0:
            reason = started.stderr.strip().splitlines()[-1:] or [f"exit status {started.returncode}"]
            pytest.skip(f"no local model server: {reason[0]}")
        script("stop", CACHE)
    return CACHE / "site"


@pytest.fixture
def cache(installed, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "site").symlink_to(installed)
    yield cache
    for pid in servers(cache):  # a failed test leaves no server behind
        os.kill(pid, signal.SIGKILL)


def child(code, cache, program=(sys.executable, "-c"), new_session=False):
    """A user of the server in a process of its own (running `code` in Python, or in the shell
    given as `program`), talking over its standard input and output; in a session of its own
    when `new_session`."""
    env = {k: v for k, v in os.environ.items() if k not in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "KORVO_DEMO_LOCAL_MODEL")}
    env.update(KORVO_MODEL_CACHE=str(cache), SCRIPT=str(SCRIPT), PY=sys.executable,
               PYTHONPATH=os.pathsep.join([str(Path(korvo.__file__).parent), str(ROOT / "examples")]))
    process = subprocess.Popen([*program, code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env, start_new_session=new_session)
    # A time limit: a child that hangs is killed, which ends every read of its output.
    limit = threading.Timer(300, process.kill)
    limit.daemon = True
    limit.start()
    return process


def said(process, marker):
    """Reads the child's output up to a line starting with `marker` (the lines before are what the
    examples' backend says) and returns that line, or fails with the child's whole output."""
    for line in process.stdout:
        if line.startswith(marker):
            return line.strip()
    pytest.fail(f"the child ended without saying {marker!r}: {finish(process)}")


def finish(process, timeout=300):
    """Closes the child's standard input, waits for it and returns (status, output, errors)."""
    if not process.stdin.closed:
        process.stdin.close()
    process.wait(timeout)
    return process.returncode, process.stdout.read(), process.stderr.read()


def gone(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return True
    return state in ("Z", "X")


def gone_soon(pid, seconds=60):
    deadline = time.monotonic() + seconds
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    return gone(pid)


# Two runs of the examples' backend at once: the first starts the server and waits; the second
# finds it running and streams an answer, during which the first ends.
HOLDS_THE_SERVER = """
import sys
from demo_backend import open_backend
with open_backend([]) as backend:
    print("serving", flush=True)
    sys.stdin.readline()
"""
ANSWERS = """
import json, sys, threading
import korvo
from demo_backend import open_backend
with open_backend([]) as backend:
    harness = (korvo.HarnessBuilder(backend.model).provider("*", backend.provider)
               .temperature(0.0).max_tokens(300).build())
    events = harness.events(timeout_ms=120_000)
    run = threading.Thread(target=harness.prompt, args=("Count from one to fifty in words.",))
    run.start()
    told, kinds = False, []
    for event in events:
        kinds.append(event["type"])
        if event["type"] == "text_delta" and not told:
            print("answering", flush=True)
            told = True
        if event["type"] in ("settled", "aborted"):
            break
    run.join()
    print(json.dumps({"kinds": sorted(set(kinds)), "last": kinds[-1], "answer": harness.last_response()}), flush=True)
"""


def test_a_run_keeps_the_server_it_found_running_when_the_run_that_started_it_ends(cache):
    first = child(HOLDS_THE_SERVER, cache)
    said(first, "serving")
    url = script("url", cache).stdout.strip()
    [server] = servers(cache)

    second = child(ANSWERS, cache)
    said(second, "answering")
    assert finish(first)[0] == 0
    # The first run has ended while the second still uses the server: it stays.
    assert script("url", cache).stdout.strip() == url
    assert servers(cache) == [server]

    status, out, err = finish(second)
    assert status == 0, err
    result = json.loads(out.splitlines()[-1])
    assert result["last"] == "settled" and "error" not in result["kinds"] and result["answer"], (result, err)
    # The last run out stopped it.
    assert gone(server) and servers(cache) == []
    assert script("url", cache).returncode != 0


# A user that starts the server, holds it until its standard input closes, then stops it.
STARTS_AND_HOLDS = """
import subprocess, sys
script = ["bash", sys.argv[1]]
started = subprocess.run(script + ["start"], capture_output=True, text=True)
print("started", started.returncode, started.stdout.strip() or started.stderr.strip(), flush=True)
sys.stdin.readline()
subprocess.run(script + ["stop"], capture_output=True)
"""


def test_starts_at_once_give_one_server_which_the_last_stop_ends(cache):
    users = [child(STARTS_AND_HOLDS.replace("sys.argv[1]", repr(str(SCRIPT))), cache) for _ in range(3)]
    answers = [said(user, "started").split()[1:] for user in users]
    assert [status for status, _ in answers] == ["0"] * 3, answers
    assert len({url for _, url in answers}) == 1
    [server] = servers(cache)
    for user in users[:-1]:
        assert finish(user)[0] == 0
        assert servers(cache) == [server] and script("url", cache).returncode == 0
    assert finish(users[-1])[0] == 0
    assert gone(server) and servers(cache) == []


def test_the_server_of_users_that_died_without_stopping_it_goes_away(cache):
    user = child(STARTS_AND_HOLDS.replace("sys.argv[1]", repr(str(SCRIPT))), cache)
    status, url = said(user, "started").split()[1:]
    assert status == "0"
    [server] = servers(cache)
    # A lease whose process is this one, but whose start time is another's: its pid was reused.
    (cache / "leases" / str(os.getpid())).write_text("1 1\n")
    user.kill()
    user.wait()
    assert gone_soon(server) and servers(cache) == []
    assert script("url", cache).returncode != 0
    # The next start makes a new one.
    started = script("start", cache)
    assert started.returncode == 0, started.stderr
    assert len(servers(cache)) == 1
    script("stop", cache)
    assert servers(cache) == []


# The ways people run the script, each in a caller of its own that starts the server, waits past
# several of the server's looks at its holders, has it answer ("use: answered"), stops it and
# says "done", then lives on until its standard input closes.
SHELL_USE = """
use() {
  "$PY" - "$1" <<'PY' && echo "use: answered" || echo "use: lost the server"
import json, sys, urllib.request
body = {"messages": [{"role": "user", "content": "Say hi."}], "max_tokens": 4}
request = urllib.request.Request(sys.argv[1] + "/v1/chat/completions", json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=120) as response:
    sys.exit(0 if json.load(response)["choices"] else 1)
PY
}
"""


def shell_caller(start, stop):
    return "\n".join([SHELL_USE, start, "sleep 4", 'use "$url"', stop, "echo done", "read -r _"])

PYTHON_CALLER = """
import os, shlex, subprocess, sys, time
script = shlex.quote(os.environ["SCRIPT"])
url = subprocess.run(f"{script} start", shell=True, capture_output=True, text=True).stdout.strip()
time.sleep(4)
print(subprocess.run(["bash", "-c", USE + 'use "$1"', "-", url], capture_output=True, text=True).stdout, flush=True)
subprocess.run(f"{script} stop", shell=True)
print("done", flush=True)
sys.stdin.readline()
""".replace("USE", repr(SHELL_USE))


@pytest.mark.parametrize(
    "code, stops, says",
    [
        pytest.param(shell_caller('url=$("$SCRIPT" start 2>/dev/null)', '"$SCRIPT" stop'), True,
                     "`url=$(scripts/local-model.sh start 2>/dev/null)`", id="substitution-with-a-redirect"),
        pytest.param(shell_caller('url=$("$SCRIPT" start | tail -1)', '"$SCRIPT" stop'), True,
                     "`url=$(scripts/local-model.sh start | tail -1)`", id="substitution-with-a-pipe"),
        pytest.param(shell_caller('f=$(mktemp); timeout 300 "$SCRIPT" start >"$f"; url=$(cat "$f"); rm "$f"',
                                  'timeout 30 "$SCRIPT" stop'), True,
                     "and `timeout 30 scripts/local-model.sh stop` gives it back", id="under-timeout"),
        # A shell that the caller runs, whose last command is its stop: that gives back the lease
        # of the inner shell, not the caller's.
        pytest.param(shell_caller('url=$("$SCRIPT" start); bash -c \'u=$("$SCRIPT" start); "$SCRIPT" stop\'',
                                  '"$SCRIPT" stop'), True,
                     "(`bash -c '...; scripts/local-model.sh stop'`) gives back its own lease",
                     id="stop-as-a-shells-last-command"),
        pytest.param(PYTHON_CALLER, True, '`subprocess.run("scripts/local-model.sh start", shell=True)`',
                     id="python-with-shell-true"),
        pytest.param(shell_caller('url=$("$SCRIPT" start | tail -1)', ":"), False,
                     "by itself within seconds once every process that took a lease has ended",
                     id="a-holder-that-dies-without-stop"),
    ],
)
def test_the_lease_is_the_callers_however_it_runs_the_script(code, stops, says, cache):
    assert says in README
    shell = code.startswith(SHELL_USE)
    caller = child(code, cache, program=("bash", "-c") if shell else (sys.executable, "-c"))
    try:
        assert said(caller, "use:") == "use: answered"
        [server] = servers(cache)
        said(caller, "done")
        if stops:
            # The caller's stop gave its own lease back: the server has gone while the caller lives.
            assert caller.poll() is None and gone(server)
        else:
            caller.kill()
            caller.wait()
            assert gone_soon(server)
        assert servers(cache) == [] and script("url", cache).returncode != 0
    finally:
        caller.kill()
        finish(caller)


# A caller whose start is killed while the server it started loads; the caller lives on.
KILLS_ITS_START = """
"$SCRIPT" start >/dev/null 2>&1 &
start=$!
until [ -s "$KORVO_MODEL_CACHE/server.pid" ]; do sleep 0.05; done
kill -9 "$start"
echo killed "$(cat "$KORVO_MODEL_CACHE/server.pid")"
read -r _
"""


def test_a_start_killed_midway_leaves_no_lease(cache):
    caller = child(KILLS_ITS_START, cache, program=("bash", "-c"))
    try:
        server = int(said(caller, "killed").split()[1])
        assert gone_soon(server) and caller.poll() is None
        assert servers(cache) == [] and list((cache / "leases").glob("*")) == []
        assert script("url", cache).returncode != 0
    finally:
        caller.kill()
        finish(caller)


def test_a_run_keeps_the_server_when_the_cache_directory_is_removed_under_it(cache):
    run = child(ANSWERS, cache)
    said(run, "answering")
    [server] = servers(cache)
    shutil.rmtree(cache)
    assert "no run loses the server while it uses it" in README
    assert "A server whose cache directory is removed keeps serving the processes that held it" in README
    status, out, err = finish(run)
    assert status == 0, err
    result = json.loads(out.splitlines()[-1])
    assert result["last"] == "settled" and "error" not in result["kinds"] and result["answer"], (result, err)
    # Its holder has ended (its stop found no records to give back): the server has too.
    assert gone_soon(server) and servers(cache) == []


# A start run in the background by a process that ends at once: its caller has gone before it
# takes a lease, and PID 1, which adopted it, must not take the lease for good. Each writes what
# the start said to files of the cache directory.
ORPHANED_STARTS = {
    "setsid-f": ("bash", "-c", 'setsid -f "$SCRIPT" start >"$KORVO_MODEL_CACHE/out" 2>"$KORVO_MODEL_CACHE/err"'),
    "background-of-a-subshell": ("bash", "-c", '( "$SCRIPT" start >"$KORVO_MODEL_CACHE/out" 2>"$KORVO_MODEL_CACHE/err" & )'),
    "os-system-with-ampersand": (sys.executable, "-c", 'import os; os.system(\'"$SCRIPT" start >"$KORVO_MODEL_CACHE/out" '
                                                         '2>"$KORVO_MODEL_CACHE/err" &\')'),
}


@pytest.mark.parametrize("program", ORPHANED_STARTS.values(), ids=ORPHANED_STARTS.keys())
def test_a_start_whose_caller_has_ended_leaves_no_server_nobody_can_stop(program, cache):
    assert "takes no lease, fails with \"local-model: the process that ran this script has ended: no lease taken" in README
    # In a session of its own: where the tests run in the session of PID 1 (a container whose first
    # process runs them), PID 1 is taken for the caller of an orphaned start, as the README says.
    launcher = child(program[-1], cache, program=program[:-1], new_session=True)
    assert finish(launcher)[0] == 0
    # The start has ended once its output is whole: it stops the server it made as it fails.
    deadline = time.monotonic() + 300
    err = cache / "err"
    while "no lease taken" not in (err.read_text() if err.exists() else "") and time.monotonic() < deadline:
        if (cache / "out").exists() and (cache / "out").read_text().endswith("\n"):
            break  # a URL: the start took a lease
        time.sleep(0.2)
    assert "the process that ran this script has ended: no lease taken" in err.read_text(), err.read_text()
    assert (cache / "out").read_text() == ""
    deadline = time.monotonic() + 60
    while servers(cache) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert servers(cache) == [] and list((cache / "leases").glob("*")) == []
