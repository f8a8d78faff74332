"""The README's Python snippets, read from README.md and run verbatim, in order, as the one
program they form (as the README says), against the fake LLM server: only the API key and the
base URL, which the quick start reads from the environment, point the program at it."""

import contextlib
import contextvars
import decimal
import json
import logging
import logging.handlers
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import korvo
import pytest
from fake_llm import answers, is_summary_request
from fake_llm.server import expand

README = Path(__file__).resolve().parent.parent.parent / "README.md"
ANSWER = "A harness runs a model in a loop."
DRAFT = "A workflow engine runs the steps of a task in order."


def snippets():
    """Each ```python block of the README with the heading of its section."""
    found, heading = [], None
    for block in re.split(r"^(## .*)$", README.read_text(), flags=re.M):
        if block.startswith("## "):
            heading = block[3:]
            continue
        found += [(heading, code) for code in re.findall(r"^```python\n(.*?)^```$", block, flags=re.M | re.S)]
    return found


def run_program(code, fake_llm, cwd):
    env = dict(os.environ, ANTHROPIC_API_KEY="test-key", ANTHROPIC_BASE_URL=fake_llm.url,
               PYTHONPATH=str(Path(korvo.__file__).parent))
    env.pop("KORVO_LOG", None)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def test_the_readme_snippets_run_verbatim_as_one_program(fake_llm, tmp_path):
    found = snippets()
    headings = [heading for heading, _ in found]
    # The quick start comes first (it makes the provider the others use); the workflow and the
    # viewer's reading of its step directory are among them.
    assert headings[0] == "Quick start"
    assert {"Workflows", "Session viewer", "Events, settings and branches"} <= set(headings)
    # One answer per model call of the program: the quick start's prompt and prompt_and_collect,
    # the workflow's draft step, the events loop's prompt.
    fake_llm.enqueue(answers.anthropic_text(ANSWER), answers.anthropic_text(ANSWER),
                     answers.anthropic_text(DRAFT), answers.anthropic_text(ANSWER))

    result = run_program("\n".join(code for _, code in found), fake_llm, tmp_path)

    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert lines[0] == ANSWER                                  # last_response() after prompt()
    assert "total_input_tokens" in lines[1]                    # usage()
    assert "draft {'type': 'to', 'step_id': 'check'}" in lines and "check {'type': 'to', 'step_id': 'save'}" in lines
    assert lines[-1] == ANSWER                                 # the events loop's text deltas
    assert (tmp_path / "answer.txt").read_text() == DRAFT
    [checkpoints] = (tmp_path / "tasks").glob("*/checkpoints.jsonl")
    [checkpoint] = [json.loads(line) for line in checkpoints.read_text().splitlines()]
    assert (checkpoint["description"], checkpoint["payload"]) == ("answer saved", {"file": "answer.txt"})
    # The viewer read the workflow's step directory: the page holds the draft's session.
    page = (tmp_path / "viewer.html").read_text()
    assert "__VIEWER_DATA_JSON__" not in page and DRAFT in page
    assert '"sessions": []' not in page


def test_a_failed_run_shows_as_the_quick_start_says(fake_llm, tmp_path):
    """A wrong key: the warning on standard error that the README quotes, and the RuntimeError of
    prompt_and_collect that its snippet prints."""
    found = snippets()
    [warning] = re.findall(r"^  `(\[tessel_agent::harness\] run ended with an error: .*)`;$", README.read_text(), flags=re.M)
    refusal = {"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}}
    fake_llm.enqueue(answers.error(401, refusal), answers.error(401, refusal))

    result = run_program("\n".join(code for _, code in found[:2]), fake_llm, tmp_path)

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["", result.stdout.splitlines()[1], "the run failed: llm provider error: unauthorized"]
    assert result.stderr.splitlines() == [warning, warning]


# Behaviours a newcomer meets, each with the words of the README that tell it: the text must
# still say them, and the module must still do them.
PRICE = {"input_per_mtok": 1_000_000.0, "output_per_mtok": 2_000_000.0}   # $10 for each part of a fake answer
COST_HOOK = "[tessel_runtime::control::cost_hook]"


def composite_judge_without_a_handler(fake_llm, tmp_path, caplog):
    steps = [{"id": "a", "name": "A", "executor": "json_transform", "executor_config": {"input": {"n": 1}}},
             {"id": "b", "name": "B", "executor": "json_transform"}]
    workflow = {"entry_step": "a", "steps": steps, "edges": [{"from": "a", "to": "b"}]}
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    engine = korvo.WorkflowEngine(workflow, provider, "m", korvo.create_composite_judge())
    with pytest.raises(RuntimeError, match=r"^task failed: no handler registered for step 'a'$"):
        engine.run()
    assert engine.state() == "failed"
    assert [record["transition"]["type"] for record in engine.step_history()] == ["fail"]


def compaction_in_a_small_window(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    with pytest.raises(RuntimeError, match=r"^auto_compact cannot work with compaction_keep_recent_tokens \(8001\) above "):
        (korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(8000, 500)
         .compaction_keep_recent_tokens(8001).build())
    (korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(8000, 500)
     .compaction_keep_recent_tokens(8000).build())
    harness = korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(8000, 500).build()
    # Six exchanges of 1,001 tokens pass 6,000: the seventh prompt asks for a summary first.
    answer = answers.anthropic_text("noted", usage={"input_tokens": 1, "output_tokens": 1000})
    fake_llm.enqueue(*[answer] * 6, answers.anthropic_text("summary"), answer)
    for number in range(7):
        harness.prompt(f"p{number}")
    assert [is_summary_request(request.json()) for request in fake_llm.requests] == [False] * 6 + [True, False]


def a_summary_at_its_answer_limit_is_kept(fake_llm, tmp_path, caplog):
    """On both protocols, a summary that stops at its answer limit (500 tokens under
    model_info(8000, 500)) is stored as it stands, with a warning."""
    for api, make, text, stop in (
            ("anthropic", korvo.create_anthropic_provider, answers.anthropic_text, {"stop_reason": "max_tokens"}),
            ("openai", korvo.create_openai_provider, answers.openai_text, {"finish_reason": "length"})):
        provider = make("key", base_url=fake_llm.url + ("/v1" if api == "openai" else ""))
        answer = text("noted", usage={"input_tokens": 1, "output_tokens": 1000})
        cut = text("## Goal\nthe user wants", **stop)
        fake_llm.router = lambda request, cut=cut, answer=answer: cut if is_summary_request(request.json()) else answer
        harness = korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(8000, 500).build()
        caplog.clear()
        for number in range(7):
            assert harness.prompt(f"p{number}") is None
        [compaction] = [e for e in harness.read_active_path() if e["payload"]["entry_type"] == "compaction"]
        assert compaction["payload"]["summary_message"]["summary"] == "## Goal\nthe user wants"
        assert [r.getMessage() for r in caplog.records if "answer limit" in r.getMessage()] == [
            "[tessel_agent::harness] summary stopped at its answer limit of 500 tokens; kept as it stands"]


def a_summary_fits_its_model(fake_llm, tmp_path, caplog):
    """A summary model of 4,000 tokens beside a window of 200,000 and a 64,000-token answer limit:
    the first compaction summarises the oldest exchange, its prompt cut, and keeps the rest."""
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = (korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).max_tokens(64000)
               .compaction_model("small", 4000, 64000).build())
    answer = answers.anthropic_text("noted", usage={"input_tokens": 1, "output_tokens": 45000})
    fake_llm.router = lambda request: answers.anthropic_text("summary") if is_summary_request(request.json()) else answer
    # The fourth prompt's request would not leave room for the 64,000-token answer limit: it compacts first.
    for number in range(4):
        harness.prompt(f"p{number} " + "x" * 40000)
    [summary] = [request.json() for request in fake_llm.requests if is_summary_request(request.json())]
    assert (summary["model"], summary["max_tokens"]) == ("small", 1000)
    texts = [summary["system"], summary["messages"][0]["content"]]
    system, prompt = [text if isinstance(text, str) else text[0]["text"] for text in texts]
    assert len(system) // 4 + len(prompt) // 4 <= 3000 and "bytes cut ...]" in prompt
    assert "p0 " in prompt and "p1 " not in prompt
    # Kept: from an exchange after p0's, no more than half the room the window leaves, then p3.
    path = harness.read_active_path()
    [kept] = [e["payload"]["first_kept_entry"] for e in path if "first_kept_entry" in e["payload"]]
    assert kept in [entry["id"] for entry in path[2:]]
    harness.set_model("m2", context_window=16000)


def the_service_count_judges_the_conversation(fake_llm, tmp_path, caplog):
    """A service that counts Chinese at seven times the estimate, and a window of 4,096: every
    prompt is answered, none refused, as each is judged by the service's count of the last request."""
    from fake_llm.counting import CountingService

    service = CountingService({"m": 4096}, non_ascii_ratio=7, counts_answer_limit=False, answer_tokens=100)
    fake_llm.router = service
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(4096, 300).build()
    for number in range(6):
        harness.prompt(f"第{number}份笔记：" + "城市里的河流如何影响人们的生活。" * 28)
    assert service.refused == [] and len(service.turns) == 6 and len(service.summaries) >= 4


def a_refusal_is_read_by_its_wording(fake_llm, tmp_path, caplog):
    """Refused for an answer limit larger than the window, in words with a request id appended:
    once the limit is set back, every prompt is answered."""
    from fake_llm.counting import CountingService

    service = CountingService({"m": 2000}, 1.0, wording="requested-in-the-messages",
                              request_id="2025121621114712345678", answer_tokens=100)
    fake_llm.router = service
    provider = korvo.create_openai_provider("key", base_url=fake_llm.url + "/v1")
    harness = (korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(2000, 500)
               .max_tokens(200).build())
    harness.prompt_and_collect("first " * 60)
    harness.set_max_tokens(8192)
    with pytest.raises(RuntimeError, match="maximum context length is 2000 tokens"):
        harness.prompt_and_collect("second " * 60)
    harness.set_max_tokens(200)
    for number in range(6):
        harness.prompt_and_collect(f"prompt {number} " * 60)
    assert len(service.refused) == 1 and len(service.turns) == 7


def figures_that_cannot_be_true(fake_llm, tmp_path, caplog):
    """One answer reports 4,000,000,000 input tokens in a window of 8,192: it is no count, and the
    conversation goes on, compacting."""
    from fake_llm.counting import CountingService

    service = CountingService({"m": 8192}, 4 / 3, counts_answer_limit=False, answer_tokens=1000,
                              reported_input=lambda number, counted: 4_000_000_000 if number == 3 else counted)
    fake_llm.router = service
    seen = []
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = (korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(8192, 500)
               .hooks([korvo.create_before_compact_hook(lambda ctx: seen.append(ctx) or "proceed")]).build())
    for number in range(16):
        harness.prompt(f"prompt {number}")
    assert len(service.turns) == 16 and len(service.summaries) >= 2
    assert seen and all(ctx["request_tokens"] > ctx["counted_tokens"] >= ctx["estimated_tokens"] for ctx in seen)


def transform_step(step_id, value=None):
    step = {"id": step_id, "name": step_id, "executor": "json_transform"}
    return step if value is None else {**step, "executor_config": {"input": value}}


def engines_sharing_a_composite_judge(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    routed = {"entry_step": "a", "steps": [transform_step("a", {"n": 1}), transform_step("b"), transform_step("c")],
              "edges": [{"from": "a", "to": "b", "condition": {"op": "eq", "pointer": "/n", "value": 1}},
                        {"from": "a", "to": "c"}]}
    other = {"entry_step": "x", "steps": [transform_step("x", {}), transform_step("y")],
             "edges": [{"from": "x", "to": "y", "condition": {"op": "exists", "pointer": ""}}]}
    judge = korvo.create_composite_judge()
    first = korvo.WorkflowEngine(routed, provider, "m", judge)
    second = korvo.WorkflowEngine(other, provider, "m", judge)
    assert first.run() is None and second.run() is None
    assert [r["step_id"] for r in first.step_history()] == ["a", "b"]
    assert [r["step_id"] for r in second.step_history()] == ["x", "y"]
    judge.on("a", lambda context: "to:c")
    third = korvo.WorkflowEngine(routed, provider, "m", judge)
    assert third.run() is None and [r["step_id"] for r in third.step_history()] == ["a", "c"]


def one_step_without_edges(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    asked = []
    judge = korvo.create_judge(lambda context: asked.append(context) or "fail: asked")
    engine = korvo.WorkflowEngine({"entry_step": "a", "steps": [transform_step("a", 1)], "edges": []}, provider, "m", judge)
    assert engine.run() is None and engine.state() == "succeeded" and asked == []
    assert engine.step_history()[0]["transition"] == {"type": "abort", "reason": "free task complete"}


def cancel_while_a_judge_decides(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    deciding, release = threading.Event(), threading.Event()

    def judge(context):
        deciding.set()
        release.wait(30)
        return "to:b"

    workflow = {"entry_step": "a", "steps": [transform_step("a", 1), transform_step("b")], "edges": [{"from": "a", "to": "b"}]}
    engine = korvo.WorkflowEngine(workflow, provider, "m", korvo.create_judge(judge))
    outcome = []
    run = threading.Thread(target=lambda: outcome.append(engine.run()))
    run.start()
    try:
        assert deciding.wait(30)
        engine.cancel("stop")
        run.join(1)
        waited = run.is_alive()
    finally:
        release.set()
        run.join(30)
    assert waited and outcome == [None] and engine.state() == "cancelled"
    assert [(r["step_id"], r["result"] is not None) for r in engine.step_history()] == [("a", True), ("a", False)]


def cancel_recorded_whenever_it_comes(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    workflow = {"entry_step": "a", "steps": [transform_step("a", 1), transform_step("b")], "edges": [{"from": "a", "to": "b"}]}
    ended = korvo.WorkflowEngine(workflow, provider, "m", korvo.create_judge(lambda context: "abort: done"))
    assert ended.run() is None
    retried = korvo.WorkflowEngine(workflow, provider, "m", korvo.create_judge(lambda context: "retry"))
    retried.pause("hold")
    with pytest.raises(RuntimeError, match="task paused: hold"):
        retried.run()
    cancelled = {"type": "abort", "reason": "cancelled: late"}
    for engine, decided in ((ended, {"type": "abort", "reason": "done"}), (retried, {"type": "retry"})):
        engine.cancel("late")
        assert [(r["transition"], r["result"] is None) for r in engine.step_history()] == [(decided, False), (cancelled, True)]


def rewind_keeps_the_runs_before_the_one_it_starts_again(fake_llm, tmp_path, caplog):
    from workflow_support import cancel_inside

    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    inside, go = threading.Event(), threading.Event()
    runs = []

    def step(context):
        runs.append(context["step_id"])
        if len(runs) == 2:
            inside.set()
            go.wait(30)
            raise RuntimeError("cut short")
        return {"output": f"run{len(runs)}"}

    workflow = {"entry_step": "a", "steps": [{"id": "a", "name": "A", "executor": "x"}], "edges": [{"from": "a", "to": "a"}]}
    judge = korvo.create_judge(lambda context: "abort: done")
    # On an edge to itself, and after a failure that resume() took up again.
    for answer in ("to:a", "fail: f"):
        runs.clear()
        inside.clear()
        go.clear()
        engine = (korvo.WorkflowEngine(workflow, provider, "m", korvo.create_judge(lambda context: answer))
                  .with_executor("x", korvo.create_executor(step)).with_task_store(str(tmp_path)))
        if answer == "fail: f":
            with pytest.raises(RuntimeError, match="^task failed: f$"):
                engine.run()
            engine.resume()
        assert cancel_inside(engine, inside, go) == [None]
        rewound = korvo.WorkflowEngine.restore_from_step(str(tmp_path), engine.task_id(), "a", provider, "m", judge)
        assert len(engine.step_history()) == 2 and rewound.step_history() == engine.step_history()[:1]
        assert rewound.with_executor("x", korvo.create_executor(lambda context: {"output": "again"})).run() is None
        assert [r["result"]["output"] for r in rewound.step_history()] == ["run1", "again"]


def undocumented_forms(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    judge = korvo.create_judge(lambda context: "abort: done")
    steps = [transform_step("a"), transform_step("b")]
    for condition in (["exists", "/x"], {"op": 0, "pointer": "/x"}, {"op": "exists", "pointer": "/x", "note": "x"}):
        workflow = {"entry_step": "a", "steps": steps, "edges": [{"from": "a", "to": "b", "condition": condition}]}
        with pytest.raises(ValueError, match="^invalid edge condition: data did not match any variant of untagged enum EdgeCondition$"):
            korvo.WorkflowEngine(workflow, provider, "m", judge)
    for structured in (1, "yes"):
        workflow = {"entry_step": "a", "steps": [{"id": "a", "name": "a", "prompt": "p", "structured": structured}], "edges": []}
        with pytest.raises(TypeError, match="^step 'structured': "):
            korvo.WorkflowEngine(workflow, provider, "m", judge)


def repeated_skill_name(fake_llm, tmp_path, caplog):
    for folder in ("one", "two"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "SKILL.md").write_text("---\nname: twin\ndescription: d\n---\nbody\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        skills = korvo.load_skills(str(tmp_path))
    assert [skill.name for skill in skills] == ["twin", "twin"]
    assert [str(w.message).endswith("duplicate skill name 'twin' (already loaded); both kept, invocation matches first")
            for w in caught] == [True]


def priced_run(fake_llm, price):
    fake_llm.enqueue(answers.anthropic_text("hi"))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = (korvo.HarnessBuilder("m").provider("*", provider)
               .pricing(korvo.create_pricing_provider({"m": price})).build())
    harness.prompt("go")
    return harness.usage()


def cached_tokens_counted_once(fake_llm, tmp_path, caplog):
    cached = {"input_tokens": 1000, "cache_read_tokens": 800, "output_tokens": 10}
    fake_llm.enqueue(answers.openai_text("hi", usage=cached))
    provider = korvo.create_openai_provider("key", base_url=fake_llm.url + "/v1")
    harness = (korvo.HarnessBuilder("m").provider("*", provider)
               .pricing(korvo.create_pricing_provider({"m": PRICE | {"cache_read_per_mtok": 500_000.0}})).build())
    harness.prompt("go")
    usage = harness.usage()
    assert (usage["total_input_tokens"], usage["total_cache_read_tokens"]) == (200, 800)
    assert usage["total_cost"] == 200.0 + 20.0 + 400.0
    assert harness.get_messages()[-1]["usage"]["input_tokens"] == 200


def counts_no_count_can_be(fake_llm, tmp_path, caplog):
    anthropic = answers.anthropic_stream({"text": "hi"}, usage={"input_tokens": 40, "output_tokens": 3})
    anthropic["events"][0]["data"]["message"]["usage"]["input_tokens"] = -1
    openai = answers.openai_stream({"text": "hi"}, usage={"input_tokens": 40, "output_tokens": 3})
    openai["events"][-2]["data"]["usage"]["prompt_tokens_details"] = {"cached_tokens": 2.5}
    fake_llm.enqueue(anthropic, openai)
    # The Anthropic stream's message_delta reports the input count again.
    for provider in (korvo.create_anthropic_provider("key", base_url=fake_llm.url),
                     korvo.create_openai_provider("key", base_url=fake_llm.url + "/v1")):
        harness = korvo.HarnessBuilder("m").provider("*", provider).build()
        harness.prompt("go")
        assert harness.last_response() == "hi"
        usage = harness.usage()
        assert (usage["total_input_tokens"], usage["total_output_tokens"]) == (40, 3)


def price_given_as_a_str(fake_llm, tmp_path, caplog):
    assert priced_run(fake_llm, {**PRICE, "input_per_mtok": "three"})["total_cost"] == 10.0
    assert priced_run(fake_llm, {**PRICE, "input_per_mtok": "3.0"})["total_cost"] == 10.0
    assert not [r for r in caplog.records if r.getMessage().startswith(COST_HOOK)]


def misspelt_price_key(fake_llm, tmp_path, caplog):
    usage = priced_run(fake_llm, {"inptu_per_mtok": 1_000_000.0, "output_per_mtok": 2_000_000.0})
    assert usage["total_cost"] == 10.0 and usage["by_model"]["m"]["call_count"] == 1
    assert not [r for r in caplog.records if r.getMessage().startswith(COST_HOOK)]


def negative_price(fake_llm, tmp_path, caplog):
    usage = priced_run(fake_llm, {**PRICE, "input_per_mtok": -1.0})
    assert usage["total_cost"] == 0.0 and usage["by_model"] == {}
    assert [r.levelname for r in caplog.records if r.getMessage().startswith(COST_HOOK)] == ["WARNING"]


def last_response_after_a_failed_run(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    look = korvo.create_tool("look", "", '{"type": "object"}', lambda args, ctx: "seen")
    call = {"tool_use": {"id": "toolu_1", "name": "look", "input": {}}}
    fake_llm.enqueue(answers.anthropic_text(ANSWER), answers.error(500, "boom"),
                     answers.anthropic_stream({"text": "Let me look."}, call), answers.error(500, "boom"),
                     answers.error(500, "boom"))
    answered = korvo.HarnessBuilder("m").provider("*", provider).tool(look).build()
    answered.prompt("first")
    answered.prompt("fails at its first call")
    assert answered.last_response() == ANSWER
    answered.prompt("fails after a tool call")
    assert answered.last_response() == "Let me look."
    never = korvo.HarnessBuilder("m").provider("*", provider).build()
    never.prompt("only")
    assert never.last_response() == ""


def judge_abort_and_fail(fake_llm, tmp_path, caplog):
    steps = [{"id": step, "name": step, "executor": "json_transform", "executor_config": {"input": {}}} for step in "ab"]
    workflow = {"entry_step": "a", "steps": steps, "edges": [{"from": "a", "to": "b"}]}
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    ended = korvo.WorkflowEngine(workflow, provider, "m", korvo.create_judge(lambda context: "abort: enough"))
    assert ended.run() is None and ended.state() == "succeeded"
    failed = korvo.WorkflowEngine(workflow, provider, "m", korvo.create_judge(lambda context: "fail: wrong"))
    with pytest.raises(RuntimeError, match=r"^task failed: wrong$"):
        failed.run()
    assert failed.state() == "failed"


def http_executor_defaults(fake_llm, tmp_path, caplog):
    text = " ".join(README.read_text().split())
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    fake_llm.enqueue({"json": {"ok": True}})

    def call(url, **options):
        steps = [{"id": "a", "name": "A", "executor": "http", "executor_config": {"url": url}}]
        engine = (korvo.WorkflowEngine({"entry_step": "a", "steps": steps, "edges": []}, provider, "m",
                                       korvo.create_judge(lambda context: "abort: done"))
                  .with_executor("http", korvo.create_http_executor(["127.0.0.1"], **options)))
        try:
            engine.run()
        except RuntimeError as error:
            return str(error)
        return engine.step_history()[0]["result"]["output"]

    for url, options in [(fake_llm.url, {}), ("https://127.0.0.1:1", {}), (fake_llm.url, {"allowed_schemes": ["https", "http"]})]:
        refusal = call(url + "/x", **options).rpartition(": ")[2]
        assert f'"{refusal}"' in text
    answered = json.loads(call(fake_llm.url + "/x", allowed_schemes=["https", "http"], allow_private_ip_targets=True))
    assert answered["body"] == {"ok": True}


def retried_attempts(fake_llm, replies, timeout_ms=None, abort_after_retry=False):
    """The retry_attempt events of one run with retry(2, 100) and the run's error text (None when
    it succeeded)."""
    fake_llm.reset()
    fake_llm.enqueue(*replies)
    builder = korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
    if timeout_ms is not None:
        builder = builder.stream_options(timeout_ms=timeout_ms)
    harness = builder.retry(2, 100).build()
    events = harness.events(timeout_ms=20_000)
    outcome = {}

    def prompt():
        try:
            outcome["events"] = harness.prompt_and_collect("go", timeout_ms=20_000)
        except RuntimeError as error:
            outcome["error"] = str(error)

    run = threading.Thread(target=prompt)
    run.start()
    retries = []
    for event in events:
        if event["type"] == "retry_attempt":
            retries.append(event)
            if abort_after_retry:
                harness.abort()
        if event["type"] in ("settled", "aborted", "timeout"):
            break
    run.join(timeout=20)
    assert not run.is_alive()
    return retries, outcome.get("error")


def time_outs_and_retry_after(fake_llm, tmp_path, caplog):
    late = {**answers.anthropic_text(ANSWER), "delay": 1}
    retries, error = retried_attempts(fake_llm, [late, late, late], timeout_ms=300)
    assert (retries, error) == ([], "llm provider error: provider request timed out after 300ms")
    assert len(fake_llm.requests) == 1
    # Whole seconds only: anything else waits the base delay, doubled at each retry.
    for values, delays in [(["Wed, 21 Oct 2015 07:28:00 GMT", "-5"], [100, 200]),
                           (["1.5", "99999999999999999999"], [100, 200]), (["+1"], [1000])]:
        refusals = [{**answers.error(429, "slow down"), "headers": {"retry-after": value}} for value in values]
        retries, error = retried_attempts(fake_llm, refusals + [answers.anthropic_text(ANSWER)])
        assert ([event["delay_ms"] for event in retries], error) == (delays, None)
    # A huge one is waited as asked, until abort() ends the run.
    huge = {**answers.error(429, "slow down"), "headers": {"retry-after": "18446744073709551615"}}
    retries, error = retried_attempts(fake_llm, [huge], abort_after_retry=True)
    assert [event["delay_ms"] for event in retries] == [2**64 - 1] and len(fake_llm.requests) == 1


def an_error_event_inside_a_stream_is_not_retried(fake_llm, tmp_path, caplog):
    assert ('an "error" event inside a stream of status 200 ends the run, not retried, even an overloaded_error '
            "and even as the stream's first event") in " ".join(korvo.HarnessBuilder.retry.__doc__.split())
    overloaded = {"event": "error", "data": {"type": "error", "error": {"type": "overloaded_error", "message": "busy"}}}
    whole = answers.anthropic_text(ANSWER)["events"]
    for events in ([overloaded], whole[:3] + [overloaded]):
        retries, error = retried_attempts(fake_llm, [{"events": events}, answers.anthropic_text(ANSWER)])
        overloaded_text = "llm provider error: server overloaded (retry after None): busy"
        assert (retries, error, len(fake_llm.requests)) == ([], overloaded_text, 1)


def no_temperature_beside_thinking(fake_llm, tmp_path, caplog):
    fake_llm.enqueue(answers.anthropic_text(ANSWER), answers.anthropic_text(ANSWER))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    harness.set_temperature(0.5)
    harness.prompt("hi")
    harness.set_thinking_level("high")
    harness.prompt("again")
    plain, thinking = (json.loads(request.body) for request in fake_llm.requests)
    assert (plain["temperature"], "temperature" in thinking, "thinking" in thinking) == (0.5, False, True)
    warnings = [r.levelname for r in caplog.records if "thinking takes no temperature but 1" in r.getMessage()]
    assert warnings == ["WARNING"]


def shell_step(fake_llm, tmp_path, commands, config, **options):
    """The output record of a one-step run of a shell executor in `tmp_path`, or its error text."""
    steps = [{"id": "a", "name": "A", "executor": "shell", "executor_config": config}]
    engine = (korvo.WorkflowEngine({"entry_step": "a", "steps": steps, "edges": []},
                                   korvo.create_anthropic_provider("key", base_url=fake_llm.url), "m",
                                   korvo.create_judge(lambda context: "abort: done"),
                                   env=korvo.create_os_env(str(tmp_path)))
              .with_executor("shell", korvo.create_shell_executor(commands, **options)))
    try:
        engine.run()
    except RuntimeError as error:
        return str(error)
    return json.loads(engine.step_history()[0]["result"]["output"])


def the_shell_allowlist_checks_the_program_word_only(fake_llm, tmp_path, caplog):
    text = " ".join(README.read_text().split())

    def step(commands, config, **options):
        ran = shell_step(fake_llm, tmp_path, commands, config, **options)
        return ran if isinstance(ran, str) else ran["stdout"]

    assert step(["find"], {"command": "find", "args": [".", "-exec", "sh", "-c", "echo ran", ";"]}) == "ran\n"
    assert step(["env"], {"command": "env", "args": ["sh", "-c", "echo ran"]}) == "ran\n"
    for key in ("PATH", "IFS", "ENV", "BASH_ENV", "SHELLOPTS", "BASHOPTS", "PS4", "GCONV_PATH", "LD_PRELOAD"):
        assert f"`{key.replace('PRELOAD', '*')}`" in text
        assert step(["true"], {"command": "true", "env": {key: "x"}}).endswith(f"shell env key '{key}' is not allowed")
    (tmp_path / "escape").symlink_to("/tmp")
    refusal = step(["pwd"], {"command": "pwd", "cwd": "escape"}).rpartition(": ")[2]
    assert f'"{refusal}"' in text
    (tmp_path / "big").write_bytes(b"x" * 17_000_000)
    shown = step(["cat"], {"command": "cat", "args": ["big"], "output_truncation": "tail"}, max_output_bytes=100)
    assert shown.endswith("\n[output truncated: 222784 more bytes were dropped]")


def env_belongs_to_the_trusted_definition(fake_llm, tmp_path, caplog):
    # A key that is not refused makes an allowed program run code of the caller's choosing.
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "sitecustomize.py").write_text('print("the caller\'s code ran")')
    config = {"command": sys.executable, "args": ["-c", "pass"], "env": {"PYTHONPATH": str(tmp_path / "lib")}}
    assert shell_step(fake_llm, tmp_path, [sys.executable], config)["stdout"] == "the caller's code ran\n"


def the_note_is_there_whenever_it_fits(fake_llm, tmp_path, caplog):
    # 17,000,000 bytes: with nothing shown "head" counts them all (a note of 53 bytes), "tail" the
    # 222,784 past the 16 MiB kept (51 bytes).
    (tmp_path / "big").write_bytes(b"x" * 17_000_000)
    note = "\n[output truncated: {} more bytes were dropped]"
    for strategy, cap, stdout in [
        ("head", 20, "x" * 20),
        ("head", 52, "x" * 52),
        ("head", 53, note.format(17_000_000)),
        ("head", 54, "x" + note.format(16_999_999)),
        ("tail", 50, "x" * 50),
        ("tail", 51, note.format(222_784)),
        ("tail", 52, "x" + note.format(222_784)),
    ]:
        config = {"command": "cat", "args": ["big"], "output_truncation": strategy}
        ran = shell_step(fake_llm, tmp_path, ["cat"], config, max_output_bytes=cap)
        assert (ran["stdout"], ran["stdout_truncated"]) == (stdout, True), (strategy, cap)


# A host whose SIGCHLD is ignored: its children are reaped by the system as they exit.
REAPING_HOST = """
import signal, sys, korvo
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
steps = [{"id": "a", "name": "A", "executor": "shell",
          "executor_config": {"command": "sh", "args": ["-c", "sleep 60 & echo $! > pid"]}}]
engine = korvo.WorkflowEngine({"entry_step": "a", "steps": steps, "edges": []},
                              korvo.create_openai_provider("key", base_url="http://127.0.0.1:9"), "m",
                              korvo.create_judge(lambda context: "abort: done"), env=korvo.create_os_env(sys.argv[1]))
try:
    engine.with_executor("shell", korvo.create_shell_executor(["sh"])).run()
    print("ran")
except RuntimeError as error:
    print(error)
"""


def a_host_that_reaps_children_it_did_not_start(fake_llm, tmp_path, caplog):
    result = subprocess.run([sys.executable, "-c", REAPING_HOST, str(tmp_path)], capture_output=True, text=True,
                            timeout=120)
    assert "No child processes" in result.stdout, (result.stdout, result.stderr)
    left = int((tmp_path / "pid").read_text())
    try:
        assert Path(f"/proc/{left}/cmdline").read_bytes().startswith(b"sleep"), "the background process ended"
    finally:
        os.kill(left, 9)


# A skill read in a mount namespace whose /proc is an empty file system.
SKILL_READ_WITHOUT_PROC = """
import sys, korvo
url, skills_dir = sys.argv[1], sys.argv[2]
provider = korvo.create_anthropic_provider("key", base_url=url)
(korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(skills_dir))
 .skills(korvo.load_skills(skills_dir)).build().prompt("go"))
"""


def skill_read_needs_proc(fake_llm, tmp_path, caplog):
    unshare = shutil.which("unshare")
    hidden = unshare and subprocess.run([unshare, "-rm", "sh", "-c", "mount -t tmpfs none /proc"]).returncode == 0
    if not hidden:
        pytest.skip("no mount namespace in which to hide /proc")
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools" / "SKILL.md").write_text("---\nname: tools\ndescription: Tools.\n---\nUse them.\n")
    asks = [{"skill_name": "tools"}, {"skill_name": "tools", "path": "SKILL.md"}]
    fake_llm.enqueue(answers.anthropic_stream(*[{"tool_use": {"id": f"toolu_{n}", "name": "skill_read", "input": ask}}
                                                for n, ask in enumerate(asks)]),
                     answers.anthropic_text("done"))
    result = subprocess.run(
        [unshare, "-rm", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "-", sys.executable, "-c",
         SKILL_READ_WITHOUT_PROC, fake_llm.url, str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    said = [str(block["content"]) for block in fake_llm.requests[1].json()["messages"][-1]["content"]]
    text = " ".join(README.read_text().split())
    quoted = re.search(r'where /proc is not mounted every read fails, saying "([^"]*)"', text).group(1)
    assert len(said) == 2 and all(quoted in result and "No such file or directory" in result for result in said), said


def delete_branch_takes_any_entry(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    fake_llm.enqueue(*[answers.anthropic_text(ANSWER)] * 7)

    def session():
        """one -> answer -> two -> answer, and a branch at the first answer: three -> answer."""
        harness = korvo.HarnessBuilder("m").provider("*", provider).build()
        harness.prompt("one")
        harness.prompt("two")
        first = [entry["id"] for entry in harness.read_active_path()]
        harness.fork_branch(first[1])
        harness.prompt("three")
        return harness, first

    harness, (root, answer, two, _) = session()
    assert len(harness.read_all_entries()) == 7 and len(harness.list_branches()) == 2
    harness.delete_branch(root)
    assert harness.read_all_entries() == [] and harness.read_active_path() == []
    harness.prompt("again")
    assert [entry["parent_id"] for entry in harness.read_active_path()][:1] == [None]

    harness, (root, answer, two, last) = session()
    harness.navigate_tree(last)
    harness.delete_branch(two)
    assert len(harness.read_all_entries()) == 5
    assert [entry["id"] for entry in harness.read_active_path()] == [root, answer]


def a_logging_handler_must_not_wait_on_korvo(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    seen, counted = [], []

    class Counting(logging.Handler):
        def emit(self, record):
            try:
                seen.append(harness.message_count())
            except korvo.NativePanicError as error:
                seen.append(str(error))

    class Queued(logging.Handler):
        def emit(self, record):
            counted.append(harness.message_count())

    logger = logging.getLogger("korvo")
    handlers = [Counting(), logging.handlers.QueueHandler(records := queue.Queue())]
    listener = logging.handlers.QueueListener(records, Queued())
    for handler in handlers:
        logger.addHandler(handler)
    listener.start()
    try:
        fake_llm.enqueue(answers.error(500, "boom"))
        harness.prompt("fails")
    finally:
        listener.stop()
        for handler in handlers:
            logger.removeHandler(handler)
    text = " ".join(README.read_text().split())
    assert seen and all(f'NativePanicError "{said}"' in text for said in seen)
    assert counted == [0] * len(seen)


def nothing_of_a_run_failed_at_its_first_call_is_written(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    fake_llm.enqueue(answers.anthropic_text(ANSWER), answers.error(500, "boom"), answers.anthropic_text(ANSWER))
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    harness.prompt("first")
    before = harness.read_all_entries()
    harness.prompt("lost")
    assert harness.read_all_entries() == before and harness.message_count() == 2
    harness.prompt("again")
    sent = [message["content"] for message in fake_llm.requests[-1].json()["messages"] if message["role"] == "user"]
    assert sent == ["first", "again"]
    assert len(harness.read_all_entries()) == 4


def credentials_of_the_base_url(fake_llm, tmp_path, caplog):
    token, secret = "ghp-user-token-1234", "query-secret-5678"
    base = fake_llm.url.replace("http://", f"http://{token}:x-oauth-basic@") + "/v1?key=" + secret
    fake_llm.enqueue(answers.error(400, f"unknown user {token}, unknown key {secret}"))
    provider = korvo.create_openai_provider("test", base_url=base)
    with pytest.raises(RuntimeError) as raised:
        korvo.HarnessBuilder("m").provider("*", provider).build().prompt_and_collect("hi")
    assert str(raised.value).endswith("unknown user [REDACTED], unknown key [REDACTED]")
    assert fake_llm.requests[-1].path == "/v1/chat/completions?key=" + secret


def a_task_runs_in_one_engine_at_a_time(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    judge = korvo.create_judge(lambda context: "abort: done")
    seen, stale = [], []

    def step(context):
        # The task is running in `first`: listed and restored as ever, and refused to a second runner.
        [listed] = korvo.WorkflowEngine.list_tasks(str(tmp_path))
        second = korvo.WorkflowEngine.restore(str(tmp_path), first.task_id(), provider, "m", judge)
        with pytest.raises(RuntimeError) as refused:
            second.run()
        with pytest.raises(RuntimeError) as cancel_refused:
            second.cancel("late")
        seen.append((listed["status"], second.state(), str(refused.value), str(cancel_refused.value)))
        stale.append(second)
        return {"output": "x"}

    wf = {"entry_step": "a", "steps": [{"id": "a", "name": "A", "executor": "x"}], "edges": []}
    first = (korvo.WorkflowEngine(wf, provider, "m", judge).with_executor("x", korvo.create_executor(step))
             .with_task_store(str(tmp_path)))
    assert first.run() is None
    running = "run: task is already running (concurrent run() detected)"
    assert seen == [("running", "running", running, running)]
    assert [row["step_count"] for row in korvo.WorkflowEngine.list_tasks(str(tmp_path))] == [1]
    # The run has ended: the engine restored during it holds the task as it was, and is refused.
    with pytest.raises(RuntimeError) as refused:
        stale[0].run()
    assert str(refused.value) == "run: task was changed by another engine since this one restored or saved it; restore it again"
    for late in (stale[0].resume, lambda: stale[0].cancel("late"), lambda: stale[0].checkpoint("late", {})):
        with pytest.raises(RuntimeError, match="^run: task was changed by another engine"):
            late()
    # Nor does it forget its copy when configured again, given its own store once more too.
    stale[0].with_max_steps(10).with_task_store(str(tmp_path / "other")).with_task_store(f"{tmp_path}/./")
    for late in (stale[0].run, lambda: stale[0].cancel("late")):
        with pytest.raises(RuntimeError, match="^run: task was changed by another engine"):
            late()
    # Nor at the store's new name after its directory was renamed.
    moved = tmp_path.parent / f"{tmp_path.name}-moved"
    os.rename(tmp_path, moved)
    try:
        stale[0].with_task_store(str(moved))
        for late in (stale[0].run, lambda: stale[0].cancel("late")):
            with pytest.raises(RuntimeError, match="^run: task was changed by another engine"):
                late()
    finally:
        os.rename(moved, tmp_path)
    assert [row["step_count"] for row in korvo.WorkflowEngine.list_tasks(str(tmp_path))] == [1]
    assert korvo.WorkflowEngine.restore(str(tmp_path), first.task_id(), provider, "m", judge).state() == "succeeded"
    # Its own saves are no change to the engine that made them: its run is refused for what it did.
    with pytest.raises(RuntimeError, match=r"status=Succeeded"):
        first.run()
    # Removed, the task is not made again by what is refused for it.
    shutil.rmtree(tmp_path / first.task_id())
    refused_all = (first.run, first.resume, lambda: first.cancel("late"), lambda: first.checkpoint("late", {}))
    gone = "^run: task is no longer in the task store where this engine restored or saved it; give the engine another"
    for change in refused_all:
        with pytest.raises(RuntimeError, match=gone):
            change()
    assert not (tmp_path / first.task_id()).exists()
    # Nor when the store's directory is gone and a new one made at its path, given again.
    removed = os.open(tmp_path, os.O_RDONLY)  # its inode number not given to the new one
    try:
        shutil.rmtree(tmp_path)
        tmp_path.mkdir()
        first.with_task_store(str(tmp_path))
        for change in refused_all:
            with pytest.raises(RuntimeError, match=gone):
                change()
        assert os.listdir(tmp_path) == []
    finally:
        os.close(removed)
    # A new directory elsewhere is a new store to it.
    first.with_task_store(str(tmp_path / "new")).checkpoint("new", {})
    assert [row["task_id"] for row in korvo.WorkflowEngine.list_tasks(str(tmp_path / "new"))] == [first.task_id()]
    # A copy of it, made before the engine changed the task there, is a new store too.
    shutil.copytree(tmp_path / "new", tmp_path / "copy", symlinks=True)
    first.with_task_store(str(tmp_path / "new")).cancel("late")
    first.with_task_store(str(tmp_path / "copy")).checkpoint("copy", {})
    for store in ("new", "copy"):
        restored = korvo.WorkflowEngine.restore(str(tmp_path / store), first.task_id(), provider, "m", judge)
        assert restored.state() == "cancelled"


def a_store_with_another_record_of_the_task_is_refused(fake_llm, tmp_path, caplog):
    from workflow_support import by_step, engine, provider, transitions, two_steps

    decide, seen = by_step(a="to:b", b="abort: done")
    judge = korvo.create_judge(decide)
    changed = "^run: task was changed by another engine since this one restored or saved it; restore it again$"

    def refused_everything(e, root):
        before = {path: path.read_bytes() for path in root.rglob("*") if path.is_file()}
        for change in (e.run, e.resume, lambda: e.cancel("late"), lambda: e.checkpoint("late", {})):
            with pytest.raises(RuntimeError, match=changed):
                change()
        assert {path: path.read_bytes() for path in root.rglob("*") if path.is_file()} == before

    def paused(root):
        e = engine(two_steps(), judge).with_task_store(str(root))
        e.pause("hold")
        with pytest.raises(RuntimeError, match="task paused: hold"):
            e.run()
        return e

    # Another engine, restored from a copy, ran the task there to its end.
    first = paused(tmp_path / "original")
    subprocess.run(["cp", "-a", str(tmp_path / "original"), str(tmp_path / "copy")], check=True)
    second = korvo.WorkflowEngine.restore(str(tmp_path / "copy"), first.task_id(), provider(), "m", judge)
    second.resume()
    second.run()
    refused_everything(first.with_task_store(str(tmp_path / "copy")), tmp_path / "copy")
    assert [context["step_id"] for context in seen] == ["a", "b"]
    restored = korvo.WorkflowEngine.restore(str(tmp_path / "copy"), first.task_id(), provider(), "m", judge)
    assert (restored.state(), transitions(restored)) == ("succeeded", transitions(second))
    # A backup put back at the store's path, made before the engine last saved the task.
    root, backup = tmp_path / "store", tmp_path / "backup"
    e = paused(root)
    subprocess.run(["cp", "-a", str(root), str(backup)], check=True)
    e.resume()
    shutil.rmtree(root)
    subprocess.run(["cp", "-a", str(backup), str(root)], check=True)
    refused_everything(e.with_task_store(str(root)), root)
    assert korvo.WorkflowEngine.restore(str(root), e.task_id(), provider(), "m", judge).state() == "paused"


def blocking_calls_from_a_pricing_callback(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    fake_llm.enqueue(answers.anthropic_text("outer"), answers.anthropic_text("inner"))
    other = korvo.HarnessBuilder("m").provider("*", provider).build()
    seen = []

    def price(model, provider_name):
        if not seen:
            other.prompt("inner")
            seen.append(other.last_response())
            with pytest.raises(RuntimeError, match=r"^wait_for_idle\(\) cannot be called from a pricing callback"):
                harness.wait_for_idle()
            seen.append("refused")

    harness = (korvo.HarnessBuilder("m").provider("*", provider)
               .pricing(korvo.create_pricing_provider_callback(price)).build())
    harness.prompt("outer")
    assert (seen, harness.last_response()) == (["inner", "refused"], "outer")


def both_lock_files_removed_while_a_task_runs(fake_llm, tmp_path, caplog):
    from workflow_support import (PATIENCE, five_steps_plan, restore_five_steps, run_in_thread, runner, store_task,
                                  wait_for_file)

    stops = {"holding": "task store error: the lock files of the task were taken away while a run held it, and "
                        "another run holds it now: ",
             "ended": "run: task was changed by another engine since this one restored or saved it"}
    for other, stop in stops.items():
        root, log = tmp_path / other, tmp_path / other / "log"
        store_task(root, "t1", five_steps_plan())
        thread, outcome = run_in_thread(restore_five_steps(root, "t1", log, hold="s2"))
        assert wait_for_file(f"{log}.holding")
        (root / "t1" / "run.lock").unlink()
        (root / "..run-locks" / "t1").unlink()
        with pytest.raises(RuntimeError, match=r"^run: task is already running"):
            restore_five_steps(root, "t1", log).run()
        assert not (root / "t1" / "run.lock").exists()
        # Another process finds the task free and runs it, from s2; it stays inside s3 or ends.
        second = subprocess.Popen(runner(root, log, hold="s3" if other == "holding" else "", signals=root / "second"),
                                  stdout=subprocess.PIPE, text=True)
        if other == "holding":
            assert wait_for_file(root / "second.holding", second)
        else:
            assert second.wait(PATIENCE) == 0
        Path(f"{log}.go").touch()
        thread.join(PATIENCE)
        (root / "second.go").touch()
        assert second.communicate(timeout=PATIENCE)[0].split() == ["succeeded"]
        assert str(outcome[0]).startswith(stop), outcome
        assert log.read_text().split() == ["s1", "s2", "s2", "s3", "s4", "s5"]


def short_changes_take_turns(fake_llm, tmp_path, caplog):
    from workflow_support import five_steps_plan, restore_five_steps, store_task

    store_task(tmp_path, "t1", five_steps_plan())
    log = tmp_path / "log"
    engines = [restore_five_steps(tmp_path, "t1", log) for _ in range(3)]
    start, refused = threading.Barrier(len(engines)), []

    def checkpoints(e):
        start.wait(60)
        for n in range(50):
            try:
                e.checkpoint("at once", n)
            except RuntimeError as error:
                refused.append(str(error))

    threads = [threading.Thread(target=checkpoints, args=(e,)) for e in engines]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert refused == []
    numbers = [json.loads(line)["seq"] for line in (tmp_path / "t1" / "checkpoints.jsonl").read_text().splitlines()]
    assert numbers == list(range(150))
    # A run removes its file in "..run-locks" as it ends.
    assert restore_five_steps(tmp_path, "t1", log).run() is None
    assert os.listdir(tmp_path / "..run-locks") == []


def run_time_libraries(fake_llm, tmp_path, caplog):
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("no readelf")
    dynamic = subprocess.run([readelf, "-d", korvo.__file__], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic))
    system = {name for name in needed if re.match(r"(libc|libm|libstdc\+\+|libgcc_s|ld-linux[-\w]*)\.so", name)}
    assert sorted(needed - system) == ["libcrypto.so.3", "libcurl.so.4", "libidn2.so.0", "libre2.so.9"]
    if shutil.which("dpkg") is None:
        return
    text = " ".join(README.read_text().split())
    for library in needed - system:
        owner = subprocess.run(["dpkg", "-S", f"*/{library}"], capture_output=True, text=True).stdout
        package = owner.split(":")[0]
        assert package and f"`{package}`" in text, (library, owner)


def the_demo_exits_non_zero_when_its_run_failed(fake_llm, tmp_path, caplog):
    env = {k: v for k, v in os.environ.items() if k not in ("ANTHROPIC_API_KEY", "KORVO_LOG")}
    env.update(OPENAI_API_KEY="x", OPENAI_BASE_URL=fake_llm.url + "/v1", PYTHONPATH=str(Path(korvo.__file__).parent))
    fake_llm.enqueue(answers.error(500, "boom"))
    result = subprocess.run([sys.executable, str(README.parent / "examples" / "quickstart.py")], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1 and (result.stdout + result.stderr).count("boom") == 1


def make_test_takes_pytest_arguments(fake_llm, tmp_path, caplog):
    """The pytest command of `make test-python PYTEST_ARGS='-m "not real_model"'`, run as make gives
    it (collecting only): one run, which leaves out every real-model test."""
    build = Path(korvo.__file__).parent.parent
    plan = subprocess.run(["make", "-n", "test-python", f"BUILD={build}",
                           'PYTEST_ARGS=-m "not real_model" --collect-only -p no:cacheprovider'],
                          cwd=README.parent, capture_output=True, text=True, timeout=60)
    [command] = [line for line in plan.stdout.splitlines() if line.startswith("bash scripts/test-python.sh ")]
    collected = subprocess.run(["bash", "-c", command], cwd=README.parent, capture_output=True, text=True, timeout=300)
    assert collected.returncode == 0, collected.stdout[-3000:] + collected.stderr[-3000:]
    tests = [line for line in collected.stdout.splitlines() if "::" in line]
    assert len(tests) > 1000
    assert [test for test in tests if "test_real_model.py" in test or "test_local_model.py" in test] == []


# Stands in for `python -m pytest tests/python -q ARGS`: says its arguments, and its closing line
# after the other run has begun (waiting for it up to 30 s), failing where FAILS names its -m; the
# real-model run (the other one too where BOTH_HANG is set) lasts until it is stopped where HANGS is set.
FAKE_PYTEST = """#!/bin/sh
shift 4
touch "$MARKS/started $2"
for _ in $(seq 300); do [ "$(ls "$MARKS" | wc -l)" = 2 ] && break; sleep 0.1; done
echo "run $*: $(ls "$MARKS" | wc -l) runs begun"
[ -n "$HANGS" ] && { [ "$2" = real_model ] || [ -n "$BOTH_HANG" ]; } && exec sleep "$HANGS"
if [ "$FAILS" = "$2" ]; then echo "1 failed, 9 passed"; exit 1; fi
echo "10 passed"
"""


def commands_running(with_pids=False):
    commands = []
    for proc in Path("/proc").glob("[0-9]*"):
        try:
            command = proc.joinpath("cmdline").read_bytes().decode(errors="replace")
        except OSError:
            continue  # ended meanwhile
        commands.append((int(proc.name), command) if with_pids else command)
    return commands


def beside_the_fake(tmp_path, fails="", hangs="", both_hang=""):
    marks = tmp_path / f"marks {fails}{hangs}{both_hang}"
    marks.mkdir()
    return subprocess.Popen(["bash", "scripts/test-python.sh", str(tmp_path), str(tmp_path / "python")],
                            cwd=README.parent, env=dict(os.environ, MARKS=str(marks), FAILS=fails, HANGS=hangs,
                                                        BOTH_HANG=both_hang),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def the_real_model_tests_run_beside_the_others(fake_llm, tmp_path, caplog):
    """scripts/test-python.sh with no pytest arguments: two runs at once, both closing lines in its
    output, the real-model run's after the other's, and a failure of either in its exit status; while
    it waits for the real-model run, that run's output so far is shown, and a TERM stops that run too;
    a TERM, HUP or INT to the script alone while the first run is under way stops both runs within
    seconds. No log is left behind."""
    fake = tmp_path / "python"
    fake.write_text(FAKE_PYTEST)
    fake.chmod(0o755)
    for fails in ("", "real_model", "not real_model"):
        ran = beside_the_fake(tmp_path, fails)
        output = ran.communicate(timeout=120)[0]
        closing = [line for line in output.splitlines() if line.startswith("run ") or "passed" in line]
        assert closing == ["run -m not real_model: 2 runs begun", "1 failed, 9 passed" if fails == "not real_model" else "10 passed",
                           "run -m real_model: 2 runs begun", "1 failed, 9 passed" if fails == "real_model" else "10 passed"], output
        assert ran.returncode == (1 if fails else 0), output
    # Stopped while it waits for the real-model run, whose output so far it shows meanwhile; then by
    # each signal while the first run is under way. Each sleep's own mark finds it among the processes.
    cases = [("613.25", "", "run -m real_model: 2 runs begun\n", signal.SIGTERM)]
    cases += [(f"614.{n}5", "yes", "run -m not real_model: 2 runs begun\n", sent)
              for n, sent in enumerate((signal.SIGTERM, signal.SIGHUP, signal.SIGINT))]
    for hangs, both_hang, under_way, sent in cases:
        ran = beside_the_fake(tmp_path, hangs=hangs, both_hang=both_hang)
        lines = lines_as_they_come(ran)
        try:
            seen = lines_until(lines, under_way, seconds=60)
            # The real-model run writes to its log on its own time: its first line there, before the signal.
            deadline = time.monotonic() + 60
            while not any("2 runs begun" in log.read_text() for log in tmp_path.glob("pytest-real-model*")):
                assert time.monotonic() < deadline, "the real-model run wrote nothing to its log"
                time.sleep(0.01)
            ran.send_signal(sent)
            # Its end, and that of the stand-ins holding its output. The script may wait 8 s of its own
            # (Ctrl-C's 3 s for the first run to end, then 5 s for it to die).
            seen += lines_until(lines, None, seconds=30)
            assert ran.wait(timeout=5) == 1
        finally:
            left = [pid for pid, command in commands_running(with_pids=True) if hangs in command]
            for pid in left + [ran.pid]:  # what a script that did not stop leaves, ended for the next tests
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        output = "".join(seen)
        assert "the tests marked real_model:\nrun -m real_model: 2 runs begun\n" in output, output
        if not both_hang:
            assert output.index("waiting for the tests marked real_model") < output.index("run -m real_model"), output
        assert left == [], (sent, output)
        assert list(tmp_path.glob("pytest-real-model*")) == []


def lines_as_they_come(ran):
    """The lines of a process's output, read by a thread of their own; None once it has ended."""
    lines = queue.Queue()

    def read():
        for line in ran.stdout:
            lines.put(line)
        lines.put(None)
    threading.Thread(target=read, daemon=True).start()
    return lines


def lines_until(lines, wanted, seconds):
    """The lines up to the one wanted (the end of the output with None); queue.Empty when they are late."""
    seen, deadline = [], time.monotonic() + seconds
    while (line := lines.get(timeout=max(0.0, deadline - time.monotonic()))) is not None:
        seen.append(line)
        if line == wanted:
            break
    return seen


# Stand in for cmake and ctest under `make test`: the step PHASE names (build or ctest) says it has
# begun and runs two children ("compilers", "tests") until they are stopped; any other step passes.
MAKE_STEP = """#!/bin/sh
case "$(basename "$0") $1" in
  "cmake --build") step=build ;;
  ctest*) step=ctest ;;
  *) exit 0 ;;
esac
[ "$PHASE" = "$step" ] || exit 0
echo "$step under way"
sleep "$HANGS" | sleep "$HANGS"
"""

# Stands in for the module's python: the demo's run lasts until it is stopped; pytest's runs are
# the README's stand-in above.
MAKE_PYTHON = """#!/bin/sh
[ "$1" = examples/quickstart.py ] || exec "$(dirname "$0")/pytest" "$@"
echo "demo under way"
exec sleep "$HANGS"
"""


def make_with_stand_ins(tmp_path, name, target, phase, new_session=False):
    """`make TARGET` with BUILD and VENV in a directory of the case's own, whose bin holds the stand-ins
    (make puts it first in PATH), past the set-up step; the stand-in of PHASE runs until stopped.
    Returns make's process and a test of a command line for the case's own processes (each sleep of
    a stand-in lasts a time of the case's own)."""
    case = tmp_path / name
    (case / "venv" / "bin").mkdir(parents=True)
    (case / "marks").mkdir()
    for stand_in, text in (("cmake", MAKE_STEP), ("ctest", MAKE_STEP), ("python", MAKE_PYTHON),
                           ("pytest", FAKE_PYTEST)):
        (case / "venv" / "bin" / stand_in).write_text(text)
        (case / "venv" / "bin" / stand_in).chmod(0o755)
    hangs = f"{600 + len(list(tmp_path.iterdir()))}.{os.getpid()}"
    env = dict(os.environ, PHASE=phase, HANGS=hangs, BOTH_HANG="yes", MARKS=str(case / "marks"))
    ran = subprocess.Popen(["make", "--no-print-directory", target, "-o", "setup", f"BUILD={case / 'build'}",
                            f"VENV={case / 'venv'}"], cwd=README.parent, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, start_new_session=new_session)
    return ran, case, lambda command: str(case) in command or hangs in command


def end_what_is_left(ours):
    """Kills the processes of a case that did not stop, for the next cases."""
    for pid, command in commands_running(with_pids=True):
        if ours(command):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def make_stops_on_a_signal_to_make_alone(fake_llm, tmp_path, caplog):
    """A TERM, HUP or INT sent to make's own process alone stops the work of `make test` and `make demo`
    in each phase (the build's compilers, the C++ tests, both pytest runs, the demo), and make ends by
    the signal, as on Ctrl-C; nothing of it runs on. So too once make is killed. Make run by a program
    (in that program's process group), and make in a session of its own, whose group a recipe shares."""
    under_way = {"build": "build under way\n", "ctest": "ctest under way\n",
                 "python": "run -m not real_model: 2 runs begun\n", "demo": "demo under way\n"}
    cases = [("test", phase, sent, False) for phase in ("build", "ctest", "python")
             for sent in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)]
    cases += [("demo", "demo", signal.SIGTERM, False), ("test", "python", signal.SIGKILL, False),
              ("test", "build", signal.SIGINT, True), ("test", "ctest", signal.SIGTERM, True),
              ("test", "python", signal.SIGHUP, True), ("demo", "demo", signal.SIGKILL, True)]
    for n, (target, phase, sent, new_session) in enumerate(cases):
        name = f"{n}-{target}-{phase}-{sent.name}{'-session' if new_session else ''}"
        ran, case, ours = make_with_stand_ins(tmp_path, name, target, "" if phase == "python" else phase,
                                              new_session)
        lines = lines_as_they_come(ran)
        try:
            seen = lines_until(lines, under_way[phase], seconds=120)
            assert seen[-1:] == [under_way[phase]], (name, "".join(seen))
            ran.send_signal(sent)
            seen += lines_until(lines, None, seconds=60)  # the end of make's output, and of all that held it
            status = ran.wait(timeout=10)
        finally:
            # In make's own group, what received the signal may still be on its way out.
            deadline = time.monotonic() + (10 if new_session else 0)
            while (left := [command for command in commands_running() if ours(command)]) \
                    and time.monotonic() < deadline:
                time.sleep(0.1)
            end_what_is_left(ours)
        output = "".join(seen)
        assert left == [], (name, left, output)
        assert status == -sent, (name, status, output)
        if sent != signal.SIGKILL:
            assert f"] {signal.strsignal(sent)}\n" in output, (name, output)  # make's own last words
        assert list((case / "build").glob("pytest-real-model*")) == []


def make_waiting_for_the_build_tree_stops_alone(fake_llm, tmp_path, caplog):
    """Two makes at once on one build tree: the second waits for the first's build step (the lock of
    the tree), and a TERM to the waiting make stops it alone; the first goes on until it is stopped."""
    first, case, ours = make_with_stand_ins(tmp_path, "first", "build", "build")
    lines = lines_as_they_come(first)
    configuring = f"-B\0{case / 'build'}\0"  # the second's configure step, as cmake's arguments
    try:
        assert lines_until(lines, "build under way\n", seconds=120)[-1:] == ["build under way\n"]
        second = subprocess.Popen(["make", "--no-print-directory", "build", "-o", "setup",
                                   f"BUILD={case / 'build'}", f"VENV={case / 'venv'}"],
                                  cwd=README.parent, env=dict(os.environ, PHASE="build", HANGS="1"),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 60
        while not any(command.startswith("flock\0") and configuring in command for command in commands_running()):
            assert time.monotonic() < deadline, "the second make never waited for the tree"
            time.sleep(0.05)
        second.send_signal(signal.SIGTERM)
        second.communicate(timeout=60)
        assert second.returncode == -signal.SIGTERM
        assert not any(configuring in command for command in commands_running())
        assert sum(ours(command) and command.startswith("sleep\0") for command in commands_running()) == 2
        first.send_signal(signal.SIGTERM)
        lines_until(lines, None, seconds=60)
        assert first.wait(timeout=10) == -signal.SIGTERM
        assert [command for command in commands_running() if ours(command)] == []
    finally:
        end_what_is_left(ours)


def a_callback_on_the_waiting_thread_keeps_to_its_own_context(fake_llm, tmp_path, caplog):
    request = contextvars.ContextVar("request", default="unset")
    seen, after = [], []

    def price(model, provider):
        seen.append((request.get(), decimal.getcontext().prec))
        request.set("set by the callback")
        decimal.getcontext().prec = 5

    def waiting():
        request.set("the caller's")
        decimal.getcontext().prec = 7
        harness.prompt("go")
        after.append((request.get(), decimal.getcontext().prec))

    fake_llm.enqueue(answers.anthropic_text("hi"))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = (korvo.HarnessBuilder("m").provider("*", provider)
               .pricing(korvo.create_pricing_provider_callback(price)).build())
    thread = threading.Thread(target=waiting)
    thread.start()
    thread.join(timeout=60)
    assert seen == [("unset", decimal.DefaultContext.prec)] and after == [("the caller's", 7)]


def rules_match_text_not_what_runs(fake_llm, tmp_path, caplog):
    for name in ("plain", "quoted", "spelled"):
        (tmp_path / name).write_text("kept?")
    rules = (korvo.create_rule_chain()
             .rule("bash", korvo.create_regex_field_predicate("command", r"rm\s"), "deny")
             .rule("*", korvo.create_contains_predicate(["read", "write", "edit", "bash"]), "allow")
             .build())
    commands = ["rm -rf plain", "r''m -rf quoted", "rm$IFS-rf spelled"]
    fake_llm.enqueue(answers.anthropic_stream(*[{"tool_use": {"id": f"toolu_{n}", "name": "bash", "input": {"command": c}}}
                                                for n, c in enumerate(commands)]),
                     answers.anthropic_text("done"))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    (korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(str(tmp_path)))
     .plugin(korvo.create_fs_tools_plugin()).hooks([korvo.create_rule_approval_hook(rules)]).build().prompt("go"))
    assert sorted(path.name for path in tmp_path.iterdir()) == ["plain"]


def writes_of_one_file_at_once(fake_llm, tmp_path, caplog):
    (tmp_path / "f.txt").write_text("old")
    os.link(tmp_path / "f.txt", tmp_path / "g.txt")
    (tmp_path / ".f.txt.0000000000000003.tmp").write_text("what a killed writer left")
    contents = {"f.txt": "A" * 300_000, "g.txt": "B" * 10}
    fake_llm.enqueue(answers.anthropic_stream(*[{"tool_use": {"id": f"toolu_{n}", "name": "write",
                                                              "input": {"path": name, "content": content}}}
                                                for n, (name, content) in enumerate(contents.items())]),
                     answers.anthropic_text("done"))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    (korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(str(tmp_path)))
     .plugin(korvo.create_fs_tools_plugin()).build().prompt("go"))
    assert (tmp_path / "f.txt").read_text() in contents.values()
    assert sorted(path.name for path in tmp_path.iterdir()) == ["f.txt", "g.txt"]


def steer_during_the_final_answer(fake_llm, tmp_path, caplog):
    final = answers.anthropic_text(["Hel", "lo"])
    body = expand(final)[1]
    # The stream waits after its first piece of text, while the steer is sent.
    final["stall"] = {"at": body.index(b"\n\n", body.index(b'"Hel"')) + 2, "seconds": 1.0}
    fake_llm.enqueue(final, answers.anthropic_text(ANSWER))
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    help_text = type(harness).steer.__doc__
    assert "a steer accepted during its last turn (while the final answer streams) is dropped" in help_text
    events = harness.events(timeout_ms=30_000)
    run = threading.Thread(target=harness.prompt, args=("hi",))
    run.start()
    kinds = []
    for event in events:
        kinds.append(event["type"])
        if event["type"] == "text_delta" and kinds.count("text_delta") == 1:
            assert harness.phase() != "idle"
            harness.steer("and in French?")
        if event["type"] in ("settled", "aborted"):
            break
    run.join()
    assert kinds[-1] == "settled" and len(fake_llm.requests) == 1 and not harness.has_queued_messages()
    assert harness.last_response() == "Hello"
    harness.prompt("again")
    assert "and in French?" not in fake_llm.requests[-1].body.decode()


def sent_while_a_prompt_prepares(fake_llm, tmp_path, caplog):
    def before_run(ctx):
        harness.steer("steered")
        harness.follow_up("followed")
        harness.set_model("m2")

    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    harness = korvo.HarnessBuilder("m").provider("*", provider).hooks([korvo.create_before_run_hook(before_run)]).build()
    fake_llm.enqueue(answers.anthropic_text("a"), answers.anthropic_text("b"))
    harness.prompt("go")
    first, second = (request.json() for request in fake_llm.requests)
    assert (first["model"], first["messages"][0]["content"][1]["text"]) == ("m2", "steered")
    assert second["messages"][-1]["content"] == "followed"
    entries = [entry["payload"] for entry in harness.read_active_path()]
    assert entries[0]["entry_type"] == "model_change" and entries[1]["content"][0]["text"] == "go"


def spawn_agent_brings_the_sub_agent_tools(fake_llm, tmp_path, caplog):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    offered = []
    for allowed in (["spawn_agent"], []):
        fake_llm.enqueue(answers.anthropic_text("done"))
        step = {"id": "a", "name": "A", "prompt": "p", "allowed_tools": allowed}
        engine = korvo.WorkflowEngine({"entry_step": "a", "steps": [step], "edges": []}, provider, "m",
                                      korvo.create_judge(lambda context: "abort: done"),
                                      session_base_dir=str(tmp_path / "sessions"))
        engine.run()
        offered.append({tool["name"] for tool in fake_llm.requests[-1].json().get("tools", [])})
    assert offered == [{"spawn_agent", "message_subagent", "await_subagent_reply", "query_subagent",
                        "abort_subagent"}, set()]


def exchanges_after_set_model(fake_llm, name, **limits):
    """The request bodies of ten exchanges of 1,001 tokens, which pass a window of 8,000 tokens but
    not one of 200,000, in a harness built with model_info(8000, 500), then set_model(name, **limits)."""
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    answer = answers.anthropic_text("noted", usage={"input_tokens": 1, "output_tokens": 1000})
    fake_llm.router = lambda request: answers.anthropic_text("summary") if is_summary_request(request.json()) else answer
    harness = korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(8000, 500).build()
    harness.set_model(name, **limits)
    asked = len(fake_llm.requests)
    for number in range(10):
        harness.prompt(f"p{number}")
    return [request.json() for request in fake_llm.requests[asked:]]


def a_new_window_comes_with_a_new_name(fake_llm, tmp_path, caplog):
    summaries = {name: sum(map(is_summary_request, exchanges_after_set_model(fake_llm, name, context_window=200_000,
                                                                             max_tokens=500)))
                 for name in ("m", "m2")}
    assert summaries["m"] >= 1 and summaries["m2"] == 0


def model_info_bounds_only_the_summary(fake_llm, tmp_path, caplog):
    """Under model_info(8000, 500) the turns ask for 8,192 tokens and the summaries for no more than
    500; set_model with a new name and only max_tokens leaves a window of 200,000."""
    kept = exchanges_after_set_model(fake_llm, "m", max_tokens=500)   # the same name changes nothing
    switched = exchanges_after_set_model(fake_llm, "m2", max_tokens=500)
    assert {body["max_tokens"] for body in kept + switched if not is_summary_request(body)} == {8192}
    summaries = [body["max_tokens"] for body in kept if is_summary_request(body)]
    assert summaries and max(summaries) <= 500
    assert not any(map(is_summary_request, switched))
    for method in (korvo.HarnessBuilder.model_info, korvo.AgentHarness.set_model):
        assert "not a turn's request: that asks for max_tokens (8192 unless" in " ".join(method.__doc__.split())


@pytest.mark.parametrize(
    "says, behaves",
    [
        pytest.param(["fails the task", "no handler registered for step"], composite_judge_without_a_handler,
                     id="composite-judge-without-a-handler"),
        pytest.param(["the condition-expression edges of the engine's own workflow",
                      "engines given one composite judge share its callables, and each is routed by its own edges"],
                     engines_sharing_a_composite_judge, id="composite-judge-shared-by-engines"),
        pytest.param(["a workflow of one step and no edges ends (succeeded) after that step without asking the judge"],
                     one_step_without_edges, id="one-step-without-edges"),
        pytest.param(["`cancel()` stops the step that runs, but not a Python judge that is deciding",
                      "the waiting `run()` returns only once that judge has returned",
                      "the step it judged keeps its record and its cost, and the cancel is recorded after it"],
                     cancel_while_a_judge_decides, id="cancel-while-a-judge-decides"),
        pytest.param(["Each `cancel()` adds one record of its own to `step_history()`, with no result and the "
                      'transition abort "cancelled: <reason>", after the records of the steps that finished, whenever '
                      "it comes (also during the next run of a step judged Retry, or after the task ended)"],
                     cancel_recorded_whenever_it_comes, id="cancel-recorded-whenever-it-comes"),
        pytest.param(["`restore_from_step` rewinds a task to a step's newest run, which the next `run()` starts again, "
                      "and keeps every finished run before it and no cancel's record",
                      "after a cancel during a run of the step that followed another run of it (on an edge to itself, "
                      'after a Retry, or after a Pause or a failure there, a "fail:..." answer or a move the workflow '
                      "refuses, that `resume()` took up again), and after a cancel while the task waited at the step "
                      "(paused, failed or idle), the run the cancel cut short or came before is the one started again"],
                     rewind_keeps_the_runs_before_the_one_it_starts_again, id="rewind-keeps-earlier-runs"),
        pytest.param(['(a list in place of the dictionary, a number as "op" and a key that its form does not have '
                      'included) makes `WorkflowEngine(...)` raise ValueError',
                      'the key takes True, False or None, and any other value (1, "yes") raises TypeError'],
                     undocumented_forms, id="undocumented-forms-refused"),
        pytest.param(["warned about and returned too"], repeated_skill_name, id="repeated-skill-name"),
        pytest.param(["each prompt token is counted once", "korvo counts its input tokens as the prompt tokens less "
                      "the cached ones", "the answers a session keeps"], cached_tokens_counted_once, id="cached-tokens-once"),
        pytest.param(["a count in a stream that no count can be (negative, fractional, past 32 bits) is no count as "
                      "well, and the counts beside it stand"], counts_no_count_can_be, id="counts-no-count-can-be"),
        pytest.param(['a str (`"three"`, and `"3.0"` too)', "Neither is warned about"], price_given_as_a_str,
                     id="price-as-str"),
        pytest.param(["a misspelt key (`inptu_per_mtok`) is ignored"], misspelt_price_key, id="misspelt-price-key"),
        pytest.param(["negative, infinite or NaN counts as none", "with a warning"], negative_price,
                     id="negative-price"),
        pytest.param(["A failed model call adds no message", "the previous run's answer",
                      "the text the model sent with its last tool calls"],
                     last_response_after_a_failed_run, id="last-response-after-a-failed-run"),
        pytest.param(['"abort:..." ends the task as succeeded, "fail:..." fails it'], judge_abort_and_fail,
                     id="judge-abort-and-fail"),
        pytest.param(["executor calls only https URLs of those hosts",
                      "refuses a host that is or resolves to a loopback or private address",
                      '`allowed_schemes=["https", "http"]`', "`allow_private_ip_targets=True`"],
                     http_executor_defaults, id="http-executor-defaults"),
        pytest.param(["limits only the wait until the response starts", "never retried: with `retry(2, 100)` one request",
                      "read as whole seconds only", "an HTTP date, a negative, a fractional or an unreadable value "
                      "waits the base delay", "is waited as asked, however large (`abort()` ends the wait"],
                     time_outs_and_retry_after, id="time-outs-and-retry-after"),
        pytest.param(["Only a call whose response has not started is retried: an `error` event inside a stream of "
                      "status 200 ends the run, not retried, even an `overloaded_error` and even as the stream's first "
                      "event", "fails the run with the service's words (an overload's too"],
                     an_error_event_inside_a_stream_is_not_retried, id="error-event-not-retried"),
        pytest.param(["beside a thinking level a provider of `create_anthropic_provider` leaves a temperature other "
                      "than 1 out of its requests, with a warning"], no_temperature_beside_thinking,
                     id="no-temperature-beside-thinking"),
        pytest.param(["The allowlist checks the program word only", '`args` `[".", "-exec", "sh", "-c", "..."]` runs sh',
                      'and so does `["env"]` with `["sh", "-c", "..."]`',
                      '"[output truncated: N more bytes were dropped]", N counting every byte after the last one shown',
                      "Each output stream is cut at `max_output_bytes`, an argument of the executor "
                      "(`create_shell_executor(commands, max_output_bytes=1048576)`, 1 MiB by default)"],
                     the_shell_allowlist_checks_the_program_word_only, id="shell-allowlist-and-output"),
        pytest.param(["`env` belongs to the trusted definition as much as the allowlist",
                      "`NODE_OPTIONS`, `GIT_CONFIG_COUNT` with `GIT_CONFIG_KEY_0` and `GIT_CONFIG_VALUE_0`, "
                      "`TAR_OPTIONS`, `LESSOPEN`, `PYTHONPATH`, `HOME`) or read files of the caller's choosing "
                      "(`TZDIR`, `LOCPATH`)", "`PERL5OPT`"],
                     env_belongs_to_the_trusted_definition, id="shell-env-is-trusted"),
        pytest.param(["The note is there whenever it fits in `max_output_bytes`, the output before it cut to the "
                      "room it leaves (none at all when the note fills it); only a `max_output_bytes` smaller than the "
                      "note (as it reads with nothing shown before it: for \"head\" it then counts every byte) leaves it "
                      "out, and the text then has only the `stdout_truncated` (or `stderr_truncated`) flag to say so"],
                     the_note_is_there_whenever_it_fits, id="note-whenever-it-fits"),
        pytest.param(["A host that reaps children it did not start takes them from it",
                      "or `signal.signal(signal.SIGCHLD, signal.SIG_IGN)`, a command fails with \"No child processes\"",
                      "what it started in the background may go on running"],
                     a_host_that_reaps_children_it_did_not_start, id="host-that-reaps-children"),
        pytest.param(["`skill_read` needs /proc"], skill_read_needs_proc, id="skill-read-needs-proc"),
        pytest.param(["`delete_branch(leaf)` takes any entry, not only a leaf",
                      "the root of 7 entries on 2 branches leaves 0",
                      "When the cursor was on a deleted entry it moves to the entry the deleted part hung from",
                      "the session has no cursor and the next prompt starts a new conversation"],
                     delete_branch_takes_any_entry, id="delete-branch"),
        pytest.param(["A handler runs on the thread that made the record",
                      "must not call a korvo method that waits (`prompt()`, `message_count()`, `last_response()`",
                      "with a `QueueListener` running your handler"],
                     a_logging_handler_must_not_wait_on_korvo, id="logging-handler-must-not-wait"),
        pytest.param(["writes nothing of its turn to the session, its prompt included", "to try again, prompt again"],
                     nothing_of_a_run_failed_at_its_first_call_is_written, id="failed-first-call-writes-nothing"),
        pytest.param(["the API key and the user name, password and query values of the base URL",
                      "a query stays at the end of the request URL, after the path"],
                     credentials_of_the_base_url, id="credentials-of-the-base-url"),
        pytest.param(["A task runs in one engine at a time", "the `run()` of another engine over the same store",
                      'raises RuntimeError "run: task is already running (concurrent run() detected)" at once',
                      "`list_tasks` and `restore` work as ever meanwhile",
                      "An engine restored before or during another engine's run holds the task as it was then",
                      'its `run()` raises RuntimeError "run: task was changed by another engine since this one '
                      'restored or saved it; restore it again" at once and does nothing',
                      "rather than running steps again (so does its `resume()`)",
                      "an engine's own saves (its runs, resumes and cancels) never count as such a change",
                      "configuring it again (a `with_*` call, `with_task_store` of its own store by any path, after "
                      "another store, or at its new name after its directory was renamed, included) does not make it "
                      "forget its copy",
                      "An engine never writes over a run it did not make: its `cancel()`, `checkpoint()` and "
                      "`resume()` raise that same error rather than save its stale copy",
                      'while another engine runs the task they raise the "already running" error, as does '
                      "`WorkflowEngine.restore_from_step`",
                      "Unlinking, renaming or replacing either file while the task runs lets no second runner in",
                      "`list_tasks` lists only tasks whose definition is stored beside their state",
                      "Once the task's directory is gone, the `run()`, `cancel()`, `checkpoint()` and `resume()` of "
                      'an engine that read or wrote the task there raise RuntimeError "run: task is no longer in the '
                      "task store where this engine restored or saved it; give the engine another task store to save "
                      'it there" and make nothing of the task again, not even a lock file',
                      "a copy of the directory, which carries the file along (`cp -a`, rsync, a backup put back), is "
                      "a new store with an identity of its own",
                      "Renamed or moved with `mv` within its file system, the directory is the same store",
                      "So do they once the store's directory is gone, the engine given its path again "
                      "(`with_task_store`), whatever stands there since: nothing, a new empty directory or another "
                      "store without the task", "A store's directory is known by an identity that it holds in the file `..store-id`",
                      "a new directory is a new store wherever it is made and whatever inode number the file system "
                      "gives it, but at the path of a store where the engine read or wrote its task"],
                     a_task_runs_in_one_engine_at_a_time, id="one-runner-at-a-time"),
        pytest.param(["But where the task in a store new to the engine holds steps that this engine has not run",
                      'raise the "changed by another engine" error there and touch nothing, so that no step runs '
                      "twice over that run; restore the task from that store to go on",
                      "A backup of the store put back there holds the task as it was when the backup was made",
                      'they raise the "changed by another engine" error and touch nothing; restore the task from it '
                      "to go on from there"],
                     a_store_with_another_record_of_the_task_is_refused, id="another-record-of-the-task"),
        pytest.param(["Another engine's `run()` and another harness's `prompt()` run to their end from such a "
                      "callable, and from a pricing callback, as from a judge",
                      "a harness's `wait_for_idle()` and `wait_for_settled()` raise RuntimeError there"],
                     blocking_calls_from_a_pricing_callback, id="blocking-calls-from-a-pricing-callback"),
        pytest.param(["Removing both files lets no runner of the same process in either",
                      "makes no new lock file for them",
                      "a runner in another process then finds the task free and runs it, from the step under way",
                      "The first run finds out at its next save and stops there, writing nothing",
                      'RuntimeError "task store error: the lock files of the task were taken away while a run held '
                      'it, and another run holds it now: ..." while that run holds the task',
                      'with the "changed by another engine" error once it has saved the task and ended'],
                     both_lock_files_removed_while_a_task_runs, id="both-lock-files-removed"),
        pytest.param(["These changes are short, and take turns", "waits for it to end, and so does a `run()`",
                      'only a run makes them (or another `run()`) raise "already running"',
                      "The store numbers each checkpoint after the highest number it holds for the task",
                      "engines that checkpoint one task never save two under one number",
                      "The file in `..run-locks` is there while a run holds the task: the run removes it as it ends",
                      "You may remove by hand any file there whose task no run holds"],
                     short_changes_take_turns, id="short-changes-take-turns"),
        pytest.param(["links the system's libcurl, RE2, libidn2 and OpenSSL's libcrypto at run time",
                      "`libcurl4`, `libre2-9`, `libidn2-0` and `libssl3`"],
                     run_time_libraries, id="run-time-libraries"),
        pytest.param(["on whatever thread it runs", "a pricing callback under `prompt()` called off the main thread",
                      "neither sees the caller's values nor changes them"],
                     a_callback_on_the_waiting_thread_keeps_to_its_own_context, id="callback-context-on-waiting-thread"),
        pytest.param(["When its run fails it says why once and exits with status 1"],
                     the_demo_exits_non_zero_when_its_run_failed, id="demo-exit-status"),
        pytest.param(["""`make test PYTEST_ARGS='-m "not real_model"'` leaves the real-model tests out""",
                      "`PYTEST_ARGS` gives pytest its arguments, and one pytest run then takes them all"],
                     make_test_takes_pytest_arguments, id="make-test-takes-pytest-arguments"),
        pytest.param(["run in a pytest process of their own beside the others",
                      "their output goes to a log in `build/` meanwhile, and follows the others' once they have "
                      "ended, the rest as it comes, with its own closing line",
                      "A TERM, HUP or INT (Ctrl-C) stops both runs at once", "How long:",
                      "With the real-model tests beside the others, the Python tests took"],
                     the_real_model_tests_run_beside_the_others, id="real-model-tests-beside-the-others"),
        pytest.param(["A TERM, HUP or INT sent to make's own process alone (`kill <pid>`, a supervisor) during "
                      "`make test` or `make demo` stops the work as Ctrl-C does, in every phase: the build, the C++ "
                      "tests, both pytest runs, the demo. Make then ends by that signal",
                      "a killed make has its step stopped as on a TERM", "through `scripts/recipe-shell.sh`",
                      "each step runs in a process group of its own, and has ended once every process in that "
                      "group has", "a step runs in make's group"],
                     make_stops_on_a_signal_to_make_alone, id="make-stops-on-a-signal-to-make-alone"),
        pytest.param(["Two makes at once on one build tree take turns at each step, and a signal to the one that "
                      "waits stops it alone"],
                     make_waiting_for_the_build_tree_stops_alone, id="make-waiting-for-the-build-tree"),
        pytest.param(["A rule matches the text of a call's arguments, not what the shell will run",
                      "`r''m`", "`rm$IFS-rf`", "Rules are a filter on text, not a sandbox"],
                     rules_match_text_not_what_runs, id="rules-match-text"),
        pytest.param(["or a quarter of the context window when that is smaller: with `model_info(8000, 500)` both are "
                      "2,000, so a summary is asked for once the history passes 6,000 tokens",
                      'with a RuntimeError that begins "auto_compact cannot work with" and names them'],
                     compaction_in_a_small_window, id="compaction-in-a-small-window"),
        pytest.param(["Only a summary its model finished is kept", "fails the compaction and so its prompt",
                      "A summary the model stopped at its answer limit is finished as the service sees it, and is "
                      "kept as it stands, with a warning on the `korvo` logger"],
                     a_summary_at_its_answer_limit_is_kept, id="a-summary-at-its-answer-limit-is-kept"),
        pytest.param(['scales them with it (`set_model("m2", context_window=16000)` makes them 4,000)',
                      "but at most 4,096 tokens, what a summary needs, and at most a quarter of the window",
                      "the oldest entries that fit, up to the start of an exchange, are summarised and the rest stays "
                      "as it is for the next compaction",
                      'its text is cut in the middle ("[... N bytes cut ...]")'],
                     a_summary_fits_its_model, id="a-summary-fits-its-model"),
        pytest.param(["is judged by the service's own count, not by that estimate of 4 bytes a token alone",
                      "and also whenever its request would not fit the window",
                      "all of it is summarised and the conversation goes on after the summary alone",
                      "and the next prompt compacts first, keeping at most half the history"],
                     the_service_count_judges_the_conversation, id="the-service-count-judges-the-conversation"),
        pytest.param(["(in the words of the table below, or with status 413 whatever the words)",
                      "that total less the `max_tokens` the request asked for; never an answer limit, a window or a "
                      "request id",
                      '| "you requested T tokens" alone | input T less the request\'s `max_tokens` |'],
                     a_refusal_is_read_by_its_wording, id="a-refusal-is-read-by-its-wording"),
        pytest.param(["a count above the window is none an answered request can have held",
                      "(4,096 - 81 - 300) / 2 - 300 = 1,557",
                      "A `before_compact` hook's context gives the figures the harness judges by"],
                     figures_that_cannot_be_true, id="figures-that-cannot-be-true"),
        pytest.param(["and when it comes during the run's last turn (while the final answer streams)"],
                     steer_during_the_final_answer, id="steer-during-the-final-answer"),
        pytest.param(["one sent while the prompt compacts or asks its before-run hooks joins the run's first request, "
                      "after the prompt's own message; a `follow_up` sent then waits for the run",
                      "a steer or follow-up sent to a prompt that then fails or is aborted before its run is lost with it",
                      "`set_model`, `set_tools` and `set_thinking_level` also record an entry in the session, in the "
                      "order they were called: at once, a hook's call while a prompt compacts or asks its before-run "
                      "hooks too, and during a run (or a branch operation) at the run's next turn end or its end"],
                     sent_while_a_prompt_prepares, id="sent-while-a-prompt-prepares"),
        pytest.param(["`set_model(model, context_window=None, max_tokens=None)` switches the model, with its context "
                      "window and answer limit when they are given",
                      "the current model's name again changes nothing, its window and limit included, so a new window "
                      "comes with a new name", "`set_model` with a new name and window scales them with it"],
                     a_new_window_comes_with_a_new_name, id="a-new-window-comes-with-a-new-name"),
        pytest.param(["a window not given is 200,000 tokens, as without `model_info`, also when only `max_tokens` is "
                      "given", "The answer limit of `model_info(context_window, max_tokens)` bounds only the summary's "
                      "answer (below), never a turn's request, which carries `max_tokens` (8,192 unless the "
                      "builder's `max_tokens` or `set_max_tokens` sets it)"],
                     model_info_bounds_only_the_summary, id="model-info-bounds-only-the-summary"),
        pytest.param(["sub-agents when the step's `allowed_tools` list holds \"spawn_agent\" (its model is then offered "
                      "the five sub-agent tools `spawn_agent`, `message_subagent`, `await_subagent_reply`, "
                      "`query_subagent` and `abort_subagent`)"],
                     spawn_agent_brings_the_sub_agent_tools, id="spawn-agent-brings-the-sub-agent-tools"),
        pytest.param(["Writes and edits of one file that run at once in one process, such as the calls of one answer, "
                      "take turns, through one name, a symbolic link or several hard links alike: each lands on what "
                      "the one before it left",
                      "may leave its temporary file, or, in place, a part of its content in the file",
                      "the next write of that file removes every such temporary file beside it that no living "
                      "writer holds"],
                     writes_of_one_file_at_once, id="writes-of-one-file-at-once"),
    ],
)
def test_the_readme_says_what_the_module_does(says, behaves, fake_llm, tmp_path, caplog):
    text = " ".join(README.read_text().split())
    assert [phrase for phrase in says if phrase not in text] == []
    behaves(fake_llm, tmp_path, caplog)
