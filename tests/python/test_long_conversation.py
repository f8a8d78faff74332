"""A long conversation's requests, pinned byte for byte: reading less of the session's path for a
prompt must change nothing that a prompt, a compaction or a branch summary sends.

The fixture holds the first 16 hex digits of the SHA-256 of each request body that `converse` makes the service receive, as
an earlier build that read the whole path for every prompt sent them. To write it again (only for
a change meant to alter what is sent): `python tests/python/test_long_conversation.py` with the
module on PYTHONPATH."""

import hashlib
import json
import sys
from pathlib import Path

import korvo
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from fake_llm import FakeLlmServer, answers  # noqa: E402
from fake_llm.counting import CountingService  # noqa: E402

FIXTURE = Path(__file__).resolve().parent.parent / "fixtures" / "long-conversation-requests.json"
PROTOCOLS = ("anthropic", "openai")


def prompt_text(number):
    head = f"prompt {number}: "
    return head + ("the quick brown fox jumps over the lazy dog. " * 5)[: 200 - len(head)]


class RefusingAfterSummaries:
    """The counting service, except that the first turn after every second summary is refused as
    too long, naming half as much again as it counts: what the refusal teaches is set against what
    that request was judged to hold, over the history the compaction left."""

    def __init__(self, service):
        self.service = service
        self.summaries = 0
        self.refuse_next = False

    def __call__(self, request):
        body = request.json()
        if "context summarization assistant" in json.dumps(body):
            self.summaries += 1
            self.refuse_next = self.summaries % 2 == 0
        elif self.refuse_next:
            self.refuse_next = False
            counted = self.service.request_count(body) * 3 // 2
            message = f"prompt is too long: {counted} tokens > 8000 maximum"
            return answers.error(400, {"error": {"type": "invalid_request_error", "message": message}})
        return self.service(request)


def absurd_every_fourth(number, counted):
    """Every fourth answer reports a count no request of the window held: compaction passes over it
    for the newest credible one, which may lie before the last compaction."""
    return 4_000_000_000 if number % 4 == 3 else counted


def zero(number, counted):
    return 0


def stops_counting(number, counted):
    """Counts for the first answers, then counts of 0: the newest credible one soon lies before the
    last compactions, and stands."""
    return counted if number < 20 else 0


# Each conversation of the fixture: its protocol, and how its answers report their counts: none of
# them credible (no usage at all, or counts of 0) leaves compaction with nothing but its estimate.
CONVERSATIONS = {protocol: (protocol, {}) for protocol in PROTOCOLS} | {
    f"{protocol}-absurd-counts": (protocol, {"reported_input": absurd_every_fourth}) for protocol in PROTOCOLS} | {
    "openai-no-usage": ("openai", {"usage": False}),
    "anthropic-zero-counts": ("anthropic", {"reported_input": zero, "reported_output": zero}),
    "openai-counts-stop": ("openai", {"reported_input": stops_counting})}


def converse(server, protocol, reporting):
    """A conversation that compacts several times, with refusals after some compactions, a setting
    changed on the way, a rewind to an answer before the last compaction, prompts from there, and a
    branch summary of the branch left behind; returns the bodies the service received, in order."""
    service = CountingService({"m": 8000}, **reporting)
    # Told no count, the harness learns the service's scale from its refusals only.
    counted = reporting.get("usage", True) and reporting.get("reported_input") is not zero
    server.router = RefusingAfterSummaries(service)
    if protocol == "openai":
        provider = korvo.create_openai_provider("key", base_url=server.url + "/v1")
    else:
        provider = korvo.create_anthropic_provider("key", base_url=server.url)
    harness = korvo.HarnessBuilder("m").provider("*", provider).model_info(8000, 500).max_tokens(500)
    harness = harness.auto_compact(True)
    harness = harness.build()
    number = 0

    def prompts(count):
        nonlocal number
        for _ in range(count):
            assert harness.prompt(prompt_text(number)) is None, number
            assert service.refused == [] or not counted, number
            number += 1

    prompts(30)
    harness.set_thinking_level("off")
    prompts(40)
    path = harness.read_active_path()
    compactions = [index for index, entry in enumerate(path) if entry["payload"]["entry_type"] == "compaction"]
    assert len(compactions) >= 3
    left = path[-1]["id"]
    harness.navigate_tree(path[compactions[-1] - 3]["id"])
    prompts(25)
    harness.generate_branch_summary(left)
    prompts(5)
    return [request.body for request in server.requests]


def digests(bodies):
    return [hashlib.sha256(body).hexdigest()[:16] for body in bodies]


@pytest.mark.parametrize("conversation", list(CONVERSATIONS))
def test_a_long_conversation_sends_what_it_always_sent(fake_llm, conversation):
    expected = json.loads(FIXTURE.read_text())[conversation]
    sent = digests(converse(fake_llm, *CONVERSATIONS[conversation]))
    assert len(sent) == len(expected)
    differ = [index for index, (got, want) in enumerate(zip(sent, expected)) if got != want]
    assert differ == [], f"requests that differ (of {len(sent)}): {differ}"


if __name__ == "__main__":
    recorded = {}
    for conversation, (protocol, reporting) in CONVERSATIONS.items():
        with FakeLlmServer() as server:
            recorded[conversation] = digests(converse(server, protocol, reporting))
    FIXTURE.write_text(json.dumps(recorded, indent=1) + "\n")
    print({protocol: len(hashes) for protocol, hashes in recorded.items()})
