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


def test_queue_capacity_zero_is_a_native_failure_and_none_restores_the_default():
    provider = korvo.create_anthropic_provider("k")
    builder = korvo.HarnessBuilder("m").provider("m", provider).queue_capacity(0)
    with pytest.raises(korvo.NativePanicError) as raised:
        builder.build()
    assert isinstance(raised.value, RuntimeError)
    assert str(raised.value) == QUEUE_TEXT
    for unset in (lambda b: b.queue_capacity(), lambda b: b.queue_capacity(None)):
        assert type(unset(korvo.HarnessBuilder("m").provider("m", provider).queue_capacity(0)).build()) is korvo.AgentHarness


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
