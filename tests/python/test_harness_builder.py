import json

import korvo
import pytest
from fake_llm import answers

NOT_A_LEVEL = "invalid thinking level: '{}'. Use: off, minimal, low, medium, high, xhigh, or budget:<tokens>"
QUEUE_TEXT = (
    "queue_capacity must be > 0; a capacity of 0 creates a rendezvous channel where try_send almost always fails, "
    "silently breaking steer/follow-up"
)


def anthropic(fake_llm):
    return korvo.create_anthropic_provider("key", base_url=fake_llm.url)


def sent_body(fake_llm, builder):
    fake_llm.enqueue(answers.anthropic_text("Hello"))
    builder.build().prompt("hi")
    return json.loads(fake_llm.requests[-1].body)


def test_build_errors_and_the_consumed_builder():
    builder = korvo.HarnessBuilder("m")
    assert repr(builder) == "HarnessBuilder(pending)"
    with pytest.raises(RuntimeError, match="^No LLM provider registered$"):
        builder.build()
    assert repr(builder) == "HarnessBuilder(consumed)"
    assert builder.provider("m", korvo.create_anthropic_provider("k")) is builder
    with pytest.raises(RuntimeError, match=r"^build\(\) already consumed this builder$"):
        builder.build()


def test_no_pattern_matches_the_model_or_the_compaction_model():
    provider = korvo.create_anthropic_provider("k")
    with pytest.raises(RuntimeError, match="^No provider matches model: claude$"):
        korvo.HarnessBuilder("claude").provider("gpt-*", provider).build()
    with pytest.raises(RuntimeError, match="^No provider matches model: small$"):
        korvo.HarnessBuilder("gpt-4o").provider("gpt-*", provider).compaction_model("small", 1000, 100).build()
    with pytest.raises(RuntimeError, match="^No provider matches model: gpt-4o$"):
        korvo.HarnessBuilder("gpt-4o").provider("GPT-*", provider).build()


UNWORKABLE = "auto_compact cannot work with "
KEEP_ADVICE = (": no compaction could keep that much beside the next request; "
               "set compaction_keep_recent_tokens within the window, or leave it unset to scale with it")


@pytest.mark.parametrize(
    "settings, message",
    [
        (lambda b: b.model_info(8000, 500).compaction_keep_recent_tokens(20000),
         "compaction_keep_recent_tokens (20000) above the context window of 8000 (model_info)" + KEEP_ADVICE),
        (lambda b: b.compaction_keep_recent_tokens(8001).model_info(8000, 500),
         "compaction_keep_recent_tokens (8001) above the context window of 8000 (model_info)" + KEEP_ADVICE),
        (lambda b: b.compaction_keep_recent_tokens(200001),
         "compaction_keep_recent_tokens (200001) above the context window of 200000 (the default without "
         "model_info)" + KEEP_ADVICE),
        (lambda b: b.model_info(0, 100).compaction_keep_recent_tokens(0),
         "the context window of 0 (model_info): every history is over it; give model_info the model's context window, "
         "or turn auto_compact off"),
    ],
    ids=["keep-over-window", "keep-one-over-window", "keep-one-over-default-window", "window-zero"],
)
def test_auto_compact_refuses_settings_under_which_it_cannot_work(settings, message):
    provider = korvo.create_anthropic_provider("k")
    with pytest.raises(RuntimeError) as refused:
        settings(korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True)).build()
    assert str(refused.value) == UNWORKABLE + message
    # Without automatic compaction the settings are never used, and nothing is refused.
    settings(korvo.HarnessBuilder("m").provider("*", provider)).build()


def test_auto_compact_builds_with_a_keep_recent_amount_within_the_window():
    provider = korvo.create_anthropic_provider("k")
    korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(8000, 500) \
        .compaction_keep_recent_tokens(7999).build()
    # Every history over the window is larger than an amount equal to it, and has a cut.
    korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(8000, 500) \
        .compaction_keep_recent_tokens(8000).build()
    korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).compaction_keep_recent_tokens(200000).build()
    korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(1, 1).build()


NOT_FINITE = "argument '{}': must be a finite 32-bit float, got {}"


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda builder, harness: builder.queue_capacity(0), "argument 'capacity': " + QUEUE_TEXT),
        # Every call would time out before it was sent.
        (lambda builder, harness: builder.stream_options(timeout_ms=0), "argument 'timeout_ms': must be > 0"),
        (lambda builder, harness: builder.temperature(float("nan")), NOT_FINITE.format("temp", "NaN")),
        (lambda builder, harness: builder.temperature(float("inf")), NOT_FINITE.format("temp", "inf")),
        (lambda builder, harness: builder.temperature(-float("inf")), NOT_FINITE.format("temp", "-inf")),
        # Finite as given, but past a 32-bit float, which would hold it as an infinity.
        (lambda builder, harness: builder.temperature(1e39), NOT_FINITE.format("temp", "1e39")),
        (lambda builder, harness: harness.set_temperature(float("nan")), NOT_FINITE.format("temperature", "NaN")),
        (lambda builder, harness: harness.set_temperature(float("inf")), NOT_FINITE.format("temperature", "inf")),
        (lambda builder, harness: harness.set_temperature(-10**39), NOT_FINITE.format("temperature", "-1e39")),
    ],
)
def test_numbers_that_cannot_work_are_refused_at_the_call_and_change_nothing(fake_llm, call, message):
    builder = (korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).temperature(0.25).queue_capacity(1)
               .stream_options(timeout_ms=20_000))
    harness = korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).temperature(0.25).build()
    with pytest.raises(ValueError) as raised:
        call(builder, harness)
    assert str(raised.value) == message
    assert repr(builder) == "HarnessBuilder(pending)"
    built = builder.build()
    for each in (built, harness):
        fake_llm.enqueue(answers.anthropic_text("Hello"))
        each.prompt("hi")
        assert json.loads(fake_llm.requests[-1].body)["temperature"] == 0.25


@pytest.mark.parametrize("temp", [0.0, -0.0, 2, 1e-50, 3.4e38])
def test_finite_temperatures_are_sent_as_given(fake_llm, temp):
    body = sent_body(fake_llm, korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).temperature(temp))
    assert body["temperature"] == pytest.approx(temp, rel=1e-6)


def test_queue_capacity_none_restores_the_default():
    provider = korvo.create_anthropic_provider("k")
    for unset in (lambda b: b.queue_capacity(), lambda b: b.queue_capacity(None)):
        builder = korvo.HarnessBuilder("m").provider("m", provider).queue_capacity(4)
        assert type(unset(builder).build()) is korvo.AgentHarness


@pytest.mark.parametrize(
    ("text", "budget"),
    [
        ("HIGH", "any"),
        ("Budget:2048", 2048),
        ("budget:+1500", 1500),
        ("off", None),
    ],
)
def test_thinking_levels_reach_the_request(fake_llm, text, budget):
    body = sent_body(fake_llm, korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).thinking_level(text))
    if budget is None:
        assert "thinking" not in body
    else:
        assert body["thinking"]["type"] == "enabled"
        assert budget == "any" or body["thinking"]["budget_tokens"] == budget


TEMPERATURE_LEFT_OUT = (
    "[vantor::anthropic::convert] thinking takes no temperature but 1; sending the request without temperature"
)


@pytest.mark.parametrize(
    ("model", "level", "tokens", "temp", "sent"),
    [
        ("m", "high", 4096, 0.5, None),
        ("m", "budget:2048", 4096, 0.0, None),
        ("m", "low", 4096, -0.0, None),  # a signed zero is no 1 either
        ("claude-sonnet-5", "medium", 4096, 0.5, None),  # adaptive thinking
        ("m", "high", 4096, 1, 1.0),  # the 1 the service takes, given as an int
        ("m", "high", 4096, 1.0, 1.0),
        ("m", "off", 4096, 0.5, 0.5),
        ("m", "high", 1024, 0.5, 0.5),  # no room for thinking: sent without it, so the temperature stays
    ],
)
def test_a_temperature_beside_thinking_is_left_out_with_one_warning(fake_llm, caplog, model, level, tokens, temp, sent):
    builder = (korvo.HarnessBuilder(model).provider("*", anthropic(fake_llm)).thinking_level(level).max_tokens(tokens)
               .temperature(temp))
    body = sent_body(fake_llm, builder)
    warnings = [r.getMessage() for r in caplog.records if r.getMessage() == TEMPERATURE_LEFT_OUT]
    if sent is None:
        assert "thinking" in body and "temperature" not in body
        assert [(r.name, r.levelname) for r in caplog.records if r.getMessage() == TEMPERATURE_LEFT_OUT] == [
            ("korvo", "WARNING")]
    else:
        assert body["temperature"] == sent and warnings == []


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("budget:", "invalid budget value: cannot parse integer from empty string"),
        ("budget:-1", "invalid budget value: invalid digit found in string"),
        ("budget:+", "invalid budget value: invalid digit found in string"),
        ("budget: 5", "invalid budget value: invalid digit found in string"),
        ("budget:4294967296", "invalid budget value: number too large to fit in target type"),
        ("Turbo", NOT_A_LEVEL.format("Turbo")),
        (" high", NOT_A_LEVEL.format(" high")),
    ],
)
def test_bad_thinking_levels_are_refused_and_change_nothing(fake_llm, text, message):
    builder = korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).system_prompt("kept")
    with pytest.raises(ValueError) as raised:
        builder.thinking_level(text)
    assert str(raised.value) == message
    assert sent_body(fake_llm, builder)["system"] == "kept"


def test_settings_reach_the_request(fake_llm):
    builder = (
        korvo.HarnessBuilder("m")
        .provider("*", anthropic(fake_llm))
        .system_prompt("be brief")
        .max_tokens(300)
        .temperature(0.25)
    )
    body = sent_body(fake_llm, builder)
    assert (body["system"], body["max_tokens"], body["temperature"]) == ("be brief", 300, 0.25)
    body = sent_body(fake_llm, korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm)).temperature(0.5).temperature(None))
    assert "temperature" not in body


def test_final_answer_mode_text_is_checked_even_when_consumed():
    builder = korvo.HarnessBuilder("m")
    assert builder.final_answer_mode("tool").final_answer_mode("heuristic") is builder
    message = "final_answer_mode must be 'heuristic' or 'tool', got 'Tool'"
    with pytest.raises(ValueError, match=f"^{message}$"):
        builder.final_answer_mode("Tool")
    with pytest.raises(RuntimeError):
        builder.build()
    with pytest.raises(ValueError, match=f"^{message}$"):
        builder.final_answer_mode("Tool")
    # A consumed builder converts but does not parse a thinking level.
    assert builder.thinking_level("Turbo") is builder
    with pytest.raises(TypeError):
        builder.thinking_level(3)


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda b: b.auto_compact(1), TypeError),
        (lambda b: b.max_tokens(-1), OverflowError),
        (lambda b: b.max_tokens(2**32), OverflowError),
        (lambda b: b.max_tokens(1.0), TypeError),
        (lambda b: b.max_tokens("1"), TypeError),
        (lambda b: b.retry(1), TypeError),
        (lambda b: b.retry(1, -5), OverflowError),
        (lambda b: b.stream_options(timeout_ms=2**64), OverflowError),
        (lambda b: b.temperature(), TypeError),
        (lambda b: b.temperature("warm"), TypeError),
        (lambda b: b.compaction_reserve_tokens(), TypeError),
        (lambda b: b.compaction_keep_recent_tokens(), TypeError),
        (lambda b: b.provider("m", "not a provider"), TypeError),
        (lambda b: b.system_prompt(None), TypeError),
        (lambda b: b.model_info(1), TypeError),
    ],
)
def test_argument_conversion_errors_leave_the_builder_pending(call, error):
    builder = korvo.HarnessBuilder("m")
    with pytest.raises(error):
        call(builder)
    assert repr(builder) == "HarnessBuilder(pending)"


def test_every_fluent_method_returns_the_builder():
    builder = korvo.HarnessBuilder(model="m")
    chained = (
        builder.provider(pattern="*", provider=korvo.create_openai_provider("k"))
        .system_prompt("p")
        .stream_options(timeout_ms=5000)
        .stream_options(max_retries=2)
        .compaction_model("m", 1000, 100)
        .retry(max_retries=3, base_delay_ms=10)
        .queue_capacity(capacity=4)
        .max_tokens(100)
        .model_info(context_window=1000, max_tokens=100)
        .temperature(None)
        .thinking_level("xhigh")
        .final_answer_mode("heuristic")
        .auto_compact(True)
        .compaction_reserve_tokens(None)
        .compaction_keep_recent_tokens(0)
        .disable_skill_read_tool()
    )
    assert chained is builder
    assert repr(builder.build()) == "AgentHarness(model=m, phase=idle)"


def test_classes_cannot_be_subclassed_or_made_directly():
    with pytest.raises(TypeError):
        type("Sub", (korvo.HarnessBuilder,), {})
    with pytest.raises(TypeError):
        korvo.AgentHarness()
    with pytest.raises(TypeError):
        korvo.HarnessBuilder(5)
