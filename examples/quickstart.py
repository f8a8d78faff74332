"""A small agent: one prompt to a model, its answer printed as it streams in, then what it cost.

It talks to the first of these that it finds:
  1. Anthropic's API when ANTHROPIC_API_KEY is set (model: KORVO_DEMO_MODEL, default
     claude-haiku-4-5), else an OpenAI-compatible API when OPENAI_API_KEY is set (base URL:
     OPENAI_BASE_URL, model: KORVO_DEMO_MODEL, default gpt-4o-mini);
  2. otherwise a small real model on loopback (SmolLM2-135M-Instruct), served by
     scripts/local-model.sh, which installs it on first use into a cache directory; set
     KORVO_DEMO_LOCAL_MODEL=0 to skip it;
  3. otherwise (the model server could not be installed or started) the fake LLM server of
     korvo's tests, started on loopback for this run.
It says which one it uses.

Run it with `make demo`, or after a build with
    PYTHONPATH=build/python python examples/quickstart.py
"""

import os
import subprocess
import sys
import threading
from pathlib import Path

import korvo

PROMPT = "In one sentence: what is an agent harness?"
ROOT = Path(__file__).resolve().parent.parent
LOCAL_MODEL = ["bash", str(ROOT / "scripts" / "local-model.sh")]


def real_endpoint():
    model = os.environ.get("KORVO_DEMO_MODEL")
    if os.environ.get("ANTHROPIC_API_KEY"):
        provider = korvo.create_anthropic_provider(os.environ["ANTHROPIC_API_KEY"])
        return "Anthropic API", model or "claude-haiku-4-5", provider
    if os.environ.get("OPENAI_API_KEY"):
        provider = korvo.create_openai_provider(os.environ["OPENAI_API_KEY"], base_url=os.environ.get("OPENAI_BASE_URL"))
        return "OpenAI-compatible API", model or "gpt-4o-mini", provider
    return None


def local_model():
    """Starts the local model server unless one runs already; returns the endpoint and whether
    this run started the server (and so stops it), or None, saying why, where it cannot start."""
    if os.environ.get("KORVO_DEMO_LOCAL_MODEL") == "0":
        return None
    running = subprocess.run(LOCAL_MODEL + ["url"], capture_output=True, text=True).returncode == 0
    if not running:
        print("Starting the local model server (installed on first use; this can take a minute)...", flush=True)
    started = subprocess.run(LOCAL_MODEL + ["start"], capture_output=True, text=True)
    if started.returncode != 0:
        reason = (started.stderr.strip().splitlines() or ["no reason given"])[-1]
        print(f"No local model server ({reason})", flush=True)
        return None
    url = started.stdout.strip()
    provider = korvo.create_openai_provider("local", base_url=url + "/v1")
    return (f"the local model server at {url} (no API key set)", "SmolLM2-135M-Instruct", provider), not running


def prompt_streaming(harness, text):
    """Prompts on a second thread and prints the answer's text as it streams in."""
    # Subscribed before the prompt starts, so no event of the run is missed; a first answer of a
    # model that is still loading may take a while, hence the long gap allowed between events.
    events = harness.events(timeout_ms=120_000)
    run = threading.Thread(target=harness.prompt, args=(text,))
    run.start()
    for event in events:
        if event["type"] == "text_delta":
            print(event["text"], end="", flush=True)
        elif event["type"] == "error":
            print(f"\n[error] {event['message']}", flush=True)
        elif event["type"] in ("settled", "aborted"):
            break
    run.join()
    print()


def main():
    fake = None
    stop_local = False
    endpoint = real_endpoint()
    if endpoint is None:
        local = local_model()
        if local is not None:
            endpoint, stop_local = local
    if endpoint is None:
        sys.path.insert(0, str(ROOT / "tests"))
        from fake_llm import FakeLlmServer, answers

        fake = FakeLlmServer().start()
        fake.enqueue(
            answers.anthropic_text(
                ["An agent harness ", "runs a model in a loop ", "with tools, hooks and a conversation it keeps."],
                usage={"input_tokens": 18, "output_tokens": 16},
            )
        )
        endpoint = ("the fake LLM server of the tests (no API key set)", "fake-model",
                    korvo.create_anthropic_provider("not-a-key", base_url=fake.url))
    name, model, provider = endpoint
    print(f"Using {name}, model {model}")
    try:
        builder = korvo.HarnessBuilder(model).provider("*", provider).system_prompt("Answer briefly.")
        harness = builder.temperature(0.0).max_tokens(200).build()
        print(f"> {PROMPT}")
        prompt_streaming(harness, PROMPT)
        usage = harness.usage()
        print(f"Usage: {usage['total_input_tokens']} input and {usage['total_output_tokens']} output tokens")
    finally:
        if fake is not None:
            fake.stop()
        if stop_local:
            subprocess.run(LOCAL_MODEL + ["stop"], capture_output=True)


if __name__ == "__main__":
    main()
