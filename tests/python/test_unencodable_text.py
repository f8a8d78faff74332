"""A str that UTF-8 cannot hold (a lone surrogate) fails the same clear way wherever the module
reads one: as an argument, in a dictionary, or as a callback's answer; and the text of a callback's
exception, whatever it holds (a NUL too), reaches every place it is shown whole."""

import logging
import tempfile

import korvo
import pytest
from fake_llm import answers, tool_result_of
from workflow_support import engine, provider, two_steps, workflow

BAD = "a\udc80b"
SAID = "'utf-8' codec can't encode character '\\udc80' in position 1: surrogates not allowed"


def step(**keys):
    return {"id": "a", "name": "A", "prompt": "p", **keys}


def make_engine(entry="a", steps=None, edges=()):
    return engine({"entry_step": entry, "steps": steps or [step()], "edges": list(edges)}, korvo.create_judge(str))


def idle_engine():
    return engine(two_steps(), korvo.create_judge(str))


def idle_harness():
    return korvo.HarnessBuilder("m").provider("*", provider()).build()


ARGUMENTS = {
    "entry_step": lambda: make_engine(entry=BAD),
    "step id": lambda: make_engine(steps=[step(id=BAD)]),
    "step name": lambda: make_engine(steps=[step(name=BAD)]),
    "step executor": lambda: make_engine(steps=[{"id": "a", "name": "A", "executor": BAD}]),
    "step prompt": lambda: make_engine(steps=[step(prompt=BAD)]),
    "allowed tool": lambda: make_engine(steps=[step(allowed_tools=[BAD])]),
    "edge from": lambda: make_engine(edges=[{"from": BAD, "to": "a"}]),
    "edge to": lambda: make_engine(edges=[{"from": "a", "to": BAD}]),
    "label condition": lambda: make_engine(edges=[{"from": "a", "to": "a", "condition": BAD}]),
    "pricing table key": lambda: korvo.create_pricing_provider({BAD: {}}),
    "builder model": lambda: korvo.HarnessBuilder(BAD),
    "builder system prompt": lambda: korvo.HarnessBuilder("m").system_prompt(BAD),
    "builder thinking level": lambda: korvo.HarnessBuilder("m").thinking_level(BAD),
    "provider pattern": lambda: korvo.HarnessBuilder("m").provider(BAD, provider()),
    "provider key": lambda: korvo.create_anthropic_provider(BAD),
    "tool name": lambda: korvo.create_tool(BAD, "", "{}", str),
    "tool schema": lambda: korvo.create_tool("t", "", BAD, str),
    "schema format": lambda: korvo.create_json_schema_format("f", BAD),
    "os env": lambda: korvo.create_os_env(BAD),
    "shell executor command": lambda: korvo.create_shell_executor([BAD]),
    "composite judge step": lambda: korvo.create_composite_judge().on(BAD, str),
    "prompt": lambda: idle_harness().prompt(BAD),
    "steer": lambda: idle_harness().steer(BAD),
    "pause reason": lambda: idle_engine().pause(BAD),
    "context variable": lambda: idle_engine().set_context_variable(BAD, 1),
    "executor name": lambda: idle_engine().with_executor(BAD, korvo.create_executor(str)),
}


@pytest.mark.parametrize("call", ARGUMENTS.values(), ids=ARGUMENTS.keys())
def test_an_unencodable_str_is_refused_naming_the_character(call):
    with pytest.raises(UnicodeEncodeError) as raised:
        call()
    assert str(raised.value) == SAID


def executor_answering(answer):
    wf = workflow([{"id": "a", "name": "A", "executor": "x"}], [])
    return engine(wf, korvo.create_judge(lambda c: "abort: done")).with_executor("x", korvo.create_executor(lambda c: answer))


ANSWERS = {
    "executor output": (lambda: executor_answering({"output": BAD}), "executor callback error: "),
    "judge decision": (lambda: engine(two_steps(), korvo.create_judge(lambda c: BAD)), "judge callback error: "),
}


@pytest.mark.parametrize(("make", "prefix"), ANSWERS.values(), ids=ANSWERS.keys())
def test_an_unencodable_answer_fails_the_task_saying_why(make, prefix):
    with pytest.raises(RuntimeError) as raised:
        make().run()
    text = str(raised.value)
    assert text.startswith("task failed: ") and text.endswith(prefix + "UnicodeEncodeError: " + SAID)


@pytest.mark.parametrize("answer", [BAD, {"content": [{"type": "text", "text": BAD}]}], ids=["str", "text block"])
def test_a_tool_answering_unencodable_text_tells_the_model_why(fake_llm, answer):
    fake_llm.enqueue(
        answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "t", "input": {}}}), answers.anthropic_text("ok")
    )
    llm = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    tool = korvo.create_tool("t", "", "{}", lambda args, ctx: answer)
    korvo.HarnessBuilder("m").provider("*", llm).tool(tool).build().prompt("go")
    assert tool_result_of(fake_llm.requests[1].json()) == ("tool execution failed: UnicodeEncodeError: " + SAID, True)


class NamedBadly(Exception):
    """A class whose __qualname__ UTF-8 cannot hold (Python lets one assign it); messages show it
    with the character escaped."""


NamedBadly.__qualname__ = BAD
SHOWN = "a\\udc80b"


def raise_named_badly(*args):
    raise NamedBadly("boom")


def answer_named_badly(*args):
    return NamedBadly()


def tool_outcome(fake_llm, callback):
    fake_llm.enqueue(
        answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "t", "input": {}}}), answers.anthropic_text("ok")
    )
    llm = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    korvo.HarnessBuilder("m").provider("*", llm).tool(korvo.create_tool("t", "", "{}", callback)).build().prompt("go")
    return tool_result_of(fake_llm.requests[1].json())[0]


def task_failure(make):
    with pytest.raises(RuntimeError) as raised:
        make().run()
    return str(raised.value)


NAMED_BADLY = {
    "tool raises": (lambda llm: tool_outcome(llm, raise_named_badly), f"{SHOWN}: boom"),
    "tool answers": (lambda llm: tool_outcome(llm, answer_named_badly), f"'{SHOWN}' object is not an instance"),
    "executor raises": (lambda llm: task_failure(lambda: executor_answering(None).with_executor(
        "x", korvo.create_executor(raise_named_badly))), f"executor callback error: {SHOWN}: boom"),
    "executor answers": (lambda llm: task_failure(lambda: executor_answering(NamedBadly())),
                         f"executor callback error: TypeError: '{SHOWN}' object is not an instance of 'dict'"),
    "judge raises": (lambda llm: task_failure(lambda: engine(two_steps(), korvo.create_judge(raise_named_badly))),
                     f"judge callback error: {SHOWN}: boom"),
    "judge answers": (lambda llm: task_failure(lambda: engine(two_steps(), korvo.create_judge(answer_named_badly))),
                      f"judge callback error: TypeError: '{SHOWN}' object is not an instance of 'str'"),
}


@pytest.mark.parametrize(("outcome", "said"), NAMED_BADLY.values(), ids=NAMED_BADLY.keys())
def test_a_class_named_with_an_unencodable_str_is_shown_escaped(fake_llm, outcome, said):
    text = outcome(fake_llm)
    assert said in text and "Unable to cast" not in text and "panicked" not in text


def test_set_tools_refuses_an_object_of_a_class_named_with_an_unencodable_str():
    with pytest.raises(TypeError) as raised:
        idle_harness().set_tools([NamedBadly()])
    assert str(raised.value) == f"'{SHOWN}' object is not an instance of 'Tool'"


class Text(str):
    pass


class SaysASubclass(Exception):
    def __str__(self):
        return Text("bad \udcff here")


class CannotSay(Exception):
    def __str__(self):
        raise RuntimeError("no words")


class SaysANumber(Exception):
    def __str__(self):
        return 5


# What str() of the exception gives, as a tool's failure shows it: a message UTF-8 cannot hold
# comes with the characters escaped, as a class name does.
MESSAGES = {
    "lone surrogate": (ValueError("bad \udcff here"), "ValueError: bad \\udcff here"),
    "surrogates of a pair, apart": (ValueError("\ud83d\ude00!"), "ValueError: \\ud83d\\ude00!"),
    "str subclass": (SaysASubclass(), "SaysASubclass: bad \\udcff here"),
    "and a class name": (NamedBadly("bad \udcff here"), f"{SHOWN}: bad \\udcff here"),
    "str() fails": (CannotSay(), "CannotSay: <exception str() failed>"),
    "str() answers no str": (SaysANumber(), "SaysANumber: <exception str() failed>"),
    "NUL inside": (ValueError("before\x00after"), "ValueError: before\x00after"),
}


def raising(error):
    def callback(*args):
        raise error

    return callback


@pytest.mark.parametrize(("error", "shown"), MESSAGES.values(), ids=MESSAGES.keys())
def test_a_tool_raising_an_unencodable_message_shows_it_escaped(fake_llm, error, shown):
    assert tool_outcome(fake_llm, raising(error)) == "tool execution failed: " + shown


def handled_by_step(callback):
    judge = korvo.create_composite_judge()
    judge.on("a", callback)
    return engine(two_steps(), judge)


def anthropic(fake_llm):
    return korvo.create_anthropic_provider("key", base_url=fake_llm.url)


def step_builder_failure(fake_llm, callback):
    wf = workflow([{"id": "a", "name": "A", "prompt": "p"}], [])
    with tempfile.TemporaryDirectory() as sessions:
        judge = korvo.create_judge(lambda context: "abort: done")
        e = korvo.WorkflowEngine(wf, anthropic(fake_llm), "m", judge, session_base_dir=sessions)
        with pytest.raises(korvo.NativePanicError) as raised:
            e.with_step_builder("a", callback).run()
    return [str(raised.value)]


def warnings_of(caplog, run):
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="korvo"):
        run()
    return [record.getMessage() for record in caplog.records]


def harness_calling_a_tool(fake_llm, **settings):
    fake_llm.enqueue(
        answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "t", "input": {}}}), answers.anthropic_text("ok")
    )
    builder = korvo.HarnessBuilder("m").provider("*", anthropic(fake_llm))
    builder = builder.tool(korvo.create_tool("t", "", "{}", lambda args, ctx: "done"))
    for name, args in settings.items():
        builder = getattr(builder, name)(*args)
    return builder.build()


def failed_run(fake_llm, caplog, hook):
    """Runs that `hook` ends: what prompt raises, or its warning and error event; what
    prompt_and_collect raises."""
    harness = harness_calling_a_tool(fake_llm, hooks=[[hook]])
    events = harness.events(timeout_ms=300)
    texts = []

    def run():
        try:
            harness.prompt("go")
        except RuntimeError as raised:  # a run that cannot start
            texts.append(str(raised))

    texts += warnings_of(caplog, run)
    texts += [event["message"] for event in events if event["type"] == "error"]
    fake_llm.reset()
    harness_calling_a_tool(fake_llm)  # the answers again
    with pytest.raises(RuntimeError) as raised:
        harness.prompt_and_collect("go")
    texts.append(str(raised.value))
    assert len(texts) in (2, 3)
    return texts


def warned_in_a_run(fake_llm, caplog, **settings):
    harness = harness_calling_a_tool(fake_llm, **settings)
    return warnings_of(caplog, lambda: harness.prompt("go"))[:1]


PRICES = korvo.create_pricing_provider({"m": {"input_per_mtok": 1_000_000.0}})

# Where the text of an exception a callback raised shows, with what stands before it there.
EXCEPTION_SHOWN = {
    "tool result": (lambda llm, log, cb: [tool_outcome(llm, cb)], "tool execution failed: "),
    "executor": (lambda llm, log, cb: [task_failure(lambda: executor_answering(None).with_executor(
        "x", korvo.create_executor(cb)))], "executor callback error: "),
    "judge": (lambda llm, log, cb: [task_failure(lambda: engine(two_steps(), korvo.create_judge(cb)))],
              "judge callback error: "),
    "composite judge handler": (lambda llm, log, cb: [task_failure(lambda: handled_by_step(cb))],
                                "judge callback error: "),
    "step builder": (lambda llm, log, cb: step_builder_failure(llm, cb), "Python callback panicked: "),
    "before-run hook": (lambda llm, log, cb: failed_run(llm, log, korvo.create_before_run_hook(cb)), "internal: "),
    "transform-context hook": (lambda llm, log, cb: failed_run(llm, log, korvo.create_transform_context_hook(cb)),
                               "internal: "),
    "prepare-next-turn hook": (lambda llm, log, cb: failed_run(llm, log, korvo.create_prepare_next_turn_hook(cb)),
                               "internal: "),
    "observing hook": (lambda llm, log, cb: warned_in_a_run(llm, log, hooks=[[korvo.create_before_turn_hook(cb)]]),
                       "BeforeTurnHook error: "),
    "approval hook": (lambda llm, log, cb: warned_in_a_run(llm, log, hooks=[[korvo.create_before_tool_call_hook(cb)]]),
                      "BeforeToolCallHook error: "),
    "pricing callback": (lambda llm, log, cb: warned_in_a_run(
        llm, log, pricing=[korvo.create_pricing_provider_callback(cb)]), "pricing callback for model 'm' failed: "),
    "budget-exceeded hook": (lambda llm, log, cb: warned_in_a_run(
        llm, log, pricing=[PRICES], budget=[0.5, korvo.create_budget_exceeded_hook(cb)]), "BudgetExceededHook error: "),
}


@pytest.mark.parametrize(("error", "shown"), MESSAGES.values(), ids=MESSAGES.keys())
@pytest.mark.parametrize(("outcome", "prefix"), EXCEPTION_SHOWN.values(), ids=EXCEPTION_SHOWN.keys())
def test_the_text_of_a_callback_exception_is_shown_whole_wherever_it_goes(fake_llm, caplog, outcome, prefix, error, shown):
    texts = outcome(fake_llm, caplog, raising(error))
    assert texts and [text for text in texts if not text.endswith(prefix + shown)] == []


class Nameless:
    pass


Nameless.__qualname__ = "before\x00after"

# Errors that quote what a callback answered keep the whole of it too.
ANSWER_QUOTED = {
    "hook decision": (lambda llm, log: warned_in_a_run(llm, log, hooks=[[korvo.create_before_tool_call_hook(
        lambda ctx: "before\x00after")]]), "BeforeToolCallHook error: ValueError: unknown decision: before\x00after"),
    "tool content type": (lambda llm, log: [tool_outcome(llm, lambda args, ctx: {"content": [{"type": "before\x00after"}]})],
                          "ValueError: unsupported content block type: before\x00after"),
    "class of an executor's answer": (lambda llm, log: [task_failure(lambda: executor_answering(Nameless()))],
                                      "TypeError: 'before\x00after' object is not an instance of 'dict'"),
}


@pytest.mark.parametrize(("outcome", "shown"), ANSWER_QUOTED.values(), ids=ANSWER_QUOTED.keys())
def test_an_error_quoting_a_callback_answer_keeps_it_whole(fake_llm, caplog, outcome, shown):
    texts = outcome(fake_llm, caplog)
    assert texts and [text for text in texts if not text.endswith(shown)] == []
