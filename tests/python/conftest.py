import os
import signal
import subprocess
import sys
from pathlib import Path

import korvo
import pytest

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from fake_llm import FakeLlmServer  # noqa: E402


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for process-wide state such as the log filter), killed
    after `timeout` seconds."""

    def run(code, env=None, check=True, timeout=120):
        full_env = {k: v for k, v in os.environ.items() if k not in ("KORVO_LOG", "KLOG_FILTER")}
        full_env.update(env or {})
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"snippet failed:\n{result.stdout}\n{result.stderr}")
        return result

    return run


@pytest.fixture
def example_process():
    """Runs a script of examples/ as a newcomer would, with no API key set (unless `env` sets one),
    against the local model server (`local_model=True`) or else the fake LLM server; returns the
    finished process, whatever its exit status."""

    def run(name, *arguments, local_model=False, env=None):
        unset = ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "KORVO_DEMO_LOCAL_MODEL")
        full_env = {k: v for k, v in os.environ.items() if k not in unset}
        if not local_model:
            full_env["KORVO_DEMO_LOCAL_MODEL"] = "0"
        full_env["PYTHONPATH"] = str(Path(korvo.__file__).parent)
        full_env.update(env or {})
        return subprocess.run(
            [sys.executable, str(ROOT / "examples" / name), *arguments],
            capture_output=True, text=True, env=full_env, timeout=300,
        )

    return run


@pytest.fixture
def run_example(example_process):
    """As example_process, for a run that must succeed; returns its standard output's lines."""

    def run(name, *arguments, local_model=False):
        result = example_process(name, *arguments, local_model=local_model)
        assert result.returncode == 0, f"{name} exited with {result.returncode}:\n{result.stdout}\n{result.stderr}"
        return result.stdout.splitlines()

    return run


@pytest.fixture
def fake_llm():
    """A fake LLM server on loopback for this test; script it with fake_llm.enqueue(...) and the
    builders of fake_llm.answers (see tests/fake_llm/server.py)."""
    with FakeLlmServer() as server:
        yield server


@pytest.fixture
def sigint_raises():
    """Python's own SIGINT handler (it raises KeyboardInterrupt), for a test that interrupts itself.
    Python installs it at start only when SIGINT is not ignored, and a shell without job control
    starts its background jobs (a script's `make test &`) with SIGINT ignored: there a SIGINT and
    `_thread.interrupt_main()` would do nothing. SIGINT is unblocked too, in case the suite was
    started with it blocked, which would hold a SIGINT back. A child process started meanwhile
    begins with SIGINT at its default and unblocked, so Python installs its handler there too."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    mask = signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    yield
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    signal.signal(signal.SIGINT, previous)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "real_model: runs against the small local model of scripts/local-model.sh (skipped without it)"
    )
    config.addinivalue_line("markers", "sigint: interrupts itself (given to every test that uses sigint_raises)")


def pytest_collection_modifyitems(items):
    for item in items:
        if "sigint_raises" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.sigint)
