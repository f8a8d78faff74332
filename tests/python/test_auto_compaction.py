"""Automatic compaction over long conversations, against a fake model that counts what it is sent
(4 bytes a token, as compaction estimates) and refuses, as a service does, a summary request whose
input and answer limit together pass its model's window, and a turn whose input passes it."""

import json
import threading

import korvo
import pytest
from fake_llm import answers, is_summary_request
from fake_llm.counting import CountingService
from fake_llm.server import expand
from random_conversations import longest_run


def texts_of(value):
    """Every text a request body sends to the model: system prompt, message texts, tool input."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from texts_of(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            if key in ("text", "content", "system", "input", "arguments"):
                yield from texts_of(item if not isinstance(item, dict) else json.dumps(item))


def is_summary(body):
    return "context summarization assistant" in json.dumps(body.get("system", body.get("messages")))


class CountingModel:
    """A router for the fake server: answers turns with `answer_tokens` tokens of text and summaries
    with a short summary, each reporting the input it counted, unless the request passes its
    model's window (`windows`, by model name)."""

    def __init__(self, windows, answer_tokens):
        self.windows = windows
        self.answer_tokens = answer_tokens
        self.refused, self.summaries, self.turns = [], [], []
        self.refuse_turn = None  # a text: the turn whose last user message holds it is refused

    def __call__(self, request):
        body = request.json()
        counted = sum(len(text.encode()) // 4 for text in texts_of([body.get("system", ""), body["messages"]]))
        window = self.windows[body["model"]]
        summary = is_summary(body)
        needed = counted + (body["max_tokens"] if summary else 0)
        if needed > window or (not summary and self.refuse_turn and self.refuse_turn in json.dumps(body["messages"][-1])):
            self.refused.append((body["model"], summary, counted, body["max_tokens"]))
            message = f"prompt is too long: {counted} tokens and {body['max_tokens']} to answer > {window} maximum"
            return answers.error(400, {"type": "error", "error": {"type": "invalid_request_error", "message": message}})
        usage = {"input_tokens": counted}
        if summary:
            self.summaries.append((body["model"], counted, body["max_tokens"]))
            return answers.anthropic_text("## Goal\nthe summary so far", usage={**usage, "output_tokens": 8})
        self.turns.append(counted)
        return answers.anthropic_text("a" * (4 * self.answer_tokens), usage={**usage, "output_tokens": self.answer_tokens})


def builder(fake_llm, model="m"):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    return korvo.HarnessBuilder(model).provider("*", provider).auto_compact(True)


# (settings, the windows the fake model holds each model to, a prompt's and an answer's size in
# tokens). Large answers after short prompts keep little at a cut, leaving much to summarise.
LIMITS = {
    "max-tokens-64000": (lambda b: b.max_tokens(64000), {"m": 200000}, 10000, 2000),
    "model-info-200000-64000": (lambda b: b.model_info(200000, 64000), {"m": 200000}, 10000, 2000),
    "compaction-model-32000-4000": (lambda b: b.compaction_model("small", 32000, 4000), {"m": 200000, "small": 32000},
                                    10000, 2000),
    "compaction-model-128000-8192": (lambda b: b.compaction_model("small", 128000, 8192),
                                     {"m": 200000, "small": 128000}, 10000, 2000),
    # A summary model whose input room is smaller than one prompt: that prompt is cut in the summary's text.
    "compaction-model-4000-1000": (lambda b: b.compaction_model("small", 4000, 1000), {"m": 200000, "small": 4000},
                                   10000, 2000),
    "model-info-8000-3000": (lambda b: b.model_info(8000, 3000), {"m": 8000}, 100, 1500),
    "model-info-8000-4000": (lambda b: b.model_info(8000, 4000), {"m": 8000}, 100, 1500),
    "model-info-8192-4096": (lambda b: b.model_info(8192, 4096), {"m": 8192}, 100, 1500),
    "model-info-32768-16384": (lambda b: b.model_info(32768, 16384), {"m": 32768}, 400, 6000),
    "model-info-2000-500": (lambda b: b.model_info(2000, 500), {"m": 2000}, 25, 400),
    # The new window comes with the harness's answer limit (8192), not the 500 given before.
    "set-model-after-model-info-8000-500": (lambda b: b.model_info(8000, 500), {"m": 8000, "m2": 16000}, 100, 3000),
}


@pytest.mark.parametrize("limits", list(LIMITS))
def test_every_summary_fits_its_model_and_no_prompt_fails(fake_llm, limits):
    """A compaction that is due asks for a summary that its model can take, whatever the answer
    limit, the window or the summary model: the oldest part of the history that fits is
    summarised, the rest waits for the next compaction, and every prompt goes on working."""
    settings, windows, prompt_tokens, answer_tokens = LIMITS[limits]
    harness = settings(builder(fake_llm)).build()
    if "m2" in windows:
        harness.set_model("m2", context_window=16000)
    model = CountingModel(windows, answer_tokens)
    fake_llm.router = model
    main_window = windows.get("m2", windows["m"])
    # The prompts and answers add up to more than twice the window.
    prompts = 2 * main_window // (prompt_tokens + answer_tokens) + 4
    for number in range(prompts):
        assert harness.prompt(f"prompt {number} " + "x" * (4 * prompt_tokens)) is None
        assert model.refused == [], f"prompt {number}: refused {model.refused}"
    assert len(model.turns) == prompts
    assert len(model.summaries) >= 2
    for name, counted, limit in model.summaries:
        assert name == ("small" if "small" in windows else "m2" if "m2" in windows else "m")
        assert counted + limit <= windows[name]
        # A summary's answer limit is what a summary needs, not the main model's.
        assert limit <= 4096
    # The last turn went out with the latest summary and the newest prompt.
    last = json.dumps(fake_llm.requests[-1].json()["messages"])
    assert "the summary so far" in last and f"prompt {prompts - 1} " in last


def grow(harness, model, answer_tokens, text):
    model.answer_tokens = answer_tokens
    return harness.prompt(text)


@pytest.mark.parametrize("ending", ["refused", "aborted"])
def test_a_compacting_prompt_that_ends_before_its_answer_leaves_the_conversation_usable(fake_llm, ending):
    """A prompt compacts, then its model call is refused or it is aborted in a before-run hook: its
    compaction stays at the end of the path. The next prompt, its history still over the threshold,
    compacts again and keeps from that compaction; after it, a history whose only text is newer than
    both compactions has nothing to summarise, which is no reason to fail the prompts that follow."""
    abort_on = []

    def before_run(ctx):
        if ctx["prompt_text"] in abort_on:
            harness.abort()

    harness = (builder(fake_llm).model_info(8000, 500)
               .hooks([korvo.create_before_run_hook(before_run)]).build())
    model = CountingModel({"m": 8000}, answer_tokens=1000)
    fake_llm.router = model
    # Window 8000, reserve and kept part 2000 each: a summary is due over 6000 tokens.
    assert grow(harness, model, 1000, "one") is None
    assert grow(harness, model, 6500, "two") is None
    if ending == "refused":
        model.refuse_turn = "three"
        assert grow(harness, model, 10, "three") is None
        assert len(model.refused) == 1
        model.refused.clear()
    else:
        abort_on.append("three")
        with pytest.raises(RuntimeError, match="^aborted$"):
            grow(harness, model, 10, "three")
    assert len(model.summaries) == 1
    path = harness.read_active_path()
    assert path[-1]["payload"]["entry_type"] == "compaction"
    # That compaction kept no more than half the room, so this prompt goes out without another; its
    # answer is over the threshold again.
    assert grow(harness, model, 6500, "four") is None
    assert len(model.summaries) == 1
    for number in range(5, 12):
        assert grow(harness, model, 6500 if number % 2 else 10, f"prompt {number}") is None, number
    assert model.refused == []
    assert len(model.turns) == 10
    assert harness.last_response() == "a" * 26000
    assert len(model.summaries) >= 4


@pytest.mark.parametrize("keep_recent", [7999, 8000])
def test_a_keep_recent_amount_equal_to_the_window_works_as_one_just_below_it(fake_llm, keep_recent):
    """Every history over the window is larger than a kept part as large as the window, so the
    history has a cut as it has with one token less: such a conversation passes the window twice,
    compacting, and goes on."""
    harness = builder(fake_llm).model_info(8000, 500).compaction_keep_recent_tokens(keep_recent).build()
    model = CountingModel({"m": 12000}, answer_tokens=500)
    fake_llm.router = model
    assert harness.prompt("hello") is None
    for number in range(40):
        assert harness.prompt(f"prompt {number} " + "x" * 2000) is None
    assert model.refused == [] and len(model.turns) == 41
    assert len(model.summaries) >= 2


def service_builder(fake_llm, protocol="anthropic", model="m"):
    if protocol == "openai":
        provider = korvo.create_openai_provider("key", base_url=fake_llm.url + "/v1")
    else:
        provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    return korvo.HarnessBuilder(model).provider("*", provider).auto_compact(True)


CHINESE = "我们今天讨论的是城市里的河流如何影响人们的生活以及未来的规划方向。"


def prompt_text(number, size, script):
    """A prompt of `size` bytes of UTF-8 in the script, each different."""
    head = f"prompt {number} "
    unit = CHINESE if script == "chinese" else "the quick brown fox jumps over the lazy dog. "
    text = head + unit * (size // len(unit.encode()) + 1)
    return text.encode()[: size].decode(errors="ignore")


def converse(harness, service, prompts, size, script="latin"):
    """Sends the prompts; every one must be answered, and none of the service's answers refused."""
    for number in range(prompts):
        assert harness.prompt(prompt_text(number, size, script)) is None, number
        assert service.refused == [], (number, service.refused)
    assert len(service.turns) == prompts


# (settings, the service, a prompt's size in bytes and its script, its answer's size in estimated
# tokens): the service counts a third more than the estimate (seven times as much in Chinese, as a
# small model's tokenizer does), structure included, and refuses what passes its model's window.
COUNTS = {
    "a-third-more-beside-a-4000-summary-model": (
        lambda b: b.compaction_model("s", 4000, 1000), {"m": 200000, "s": 4000}, 40000, "latin", 2000),
    "a-third-more-beside-a-32000-summary-model": (
        lambda b: b.compaction_model("s", 32000, 4000), {"m": 200000, "s": 32000}, 151000, "latin", 2000),
    "a-third-more-in-a-window-of-8000": (lambda b: b.model_info(8000, 500), {"m": 8000}, 1600, "latin", 400),
    "seven-times-chinese-in-a-window-of-4096": (
        lambda b: b.model_info(4096, 300), {"m": 4096}, 1332, "chinese", 250),
}


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("case", list(COUNTS))
def test_a_conversation_goes_on_whatever_the_service_counts(fake_llm, case, protocol):
    """Compaction judges the context by what the service counted for the last request, so a
    service that counts more than 4 bytes a token (another tokenizer, another script, the request's
    structure) gets no request past its window, nor a summary request past its summary model's,
    over enough prompts to pass the window twice."""
    settings, windows, size, script, answer_tokens = COUNTS[case]
    service = CountingService(windows, 4 / 3, non_ascii_ratio=7, counts_answer_limit=False,
                              answer_tokens=answer_tokens)
    fake_llm.router = service
    harness = settings(service_builder(fake_llm, protocol)).build()
    window = windows["m"]
    per_prompt = service.count(prompt_text(0, size, script), "m") + service.count("b" * 4 * answer_tokens, "m")
    converse(harness, service, 2 * window // per_prompt + 4, size, script)
    assert len(service.summaries) >= 2
    last = json.dumps(fake_llm.requests[-1].json(), ensure_ascii=False)
    assert "the summary so far" in last


# (settings, window, a prompt's size in bytes, its answer's in tokens): the service refuses a
# request whose count and max_tokens together pass the window, as the real ones do.
ANSWER_LIMITS = {
    "max-tokens-64000": (lambda b: b.max_tokens(64000), 200000, 40000, 2000),
    "model-info-8000-3000-max-tokens-3000": (lambda b: b.model_info(8000, 3000).max_tokens(3000), 8000, 400, 300),
    "model-info-4096-1024-max-tokens-1024": (lambda b: b.model_info(4096, 1024).max_tokens(1024), 4096, 400, 200),
}


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("case", list(ANSWER_LIMITS))
def test_the_room_a_request_needs_counts_its_answer_limit(fake_llm, case, protocol):
    """A request needs room for its answer limit beside the history, the new prompt, the system
    prompt and the tools: compaction comes before the request would pass the window with it."""
    settings, window, size, answer_tokens = ANSWER_LIMITS[case]
    service = CountingService({"m": window}, 1.0, answer_tokens=answer_tokens)
    fake_llm.router = service
    tool = korvo.create_tool("lookup", "Look a word up in the dictionary of the project. " * 20,
                             '{"type": "object", "properties": {"word": {"type": "string"}}}', lambda args, ctx: "")
    harness = settings(service_builder(fake_llm, protocol)).system_prompt("Answer briefly. " * 50).tool(tool).build()
    converse(harness, service, 2 * window // (size // 4 + answer_tokens) + 4, size)
    assert len(service.summaries) >= 2


@pytest.mark.parametrize("setting", ["reserve-0", "reserve-1", "keep-recent-8000", "keep-recent-7999"])
def test_compaction_settings_at_their_edges_keep_a_conversation_going(fake_llm, setting):
    """A reserve of 0 or 1 makes the threshold the window itself, and a keep-recent amount at or
    near the window keeps a part that fills it: the room the next request needs still decides, and
    the kept part is what leaves that room."""
    name, amount = setting.rsplit("-", 1)
    builder = service_builder(fake_llm).model_info(8000, 500)
    if name == "reserve":
        builder = builder.compaction_reserve_tokens(int(amount))
    else:
        builder = builder.compaction_keep_recent_tokens(int(amount))
    service = CountingService({"m": 8000}, 4 / 3, counts_answer_limit=False, answer_tokens=500)
    fake_llm.router = service
    harness = builder.build()
    converse(harness, service, 40, 2000)
    assert len(service.summaries) >= 2


def test_after_a_request_refused_as_too_long_the_next_prompt_compacts(fake_llm):
    """A service that counts another script far above the Latin one it has counted so far refuses
    a long prompt in that script that the history passed on the Latin count: the next prompt
    compacts instead of sending the same history again, and is answered. Once the conversation is
    in the new script, its count is that script's and nothing is refused."""
    service = CountingService({"m": 8000}, 1.0, non_ascii_ratio=7, counts_answer_limit=False, answer_tokens=200)
    fake_llm.router = service
    harness = service_builder(fake_llm).model_info(8000, 500).build()
    for number in range(8):
        assert harness.prompt(prompt_text(number, 2000, "latin")) is None
    assert service.refused == [] and service.summaries == []
    refusals = []
    for number in range(8, 20):
        try:
            harness.prompt_and_collect(prompt_text(number, 1500, "chinese"))
        except RuntimeError as error:
            assert "prompt is too long" in str(error)
            refusals.append(number)
    # Never two in a row: a refused prompt is followed by one that compacts and is answered.
    assert refusals[0] == 8 and all(later - earlier > 1 for earlier, later in zip(refusals, refusals[1:])), refusals
    assert max(refusals) < 14, refusals
    assert len(service.refused) == len(refusals)
    assert len(service.summaries) >= 2


def test_a_summary_request_refused_as_too_long_is_not_sent_again(fake_llm):
    """A summary model that counts twice what the conversation's does: its request, planned by the
    conversation's count, is refused as too long, and the compaction asks again for less, within
    the same prompt; later compactions plan by what it counted."""
    service = CountingService({"m": 200000, "s": 8000}, 1.0, ratios={"s": 2.0}, answer_tokens=2000)
    fake_llm.router = service
    harness = service_builder(fake_llm).compaction_model("s", 8000, 1000).build()
    for number in range(2 * 200000 // (10000 + 2000) + 4):
        assert harness.prompt(prompt_text(number, 40000, "latin")) is None, number
    assert len(service.turns) == 2 * 200000 // (10000 + 2000) + 4
    assert all(summary for _, summary, _, _ in service.refused), service.refused
    assert len(service.refused) <= 2
    bodies = [json.dumps(body) for body in service.refused_bodies]
    assert len(set(bodies)) == len(bodies)
    assert len(service.summaries) >= 2
    for model, counted, limit in service.summaries:
        assert model == "s" and counted + limit <= 8000


@pytest.mark.parametrize("ending", ["written", "aborted"])
def test_a_summary_written_for_longer_than_the_read_time_out_is_waited_for(fake_llm, ending):
    """A summary that its model takes 64 s to write, past the 60 s the HTTP client waits for the
    next piece of a response: it is streamed, so each piece comes within that wait, and the
    compacting prompt goes on with it and counts its cost; a one-shot answer, which comes only once
    all of it is written, ran out of that wait. An abort while it is being written ends it at once."""
    import time

    seconds = 64 if ending == "written" else 600
    summary_usage = {"input_tokens": 700, "output_tokens": 30}
    turn = answers.anthropic_text("noted", usage={"input_tokens": 1, "output_tokens": 1000})
    pieces = ["The user ", "sent ", "seven ", "prompts ", "and ", "got ", "seven ", "answers."]
    fake_llm.router = lambda request: (
        answers.written_slowly({"text": pieces}, seconds=seconds, usage=summary_usage)
        if is_summary(request.json()) else turn)
    responses = []
    harness = (builder(fake_llm).model_info(8000, 500)
               .hooks([korvo.create_after_provider_response_hook(responses.append)]).build())
    # Six exchanges of 1,001 tokens pass the threshold of 6,000: the seventh prompt compacts first.
    for number in range(6):
        assert harness.prompt(f"p{number}") is None
    outcome = []
    run = threading.Thread(target=lambda: outcome.append(_outcome_of(harness.prompt, "p6")))
    run.start()
    if ending == "aborted":
        while not any(is_summary(request.json()) for request in fake_llm.requests):
            time.sleep(0.05)
        time.sleep(1)  # the answer has begun: its head and first events are out
        harness.abort()
    run.join(timeout=150)
    assert not run.is_alive()
    if ending == "aborted":
        assert outcome == ["aborted"]
        assert [entry for entry in harness.read_active_path() if entry["payload"]["entry_type"] == "compaction"] == []
        return
    assert outcome == [None]
    [compaction] = [entry for entry in harness.read_active_path() if entry["payload"]["entry_type"] == "compaction"]
    assert compaction["payload"]["summary_message"]["summary"] == "".join(pieces)
    assert harness.usage()["total_input_tokens"] == 7 + summary_usage["input_tokens"]
    # The hooks see the summary's call without a status, which tells it from a turn's.
    assert [(response["status_code"], response["usage"]["input_tokens"]) for response in responses[6:]] == [
        (None, summary_usage["input_tokens"]), (200, 1)]


def _outcome_of(call, *args):
    try:
        return call(*args)
    except RuntimeError as error:
        return str(error)


def outcomes(harness, prompts):
    """Sends the prompts in order: None for each answered, the error's text for each refused or
    failed."""
    results = []
    for text in prompts:
        try:
            harness.prompt_and_collect(text)
            results.append(None)
        except RuntimeError as error:
            results.append(str(error))
    return results


# The services' words, each on the protocol its service speaks (the wording of an OpenAI-compatible
# server reaches the harness the same way over either).
WORDED = {
    "prompt-is-too-long": "anthropic",
    "exceed-context-limit": "anthropic",
    "messages-resulted-in": "openai",
    "requested-in-the-messages": "openai",
    "available-context-size": "openai",
    "input-token-count": "openai",
    "inputs-tokens-max-new-tokens": "openai",
}


@pytest.mark.parametrize("wording", list(WORDED))
def test_a_refusal_with_a_request_id_in_its_words_leaves_the_conversation_going(fake_llm, wording):
    """A gateway appends its numeric request id to the service's words: the figure read is the one
    the wording names as the request's count, never the id, so after a paste too long for the
    window is refused, the prompts that follow are answered, as are those after a second paste."""
    service = CountingService({"m": 8000}, 4 / 3, wording=wording, request_id="2025121621114712345678",
                              answer_tokens=300)
    fake_llm.router = service
    harness = service_builder(fake_llm, WORDED[wording]).model_info(8000, 500).max_tokens(500).build()
    pastes = {4, 14}
    prompts = [prompt_text(n, 40000 if n in pastes else 1600, "latin") for n in range(27)]
    results = outcomes(harness, prompts)
    failed = [n for n, result in enumerate(results) if result is not None]
    assert failed == sorted(pastes), [(n, results[n]) for n in failed]
    assert "2025121621114712345678" in results[4]
    assert len(service.summaries) >= 2


@pytest.mark.parametrize("wording", ["exceed-context-limit", "requested-in-the-messages",
                                     "inputs-tokens-max-new-tokens"])
def test_a_refusal_for_the_answer_limit_is_not_taken_for_the_count(fake_llm, wording):
    """Words that name the answer limit beside the count ("667 + 8192 > 2000"): after a prompt
    refused for an answer limit larger than the window, the count read is the request's own, so
    once the limit is set back every prompt is answered."""
    service = CountingService({"m": 2000}, 1.0, wording=wording, answer_tokens=100)
    fake_llm.router = service
    protocol = "anthropic" if wording == "exceed-context-limit" else "openai"
    harness = service_builder(fake_llm, protocol).model_info(2000, 500).max_tokens(200).build()
    assert outcomes(harness, [prompt_text(n, 400, "latin") for n in range(3)]) == [None] * 3
    harness.set_max_tokens(8192)
    [refused] = outcomes(harness, [prompt_text(3, 400, "latin")])
    assert refused is not None and "8192" in refused
    harness.set_max_tokens(200)
    results = outcomes(harness, [prompt_text(n, 400, "latin") for n in range(4, 16)])
    assert results == [None] * 12, results


# Words that name the request's count in a wording of their own, words that name no figure, and a
# 413 with no words at all; each on both protocols.
@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("wording", ["input-token-count", "inputs-tokens-max-new-tokens", "input-is-too-long",
                                     "status-413"])
def test_a_refusal_in_other_words_gets_the_conversation_out_within_a_couple_of_prompts(fake_llm, wording, protocol):
    """After set_model to a model that counts twice what the previous one did, the history that fit
    is refused as too long in the words of another service, or with none: the refusal is known for
    one of length, the next prompt compacts (by the count the words name, or, with none, by a
    guess raised at each refusal), and from then on every prompt is answered."""
    service = CountingService({"m": 8000, "m2": 8000}, 1.0, ratios={"m2": 2.0}, wording=wording,
                              answer_tokens=300)
    fake_llm.router = service
    harness = service_builder(fake_llm, protocol).model_info(8000, 500).max_tokens(500).build()
    assert outcomes(harness, [prompt_text(n, 2000, "latin") for n in range(6)]) == [None] * 6
    harness.set_model("m2", context_window=8000, max_tokens=500)
    results = outcomes(harness, [prompt_text(n, 2000, "latin") for n in range(6, 20)])
    failed = [n for n, result in enumerate(results) if result is not None]
    assert failed and failed == list(range(len(failed))) and len(failed) <= 2, results
    assert len(service.summaries) >= 1


SUMMARY_CRASH = "model runner crashed: out of memory"


def unfinished_summary(api, ending):
    """A summary that begins and never ends, as `ending` leaves it."""
    if ending == "cut":
        reply = answers.unfinished("## Goal\n", "the user wants", api=api)
        return dict(reply, close_at=len(expand(reply)[1]))
    return answers.unfinished("## Goal\n", "the user wants", api=api, error=SUMMARY_CRASH if "error" in ending else None,
                              counts_every_chunk=ending.endswith("counts-on-every-chunk"))


@pytest.mark.parametrize(("api", "ending"), [
    ("anthropic", "error"), ("anthropic", "cut"), ("anthropic", "no-end"),
    ("openai", "error"), ("openai", "error-counts-on-every-chunk"), ("openai", "cut"), ("openai", "no-end"),
    ("openai", "no-end-counts-on-every-chunk"),
])
def test_a_summary_that_did_not_finish_fails_its_compaction_and_is_not_kept(fake_llm, api, ending):
    """A summary whose stream brings an error of the server's, breaks off or ends without its end
    fails the compaction, in the server's words where it had some, and nothing of it is stored; the
    next prompt compacts again and goes on."""
    text = answers.anthropic_text if api == "anthropic" else answers.openai_text
    turn = text("noted", usage={"input_tokens": 1, "output_tokens": 1000})
    summary = [unfinished_summary(api, ending)]
    fake_llm.router = lambda request: (
        (summary.pop() if summary else text("## Goal\nthe whole summary")) if is_summary_request(request.json())
        else turn)
    harness = service_builder(fake_llm, api).model_info(8000, 500).build()
    # Six exchanges of 1,001 tokens pass the threshold of 6,000: the seventh prompt compacts first.
    for number in range(6):
        assert harness.prompt(f"p{number}") is None
    with pytest.raises(RuntimeError, match="^summary model call failed: " + (".*" + SUMMARY_CRASH if "error" in ending else "")):
        harness.prompt("p6")
    entries = harness.read_all_entries()
    assert [entry for entry in entries if entry["payload"]["entry_type"] == "compaction"] == []
    assert "the user wants" not in str(entries)
    assert harness.prompt("p7") is None
    [compaction] = [entry for entry in harness.read_active_path() if entry["payload"]["entry_type"] == "compaction"]
    assert compaction["payload"]["summary_message"]["summary"] == "## Goal\nthe whole summary"
    assert harness.last_response() == "noted"


@pytest.mark.parametrize("api", ["anthropic", "openai"])
def test_a_branch_summary_cut_by_an_error_is_not_kept(fake_llm, api):
    text = answers.anthropic_text if api == "anthropic" else answers.openai_text
    fake_llm.enqueue(text("first"), answers.unfinished("## Goal\n", "the user wants", api=api, error=SUMMARY_CRASH,
                                                       counts_every_chunk=api == "openai"))
    harness = service_builder(fake_llm, api).build()
    harness.prompt("hi")
    with pytest.raises(RuntimeError, match="^summary model call failed: .*" + SUMMARY_CRASH):
        harness.generate_branch_summary(harness.read_active_path()[-1]["id"])
    assert "the user wants" not in str(harness.read_all_entries())


# (settings, window, a prompt's size in bytes and its script, its answer's size in tokens, prompts
# before the summary, compactions they make at least): a window smaller than eight prompts, a
# branch that compaction carried past its window twice over, and one in a script that the service
# counts at seven times the estimate.
BRANCH_SUMMARIES = {
    "eight-prompts-in-a-window-of-2000": (lambda b: b.model_info(2000, 200), 2000, 1200, "latin", 100, 8, 1),
    "two-compactions-in-a-window-of-8000": (lambda b: b.model_info(8000, 500), 8000, 1600, "latin", 400, 14, 2),
    "seven-times-chinese-in-a-window-of-4096": (
        lambda b: b.model_info(4096, 300), 4096, 1332, "chinese", 250, 6, 2),
}


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("case", list(BRANCH_SUMMARIES))
def test_a_branch_summary_fits_its_model_and_starts_from_the_last_compaction(fake_llm, case, protocol):
    """A branch summary is asked for as a compaction's summary is: of the last compaction's summary
    and what came after it (not of the whole path from the root, which the window no longer holds),
    within the window beside its answer limit, which is the compaction summary's."""
    settings, window, size, script, answer_tokens, prompts, compacted = BRANCH_SUMMARIES[case]
    service = CountingService({"m": window}, 4 / 3, non_ascii_ratio=7, counts_answer_limit=False,
                              answer_tokens=answer_tokens)
    fake_llm.router = service
    harness = settings(service_builder(fake_llm, protocol)).build()
    converse(harness, service, prompts, size, script)
    compactions = [entry for entry in harness.read_active_path() if entry["payload"]["entry_type"] == "compaction"]
    assert len(compactions) >= compacted
    root = harness.read_active_path()[0]["id"]

    summaries = len(service.summaries)
    entry = harness.generate_branch_summary(harness.read_active_path()[-1]["id"])
    assert service.refused == []
    assert len(service.summaries) == summaries + 1
    _, counted, limit = service.summaries[-1]
    assert counted + limit <= window
    assert limit == service.summaries[0][2]
    sent = json.dumps(fake_llm.requests[-1].json()["messages"], ensure_ascii=False)
    last_summary = compactions[-1]["payload"]["summary_message"]["summary"]
    assert json.dumps("[Previous Summary]\n" + last_summary, ensure_ascii=False)[1:-1] in sent
    assert "prompt 0 " not in sent and f"prompt {prompts - 1} " in sent
    assert entry["summary"].startswith("## Goal") and entry["from_entry"] == root


def refused_branch_summary(fake_llm, count):
    """A conversation of eight prompts at model_info(2000, 200), whose first branch summary the service
    refuses as too long, naming `count` tokens: the harness, the service, the refused request's body
    and the outcome of the summary (its entry, or the error's words)."""
    service = CountingService({"m": 2000}, 4 / 3, counts_answer_limit=False)
    fake_llm.router = service
    harness = service_builder(fake_llm).model_info(2000, 200).build()
    converse(harness, service, 8, 1200)
    refused = []

    def refuse_the_first_branch_summary(request):
        body = request.json()
        if "conversation branch" in json.dumps(body) and not refused:
            refused.append(body)
            words = f"prompt is too long: {count} tokens > 2000 maximum"
            return answers.error(400, {"type": "error", "error": {"type": "invalid_request_error", "message": words}})
        return service(request)

    fake_llm.router = refuse_the_first_branch_summary
    outcome = _outcome_of(harness.generate_branch_summary, harness.read_active_path()[-1]["id"])
    return harness, service, refused[0], outcome


def test_a_branch_summary_refused_as_too_long_is_asked_again_for_less(fake_llm):
    """A service that refuses a branch summary as too long, counting more than its answers said:
    the summary is asked for again at once with less of the conversation, not sent again as it was."""
    _, service, refused, entry = refused_branch_summary(fake_llm, 2100)
    again = fake_llm.requests[-1].json()
    assert "conversation branch" in json.dumps(again)
    assert len(json.dumps(again["messages"])) < len(json.dumps(refused["messages"]))
    assert entry["summary"].startswith("## Goal") and service.refused == []


def test_an_absurd_count_in_a_refused_branch_summary_misleads_nothing_after_it(fake_llm):
    """A refusal that names a count of 4,000,000,000 tokens raises what the summary is judged by only
    as far as one refusal may: the summary asked for again, with less, is written; and the
    conversation's compactions are not judged by that figure and go on."""
    harness, service, _, outcome = refused_branch_summary(fake_llm, 4_000_000_000)
    assert outcome["summary"].startswith("## Goal")
    summaries = len(service.summaries)
    for number in range(8, 16):
        assert harness.prompt(prompt_text(number, 1200, "latin")) is None
    assert service.refused == [] and len(service.summaries) > summaries


def failures_of(harness, texts):
    """Sends each prompt and gives the numbers of those that failed, with their words."""
    failed = {}
    for number, text in enumerate(texts):
        try:
            harness.prompt_and_collect(text)
        except RuntimeError as error:
            failed[number] = str(error)
    return failed


def cumulative():
    """Reports the input of every request so far as each answer's, as a proxy that sums a session."""
    total = [0]

    def report(_, counted):
        total[0] += counted
        return total[0]
    return report


# What the answers report of their input: one absurd count, a count thirty times too high once (past
# the window), the session's running total, or, on chat completions, no usage at all.
WRONG_FIGURES = {
    "four-billion-once": lambda: (lambda number, counted: 4_000_000_000 if number == 3 else counted),
    "thirty-times-once": lambda: (lambda number, counted: 30 * counted if number == 3 else counted),
    "cumulative": cumulative,
    "no-usage": None,
}


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("figure", list(WRONG_FIGURES))
def test_a_wrong_input_count_does_not_stick(fake_llm, figure, protocol):
    """A count no answered request can have held (above the window), a running total, or none at
    all: whatever an answer reports, the conversation goes on, compacting, with never more than two
    failed prompts in a row and none at its end."""
    if figure == "no-usage" and protocol == "anthropic":
        pytest.skip("the Messages API always reports usage")
    make = WRONG_FIGURES[figure]
    service = CountingService({"m": 8192}, 4 / 3, counts_answer_limit=False, answer_tokens=1000,
                              reported_input=make() if make else None, usage=make is not None)
    fake_llm.router = service
    harness = service_builder(fake_llm, protocol).model_info(8192, 500).build()
    failed = failures_of(harness, [prompt_text(number, 100, "latin") for number in range(26)])
    assert longest_run(failed) <= 2 and 25 not in failed and 24 not in failed, failed
    assert len(failed) <= 4, failed
    assert len(service.summaries) >= 2


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
def test_the_count_a_refusal_taught_is_kept(fake_llm, protocol):
    """A service that counts Chinese at eight times the estimate and refuses input and max_tokens
    together over the window: once a refusal has taught how it counts, the prompts after it are
    judged by that, and the answers after it do not make it forget."""
    service = CountingService({"m": 4096}, 4 / 3, non_ascii_ratio=8, answer_tokens=100)
    fake_llm.router = service
    harness = service_builder(fake_llm, protocol).model_info(4096, 300).max_tokens(300).build()
    failed = failures_of(harness, [prompt_text(number, 900, "chinese") for number in range(20)])
    assert len(failed) <= 2, failed
    assert len(service.summaries) >= 2


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
def test_a_summary_model_that_refused_once_is_judged_by_it(fake_llm, protocol):
    """A summary model that counts seven times the estimate: its first summary request may be
    refused, and the compaction asks again for less; every later compaction plans by its count."""
    service = CountingService({"m": 16000, "s": 8000}, 4 / 3, ratios={"s": 7.0}, answer_tokens=400)
    fake_llm.router = service
    harness = (service_builder(fake_llm, protocol).model_info(16000, 500).max_tokens(500)
               .compaction_model("s", 8000, 1000).build())
    failed = failures_of(harness, [prompt_text(number, 2000, "latin") for number in range(40)])
    assert failed == {}
    assert len(service.summaries) >= 4
    assert all(summary for _, summary, _, _ in service.refused), service.refused
    assert len(service.refused) <= 1, service.refused


def test_a_refusal_is_remembered_across_branches(fake_llm):
    """A request refused as too long on one branch, a prompt answered on another, and back: the
    history that was refused is compacted before it is sent again, not sent as it was."""
    service = CountingService({"m": 8000}, 1.0, non_ascii_ratio=7, counts_answer_limit=False, answer_tokens=200)
    fake_llm.router = service
    harness = service_builder(fake_llm).model_info(8000, 500).build()
    for number in range(8):
        assert harness.prompt(prompt_text(number, 2000, "latin")) is None
    with pytest.raises(RuntimeError, match="prompt is too long"):
        harness.prompt_and_collect(prompt_text(8, 1500, "chinese"))
    assert len(service.refused) == 1
    path = [entry["id"] for entry in harness.read_active_path()]
    harness.fork_branch(path[1])
    assert harness.prompt("a short one") is None
    harness.navigate_tree(path[-1])
    harness.prompt_and_collect(prompt_text(8, 1500, "chinese"))
    assert len(service.refused) == 1, service.refused
    assert len(service.summaries) >= 1


def test_a_before_compact_hook_decides_by_the_count_it_is_given(fake_llm):
    """A hook that compacts when the history passes the window less the reserve, as the harness's
    own rule reads, by the count its context gives beside the estimate: against a service that
    counts Chinese at seven times the estimate, no prompt fails. compaction_start carries that count
    too."""
    seen = []

    def before_compact(ctx):
        seen.append(ctx)
        counted = ctx.get("counted_tokens", ctx["estimated_tokens"])
        return "compact" if counted > ctx["context_window"] - ctx["reserve_tokens"] else "skip"

    service = CountingService({"m": 4096}, 4 / 3, non_ascii_ratio=7, counts_answer_limit=False, answer_tokens=100)
    fake_llm.router = service
    harness = (service_builder(fake_llm).model_info(4096, 300)
               .hooks([korvo.create_before_compact_hook(before_compact)]).build())
    failed, starts = [], []
    for number in range(20):
        try:
            events = harness.prompt_and_collect(prompt_text(number, 300, "chinese"))
        except RuntimeError as error:
            failed.append((number, str(error)))
            continue
        starts += [event for event in events if event["type"] == "compaction_start"]
    assert failed == []
    assert len(service.summaries) >= 2
    assert all(ctx["counted_tokens"] >= ctx["estimated_tokens"] for ctx in seen)
    assert all(ctx["request_tokens"] > ctx["counted_tokens"] for ctx in seen)
    assert any(ctx["counted_tokens"] > 2 * ctx["estimated_tokens"] for ctx in seen)
    assert starts and all(start["counted_tokens"] > start["estimated_tokens"] for start in starts)
    help_text = " ".join(korvo.create_before_compact_hook.__doc__.split())
    assert all(f'"{key}"' in help_text for key in seen[0])
    # The help says which figure the hook above sets against the window.
    assert "request_tokens what the prompt's request is judged to need with the margin, to compare with context_window" in help_text


def test_reasoning_within_the_output_is_counted_once(fake_llm):
    """An answer reports reasoning tokens that its output count already holds: the history counts
    that output once, so compaction comes when it would for the same output reported without them."""
    def summaries_at(report_reasoning):
        service = CountingService({"m": 8000}, 1.0, counts_answer_limit=False, answer_tokens=300,
                                  reasoning_tokens=1000, report_reasoning=report_reasoning)
        fake_llm.router = service
        harness = service_builder(fake_llm).model_info(8000, 500).build()
        summaries = []
        for number in range(20):
            assert harness.prompt(prompt_text(number, 800, "latin")) is None
            summaries.append(len(service.summaries))
        assert service.refused == []
        return summaries

    assert summaries_at(True) == summaries_at(False)


def test_a_model_set_without_its_window_settles_after_its_refusals(fake_llm):
    """set_model to a model the service counts at twice the estimate, with no window given: its
    refusals name its window, which is a lesson like the others: it lapses, and each time a refusal
    teaches it again it lasts longer, so the refusals come further and further apart (five in 116
    prompts), never two in a row."""
    service = CountingService({"m": 8000, "m2": 8000}, 1.0, ratios={"m2": 2.0}, counts_answer_limit=False,
                              answer_tokens=200)
    fake_llm.router = service
    harness = service_builder(fake_llm).model_info(8000, 500).build()
    for number in range(4):
        assert harness.prompt(prompt_text(number, 1200, "latin")) is None
    harness.set_model("m2")
    failed = failures_of(harness, [prompt_text(number, 1200, "latin") for number in range(4, 120)])
    assert longest_run(failed) <= 1, failed
    gaps = [later - earlier for earlier, later in zip(sorted(failed), sorted(failed)[1:])]
    assert len(failed) <= 6 and gaps == sorted(gaps), failed


def test_a_summary_model_too_small_for_its_instructions_says_so(fake_llm):
    """A summary model whose window cannot hold the summary's own instructions at the count it
    keeps to: the failure names what does not fit, not the size of the conversation."""
    service = CountingService({"m": 16000, "s": 1200}, 4 / 3, ratios={"s": 7.0}, answer_tokens=400)
    fake_llm.router = service
    harness = service_builder(fake_llm).model_info(16000, 500).max_tokens(500).compaction_model("s", 1200, 100).build()
    failed = failures_of(harness, [prompt_text(number, 4000, "latin") for number in range(16)])
    assert failed, "no compaction failed"
    for words in failed.values():
        assert "instructions" in words, words


# (settings, system prompt in Chinese characters, a prompt's size in bytes of Chinese): a window
# that leaves the conversation little room beside the system prompt or the answer limit.
SMALL_ROOMS = {
    "system-prompt-of-1500-characters": (lambda b: b.model_info(4096, 300).max_tokens(100), 1500, 150),
    "answer-limit-1000": (lambda b: b.model_info(4096, 1024).max_tokens(1000), 0, 900),
    "window-2048": (lambda b: b.model_info(2048, 300), 0, 400),
}


@pytest.mark.parametrize("case", list(SMALL_ROOMS))
def test_a_compaction_buys_several_prompts(fake_llm, case):
    """A compaction keeps no more than a share of the room the window leaves the conversation, so
    the prompts after it have room for several before the next: over 40 prompts a summary comes at
    most every third prompt, and none is refused."""
    settings, system_characters, size = SMALL_ROOMS[case]
    window = 2048 if case == "window-2048" else 4096
    service = CountingService({"m": window}, 4 / 3, non_ascii_ratio=2.5, counts_answer_limit=False, answer_tokens=15,
                              summary_tokens=100)
    fake_llm.router = service
    builder = settings(service_builder(fake_llm))
    if system_characters:
        builder = builder.system_prompt((CHINESE * 60)[:system_characters])
    harness = builder.build()
    at = []
    for number in range(40):
        assert harness.prompt(prompt_text(number, size, "chinese")) is None, number
        assert service.refused == [], (number, service.refused)
        if len(service.summaries) > len(at):
            at.append(number)
    assert len(at) >= 2, at
    assert all(later - earlier >= 3 for earlier, later in zip(at, at[1:])), at


def compacting_prompts(harness, service, texts):
    """Sends each prompt: the numbers of those that failed (with their words), and of those before
    which a summary was asked for."""
    failed, compacted = {}, []
    for number, text in enumerate(texts):
        before = len(service.summaries) + sum(1 for _, summary, _, _ in service.refused if summary)
        try:
            harness.prompt_and_collect(text)
        except RuntimeError as error:
            failed[number] = str(error)
        if len(service.summaries) + sum(1 for _, summary, _, _ in service.refused if summary) > before:
            compacted.append(number)
    return failed, compacted


def refusing_once(fake_llm, service, turn, reply):
    """Routes to `service`, but the turn request numbered `turn` (from 0, or each of a set of them)
    is answered with `reply(counted, window)`, a refusal, whatever it holds."""
    turns = []
    refused = turn if isinstance(turn, set) else {turn}

    def route(request):
        body = request.json()
        if not is_summary(body):
            turns.append(body)
            if len(turns) - 1 in refused:
                return reply(service.request_count(body), service.windows[body["model"]])
        return service(request)
    fake_llm.router = route


def too_long(protocol, counted, window):
    """A refusal naming `counted` tokens against `window`, in the words of the protocol's services."""
    if protocol == "openai":
        error = {"code": 400, "message": f"request ({counted} tokens) exceeds the available context size "
                                         f"({window} tokens)", "type": "exceed_context_size_error"}
        return answers.error(400, {"error": error})
    message = f"prompt is too long: {counted} tokens > {window} maximum"
    return answers.error(400, {"type": "error", "error": {"type": "invalid_request_error", "message": message}})


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("share", [0.97, 0.8])
def test_answers_counted_below_their_text_charge_nothing_to_the_prompts(fake_llm, share, protocol):
    """Short prompts and long answers whose output counts fall short of what their text counts as
    input: the gap is no reason to judge the prompts many times their size, so the summary's own
    instructions never outgrow a window that held the whole conversation, and the conversation goes
    on."""
    service = CountingService({"m": 4000}, 4 / 3, counts_answer_limit=False, answer_tokens=172, output_share=share)
    fake_llm.router = service
    harness = service_builder(fake_llm, protocol).model_info(4000, 300).build()
    failed, compacted = compacting_prompts(harness, service, [f"q {number}" for number in range(40)])
    assert longest_run(failed) <= 1 and not [number for number in failed if number >= 30], failed
    assert compacted


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
def test_a_system_prompt_counted_high_is_not_charged_to_the_history_beside_it(fake_llm, protocol):
    """A system prompt of 1,500 Chinese characters that the service counts at two and a half times
    the estimate, beside English prompts it counts below it: the history is judged by what it adds
    to a request, not by a ratio the system prompt sets, so a compaction buys the prompts after it
    their room and a summary comes at most before every third prompt."""
    service = CountingService({"m": 4096}, 0.85, non_ascii_ratio=2.44, counts_answer_limit=False,
                              answer_tokens=120, summary_tokens=300)
    fake_llm.router = service
    harness = (service_builder(fake_llm, protocol).system_prompt((CHINESE * 50)[:1500]).max_tokens(120)
               .model_info(4096, 300).build())
    texts = [prompt_text(number, 400, "latin") for number in range(30)]
    failed, compacted = compacting_prompts(harness, service, texts)
    assert failed == {}, failed
    assert len(compacted) <= 10, compacted
    assert service.refused == []


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
def test_a_refusal_after_a_large_tool_result_is_set_against_the_request_it_refused(fake_llm, protocol):
    """A tool returns 40 KB and the prompt's second request, carrying it, is refused with its true
    count: that count is set against what that request held, not against the prompt's first
    request, so the prompts after it compact at their usual pace."""
    tool = korvo.create_tool("fetch", "Fetch the page.", '{"type": "object", "properties": {}}',
                             lambda args, ctx: "x" * 40000)
    called = []

    def tool_call(body):
        if "fetch the page" in json.dumps(body["messages"][-1]) and not called:
            called.append(True)
            return "fetch"
        return None

    service = CountingService({"m": 8192}, 4 / 3, counts_answer_limit=False, answer_tokens=200, tool_call=tool_call)
    fake_llm.router = service
    harness = service_builder(fake_llm, protocol).model_info(8192, 500).tool(tool).build()
    assert outcomes(harness, [prompt_text(number, 1200, "latin") for number in range(6)]) == [None] * 6
    [refused] = outcomes(harness, ["fetch the page"])
    assert refused is not None and ("too long" in refused or "exceeds" in refused), refused
    failed, compacted = compacting_prompts(harness, service, [prompt_text(number, 1200, "latin")
                                                              for number in range(7, 37)])
    assert failed == {}, failed
    assert len(compacted) <= 10, compacted


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("refused", [{5}, {5, 7, 9}])
def test_a_refusal_naming_eight_times_the_count_is_overruled_by_the_answers_after_it(fake_llm, refused, protocol):
    """A refusal naming eight times what the service counts at every other request (a proxy's
    glitch), once or three times close together: the next prompt compacts, and the answers after
    the last, measuring the true count, bring compaction back to its usual pace within a few
    prompts; the refusals do not multiply into a ratio that leaves the conversation no room."""
    service = CountingService({"m": 8192}, 4 / 3, counts_answer_limit=False, answer_tokens=200)
    refusing_once(fake_llm, service, refused, lambda counted, window: too_long(protocol, 8 * counted, window))
    harness = service_builder(fake_llm, protocol).model_info(8192, 500).build()
    failed, compacted = compacting_prompts(harness, service, [prompt_text(number, 1200, "latin")
                                                              for number in range(42)])
    assert set(failed) == refused, failed
    last = max(refused)
    assert len([number for number in compacted if number > last]) <= 12, compacted
    # Well after the last refusal, a request holds as much as the window leaves, not a sliver.
    assert max(service.turns[-10:]) > 4000, service.turns[-10:]


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("every", [3, 4])
def test_a_summary_model_refusing_sizes_it_answers_keeps_summarising_as_much(fake_llm, every, protocol):
    """A summary model that answers requests of the size a compaction asks for, but refuses every
    third or fourth of them with a bare 413 (a proxy's glitch): each refusal is of a size it
    answered before, so it sets no smaller size for the summaries after it. The compaction asks
    again for less within the prompt, no prompt fails, and the last summaries are as large as the
    first; before, each refusal set the size lower, down to a sliver of the conversation."""
    service = CountingService({"m": 8192, "s": 32000}, 4 / 3, counts_answer_limit=False, answer_tokens=200)
    sizes = []

    def route(request):
        if is_summary(request.json()):
            sizes.append(len(request.body) // 4)
            if len(sizes) % every == 0:
                return answers.error(413, "")
        return service(request)

    fake_llm.router = route
    harness = service_builder(fake_llm, protocol).model_info(8192, 500).compaction_model("s", 32000, 2000).build()
    failed, compacted = compacting_prompts(harness, service, [prompt_text(number, 1200, "latin")
                                                              for number in range(150)])
    assert failed == {}, failed
    assert len(compacted) >= 20
    assert min(sizes[-4:]) > max(sizes) / 2, sizes


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("wording", [None, "status-413"])
def test_a_summary_model_refusing_sizes_it_answered_once_the_text_counts_more_is_believed(fake_llm, wording,
                                                                                           protocol):
    """A summary model that holds 8,000 and has answered summaries of a Latin conversation; then the
    conversation is Chinese, which it counts at seven times the estimate, and no answer reports a
    count. Its refusals of the sizes it answered before are doubted once, then believed: the sizes
    after them are smaller, and no prompt fails."""
    service = CountingService({"m": 200000, "s": 8000}, 4 / 3, non_ascii_ratio=7, counts_answer_limit=False,
                              answer_tokens=200, wording=wording, usage=False,
                              reported_input=lambda number, counted: 0)
    fake_llm.router = service
    harness = (service_builder(fake_llm, protocol).model_info(16000, 500).compaction_model("s", 8000, 1000)
               .build())
    texts = ([prompt_text(number, 1600, "latin") for number in range(40)] +
             [prompt_text(number, 1600, "chinese") for number in range(40, 100)])
    failed, compacted = compacting_prompts(harness, service, texts)
    assert failed == {}, failed
    assert [number for number in compacted if number >= 40], compacted


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
def test_wrong_refusals_over_a_lesson_taught_again_and_again_leave_it_standing(fake_llm, protocol):
    """A service counting four times the estimate that reports no usage: the count its refusals
    teach lasts longer each time it is taught again, so its own refusals come further and further
    apart. Six wrong refusals, each naming eight times the count, fail their own prompts and nothing
    more: each teaches a count of its own over the one taught again and again, which is in force
    again once it ends. Before, each took that lesson's place and, ending, left nothing of it, and
    the service refused again every four prompts until it was taught again as long."""
    def play(lies):
        fake_llm.reset()
        service = CountingService({"m": 8192}, 4.0, counts_answer_limit=False, answer_tokens=200, usage=False,
                                  reported_input=lambda number, counted: 0)
        refusing_once(fake_llm, service, set(lies), lambda counted, window: too_long(protocol, 8 * counted, window))
        harness = service_builder(fake_llm, protocol).model_info(8192, 500).build()
        return compacting_prompts(harness, service, [prompt_text(number, 1200, "latin") for number in range(300)])

    honest_failed, honest_compacted = play([])
    lies = [60, 100, 140, 180, 220, 260]
    failed, compacted = play(lies)
    beyond = sorted(set(failed) - set(lies))
    assert len(beyond) <= len(honest_failed), (beyond, sorted(honest_failed))
    assert len(compacted) <= 1.1 * len(honest_compacted), (len(compacted), len(honest_compacted))


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
def test_a_paste_counted_seven_times_then_english_again_compacts_at_the_usual_pace(fake_llm, protocol):
    """A Chinese paste that the service counts at seven times the estimate is refused; the thirty
    English prompts after it are judged by what their own answers measure, not by the paste."""
    service = CountingService({"m": 8192}, 4 / 3, non_ascii_ratio=7, counts_answer_limit=False, answer_tokens=200)
    fake_llm.router = service
    harness = service_builder(fake_llm, protocol).model_info(8192, 500).build()
    texts = ([prompt_text(number, 1200, "latin") for number in range(6)] + [prompt_text(6, 6000, "chinese")] +
             [prompt_text(number, 1200, "latin") for number in range(7, 37)])
    failed, compacted = compacting_prompts(harness, service, texts)
    assert list(failed) == [6], failed
    assert len([number for number in compacted if number > 6]) <= 7, compacted


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
def test_a_summary_model_smaller_than_given_is_never_sent_the_same_summary_twice(fake_llm, protocol):
    """compaction_model("s", 32000, 1000) where the service's window for s is 4,000: the window its
    refusal names is its window from then on, and each summary asked for again asks for less."""
    service = CountingService({"m": 16000, "s": 4000}, 4 / 3, counts_answer_limit=False, answer_tokens=400)
    fake_llm.router = service
    harness = (service_builder(fake_llm, protocol).model_info(16000, 500).max_tokens(500)
               .compaction_model("s", 32000, 1000).build())
    failed = failures_of(harness, [prompt_text(number, 2000, "latin") for number in range(30)])
    assert longest_run(failed) <= 1 and not [number for number in failed if number >= 25], failed
    bodies = [json.dumps(body) for body in service.refused_bodies]
    assert len(set(bodies)) == len(bodies)
    assert len(service.refused) <= 2, service.refused
    assert len(service.summaries) >= 2


# A refusal that names no figure: a proxy's bare 413, or words without a count.
BARE_REFUSALS = {
    "status-413": lambda counted, window: answers.error(413, ""),
    "input-is-too-long": lambda counted, window: answers.error(
        400, {"error": {"message": "Input is too long for requested model.", "type": "invalid_request_error"}}),
}


ODD_OUTPUTS = {
    "four-billion": lambda: (lambda number, counted: 4_000_000_000 if number == 3 else counted),
    "past-the-window": lambda: (lambda number, counted: 110_592 if number == 3 else counted),
    "running-total": cumulative,
}


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("refusal", list(BARE_REFUSALS))
@pytest.mark.parametrize("window", [None, 8192])
def test_a_refusal_without_a_figure_sets_neither_window_nor_ratio(fake_llm, window, refusal, protocol):
    """One refusal naming no figure at the second prompt: the prompt after it may compact, but the
    conversation's window and ratio stay what the answers and model_info say, so compaction goes on
    at its usual pace (none at all in a window of 200,000)."""
    service = CountingService({"m": window or 200000}, 4 / 3, counts_answer_limit=False, answer_tokens=200)
    refusing_once(fake_llm, service, 1, BARE_REFUSALS[refusal])
    builder = service_builder(fake_llm, protocol)
    harness = (builder.model_info(window, 500) if window else builder).build()
    failed, compacted = compacting_prompts(harness, service, [prompt_text(number, 1200, "latin")
                                                              for number in range(32)])
    assert list(failed) == [1], failed
    assert len([number for number in compacted if number > 2]) <= (5 if window else 0), compacted


# Refusals known for length by what they are rather than by a wording of the table: a 413 whatever
# its body says, and a body whose error type is the service's "request_too_large" (as a gateway
# sends it with status 400); a 400 whose text only mentions those words refuses something else.
REFUSALS_BY_KIND = {
    "413-in-unknown-words": (answers.error(413, {"error": {"message": "Payload Too Large", "type": "entity_error"}}),
                             True),
    "400-of-type-request-too-large": (answers.error(400, {"type": "error", "error": {
        "type": "request_too_large", "message": "Request exceeds the maximum size"}}), True),
    "400-naming-it-in-free-text": (answers.error(400, {"error": {
        "message": "Unrecognized request argument supplied: request_too_large_retry", "type": "invalid_request_error"}}),
                                   False),
}


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("refusal", list(REFUSALS_BY_KIND))
def test_a_refusal_for_length_is_known_by_its_status_or_its_error_type(fake_llm, refusal, protocol):
    """Only a refusal for length makes the next prompt compact before it sends again: a 413 in
    words of no service's table is one, and so is a 400 of the service's error type for it; a 400
    that names that type inside its own sentence is not, and the next prompt runs as it would."""
    reply, for_length = REFUSALS_BY_KIND[refusal]
    service = CountingService({"m": 200000}, 4 / 3, counts_answer_limit=False, answer_tokens=200)
    refusing_once(fake_llm, service, 3, lambda counted, window: reply)
    harness = service_builder(fake_llm, protocol).build()
    failed, compacted = compacting_prompts(harness, service, [prompt_text(number, 1200, "latin")
                                                              for number in range(6)])
    assert list(failed) == [3], failed
    assert compacted == ([4] if for_length else []), compacted


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("named", [100, 2000])
def test_a_window_named_below_what_was_answered_is_no_window(fake_llm, named, protocol):
    """Without model_info, a refusal naming a window smaller than requests the service has already
    answered (a proxy's glitch): that figure is no window, so the conversation neither fails every
    prompt after it (the summary's instructions alone over a window of 100) nor compacts before each."""
    service = CountingService({"m": 200000}, 4 / 3, counts_answer_limit=False, answer_tokens=200)
    refusing_once(fake_llm, service, 5, lambda counted, window: too_long(protocol, counted + 10, named))
    harness = service_builder(fake_llm, protocol).build()
    failed, compacted = compacting_prompts(harness, service, [prompt_text(number, 1200, "latin")
                                                              for number in range(30)])
    assert list(failed) == [5], failed
    assert len(compacted) <= 1, compacted


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("figure", list(ODD_OUTPUTS))
def test_an_output_count_past_the_answer_limit_is_no_count(fake_llm, figure, protocol):
    """An answer's output count above the max_tokens its request asked for is no count (0): the
    history counts that answer's text instead, so a hook's counted_tokens stays within the window
    and usage() does not add it."""
    service = CountingService({"m": 4096}, 4 / 3, counts_answer_limit=False, answer_tokens=100,
                              reported_output=ODD_OUTPUTS[figure]())
    fake_llm.router = service
    seen = []
    harness = (service_builder(fake_llm, protocol).model_info(4096, 300).max_tokens(300)
               .hooks([korvo.create_before_compact_hook(lambda ctx: seen.append(ctx) or "proceed")]).build())
    failed = failures_of(harness, [prompt_text(n, 400, "latin") for n in range(12)])
    assert failed == {}
    assert seen and max(ctx["counted_tokens"] for ctx in seen) < 4096, [ctx["counted_tokens"] for ctx in seen]
    assert harness.usage()["total_output_tokens"] <= 12 * 300


@pytest.mark.parametrize("api", ["anthropic", "openai"])
@pytest.mark.parametrize("kind", ["overloaded_error", "rate_limit_error"])
def test_an_error_object_inside_a_stream_keeps_the_services_words(fake_llm, api, kind):
    """An overload or a rate limit the service reports inside a stream of status 200 fails the run
    with its own words, which say more than the kind."""
    if api == "anthropic":
        provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
        error = {"event": "error", "data": {"type": "error", "error": {"type": kind, "message": "busy now"}}}
    else:
        provider = korvo.create_openai_provider("key", base_url=fake_llm.url + "/v1")
        error = {"data": {"error": {"type": kind, "message": "busy now"}}}
    fake_llm.enqueue({"events": [error]})
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    with pytest.raises(RuntimeError, match=r"\(retry after None\): busy now$"):
        harness.prompt_and_collect("hi")


@pytest.mark.parametrize("max_tokens, compaction_model", [(16, None), (1000, None), (16, ("s", 16000, 700))])
def test_a_branch_summary_asks_the_harness_model_for_its_own_summary_limit(fake_llm, max_tokens, compaction_model):
    """Under model_info(8000, 300) a turn may answer max_tokens (16, say: no measure of what a summary
    needs), a summary by the harness's own model 300 tokens: a compaction's without a compaction
    model, and a branch summary always, which never asks the compaction model (here asked for 700)."""
    service = CountingService({"m": 8000, "s": 16000}, 4 / 3, answer_tokens=10)
    fake_llm.router = service
    builder = service_builder(fake_llm).model_info(8000, 300).max_tokens(max_tokens)
    if compaction_model:
        builder = builder.compaction_model(*compaction_model)
    harness = builder.build()
    for number in range(40):
        assert harness.prompt(prompt_text(number, 600, "latin")) is None
    expected = ("s", 700) if compaction_model else ("m", 300)
    assert service.summaries and {(model, limit) for model, _, limit in service.summaries} == {expected}
    assert not service.refused
    compactions = len(service.summaries)
    harness.generate_branch_summary(harness.read_active_path()[-1]["id"])
    assert len(service.summaries) == compactions + 1
    assert (service.summaries[-1][0], service.summaries[-1][2]) == ("m", 300)
