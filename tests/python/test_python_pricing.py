import asyncio
import logging
import threading

import korvo
import pytest
from fake_llm import answers, is_summary_request

# 10 input and 5 output tokens per answer (the fake server's default usage).
PRICE = {"input_per_mtok": 1_000_000.0, "output_per_mtok": 2_000_000.0}


def harness_with(fake_llm, *, api="anthropic", **settings):
    if api == "anthropic":
        provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    else:
        provider = korvo.create_openai_provider("key", base_url=fake_llm.url)
    builder = korvo.HarnessBuilder("m").provider("*", provider)
    for name, args in settings.items():
        builder = getattr(builder, name)(*args)
    return builder.build()


def pypricing_warnings(caplog, target):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith(f"[{target}]")]


@pytest.mark.parametrize(
    "table, cost",
    [
        ({"m": PRICE}, 20.0),
        ({"m": {"input_per_mtok": 1_000_000}}, 10.0),
        ({"m": {"input_per_mtok": "2.5", "output_per_mtok": 1_000_000}}, 5.0),
        ({"m-large": PRICE, "M": PRICE}, 0.0),
        ({}, 0.0),
        ({"m": {"input_per_mtok": -1.0}}, 0.0),
        ({"m": {"input_per_mtok": float("inf")}}, 0.0),
    ],
    ids=["full", "input-only", "text-part-is-zero", "exact-model-only", "empty", "negative", "infinite"],
)
def test_a_price_table_prices_the_run(fake_llm, table, cost):
    fake_llm.enqueue(answers.anthropic_text("hi"))
    harness = harness_with(fake_llm, pricing=[korvo.create_pricing_provider(table)])
    harness.prompt("go")
    usage = harness.usage()
    assert usage["total_cost"] == cost
    assert usage["total_input_tokens"] == 10


def test_a_bad_table_is_refused_whole():
    with pytest.raises(TypeError, match="table"):
        korvo.create_pricing_provider([("m", PRICE)])
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        korvo.create_pricing_provider({"m": [1.0]})
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        korvo.create_pricing_provider({1: PRICE})


def test_a_pricing_callback_is_asked_per_response_and_its_failures_count_as_no_price(fake_llm, caplog):
    asked = []

    def prices(model, provider):
        asked.append((model, type(provider)))
        return PRICE

    fake_llm.enqueue(answers.anthropic_text("hi"))
    harness = harness_with(fake_llm, pricing=[korvo.create_pricing_provider_callback(prices)])
    harness.prompt("go")
    assert harness.usage()["total_cost"] == 20.0
    assert asked == [("m", str)]

    def broken(model, provider):
        raise LookupError("no table")

    for callback, warnings in [(broken, ["[korvo::pypricing] pricing callback for model 'm' failed: LookupError: no table"]),
                               (lambda model, provider: None, []), (lambda model, provider: "cheap", [])]:
        caplog.clear()
        fake_llm.enqueue(answers.anthropic_text("hi"))
        harness = harness_with(fake_llm, pricing=[korvo.create_pricing_provider_callback(callback)])
        with caplog.at_level(logging.WARNING, logger="korvo"):
            harness.prompt("go")
        assert harness.usage()["total_cost"] == 0.0
        assert pypricing_warnings(caplog, "korvo::pypricing") == warnings


def keep_going_hook():
    return korvo.create_should_stop_hook(lambda ctx: False)


def test_the_budget_hook_decides_whether_an_exceeded_run_goes_on(fake_llm):
    seen = []

    def exceeded(cost, limit):
        seen.append((cost["total_cost"], list(cost)[-1], limit))
        return len(seen) < 2

    fake_llm.enqueue(*(answers.anthropic_text(str(n)) for n in range(3)))
    harness = harness_with(fake_llm, pricing=[korvo.create_pricing_provider({"m": PRICE})],
                           should_stop_hook=[keep_going_hook()],
                           budget=[0.5, korvo.create_budget_exceeded_hook(exceeded)])
    harness.prompt("go")
    assert len(fake_llm.requests) == 2
    assert seen == [(20.0, "by_model", 0.5), (40.0, "by_model", 0.5)]


# One call of 1 000 prompt tokens, 800 of them read from the cache, and 10 output tokens, as each
# service reports it: the OpenAI-compatible prompt count includes the cached tokens, the Anthropic
# input count does not. At these prices the service charges 0.00088 for it.
CACHED_CALL = {
    "anthropic": (answers.anthropic_text, {"input_tokens": 200, "cache_read_tokens": 800, "output_tokens": 10}),
    "openai": (answers.openai_text, {"input_tokens": 1000, "cache_read_tokens": 800, "output_tokens": 10}),
}
CACHE_PRICE = {"input_per_mtok": 2.0, "output_per_mtok": 8.0, "cache_read_per_mtok": 0.5}


@pytest.mark.parametrize("api", CACHED_CALL)
def test_cached_tokens_are_counted_and_priced_once(fake_llm, api):
    answer, usage = CACHED_CALL[api]
    fake_llm.enqueue(*(answer(str(n), usage=usage) for n in range(3)))
    spent = []
    harness = harness_with(fake_llm, api=api, pricing=[korvo.create_pricing_provider({"m": CACHE_PRICE})],
                           should_stop_hook=[keep_going_hook()],
                           budget=[0.001, korvo.create_budget_exceeded_hook(lambda cost, limit: spent.append(cost) or False)])
    harness.prompt("go")
    # The prices applied in the order the cost adds them (input, output, cache read, cache write).
    call = 200 / 1e6 * 2.0 + 10 / 1e6 * 8.0 + 800 / 1e6 * 0.5 + 0 / 1e6 * 0.0
    assert call == pytest.approx(0.00088)
    # The first call stays within the budget; the second goes past it and the run stops.
    assert len(fake_llm.requests) == 2
    assert [cost["total_cost"] for cost in spent] == [call + call]
    totals = harness.usage()
    assert [totals[key] for key in ("total_input_tokens", "total_cache_read_tokens", "total_output_tokens")] == [400, 1600, 20]
    assert totals["total_cost"] == call + call
    [(key, by_model)] = totals["by_model"].items()
    assert (by_model["input_tokens"], by_model["cache_read_tokens"], by_model["cost"]) == (400, 1600, call + call)
    # The answer in the conversation carries the same counts on both protocols.
    answers_kept = [m["usage"] for m in harness.get_messages() if m["role"] == "assistant"]
    assert answers_kept == 2 * [{"input_tokens": 200, "output_tokens": 10, "cache_read_tokens": 800,
                                 "cache_creation_tokens": 0, "reasoning_tokens": 0}]


@pytest.mark.parametrize(
    "callback, warning",
    [
        (lambda cost, limit: 1, "BudgetExceededHook error: TypeError: 'int' object is not an instance of 'bool'"),
        (lambda cost, limit: None, "BudgetExceededHook error: TypeError: 'None' is not an instance of 'bool'"),
        ("not callable", "BudgetExceededHook error: TypeError: 'str' object is not callable"),
    ],
    ids=["int", "none", "not-callable"],
)
def test_a_failing_budget_hook_stops_the_run_with_a_warning(fake_llm, caplog, callback, warning):
    fake_llm.enqueue(*(answers.anthropic_text(str(n)) for n in range(3)))
    harness = harness_with(fake_llm, pricing=[korvo.create_pricing_provider({"m": PRICE})],
                           should_stop_hook=[keep_going_hook()],
                           budget=[0.5, korvo.create_budget_exceeded_hook(callback)])
    with caplog.at_level(logging.WARNING, logger="korvo"):
        harness.prompt("go")
    assert len(fake_llm.requests) == 1
    assert pypricing_warnings(caplog, "korvo::pybudget") == ["[korvo::pybudget] " + warning]


def test_an_async_budget_hook_is_awaited(fake_llm):
    async def exceeded(cost, limit):
        await asyncio.sleep(0)
        return False

    fake_llm.enqueue(*(answers.anthropic_text(str(n)) for n in range(3)))
    harness = harness_with(fake_llm, pricing=[korvo.create_pricing_provider({"m": PRICE})],
                           should_stop_hook=[keep_going_hook()],
                           budget=[0.5, korvo.create_budget_exceeded_hook(exceeded)])
    harness.prompt("go")
    assert len(fake_llm.requests) == 1


# The answers of each service: a turn's text, and a summary's blocks.
ANSWERS = {
    "anthropic": (answers.anthropic_text, answers.anthropic_stream),
    "openai": (answers.openai_text, answers.openai_stream),
}


def summarize_by_compaction(harness, fake_llm, text, summary):
    """Two prompts whose second answer (500 output tokens) passes the threshold of 100 (window 1000,
    reserve 900), so that the third compacts first."""
    fake_llm.enqueue(text("b", usage={"input_tokens": 1, "output_tokens": 500}), summary, text("c", usage=LAST_CALL))
    harness.prompt("second")
    harness.prompt("third")


def summarize_a_branch(harness, fake_llm, text, summary):
    fake_llm.enqueue(summary, text("c", usage=LAST_CALL))
    harness.generate_branch_summary(harness.read_active_path()[-1]["id"])
    harness.prompt("second")


SUMMARY_CALL = {"input_tokens": 172, "output_tokens": 30}
LAST_CALL = {"input_tokens": 20, "output_tokens": 7}


@pytest.mark.parametrize("road", [summarize_by_compaction, summarize_a_branch], ids=["compaction", "branch-summary"])
@pytest.mark.parametrize("api", ANSWERS)
def test_the_model_calls_of_summaries_are_counted_priced_and_seen_by_the_budget(fake_llm, api, road):
    text, message = ANSWERS[api]
    seen = []
    harness = harness_with(fake_llm, api=api, pricing=[korvo.create_pricing_provider({"m": {"input_per_mtok": 1e6}})],
                           auto_compact=[True], model_info=[1000, 100], compaction_reserve_tokens=[900],
                           compaction_keep_recent_tokens=[10],
                           budget=[100.0, korvo.create_budget_exceeded_hook(lambda cost, limit: seen.append(cost) or True)])
    fake_llm.enqueue(text("a"))
    harness.prompt("first")
    road(harness, fake_llm, text, message({"text": "The user asked three things."}, usage=SUMMARY_CALL))
    assert [is_summary_request(r.json()) for r in fake_llm.requests].count(True) == 1, "one summary call"
    calls = [answers.DEFAULT_USAGE, SUMMARY_CALL, LAST_CALL]
    if road is summarize_by_compaction:
        calls.append({"input_tokens": 1, "output_tokens": 500})
    spent = sum(call["input_tokens"] for call in calls)
    usage = harness.usage()
    assert (usage["total_input_tokens"], usage["total_output_tokens"]) == (spent, sum(c["output_tokens"] for c in calls))
    assert usage["total_cost"] == spent
    [(key, by_model)] = usage["by_model"].items()
    assert (by_model["input_tokens"], by_model["cost"]) == (spent, spent)
    # The last answer passed the budget of 100 only with the summary's 172 tokens.
    assert [cost["total_cost"] for cost in seen] == [spent]


@pytest.mark.parametrize(
    "fmt, wire",
    [
        (lambda: korvo.create_json_object_format(), {"type": "json_object"}),
        (lambda: korvo.create_json_schema_format("answer", '{"type": "object"}'),
         {"type": "json_schema", "json_schema": {"name": "answer", "schema": {"type": "object"}}}),
        (lambda: korvo.create_json_schema_format("answer", {"type": "object"}, strict=False),
         {"type": "json_schema", "json_schema": {"name": "answer", "schema": {"type": "object"}, "strict": False}}),
        (lambda: korvo.create_json_schema_format(name="list", schema="[1, 2]", strict=True),
         {"type": "json_schema", "json_schema": {"name": "list", "schema": [1, 2], "strict": True}}),
        (lambda: None, None),
    ],
    ids=["object", "schema-text", "schema-dict-not-strict", "array-strict", "none"],
)
def test_response_formats_reach_the_request(fake_llm, fmt, wire):
    fake_llm.enqueue(answers.openai_text("{}"))
    harness_with(fake_llm, api="openai", response_format=[fmt()]).prompt("go")
    assert fake_llm.requests[0].json().get("response_format") == wire


def test_response_format_arguments_are_checked_in_order():
    with pytest.raises(TypeError, match="name"):
        korvo.create_json_schema_format(1, "{}")
    with pytest.raises(TypeError, match="strict"):
        korvo.create_json_schema_format("a", "{not json", strict=1)
    with pytest.raises(ValueError, match="^invalid JSON schema string: "):
        korvo.create_json_schema_format("a", "{not json")
    with pytest.raises(TypeError):
        korvo.create_json_schema_format("a", {"t": (1, 2)})
    with pytest.raises(TypeError):
        korvo.HarnessBuilder("m").response_format()


def test_extension_classes_cannot_be_made_directly():
    for cls in (korvo.ResponseFormat, korvo.PricingProvider, korvo.BudgetExceededHook):
        with pytest.raises(TypeError, match=f"cannot create 'korvo.{cls.__name__}' instances"):
            cls()


@pytest.mark.parametrize("caller", ["main", "thread"])
def test_a_pricing_callback_prompts_another_harness_but_never_waits_for_its_own_run(fake_llm, caller):
    """A pricing callback runs on the thread that drives its harness's run: there another harness's
    prompt() runs to its end (it raised NativePanicError "cannot block on the shared runtime ..."),
    and its own harness's prompt() is refused as for any harness that is not idle, while a wait for a
    run (wait_for_idle, wait_for_settled), which may be the run waiting for the callback, is refused
    in words rather than waiting for ever."""
    fake_llm.enqueue(*[answers.anthropic_text("answered")] * 2)
    other = harness_with(fake_llm)
    seen = []

    def outcome(call):
        try:
            call()
            return "ok"
        except Exception as error:  # noqa: BLE001 - the test compares it
            return f"{type(error).__name__}: {error}"

    def price(model, provider_name):
        if not seen:
            seen.append(outcome(lambda: other.prompt("inner")))
            seen.extend(outcome(call) for call in (lambda: harness.prompt("again"), harness.wait_for_idle,
                                                   harness.wait_for_settled))
        return PRICE

    harness = harness_with(fake_llm, pricing=[korvo.create_pricing_provider_callback(price)])
    if caller == "main":
        harness.prompt("go")
    else:
        thread = threading.Thread(target=harness.prompt, args=("go",), daemon=True)
        thread.start()
        thread.join(60)
        assert not thread.is_alive()
    waits = "() cannot be called from a pricing callback or a step builder: the run it waits for may be the one waiting for the callback to return; wait from another thread"
    assert seen == ["ok", "RuntimeError: harness is not idle (current phase: Turning)",
                    f"RuntimeError: wait_for_idle{waits}", f"RuntimeError: wait_for_settled{waits}"]
    assert (other.last_response(), harness.last_response(), harness.usage()["total_cost"]) == ("answered", "answered", 20.0)
