"""A small agent: one prompt to a model, its answer printed as it streams in, then what it cost.

It talks to a real endpoint when an API key is set, else to a small model served on this
machine, else to the fake LLM server of korvo's tests (demo_backend.py says how it chooses), and
says which one it uses.

Run it with `make demo`, or after a build with
    PYTHONPATH=build/python python examples/quickstart.py
"""

import sys
import threading

import korvo
from demo_backend import hold_run_failures, open_backend

PROMPT = "In one sentence: what is an agent harness?"
# What the fake LLM server answers, in the pieces it streams.
FAKE_ANSWER = ["An agent harness ", "runs a model in a loop ", "with tools, hooks and a conversation it keeps."]


def prompt_streaming(harness, text):
    """Prompts on a second thread and prints the answer's text as it streams in; returns the
    run's error, or None when it succeeded."""
    # Subscribed before the prompt starts, so no event of the run is missed; a first answer of a
    # model that is still loading may take a while, hence the long gap allowed between events.
    events = harness.events(timeout_ms=120_000)
    run = threading.Thread(target=harness.prompt, args=(text,))
    run.start()
    error = None
    for event in events:
        if event["type"] == "text_delta":
            print(event["text"], end="", flush=True)
        elif event["type"] == "error":
            error = event["message"]
        elif event["type"] in ("settled", "aborted"):
            break
    run.join()
    print()
    return error


def main():
    """Returns the exit status: 1 when the run failed."""
    failures = hold_run_failures()
    with open_backend([FAKE_ANSWER], fake_usage={"input_tokens": 18, "output_tokens": 16}) as backend:
        builder = korvo.HarnessBuilder(backend.model).provider("*", backend.provider).system_prompt("Answer briefly.")
        harness = builder.temperature(0.0).max_tokens(200).build()
        print(f"> {PROMPT}")
        error = prompt_streaming(harness, PROMPT)
        if error is not None:
            # korvo's warning of the failure, held back, adds what the service said.
            print(f"The run failed: {failures.texts[-1] if failures.texts else error}", file=sys.stderr)
            return 1
        usage = harness.usage()
        print(f"Usage: {usage['total_input_tokens']} input and {usage['total_output_tokens']} output tokens")
    return 0


if __name__ == "__main__":
    sys.exit(main())
