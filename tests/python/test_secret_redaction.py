"""A service that echoes the API key in what it says: the key reaches no log record, exception,
event or file in any spelling (plain, JSON-escaped, percent-encoded, cut short by a length
limit), whichever protocol and whichever road of a run (prompt, continue_run, prompt_and_collect,
a workflow LLM step with its task store, a compaction, a branch summary) the words come back on,
and wherever the key was given (the API key, the user name of the base URL with a password after
it, a query value of the base URL); and what is no secret (the content type, the version date, a
placeholder key) stays readable."""

import base64
import json
import logging
import re
import urllib.parse

import korvo
import pytest
from fake_llm import answers
from workflow_support import workflow

# 48 characters, "/" and "+" among them, which JSON encoders and URLs may spell escaped.
KEY = "sk-test/Qm9+Zm9vYmFy/aGVsbG8+d29ybGQ=Zx9Kp2Lm7Nq"
ECHO = f"Invalid API key: {KEY}"


def json_escaped(text, spell):
    """`text` as a JSON error body written by hand, each "/" and "+" of it spelt by `spell`."""
    spelt = "".join(spell(c) if c in "/+" else c for c in text)
    return '{"type":"error","error":{"type":"invalid_request_error","message":"' + spelt + '"}}'


# A refusal echoing the key in each spelling a text can hold; every status here quotes the body
# in the error's own text, except 401, whose text only the warning's "(the service said: ...)"
# carries, cut at 300 characters: there the key straddles the cut.
SPELT_REFUSALS = [
    # Sent in two writes cut inside the key.
    answers.error(400, json_escaped(ECHO, lambda c: "\\/" if c == "/" else c), split_at=[90]),
    answers.error(500, json_escaped(ECHO, lambda c: "\\u%04X" % ord(c) if c == "+" else "\\u%04x" % ord(c))),
    answers.error(404, "key=" + urllib.parse.quote(KEY, safe="")),
    answers.error(402, "key=" + re.sub("%..", lambda m: m[0].lower(), urllib.parse.quote(KEY, safe=""))),
    answers.error(401, "x" * 255 + KEY + " was refused"),
    answers.error(401, "y" * 280 + KEY),
]


def anthropic(url, key=KEY):
    return korvo.create_anthropic_provider(key, base_url=url)


def openai(url, key=KEY):
    # Not tolerant, so that a chunk it cannot read fails the answer instead of being skipped.
    address, mark, query = url.partition("?")
    return korvo.create_openai_provider(key, base_url=address + "/v1" + mark + query, tolerant_keepalive=False)


# Where the key is given: the base URL and the API key for a server at `url`. A token may stand as
# the user name of a URL with a password after it that the service ignores.
def as_api_key(url):
    return url, KEY


def as_url_user(password):
    def where(url):
        return url.replace("http://", f"http://{urllib.parse.quote(KEY, safe='')}:{password}@"), "test"
    where.__name__ = f"as_url_user_{password}"
    return where


def as_url_query(url):
    return f"{url}?api-version=2024-06-01&token={urllib.parse.quote(KEY, safe='')}", "test"


PLACES = [as_api_key, as_url_user("x"), as_url_user("x-oauth-basic"), as_url_query]


# What each service says, as a refusal and in the middle of a streamed answer.
ECHOES = {
    anthropic: [
        answers.error(401, {"type": "error", "error": {"type": "authentication_error", "message": ECHO}}),
        answers.error(400, f"bad request, key {KEY}\n"),
        *SPELT_REFUSALS,
        {"events": [{"event": "error", "data": {"type": "error", "error": {"type": "invalid_request_error", "message": ECHO}}}]},
        # The reader's error names the string it could not read.
        {"events": [{"event": "message_start", "data": {"type": "message_start", "message": KEY}}]},
    ],
    openai: [
        answers.error(401, {"error": {"message": ECHO, "type": "invalid_request_error", "code": "invalid_api_key"}}),
        answers.error(402, f"no credit left on {KEY}"),
        *SPELT_REFUSALS,
        {"events": [{"data": {"choices": KEY}}]},
    ],
}
# A one-shot answer (compaction and branch summaries) the reader cannot read.
ONE_SHOT_ECHOES = {
    anthropic: ECHOES[anthropic][:8] + [{"json": {"id": "x", "model": "m", "content": KEY}}],
    openai: ECHOES[openai][:8] + [{"json": {"id": "x", "model": "m", "choices": KEY}}],
}
CASES = [(make, where, echo) for make, echoes in ECHOES.items() for where in PLACES for echo in echoes]
ONE_SHOT_CASES = [(make, echo) for make, echoes in ONE_SHOT_ECHOES.items() for echo in echoes]


def case_id(case):
    if callable(case):
        return case.__name__
    said = case.get("body", case.get("json", case.get("events")))
    return f"{case.get('status', 200)}-{json.dumps(said)[-40:]}"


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


def unescaped(text):
    """The text with JSON escapes ("\\/", "\\u002f") and percent-encoding undone, twice over for a
    text quoted inside another."""
    for _ in range(2):
        text = re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m[1], 16)), text).replace("\\/", "/")
        text = urllib.parse.unquote(text)
    return text


# Any 16 characters of the key in a row give it away, as what was left of it after a cut does.
PIECES = {KEY[at:at + 16] for at in range(len(KEY) - 15)}


def shows_key(text):
    text = unescaped(text)
    return any(piece in text for piece in PIECES)


def files_under(root):
    return [path.read_text(errors="replace") for path in root.rglob("*") if path.is_file()]


def assert_no_key(outputs):
    texts = outputs()
    assert texts, "nothing was said at all"
    assert [text for text in texts if shows_key(text)] == []


@pytest.mark.parametrize("make", [anthropic, openai])
def test_a_credential_holding_bytes_that_are_no_utf8_is_hidden_where_they_come_back_raw(fake_llm, make):
    user = b"tok\xfeen-\xff-1234"
    fake_llm.enqueue({"status": 400, "body_base64": base64.b64encode(b"no user " + user + b" here").decode()})
    provider = make(fake_llm.url.replace("http://", f"http://{urllib.parse.quote(user)}:x@"), "test")
    with pytest.raises(RuntimeError) as raised:
        korvo.HarnessBuilder("m").provider("*", provider).build().prompt_and_collect("hi")
    assert str(raised.value) == "llm provider error: invalid request: no user [REDACTED] here"


@pytest.mark.parametrize("make, where, echo", CASES,
                         ids=[f"{m.__name__}-{w.__name__}-{case_id(e)}" for m, w, e in CASES])
def test_no_road_of_a_run_shows_the_key(fake_llm, tmp_path, outputs, make, where, echo):
    harness = korvo.HarnessBuilder("m").provider("*", make(*where(fake_llm.url))).build()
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
        workflow([{"id": "a", "name": "A", "prompt": "Do it"}], []), make(*where(fake_llm.url)), "m",
        korvo.create_judge(lambda c: "abort: done"), session_base_dir=str(tmp_path / "sessions"),
    ).with_task_store(str(tmp_path / "store"))
    outputs.add(failing(engine.run))
    outputs.add(json.dumps(engine.step_history()))
    assert any(path.name == "workflow.json" for path in (tmp_path / "store").rglob("*"))
    for text in files_under(tmp_path):
        outputs.add(text)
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


# Texts services send that hold the content type, the version date, the scheme word, a key too
# short to be anything but a placeholder, and words holding it or the user name of the base URL.
PLAIN_WORDS = ("anthropic-version 2023-06-01 does not support this feature; Content-Type must be application/json; "
               "model 'llama3:latest' not found; messages must alternate between user and assistant; "
               "Missing Bearer token; expected 'Authorization: Bearer <key>'; '{}' is no key")
PLACEHOLDERS = [(anthropic, "test"), (anthropic, ""), (openai, ""), (openai, "t"), (openai, "EMPTY"), (openai, "1234567")]


@pytest.mark.parametrize("make, key", PLACEHOLDERS, ids=[f"{m.__name__}-{k!r}" for m, k in PLACEHOLDERS])
def test_what_is_no_secret_stays_readable(fake_llm, make, key):
    provider = make(fake_llm.url.replace("http://", "http://user:pw@"), key)
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    said = PLAIN_WORDS.format(key)
    fake_llm.enqueue(answers.error(400, said))
    with pytest.raises(RuntimeError) as raised:
        harness.prompt_and_collect("hi")
    assert str(raised.value) == f"llm provider error: invalid request: {said}"
