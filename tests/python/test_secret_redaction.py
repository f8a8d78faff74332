"""A service that echoes the API key in what it says: the key reaches no log record, exception or
event, whichever protocol and whichever road of a run (prompt, continue_run, prompt_and_collect, a
workflow LLM step, a compaction, a branch summary) the words come back on."""

import json
import logging

import korvo
import pytest
from fake_llm import answers
from workflow_support import workflow

KEY = "sk-live-0123456789abcdef"
ECHO = f"Invalid API key: {KEY}"


def anthropic(url):
    return korvo.create_anthropic_provider(KEY, base_url=url)


def openai(url):
    # Not tolerant, so that a chunk it cannot read fails the answer instead of being skipped.
    return korvo.create_openai_provider(KEY, base_url=url + "/v1", tolerant_keepalive=False)


# What each service says, as a refusal and in the middle of a streamed answer.
ECHOES = {
    anthropic: [
        answers.error(401, {"type": "error", "error": {"type": "authentication_error", "message": ECHO}}),
        answers.error(400, f"bad request, key {KEY}\n"),
        {"events": [{"event": "error", "data": {"type": "error", "error": {"type": "invalid_request_error", "message": ECHO}}}]},
        # The reader's error names the string it could not read.
        {"events": [{"event": "message_start", "data": {"type": "message_start", "message": KEY}}]},
    ],
    openai: [
        answers.error(401, {"error": {"message": ECHO, "type": "invalid_request_error", "code": "invalid_api_key"}}),
        answers.error(402, f"no credit left on {KEY}"),
        {"events": [{"data": {"choices": KEY}}]},
    ],
}
# A one-shot answer (compaction and branch summaries) the reader cannot read.
ONE_SHOT_ECHOES = {
    anthropic: ECHOES[anthropic][:2] + [{"json": {"id": "x", "model": "m", "content": KEY}}],
    openai: ECHOES[openai][:2] + [{"json": {"id": "x", "model": "m", "choices": KEY}}],
}
CASES = [(make, echo) for make, echoes in ECHOES.items() for echo in echoes]
ONE_SHOT_CASES = [(make, echo) for make, echoes in ONE_SHOT_ECHOES.items() for echo in echoes]


def case_id(case):
    return case.__name__ if callable(case) else json.dumps(case)[:40]


def ok_answer(make):
    return answers.anthropic_text("fine") if make is anthropic else answers.openai_text("fine")


@pytest.fixture
def outputs(caplog):
    """Every text that left the process during the test: log records, exceptions and events."""
    caplog.set_level(logging.DEBUG)
    texts = []

    def seen():
        return texts + [record.getMessage() for record in caplog.records]

    seen.add = texts.append
    return seen


def failing(call):
    """The text of what `call` raised, or "" when it returned."""
    try:
        call()
    except Exception as raised:  # noqa: BLE001 - any exception counts
        return f"{type(raised).__name__}: {raised}"
    return ""


def assert_no_key(outputs):
    texts = outputs()
    assert texts, "nothing was said at all"
    assert [text for text in texts if KEY in text] == []


@pytest.mark.parametrize("make, echo", CASES, ids=[f"{m.__name__}-{case_id(e)}" for m, e in CASES])
def test_no_road_of_a_run_shows_the_key(fake_llm, tmp_path, outputs, make, echo):
    harness = korvo.HarnessBuilder("m").provider("*", make(fake_llm.url)).build()
    events = harness.events(timeout_ms=300)
    fake_llm.enqueue(echo)
    outputs.add(failing(lambda: harness.prompt("hi")))
    fake_llm.enqueue(ok_answer(make), echo)
    harness.prompt("again")
    outputs.add(failing(harness.continue_run))
    fake_llm.enqueue(echo)
    outputs.add(failing(lambda: outputs.add(json.dumps(harness.prompt_and_collect("more")))))
    outputs.add(json.dumps(list(events)))

    fake_llm.enqueue(echo)
    engine = korvo.WorkflowEngine(
        workflow([{"id": "a", "name": "A", "prompt": "Do it"}], []), make(fake_llm.url), "m",
        korvo.create_judge(lambda c: "abort: done"), session_base_dir=str(tmp_path / "sessions"),
    )
    outputs.add(failing(engine.run))
    outputs.add(json.dumps(engine.step_history()))
    assert_no_key(outputs)


@pytest.mark.parametrize("make, echo", ONE_SHOT_CASES, ids=[f"{m.__name__}-{case_id(e)}" for m, e in ONE_SHOT_CASES])
def test_no_compaction_or_branch_summary_shows_the_key(fake_llm, outputs, make, echo):
    harness = (korvo.HarnessBuilder("m").provider("*", make(fake_llm.url)).auto_compact(True).model_info(1000, 100)
               .compaction_reserve_tokens(900).compaction_keep_recent_tokens(10).build())
    events = harness.events(timeout_ms=300)
    big = answers.anthropic_text if make is anthropic else answers.openai_text
    fake_llm.enqueue(ok_answer(make), big("b", usage={"input_tokens": 1, "output_tokens": 500}))
    harness.prompt("first")
    harness.prompt("second")
    fake_llm.enqueue(echo)
    outputs.add(failing(lambda: harness.prompt("third")))
    fake_llm.enqueue(echo)
    outputs.add(failing(lambda: harness.generate_branch_summary(harness.read_active_path()[-1]["id"])))
    outputs.add(json.dumps(list(events)))
    assert_no_key(outputs)
