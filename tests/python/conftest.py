import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for process-wide state such as the log filter)."""

    def run(code, env=None, check=True):
        full_env = {k: v for k, v in os.environ.items() if k not in ("KORVO_LOG", "KLOG_FILTER")}
        full_env.update(env or {})
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=120)
        if check and result.returncode != 0:
            raise AssertionError(f"snippet failed:\n{result.stdout}\n{result.stderr}")
        return result

    return run
