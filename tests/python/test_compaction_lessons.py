"""How long what a refusal or an answer teaches lasts, on the summary's road as on the turn's,
against a service that counts as a real one does (tests/fake_llm/counting.py) and refuses, in its
own words or in none, what passes its windows. Each case is a conversation of prompts; a failure
shows its figures: the prompts that failed, the longest run of them, the summary requests refused,
and the requests sent again byte for byte after the service refused them."""

import collections
import json

import korvo
import pytest
from fake_llm import answers
from fake_llm.counting import WORDINGS, CountingService
from test_auto_compaction import failures_of, is_summary, longest_run, prompt_text, service_builder, too_long

PROTOCOLS = ["anthropic", "openai"]


def refusing_summaries(fake_llm, service, numbers, reply):
    """Routes to `service`, but each summary request numbered in `numbers` (from 0) is answered
    with `reply(counted, window)`, a refusal, and recorded as refused."""
    summaries = []

    def route(request):
        body = request.json()
        if is_summary(body):
            summaries.append(body)
            if len(summaries) - 1 in numbers:
                counted = service.request_count(body)
                limit = body.get("max_tokens") or body.get("max_completion_tokens") or 0
                service.refused.append((body["model"], True, counted, limit))
                service.refused_bodies.append(body)
                return reply(counted, service.windows[body["model"]])
        return service(request)
    fake_llm.router = route


class Figures(dict):
    """Figures that an assertion's message shows whole (pytest cuts the repr of other objects)."""

    def __str__(self):
        return "; ".join(f"{key}: {value}" for key, value in self.items())


def figures(fake_llm, service, failed):
    """What a conversation came to: the prompts that failed (and the first one's words), the longest
    run of them, the summary requests refused, and how many requests went out with the body of one
    the service refused, beyond that refused request itself."""
    sent = collections.Counter(json.dumps(request.json(), sort_keys=True) for request in fake_llm.requests)
    refused = {json.dumps(body, sort_keys=True) for body in service.refused_bodies}
    return Figures({
        "failed": len(failed),
        "failed prompts": sorted(failed),
        "longest run": longest_run(failed),
        "refused summaries": sum(1 for _, summary, _, _ in service.refused if summary),
        "refused turns": sum(1 for _, summary, _, _ in service.refused if not summary),
        "sent again after a refusal": sum(sent[body] - 1 for body in refused),
        "first words": failed[min(failed)][:160] if failed else None,
    })


# (the window the summary model is given, the window the service holds it to): a third, an eighth.
SMALL_SUMMARY_MODELS = {"16000-holding-5000": (16000, 5000), "32000-holding-4000": (32000, 4000)}
# Words of a summary refusal that name no figure, among them words the README's table does not list.
FIGURELESS = ["status-413", "input-is-too-long", "request-too-large"]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("wording", FIGURELESS)
@pytest.mark.parametrize("sizes", list(SMALL_SUMMARY_MODELS))
def test_a_summary_refused_without_figures_is_never_sent_again_unchanged(fake_llm, sizes, wording, protocol):
    """A summary model that holds a third or an eighth of the window it is given, refusing with no
    figure (a bare 413, words alone, words no table lists): each refusal still shows that a request
    of that size does not fit that model, so the next summary request to it is smaller, across
    prompts; the conversation goes on, with no refused body sent again."""
    given, holds = SMALL_SUMMARY_MODELS[sizes]
    service = CountingService({"m": 16000, "s": holds}, 4 / 3, counts_answer_limit=False, answer_tokens=400,
                              wording=wording)
    fake_llm.router = service
    harness = (service_builder(fake_llm, protocol).model_info(16000, 500).max_tokens(500)
               .compaction_model("s", given, 1000).build())
    failed = failures_of(harness, [prompt_text(number, 2000, "latin") for number in range(60)])
    seen = figures(fake_llm, service, failed)
    assert seen["failed"] <= 3 and seen["longest run"] <= 1, str(seen)
    assert seen["refused summaries"] <= 6, str(seen)
    assert seen["sent again after a refusal"] == 0, str(seen)
    assert service.summaries, str(seen)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("refused", [1, 3])
def test_a_summary_refusal_naming_a_window_below_its_instructions_is_not_believed(fake_llm, refused, protocol):
    """With model_info(8000, 500) and no summary model, the model that answered turns of several
    thousand tokens refuses its first summary request (or the first three) naming a window of 300,
    which could not hold the summary's own instructions: a figure that leaves no plan is no window,
    and the conversation goes on compacting."""
    service = CountingService({"m": 8000}, 4 / 3, counts_answer_limit=False, answer_tokens=400)
    refusing_summaries(fake_llm, service, set(range(refused)),
                       lambda counted, window: too_long(protocol, counted, 300))
    harness = service_builder(fake_llm, protocol).model_info(8000, 500).build()
    failed = failures_of(harness, [prompt_text(number, 1600, "latin") for number in range(50)])
    seen = figures(fake_llm, service, failed)
    assert max(service.turns) > 4000, str(seen)
    assert seen["failed"] <= 2 and not [number for number in failed if number >= 40], str(seen)
    assert len(service.summaries) >= 3, str(seen)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("ratio", [2, 3])
def test_a_summary_refusal_naming_eight_times_its_count_is_tested_again(fake_llm, ratio, protocol):
    """A summary model given as 16,000 that holds 5,000, the service counting two or three times the
    estimate: once the model has answered summaries, one request is refused naming eight times its
    count. A lesson under which no summary can be sent is tested by sending one, and the answer
    overrules it; the conversation does not fail to its end."""
    service = CountingService({"m": 16000, "s": 5000}, ratio, counts_answer_limit=False, answer_tokens=400)
    refusing_summaries(fake_llm, service, {3}, lambda counted, window: too_long(protocol, 8 * counted, window))
    harness = (service_builder(fake_llm, protocol).model_info(16000, 500).max_tokens(500)
               .compaction_model("s", 16000, 1000).build())
    failed = failures_of(harness, [prompt_text(number, 2000, "latin") for number in range(50)])
    seen = figures(fake_llm, service, failed)
    assert seen["failed"] <= 6 and not [number for number in failed if number >= 40], str(seen)
    assert len(service.summaries) >= 2, str(seen)


# (the service's ratio, what its answers report, its refusals' words, prompts, the most that may
# fail): counting four times the estimate and reporting a third of that in usage (as an endpoint
# that leaves cached input out of its count); counting 2.4 times and reporting no usage, refusing
# without naming the request's count. Chat completions leave usage out; the Messages API always has
# it, and reports an input of 0, which is no count.
RELEARNED = {
    "a-third-of-4x-reported": (4.0, dict(reported_input=lambda number, counted: counted // 3), None, 200, 8),
    # Long enough for lifetimes past any cap: a lesson capped at 768 answers is refused again every
    # 200 prompts or so, for good (18 to 20 failed prompts in 3,000).
    **{f"a-third-of-{ratio}x-reported-3000-prompts": (
        ratio, dict(reported_input=lambda number, counted: counted // 3), None, 3000, 9) for ratio in (3.0, 4.0)},
    **{f"2.4x-unreported-{wording}": (2.4, dict(usage=False, reported_input=lambda number, counted: 0), wording, 80, 4)
       for wording in ["status-413", "input-is-too-long", "maximum-context-length-alone"]},
    # Counting a third more than the estimate, reporting no usage, refusing with the figures: the
    # answers between one refusal and the next say nothing of the scale, however many they are.
    "4/3-unreported-named": (4 / 3, dict(usage=False, reported_input=lambda number, counted: 0), None, 300, 6),
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("case", list(RELEARNED))
def test_a_lesson_taught_again_lasts_longer(fake_llm, case, protocol):
    """The answers overrule what a refusal taught, and the next refusal teaches it again: each time
    it is taught again it lasts longer, so the failures stay few (about log n in n prompts) rather
    than one every few prompts."""
    ratio, reports, wording, prompts, most = RELEARNED[case]
    service = CountingService({"m": 8192}, ratio, counts_answer_limit=False, answer_tokens=200, wording=wording,
                              **reports)
    fake_llm.router = service
    harness = service_builder(fake_llm, protocol).model_info(8192, 500).build()
    failed = failures_of(harness, [prompt_text(number, 1200, "latin") for number in range(prompts)])
    seen = figures(fake_llm, service, failed)
    assert seen["failed"] <= most and seen["longest run"] <= 1, str(seen)
    assert seen["sent again after a refusal"] == 0, str(seen)


# (the window, the bytes the tool returns, a prompt's bytes, an answer's tokens, prompts): about
# 2,000 tokens in a window of 8,000, beside short prompts and beside long ones, and 12,000 in one
# of 32,000.
TOOL_RESULTS = {
    "2000-tokens-at-8000": (8000, 8000, 900, 100, 60),
    "2000-tokens-at-8000-beside-long-prompts": (8000, 8000, 3000, 300, 60),
    "12000-tokens-at-32000": (32000, 48000, 1200, 200, 80),
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("case", list(TOOL_RESULTS))
def test_room_is_kept_for_what_a_run_adds(fake_llm, case, protocol):
    """A tool that returns a large result on every fourth prompt: the run's second request carries
    it, and a refusal of that request shows the room the run adds beyond its first request; the
    history is kept that much lower while such runs go on, so the same refusal does not come back
    at later tool calls."""
    window, result, size, answer_tokens, prompts = TOOL_RESULTS[case]
    tool = korvo.create_tool("fetch", "Fetch the page.", '{"type": "object", "properties": {}}',
                             lambda args, ctx: "x" * result)

    def tool_call(body):
        last = json.dumps(body["messages"][-1])
        asked = body["messages"][-1]["role"] == "user" and "fetch the page" in last and "tool_result" not in last
        return "fetch" if asked else None

    service = CountingService({"m": window}, 4 / 3, counts_answer_limit=False, answer_tokens=answer_tokens,
                              tool_call=tool_call)
    fake_llm.router = service
    harness = service_builder(fake_llm, protocol).model_info(window, 500).tool(tool).build()
    texts = [("fetch the page, " if number % 4 == 3 else "") + prompt_text(number, size, "latin")
             for number in range(prompts)]
    failed = failures_of(harness, texts)
    seen = figures(fake_llm, service, failed)
    assert seen["failed"] <= 3, str(seen)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_model_is_measured_by_its_own_answers(fake_llm, protocol):
    """45 prompts on "big" (window 16,000), then set_model("small") with no window, whose window is
    6,000 and named in its refusals: what big's answers held is no evidence of what small holds,
    so small's refusals are believed, and its turns are refused a few times in 60 prompts (the
    window it named lapses and is taught again, lasting four times as long each time), not again
    and again."""
    service = CountingService({"big": 16000, "small": 6000}, 4 / 3, counts_answer_limit=False, answer_tokens=400)
    fake_llm.router = service
    harness = service_builder(fake_llm, protocol, model="big").model_info(16000, 500).build()
    before = failures_of(harness, [prompt_text(number, 2000, "latin") for number in range(45)])
    assert before == {} and max(service.turns) > 10000, (before, max(service.turns))
    service.refused.clear()
    service.refused_bodies.clear()
    harness.set_model("small")
    failed = failures_of(harness, [prompt_text(number, 2000, "latin") for number in range(45, 105)])
    seen = figures(fake_llm, service, failed)
    assert len(service.refused) <= 3 and seen["longest run"] <= 1, str(seen)


# Each wording of the README's table that names the request's count, in the error body of each
# protocol: read alone, whatever other words a service puts beside it.
COUNTED_WORDINGS = [name for name in WORDINGS if name not in (
    "input-is-too-long", "unknown-400", "status-413", "json-input-tokens", "maximum-context-length-alone",
    "request-too-large")]
SHAPES = {
    "anthropic": lambda message: {"type": "error", "error": {"type": "invalid_request_error", "message": message}},
    "openai": lambda message: {"error": {"message": message, "type": "invalid_request_error", "param": None,
                                         "code": None}},
}


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("wording", COUNTED_WORDINGS)
def test_each_wording_of_a_refusal_is_read_in_either_error_shape(fake_llm, wording, shape):
    """A service that counts 2.4 times the estimate and reports no usage, refusing in one wording of
    the table: the refusal is known for one and its count is read, in the Messages API's error body
    and in chat completions', so the conversation goes on after a few failures, none in a row."""
    protocol = "openai" if shape == "openai" else "anthropic"
    service = CountingService({"m": 8192}, 2.4, counts_answer_limit=False, answer_tokens=200, wording=wording,
                              usage=False, reported_input=lambda number, counted: 0)

    def route(request):
        reply = service(request)
        if reply.get("status") != 400 and reply.get("status") != 422:
            return reply
        _, _, counted, limit = service.refused[-1]
        status, message = WORDINGS[wording](counted, limit, 8192)
        return answers.error(status, SHAPES[shape](message))
    fake_llm.router = route
    harness = service_builder(fake_llm, protocol).model_info(8192, 500).build()
    failed = failures_of(harness, [prompt_text(number, 1200, "latin") for number in range(40)])
    seen = figures(fake_llm, service, failed)
    assert 1 <= seen["failed"] <= 4 and seen["longest run"] <= 1, str(seen)
    assert not [number for number in failed if number >= 35], str(seen)


def unlisted(protocol, counted, window):
    """A refusal for length in words no table lists, naming nothing."""
    return answers.error(400, SHAPES[protocol]("Request too large for this model. Please shorten your input."))


# How the summary requests are refused while the service withholds them: in words no table lists,
# or naming twenty times what was counted.
WITHHOLDINGS = {"unlisted-words": unlisted,
                "twenty-times-the-count": lambda protocol, counted, window: too_long(protocol, 20 * counted, window)}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("withholding", list(WITHHOLDINGS))
def test_no_guard_fails_two_prompts_in_a_row_without_a_request(fake_llm, withholding, protocol):
    """Every summary request is refused for 40 prompts, then the service tells the truth. The sizes
    refused, the figures and the bodies refused before may leave a prompt nothing to send, but then
    the next prompt sends the largest request the window allows, refused body or not, so that what
    comes back is the evidence: no two prompts in a row fail without a request, and once the service
    answers summaries, the prompts are answered again within three."""
    service = CountingService({"m": 8000}, 4 / 3, counts_answer_limit=False, answer_tokens=200)
    refusing = [True]
    reply = WITHHOLDINGS[withholding]

    def route(request):
        body = request.json()
        if refusing[0] and is_summary(body):
            counted = service.request_count(body)
            service.refused.append((body["model"], True, counted, body.get("max_tokens") or 0))
            service.refused_bodies.append(body)
            return reply(protocol, counted, 8000)
        return service(request)
    fake_llm.router = route
    harness = service_builder(fake_llm, protocol).model_info(8000, 500).build()
    silent = []  # the failed prompts that sent no request
    failed = {}
    for number in range(70):
        refusing[0] = number < 40
        before = len(fake_llm.requests)
        try:
            harness.prompt_and_collect(prompt_text(number, 1200, "latin"))
        except RuntimeError as error:
            failed[number] = str(error)
            if len(fake_llm.requests) == before:
                silent.append(number)
    seen = figures(fake_llm, service, failed)
    seen["silent"] = silent
    assert longest_run(silent) <= 1, str(seen)
    assert not [number for number in failed if number >= 43], str(seen)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("usage", ["reported", "none"])
def test_a_window_one_refusal_names_wrongly_lapses(fake_llm, usage, protocol):
    """Without model_info, the model (which holds 8,000) refuses the third prompt's request naming a
    window of 1,500: a named window is a lesson like the others, so answers to requests larger than
    the refused one overrule it, and summaries come about as often as with the same prompts told
    true."""
    summaries = {}
    for lie in (False, True):
        fake_llm.reset()
        reports = {} if usage == "reported" else dict(usage=False, reported_input=lambda number, counted: 0)
        service = CountingService({"m": 8000}, 4 / 3, counts_answer_limit=False, answer_tokens=200, **reports)

        def route(request, service=service, lie=lie):
            body = request.json()
            if lie and not is_summary(body) and "prompt 3 " in json.dumps(body["messages"][-1]):
                return answers.error(400, SHAPES[protocol]("This model's maximum context length is 1500 tokens."))
            return service(request)
        fake_llm.router = route
        harness = service_builder(fake_llm, protocol).build()
        failed = failures_of(harness, [prompt_text(number, 1200, "latin") for number in range(80)])
        summaries[lie] = len(service.summaries)
        assert len(failed) <= 6, (lie, failed)
    assert summaries[True] <= 1.3 * summaries[False] + 1, summaries


# Refusals for length in words no table lists, each refusal forced: the status and body, by (count,
# window) and protocol.
UNREAD = {
    "json-requested-tokens": lambda n, w, shape: (400, {"requested_tokens": n, "max_allowed_tokens": w}),
    "detail-list-422": lambda n, w, shape: (422, {"detail": [{"msg": f"prompt has {n} tokens, model max is {w}"}]}),
    "request-used": lambda n, w, shape: (400, shape(f"Your request used {n} tokens, but the limit for this model is "
                                                    f"{w}.")),
    "does-not-fit": lambda n, w, shape: (400, shape(f"input of {n / 1000:.1f}k tokens does not fit the "
                                                    f"{w // 1000}k context")),
}


def refusing_unread(fake_llm, service, wording, protocol):
    """Routes to `service`, each of its refusals in `wording` of UNREAD."""
    def route(request):
        reply = service(request)
        if reply.get("status") != 400:
            return reply
        _, _, counted, _ = service.refused[-1]
        status, body = UNREAD[wording](counted, 8192, SHAPES[protocol])
        return answers.error(status, body)
    fake_llm.router = route


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("wording", list(UNREAD))
def test_refusals_in_words_no_table_lists_are_tested_by_a_summary(fake_llm, wording, protocol):
    """A service that counts a third more than the estimate, reports no usage and refuses what does
    not fit in words the harness cannot read as a refusal for length: the same refusal again, with
    no answer between, is taken for one that names nothing, so the next prompt's summary tests it,
    and the conversation goes on rather than failing to its end."""
    service = CountingService({"m": 8192}, 4 / 3, counts_answer_limit=False, answer_tokens=200, usage=False,
                              reported_input=lambda number, counted: 0)
    refusing_unread(fake_llm, service, wording, protocol)
    harness = service_builder(fake_llm, protocol).model_info(8192, 500).build()
    failed = failures_of(harness, [prompt_text(number, 1200, "latin") for number in range(120)])
    seen = figures(fake_llm, service, failed)
    assert service.summaries, str(seen)
    assert seen["failed"] <= 16 and seen["longest run"] <= 2, str(seen)
    assert not [number for number in failed if number >= 110], str(seen)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("wording", ["request-used", "json-requested-tokens"])
def test_refusals_in_words_no_table_lists_are_read_alike_whichever_model_was_refused(fake_llm, wording, protocol):
    """A service like the one above, counting half as much again as the estimate, with its two models
    taken in turn, a prompt each: what its words mean is the service's, so a refusal of one model
    after a refusal of the other, with no answer between, is the same refusal again, and the next
    prompt's summary tests it. (Doubted for each model apart, every refusal was a first one, and the
    conversation failed to its end.)"""
    service = CountingService({"m": 8192, "m2": 8192}, 1.5, counts_answer_limit=False, answer_tokens=200,
                              usage=False, reported_input=lambda number, counted: 0)
    refusing_unread(fake_llm, service, wording, protocol)
    harness = service_builder(fake_llm, protocol).build()
    failed = {}
    for number in range(120):
        harness.set_model(("m", "m2")[number % 2], context_window=8192, max_tokens=500)
        try:
            harness.prompt_and_collect(prompt_text(number, 1200, "latin"))
        except RuntimeError as error:
            failed[number] = str(error)
    seen = figures(fake_llm, service, failed)
    assert service.summaries, str(seen)
    assert seen["failed"] <= 16 and seen["longest run"] <= 2, str(seen)
    assert not [number for number in failed if number >= 110], str(seen)
