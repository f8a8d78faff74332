import logging

import korvo
import pytest
from fake_llm import answers


def calls_then_done(*calls):
    blocks = [{"tool_use": {"id": f"toolu_{n}", "name": name, "input": args}} for n, (name, args) in enumerate(calls)]
    return [answers.anthropic_stream(*blocks), answers.anthropic_text("done")]


def run_rules(fake_llm, hook, *calls):
    """Runs one turn calling the tools `calls` under `hook`; returns {tool name: result text} and the calls made."""
    ran = []

    def make(name):
        return korvo.create_tool(name, "", "{}", lambda args, ctx: ran.append(name) or "ran " + name)

    fake_llm.enqueue(*calls_then_done(*calls))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    builder = korvo.HarnessBuilder("m").provider("*", provider)
    for name in sorted({name for name, _ in calls}):
        builder.tool(make(name))
    builder.hooks([hook]).build().prompt("go")
    results = fake_llm.requests[1].json()["messages"][-1]["content"]
    texts = {}
    for block, (name, _) in zip(results, calls):
        content = block["content"]
        texts[name] = content if isinstance(content, str) else "".join(part["text"] for part in content)
    return texts, sorted(ran)


def test_a_rule_chain_denies_one_call_and_allows_another(fake_llm):
    chain = (korvo.create_rule_chain()
             .rule("bash", korvo.create_regex_field_predicate("command", r"rm\s"), "deny")
             .rule("*", korvo.create_contains_predicate(["read", "bash"]), "allow")
             .build())
    texts, ran = run_rules(fake_llm, korvo.create_rule_approval_hook(chain),
                           ("bash", {"command": "rm -rf /"}), ("read", {"path": "a"}), ("write", {"path": "a"}))
    assert texts == {"bash": "rule denied", "read": "ran read", "write": "rule denied"}
    assert ran == ["read"]


def test_number_ranges_and_the_fallback(fake_llm):
    chain = (korvo.create_rule_chain()
             .rule("pay", korvo.create_number_range_predicate("order.amount", 0, 100), "allow")
             .fallback("deny")
             .build())
    texts, _ = run_rules(fake_llm, korvo.create_rule_approval_hook(chain), ("pay", {"order": {"amount": 250}}))
    assert texts == {"pay": "rule denied"}
    fake_llm.reset()
    chain = korvo.create_rule_chain().fallback("allow").build()
    texts, _ = run_rules(fake_llm, korvo.create_rule_approval_hook(chain), ("pay", {"order": {"amount": 250}}))
    assert texts == {"pay": "ran pay"}


def test_a_rate_limit_passes_only_max_calls_of_a_tool(fake_llm):
    chain = korvo.create_rule_chain().rule("*", korvo.create_rate_limit_predicate(1, 60), "allow").build()
    hook = korvo.create_rule_approval_hook(chain)
    texts, ran = run_rules(fake_llm, hook, ("a", {}), ("b", {}))
    assert ran == ["a", "b"]
    fake_llm.reset()
    texts, ran = run_rules(fake_llm, hook, ("a", {}))
    assert texts == {"a": "rule denied"}


def rules_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("[korvo::pyrules]")]


def test_used_predicates_chains_and_builders_warn_and_do_nothing(fake_llm, caplog):
    predicate = korvo.create_contains_predicate(["bash"])
    builder = korvo.create_rule_chain().rule("*", predicate, "allow")
    with caplog.at_level(logging.WARNING, logger="korvo"):
        builder.rule("*", predicate, "deny")
        chain = builder.build()
        assert builder.rule("*", korvo.create_contains_predicate([]), "deny") is builder
        assert builder.fallback("allow") is builder
        with pytest.raises(RuntimeError, match="^build\\(\\) already consumed this builder$"):
            builder.build()
        korvo.create_rule_approval_hook(chain)
        second = korvo.create_rule_approval_hook(chain)
    assert rules_warnings(caplog) == [
        "[korvo::pyrules] rule for tool '*' uses a predicate that an earlier rule already took; it never matches",
        "[korvo::pyrules] rule for tool '*' given after build() is ignored",
        "[korvo::pyrules] fallback given after build() is ignored",
        "[korvo::pyrules] a rule chain already made into a hook is empty: this hook denies every call",
    ]
    texts, ran = run_rules(fake_llm, second, ("bash", {}))
    assert texts == {"bash": "rule denied"} and ran == []


def test_rule_and_predicate_arguments_are_checked():
    predicate = korvo.create_contains_predicate(("a",))
    builder = korvo.create_rule_chain()
    with pytest.raises(ValueError, match="^on_match must be 'allow' or 'deny', got 'Allow'$"):
        builder.rule("*", predicate, "Allow")
    builder.rule("*", predicate, "allow")  # the refused rule left the predicate usable
    with pytest.raises(ValueError, match="^decision must be 'allow' or 'deny', got 'maybe'$"):
        builder.fallback("maybe")
    with pytest.raises(TypeError):
        builder.rule("*", "not a predicate", "allow")
    with pytest.raises(TypeError):
        korvo.create_contains_predicate("bash")
    with pytest.raises(ValueError, match="^invalid regex: "):
        korvo.create_regex_field_predicate("command", "(unbalanced")
    with pytest.raises(ValueError, match="^max must fit in u32, got 4294967296$"):
        korvo.create_rate_limit_predicate(4294967296, 1)
    with pytest.raises(ValueError, match="^cannot convert float seconds to Duration: value is negative$"):
        korvo.create_rate_limit_predicate(1, -1)
    with pytest.raises(ValueError, match="too big or NaN"):
        korvo.create_rate_limit_predicate(1, float("nan"))
    with pytest.raises(OverflowError):
        korvo.create_rate_limit_predicate(-1, 1)
    korvo.create_number_range_predicate("x", 5, 1)
    with pytest.raises(TypeError):
        korvo.create_rule_approval_hook(builder)
    for cls in (korvo.Predicate, korvo.RuleChain, korvo.RuleChainBuilder):
        with pytest.raises(TypeError, match="cannot create"):
            cls()
