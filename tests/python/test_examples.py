import os
import subprocess
import sys
from pathlib import Path

import korvo

ROOT = Path(__file__).resolve().parent.parent.parent


def test_quickstart_runs_against_the_fake_server_without_api_keys_or_local_model():
    env = {k: v for k, v in os.environ.items() if k not in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY")}
    env["KORVO_DEMO_LOCAL_MODEL"] = "0"
    env["PYTHONPATH"] = str(Path(korvo.__file__).parent)
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "quickstart.py")],
        capture_output=True, text=True, env=env, timeout=120, check=True,
    )
    assert result.stdout.splitlines() == [
        "Using the fake LLM server of the tests (no API key set), model fake-model",
        "> In one sentence: what is an agent harness?",
        "An agent harness runs a model in a loop with tools, hooks and a conversation it keeps.",
        "Usage: 18 input and 16 output tokens",
    ]
