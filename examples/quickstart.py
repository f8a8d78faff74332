"""A small agent: one prompt to a model, then what it cost.

It talks to the first of these that it finds:
  1. Anthropic's API when ANTHROPIC_API_KEY is set (model: KORVO_DEMO_MODEL, default
     claude-haiku-4-5), else an OpenAI-compatible API when OPENAI_API_KEY is set (base URL:
     OPENAI_BASE_URL, model: KORVO_DEMO_MODEL, default gpt-4o-mini);
  2. otherwise the fake LLM server of korvo's tests, started on loopback for this run.
It says which one it uses.

Run it with `make demo`, or after a build with
    PYTHONPATH=build/python python examples/quickstart.py
"""

import os
import sys
import threading
from pathlib import Path

import korvo

PROMPT = "In one sentence: what is an agent harness?"


def real_endpoint():
    model = os.environ.get("KORVO_DEMO_MODEL")
    if os.environ.get("ANTHROPIC_API_KEY"):
        provider = korvo.create_anthropic_provider(os.environ["ANTHROPIC_API_KEY"])
        return "Anthropic API", model or "claude-haiku-4-5", provider
    if os.environ.get("OPENAI_API_KEY"):
        provider = korvo.create_openai_provider(os.environ["OPENAI_API_KEY"], base_url=os.environ.get("OPENAI_BASE_URL"))
        return "OpenAI-compatible API", model or "gpt-4o-mini", provider
    return None


def prompt_streaming(harness, text):
    """Prompts on a second thread and prints the answer's text as it streams in."""
    if not hasattr(harness, "events"):
        # A module without the event API: run the prompt and show only what it cost.
        harness.prompt(text)
        return
    events = harness.events()  # subscribes now, so no event of the run is missed
    run = threading.Thread(target=harness.prompt, args=(text,))
    run.start()
    for event in events:
        if event["type"] == "text_delta":
            print(event["text"], end="", flush=True)
        elif event["type"] == "error":
            print(f"\n[error] {event}", flush=True)
        elif event["type"] in ("settled", "aborted"):
            break
    run.join()
    print()


def main():
    fake = None
    endpoint = real_endpoint()
    if endpoint is None:
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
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
        harness = korvo.HarnessBuilder(model).provider("*", provider).system_prompt("Answer briefly.").build()
        print(f"> {PROMPT}")
        prompt_streaming(harness, PROMPT)
        usage = harness.usage()
        print(f"Usage: {usage['total_input_tokens']} input and {usage['total_output_tokens']} output tokens")
    finally:
        if fake is not None:
            fake.stop()


if __name__ == "__main__":
    main()
