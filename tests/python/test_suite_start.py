"""The suite passes however it is started."""

import os
import subprocess
import sys
from pathlib import Path

import korvo

HERE = Path(__file__).resolve().parent

# Starts pytest with SIGINT ignored, as a shell without job control starts a background job (a
# script's `make test &`): Python then installs no SIGINT handler of its own. SIGINT is blocked
# too, as a parent that blocks it passes it on, which holds back a SIGINT sent to the process.
HOLDING_SIGINT_BACK = (
    "import os, signal, sys\n"
    "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
    "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})\n"
    "os.execv(sys.executable, [sys.executable, '-m', 'pytest', *sys.argv[1:]])\n"
)


def test_the_tests_that_interrupt_themselves_pass_when_started_with_sigint_ignored_and_blocked():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(korvo.__file__))
    result = subprocess.run(
        [sys.executable, "-c", HOLDING_SIGINT_BACK, "-q", "-p", "no:cacheprovider", "-m", "sigint", str(HERE)],
        capture_output=True, text=True, env=env, cwd=HERE, timeout=900,
    )
    # pytest's status 5 would say that no such test was found.
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-3000:]
