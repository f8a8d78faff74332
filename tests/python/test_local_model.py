"""The local model server of scripts/local-model.sh shared by several runs under one cache: no run
loses it while using it, and none is left behind.

Each test has a cache directory of its own whose `site` links to the installed packages of the
usual cache, so that its server is its own and nothing is downloaded again. Skipped, with the
reason, where the server cannot be installed.
"""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import korvo
import pytest

pytestmark = pytest.mark.real_model

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "local-model.sh"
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


def child(code, cache):
    """A user of the server in a process of its own, talking over its standard input and output."""
    env = {k: v for k, v in os.environ.items() if k not in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "KORVO_DEMO_LOCAL_MODEL")}
    env.update(KORVO_MODEL_CACHE=str(cache), PYTHONPATH=os.pathsep.join([str(Path(korvo.__file__).parent), str(ROOT / "examples")]))
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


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
    deadline = time.monotonic() + 60
    while not gone(server) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert gone(server) and servers(cache) == []
    assert script("url", cache).returncode != 0
    # The next start makes a new one.
    started = script("start", cache)
    assert started.returncode == 0, started.stderr
    assert len(servers(cache)) == 1
    script("stop", cache)
    assert servers(cache) == []
