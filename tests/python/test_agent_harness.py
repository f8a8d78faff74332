import _thread
import json
import socket
import threading
import time

import korvo
import pytest
from fake_llm import answers
from watchdog_support import leave_with_blocks_beside_a_watchdog

USAGE_KEYS = [
    "total_input_tokens",
    "total_output_tokens",
    "total_cache_read_tokens",
    "total_cache_write_tokens",
    "total_reasoning_tokens",
    "total_cost",
    "by_model",
]


@pytest.fixture
def harness(fake_llm):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    return korvo.HarnessBuilder("m").provider("*", provider).build()


def tool_call(name, call_id="toolu_1"):
    return answers.anthropic_stream({"tool_use": {"id": call_id, "name": name, "input": {}}})


def harness_with_tool(fake_llm, name, callback):
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    return korvo.HarnessBuilder("m").provider("*", provider).tool(korvo.create_tool(name, "", "{}", callback)).build()


def stalled():
    """An answer whose head arrives only when the server stops."""
    return dict(answers.anthropic_text("late"), delay=60)


def wait_for_requests(fake_llm, count, seconds=30):
    deadline = time.monotonic() + seconds
    while len(fake_llm.requests) < count:
        assert time.monotonic() < deadline, f"{len(fake_llm.requests)} of {count} requests reached the server"
        time.sleep(0.001)


def start_prompt(harness, text="hi", wait_for="turning"):
    """Runs a prompt on another thread, by default until the harness is turning; returns the
    thread and the list its outcome lands in."""
    outcome = []

    def run():
        try:
            outcome.append(harness.prompt(text))
        except Exception as error:  # noqa: BLE001 - the test inspects it
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    while wait_for and harness.phase() != wait_for and thread.is_alive():
        time.sleep(0.01)
    return thread, outcome


def test_a_fresh_harness(harness):
    assert repr(harness) == "AgentHarness(model=m, phase=idle)"
    assert harness.phase() == "idle"
    usage = harness.usage()
    assert list(usage) == USAGE_KEYS
    assert usage == {key: 0 for key in USAGE_KEYS[:5]} | {"total_cost": 0.0, "by_model": {}}
    assert isinstance(usage["total_cost"], float)
    harness.wait_for_idle()
    harness.wait_for_settled()
    assert harness.abort() is None


def test_prompt_counts_usage_into_a_fresh_dict_each_time(fake_llm, harness):
    fake_llm.enqueue(answers.anthropic_text("Hello", usage={"input_tokens": 12, "output_tokens": 3}))
    assert harness.prompt("hi") is None
    first = harness.usage()
    assert (first["total_input_tokens"], first["total_output_tokens"], first["by_model"]) == (12, 3, {})
    first["total_input_tokens"] = 99
    assert harness.usage()["total_input_tokens"] == 12
    harness.reset_usage()
    assert harness.usage()["total_input_tokens"] == 0


def test_a_failing_model_call_still_returns_none(fake_llm, harness):
    fake_llm.enqueue(answers.error(401, {"type": "error", "error": {"type": "authentication_error", "message": "bad"}}))
    assert harness.prompt("hi") is None
    assert harness.phase() == "idle"


def closed_port_url():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}"


RUN_FAILED = "[tessel_agent::harness] run ended with an error: "


def failed_run_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "korvo" and r.getMessage().startswith(RUN_FAILED)]


@pytest.mark.parametrize(
    "make_provider, refusal, warning",
    [
        (korvo.create_anthropic_provider,
         answers.error(401, {"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}}),
         "llm provider error: unauthorized (the service said: invalid x-api-key)"),
        (lambda key, base_url: korvo.create_openai_provider(key, base_url=base_url + "/v1"),
         answers.error(401, {"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}}),
         "llm provider error: unauthorized (the service said: Incorrect API key provided)"),
        (korvo.create_anthropic_provider, answers.error(403, "<html>Forbidden by the proxy</html>\n"),
         "llm provider error: forbidden (the service said: <html>Forbidden by the proxy</html>)"),
        # The fixed text holds the body already: it is not repeated.
        (korvo.create_anthropic_provider, answers.error(400, {"type": "error", "error": {"message": "bad field"}}),
         'llm provider error: invalid request: {"type":"error","error":{"message":"bad field"}}'),
        # A 413 whose body holds nothing but blanks is a bare one, on either protocol.
        *[(make_provider, answers.error(413, " \r\n\t \n"), "llm provider error: invalid request: request_too_large")
          for make_provider in (korvo.create_anthropic_provider,
                                lambda key, base_url: korvo.create_openai_provider(key, base_url=base_url + "/v1"))],
        (korvo.create_anthropic_provider, answers.error(413, "\n  Payload Too Large \r\n"),
         "llm provider error: invalid request: request_too_large: Payload Too Large"),
    ],
)
def test_a_failed_run_warns_once_with_what_the_service_said(fake_llm, caplog, make_provider, refusal, warning):
    """prompt() returns None, as before, but the failure is no longer silent."""
    harness = korvo.HarnessBuilder("m").provider("*", make_provider("key", base_url=fake_llm.url)).build()
    fake_llm.enqueue(refusal)
    events = harness.events(timeout_ms=10_000)
    assert harness.prompt("hi") is None
    assert failed_run_warnings(caplog) == [RUN_FAILED + warning]
    assert [r.levelname for r in caplog.records if r.getMessage().startswith(RUN_FAILED)] == ["WARNING"]
    # The error event keeps the fixed text.
    error = next(e for e in events if e["type"] == "error")
    assert error["message"] == warning.split(" (the service said")[0]


def test_every_road_of_a_failed_run_warns_once(caplog):
    harness = korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("k", base_url=closed_port_url())).build()
    assert harness.prompt("hi") is None
    assert harness.continue_run() is None
    with pytest.raises(RuntimeError, match="^llm provider error: network error: "):
        harness.prompt_and_collect("again")
    network_error = RUN_FAILED + "llm provider error: network error: Failed to connect to 127.0.0.1 port "
    prompted, continued, collected = failed_run_warnings(caplog)
    assert prompted.startswith(network_error) and collected.startswith(network_error)
    # The failed prompt left no message behind, so the continuation is refused before it is sent.
    assert continued == RUN_FAILED + "llm provider error: invalid request: Anthropic requires at least one user message"
    assert harness.last_response() == ""


def compacting_harness(fake_llm):
    """A harness whose next prompt compacts: the second answer's 500 output tokens pass the threshold
    of 100 (window 1000, reserve 900)."""
    harness = (korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
               .auto_compact(True).model_info(1000, 100).compaction_reserve_tokens(900)
               .compaction_keep_recent_tokens(10).build())
    fake_llm.enqueue(answers.anthropic_text("a"), answers.anthropic_text("b", usage={"input_tokens": 1, "output_tokens": 500}))
    harness.prompt("first")
    harness.prompt("second")
    return harness


@pytest.mark.parametrize(
    "road, what",
    [
        (lambda h: h.prompt("third"), "compaction failed"),
        (lambda h: h.generate_branch_summary(h.read_active_path()[-1]["id"]), "branch summary failed"),
    ],
    ids=["compaction", "branch-summary"],
)
def test_a_failed_summary_warns_once_with_what_the_service_said(fake_llm, caplog, road, what):
    harness = compacting_harness(fake_llm)
    fake_llm.enqueue(answers.error(401, {"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}}))
    events = harness.events(timeout_ms=300)
    with pytest.raises(RuntimeError, match="^summary model call failed: unauthorized$"):
        road(harness)
    warnings = [r.getMessage() for r in caplog.records if r.name == "korvo" and r.levelname == "WARNING"]
    assert warnings == [
        f"[tessel_agent::harness] {what}: summary model call failed: unauthorized (the service said: invalid x-api-key)"
    ]
    assert [e["error"] for e in events if e["type"] == "compaction_end"] == (
        ["summary model call failed: unauthorized"] if what == "compaction failed" else []
    )


def test_an_aborted_compaction_is_no_failure_to_warn_of(fake_llm, caplog):
    harness = compacting_harness(fake_llm)
    fake_llm.enqueue(stalled())

    def abort_once_asked():
        while len(fake_llm.requests) < 3:
            time.sleep(0.01)
        harness.abort()

    threading.Thread(target=abort_once_asked, daemon=True).start()
    with pytest.raises(RuntimeError, match="aborted"):
        harness.prompt("third")
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == []


class Gate:
    """Holds the prompt under test at one point before its first turn: once armed, the point says it
    was reached and waits for its release, or aborts the harness itself and goes on."""

    def __init__(self):
        self.armed = False
        self.harness = None
        self.reached, self.release, self.finished = threading.Event(), threading.Event(), threading.Event()

    def hold(self, answer, unarmed=None):
        def point(ctx=None):
            if not self.armed:
                return unarmed
            self.reached.set()
            self.release.wait(60)
            self.finished.set()
            return answer
        return point

    def abort(self, answer, unarmed=None):
        def point(ctx=None):
            if not self.armed:
                return unarmed
            self.harness.abort()
            self.reached.set()
            self.finished.set()
            return answer
        return point


def held_summary(gate):
    def route(request):
        if not gate.armed:
            return None
        gate.hold(None)()
        return answers.anthropic_text("older turns")
    return route


# Where the abort comes: while a point waits (from the test's thread), or from inside a point,
# which then goes on (to the next hook of its kind). A held point answers what would change the
# run: a system prompt, a compaction.
ABORT_POINTS = {
    "before-run-hook-held": (False, lambda gate: gate.hold({"system_prompt": "abandoned"})),
    "before-run-hook-aborts": (False, lambda gate: gate.abort({"system_prompt": "abandoned"})),
    "summary-call-held": (True, None),
    "before-compact-hook-held": (True, lambda gate: gate.hold("compact", unarmed="skip")),
    "before-compact-hook-aborts": (True, lambda gate: gate.abort("proceed", unarmed="skip")),
}


@pytest.mark.parametrize("point", list(ABORT_POINTS))
def test_an_abort_before_the_first_turn_ends_the_prompt_at_once(fake_llm, point):
    """abort() while a prompt compacts or asks its before-run hooks: the prompt raises "aborted" at
    once, the model is asked nothing more, no tool runs, no later hook is asked and the session
    is left as it was; the phase says "turning" or "compacting" meanwhile, never "idle"."""
    compacts, make_point = ABORT_POINTS[point]
    gate, later_hook, ran = Gate(), [], []
    hooks = [korvo.create_before_run_hook(lambda ctx: later_hook.append(ctx["prompt_text"]) if gate.armed else None)]
    if make_point and not compacts:
        hooks.insert(0, korvo.create_before_run_hook(make_point(gate)))
    elif make_point:
        later_compact_hook = korvo.create_before_compact_hook(
            lambda ctx: (later_hook.append("compact") or "proceed") if gate.armed else "skip")
        hooks[:0] = [korvo.create_before_compact_hook(make_point(gate)), later_compact_hook]
    builder = (korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
               .tool(korvo.create_tool("lookup", "", "{}", lambda args, ctx: ran.append(args) or "found"))
               .hooks(hooks))
    if compacts:
        # The third prompt compacts: the second answer's 500 output tokens pass the threshold of
        # 100 (window 1000, reserve 900).
        builder = (builder.auto_compact(True).model_info(1000, 100).compaction_reserve_tokens(900)
                   .compaction_keep_recent_tokens(10))
    harness = gate.harness = builder.build()
    if compacts:
        fake_llm.enqueue(answers.anthropic_text("a"), answers.anthropic_text("b", usage={"output_tokens": 500}))
        harness.prompt("first")
        harness.prompt("second")
    if make_point is None:
        fake_llm.router = held_summary(gate)
    path = harness.read_active_path()
    asked_before = len(fake_llm.requests)
    if make_point is None:
        fake_llm.enqueue(answers.anthropic_text("older turns"))  # for the next prompt's compaction
    # What the model would answer if the run went on: a tool call, then its last answer.
    fake_llm.enqueue(tool_call("lookup"), answers.anthropic_text("done"))
    events = harness.events(timeout_ms=300)
    gate.armed = True
    thread, outcome = start_prompt(harness, "go", wait_for=None)
    try:
        assert gate.reached.wait(30)
        if not gate.finished.is_set():
            phase = "compacting" if compacts else "turning"
            assert harness.phase() == phase
            with pytest.raises(RuntimeError, match=rf"^harness is not idle \(current phase: {phase.capitalize()}\)$"):
                harness.prompt("again")
            harness.abort()
        thread.join(30)
        assert not thread.is_alive()
        # Back while what it was inside still waits.
        assert gate.finished.is_set() is point.endswith("aborts")
    finally:
        gate.release.set()
    assert gate.finished.wait(30)
    thread.join(30)
    assert [str(error) for error in outcome if isinstance(error, RuntimeError)] == ["aborted"]
    assert harness.phase() == "idle"
    # Nothing of the prompt came after the abort, also once what it was inside had ended.
    assert len(fake_llm.requests) - asked_before == (1 if make_point is None else 0)
    assert ran == [] and later_hook == []
    assert harness.read_active_path() == path
    seen = list(events)
    assert [e["type"] for e in seen if e["type"] in ("settled", "aborted", "agent_start")] == ["aborted"]
    # The harness's own events in their order: a compaction_end only ever answers its
    # compaction_start, so a compaction given up before it began (its hooks still deciding) sends
    # neither.
    began = ["compaction_start", "compaction_end: aborted"] if make_point is None else []
    compacting = [("turning", "compacting"), *began, ("compacting", "turning")] if compacts else []
    assert [(e["from"], e["to"]) if e["type"] == "phase_change"
            else e["type"] + (f": {e['error']}" if e["type"] == "compaction_end" else "")
            for e in seen if e["type"] in ("phase_change", "compaction_start", "compaction_end", "aborted")] == [
        ("idle", "turning"), *compacting, "aborted", ("turning", "idle")]
    # The harness goes on without what the abandoned point answered.
    gate.armed = False
    fake_llm.router = None
    assert harness.prompt("next") is None
    assert ran == [{}]
    last = fake_llm.requests[-1].json()
    assert "abandoned" not in str(last.get("system")) and "'go'" not in str(last["messages"])


def test_tools_set_by_a_before_run_hook_of_an_aborted_prompt_are_wrapped_once(fake_llm):
    """set_tools() while a prompt is in its before-run hooks, then an abort: the new tools stay, and
    each later run wraps them in the tool-call hooks once, not around the last run's wrapping."""
    ran, asked, prompts = [], [], []
    fresh = korvo.create_tool("lookup", "", "{}", lambda args, ctx: ran.append("fresh") or "found")

    def before_run(ctx):
        prompts.append(ctx["prompt_text"])
        if prompts == ["go"]:
            harness.set_tools([fresh])
            harness.abort()

    harness = (korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
               .tool(korvo.create_tool("lookup", "", "{}", lambda args, ctx: ran.append("old") or "found"))
               .hooks([korvo.create_before_run_hook(before_run),
                       korvo.create_before_tool_call_hook(lambda ctx: asked.append(ctx["tool_use_id"]) or "allow")])
               .build())
    with pytest.raises(RuntimeError, match="^aborted$"):
        harness.prompt("go")
    for _ in range(3):
        fake_llm.enqueue(tool_call("lookup"), answers.anthropic_text("done"))
        harness.prompt("again")
    assert ran == ["fresh"] * 3 and asked == ["toolu_1"] * 3


def described(payload):
    """A session entry in a few words: "user: <text>", "assistant", "model: m2", ..."""
    kind = payload["entry_type"]
    if kind == "message" and payload["role"] == "user":
        return "user: " + " ".join(block["text"] for block in payload["content"] if block["type"] == "text")
    if kind == "message":
        return payload["role"]
    shown = {"model_change": "model", "thinking_level_change": "thinking", "active_tools_change": "tools"}
    return f"{shown[kind]}: {payload.get('to', payload.get('active'))}"


def user_texts(request):
    """The user texts of an Anthropic request, in order (a content of one text may be a plain str)."""
    return [block if isinstance(block, str) else block["text"]
            for message in request.json()["messages"] if message["role"] == "user"
            for block in ([message["content"]] if isinstance(message["content"], str) else message["content"])
            if isinstance(block, str) or block["type"] == "text"]


def test_what_is_sent_before_the_run_reaches_it_in_the_order_made(fake_llm):
    """steer(), follow_up() and the recording setters called while a prompt compacts and asks its
    before-run hooks, where phase() says "compacting" and "turning": the steered messages join the
    run's first request after the prompt's own, the follow-up gives the run its next turn, the
    requests use the new model and tools, and the session holds each in the order made, the
    settings before the prompt they applied to. The tools set then are wrapped in the tool-call
    hooks once, in that run and in the later ones."""
    armed, ran, asked = [False], [], []
    fresh = korvo.create_tool("lookup", "", "{}", lambda args, ctx: ran.append("fresh") or "found")

    def before_compact(ctx):
        if armed[0]:
            harness.steer("steered while compacting")
            harness.set_model("m2")
        return "skip"

    def before_run(ctx):
        if armed[0]:
            harness.steer("steered before the run")
            harness.follow_up("followed")
            harness.set_thinking_level("low")
            harness.set_tools([fresh])

    harness = (korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
               .tool(korvo.create_tool("lookup", "", "{}", lambda args, ctx: ran.append("old") or "found"))
               .auto_compact(True)
               .hooks([korvo.create_before_compact_hook(before_compact), korvo.create_before_run_hook(before_run),
                       korvo.create_before_tool_call_hook(lambda ctx: asked.append(ctx["tool_use_id"]) or "allow")])
               .build())
    fake_llm.enqueue(answers.anthropic_text("a"))
    harness.prompt("first")
    first = len(harness.read_active_path())
    armed[0] = True
    # A tool call, then an answer after which only the follow-up gives the run another turn.
    fake_llm.enqueue(tool_call("lookup"), answers.anthropic_text("b"), answers.anthropic_text("c"))
    assert harness.prompt("go") is None
    armed[0] = False

    requests = fake_llm.requests[1:]
    assert len(requests) == 3 and {request.json()["model"] for request in requests} == {"m2"}
    assert user_texts(requests[0])[1:] == ["go", "steered while compacting", "steered before the run"]
    assert user_texts(requests[2])[-1] == "followed"
    assert ran == ["fresh"] and asked == ["toolu_1"]
    assert [described(entry["payload"]) for entry in harness.read_active_path()[first:]] == [
        "model: m2", "thinking: Low", "tools: ['lookup']",
        "user: go", "user: steered while compacting", "user: steered before the run",
        "assistant", "tool_result", "assistant", "user: followed", "assistant"]
    for _ in range(2):
        fake_llm.enqueue(tool_call("lookup"), answers.anthropic_text("done"))
        harness.prompt("again")
    assert ran == ["fresh"] * 3 and asked == ["toolu_1"] * 3


@pytest.mark.parametrize("ends", ["aborts", "raises"])
def test_settings_made_before_a_run_that_never_starts_are_in_the_session_in_their_order(fake_llm, ends):
    """set_model() and set_thinking_level() from a before-run hook that then aborts its prompt or
    raises: the harness keeps the settings and the session has their entries at once, so an idle
    set_model() made after them comes after them, as the next request's model says."""
    armed = [True]

    def before_run(ctx):
        if armed[0]:
            harness.set_model("m2")
            harness.set_thinking_level("low")
            if ends == "aborts":
                harness.abort()
            else:
                raise ValueError("no")

    harness = (korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
               .hooks([korvo.create_before_run_hook(before_run)]).build())
    with pytest.raises(RuntimeError, match="^aborted$" if ends == "aborts" else "ValueError: no"):
        harness.prompt("go")
    armed[0] = False
    assert [described(entry["payload"]) for entry in harness.read_active_path()] == ["model: m2", "thinking: Low"]
    harness.set_model("m3")
    fake_llm.enqueue(answers.anthropic_text("a"))
    harness.prompt("next")
    assert [request.json()["model"] for request in fake_llm.requests] == ["m3"]
    assert [described(entry["payload"]) for entry in harness.read_active_path()] == [
        "model: m2", "thinking: Low", "model: m3", "user: next", "assistant"]


def is_summary_request(request):
    return "context summarization assistant" in json.dumps(request.json().get("system"))


def answer_turns_with(fake_llm, output_tokens):
    """Routes every summary request to a summary and every turn to an answer that counts
    `output_tokens` tokens."""
    def route(request):
        if is_summary_request(request):
            return answers.anthropic_text("the summary so far")
        return answers.anthropic_text("noted", usage={"input_tokens": 1, "output_tokens": output_tokens})

    fake_llm.router = route


@pytest.mark.parametrize("window_from", ["builder", "set_model"])
def test_automatic_compaction_in_a_small_window_compacts_and_the_conversation_goes_on(fake_llm, window_from):
    """A window of 8,000 tokens and every other compaction setting left at its default: the reserve
    and the kept part scale down to a quarter of the window (2,000 each), so the 7th answer of
    1,000 tokens passes the threshold of 6,000 and a summary is asked for, again and again, where
    the fixed 20,000 kept tokens allowed no cut and every prompt failed once the history passed
    the window."""
    builder = korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
    if window_from == "builder":
        builder = builder.model_info(8000, 500)
    harness = builder.auto_compact(True).build()
    if window_from == "set_model":
        harness.set_model("small", context_window=8000, max_tokens=500)
    answer_turns_with(fake_llm, 1000)
    for number in range(20):
        harness.prompt(f"prompt {number}")
        assert harness.last_response() == "noted"
    summaries = [r for r in fake_llm.requests if is_summary_request(r)]
    assert len(summaries) == 3
    # The last compaction (before prompt 16) kept the exchange of prompt 15: the last turn sees the
    # summary, then the history from there on.
    turn = json.dumps(fake_llm.requests[-1].json()["messages"])
    assert turn.index("the summary so far") < turn.index("prompt 15") and "prompt 14" not in turn


def test_a_history_of_one_exchange_over_the_window_is_summarised_whole(fake_llm):
    """One exchange over the window: the only user message starts the history, so no part of it can
    be kept beside the next prompt; the whole of it is summarised and the prompt goes on after the
    summary alone. The turn asks for up to 9,000 tokens, as an answer counted past its request's
    limit is no count."""
    harness = (korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
               .model_info(8000, 500).max_tokens(9000).auto_compact(True).build())
    answer_turns_with(fake_llm, 9000)
    harness.prompt("one")
    harness.prompt("two")
    assert len([r for r in fake_llm.requests if is_summary_request(r)]) == 1
    assert [m["role"] for m in fake_llm.requests[-1].json()["messages"]] == ["user"]
    assert [m["role"] for m in harness.get_messages()][:2] == ["compaction_summary", "user"]
    [compaction] = [e for e in harness.read_active_path() if e["payload"]["entry_type"] == "compaction"]
    assert compaction["payload"]["first_kept_entry"] == compaction["id"]


def test_a_failed_run_shows_on_stderr_under_pythons_default_logging(run_python):
    """No logging set up at all: the warning still reaches standard error (logging's last resort)."""
    result = run_python(
        "import socket, korvo\n"
        "probe = socket.socket(); probe.bind(('127.0.0.1', 0)); port = probe.getsockname()[1]; probe.close()\n"
        "provider = korvo.create_anthropic_provider('k', base_url=f'http://127.0.0.1:{port}')\n"
        "print(korvo.HarnessBuilder('m').provider('*', provider).build().prompt('hi'))\n"
    )
    assert result.stdout == "None\n"
    assert result.stderr.startswith(RUN_FAILED + "llm provider error: network error: ")


def test_prompt_is_refused_while_another_thread_runs(fake_llm, harness):
    fake_llm.enqueue(stalled())
    thread, outcome = start_prompt(harness)
    with pytest.raises(RuntimeError, match=r"^harness is not idle \(current phase: Turning\)$"):
        harness.prompt("again")
    with pytest.raises(RuntimeError, match=r"^harness is not idle \(current phase: Turning\)$"):
        harness.clear_steering_queue()
    assert thread.is_alive()
    harness.abort()
    thread.join(10)
    assert outcome == [None]
    assert harness.phase() == "idle"


# Shorter than any wait a refusal could make for the run that holds the harness: a refusal that
# waited would only come once the tool had given up holding the run.
HOLD_SECONDS = 1.5


@pytest.mark.parametrize("method, args", [("prompt", ("x",)), ("continue_run", ()), ("prompt_and_collect", ("x",))])
def test_a_refusal_comes_while_the_run_that_holds_the_harness_is_still_held(fake_llm, method, args):
    entered, release, held = threading.Event(), threading.Event(), []

    def hold(args, ctx):
        entered.set()
        held.append(release.wait(HOLD_SECONDS))
        return "released"

    harness = harness_with_tool(fake_llm, "hold", hold)
    fake_llm.enqueue(tool_call("hold"), answers.anthropic_text("done"))
    thread, outcome = start_prompt(harness, "go")
    assert entered.wait(30)
    with pytest.raises(RuntimeError, match=r"^harness is not idle \(current phase: Turning\)$"):
        getattr(harness, method)(*args)
    release.set()
    thread.join(30)
    assert held == [True] and outcome == [None]
    assert len(fake_llm.requests) == 2


def test_abort_from_another_thread_ends_the_run_and_wait_for_settled(fake_llm, harness):
    fake_llm.enqueue(stalled())
    thread, outcome = start_prompt(harness)
    waited = []
    waiter = threading.Thread(target=lambda: waited.append(harness.wait_for_settled()))
    waiter.start()
    # Aborted before its request went out, the run would leave the stalled reply to the next prompt.
    wait_for_requests(fake_llm, 1)
    harness.abort()
    thread.join(10)
    waiter.join(10)
    assert outcome == [None] and waited == [None]
    fake_llm.enqueue(answers.anthropic_text("Hello"))
    assert harness.prompt("next") is None


def test_exit_while_another_thread_prompts_is_already_borrowed(fake_llm, harness):
    fake_llm.enqueue(stalled())
    thread, outcome = start_prompt(harness)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        harness.__exit__(None, None, None)
    assert harness.phase() == "turning"
    harness.abort()
    thread.join(10)
    assert outcome == [None]


# A watchdog thread calling abort() over and over beside a with-block that is left again and again:
# the exit waits for such an abort as it waits for the work, and neither side ever raises.
def test_leaving_a_with_block_while_another_thread_is_inside_abort_never_raises(harness):
    failures, aborts = leave_with_blocks_beside_a_watchdog(lambda h: h.abort(), lambda: harness)
    assert not failures, f"{len(failures)} failures, the first: {failures[0]}"
    assert aborts, "the watchdog never ran beside the with-blocks"


def test_leaving_a_with_block_by_an_exception_propagates_it_and_keeps_the_harness(fake_llm, harness):
    with pytest.raises(KeyError):
        with harness as inside:
            assert inside is harness
            raise KeyError("out")
    fake_llm.enqueue(answers.anthropic_text("Hello"))
    assert harness.prompt("again") is None
    assert harness.__exit__(None, None, None) is False


def test_queues_on_an_idle_harness(harness):
    assert harness.steer("lost") is None
    assert harness.follow_up("lost") is None
    assert not harness.has_queued_messages()
    assert harness.next_turn("kept") is None
    assert harness.has_queued_messages()
    harness.clear_steering_queue()
    harness.clear_follow_up_queue()
    assert harness.has_queued_messages()
    harness.clear_all_queues()
    assert not harness.has_queued_messages()
    with pytest.raises(TypeError):
        harness.steer(1)


@pytest.mark.parametrize("method", ["prompt", "prompt_and_collect"])
def test_keyboard_interrupt_during_a_waiting_prompt_drops_the_run(fake_llm, harness, method, sigint_raises):
    fake_llm.enqueue(stalled())

    def interrupt_once_asked():  # as the abort above: the stalled reply must go to this prompt
        wait_for_requests(fake_llm, 1)
        _thread.interrupt_main()

    interrupter = threading.Thread(target=interrupt_once_asked)
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        getattr(harness, method)("hi")
    interrupter.join()
    assert harness.phase() == "idle"
    fake_llm.enqueue(answers.anthropic_text("Hello"))
    assert harness.prompt("next") is None
    assert harness.usage()["total_input_tokens"] == 10


def test_continue_run_asks_the_model_again_without_a_new_message(fake_llm, harness):
    fake_llm.enqueue(answers.anthropic_text("first"), answers.anthropic_text("second"))
    harness.prompt("hi")
    assert harness.continue_run() is None
    first, second = (json.loads(request.body)["messages"] for request in fake_llm.requests)
    assert [m["role"] for m in second] == [m["role"] for m in first] + ["assistant"]
    assert harness.usage()["total_input_tokens"] == 20


def test_an_empty_answer_is_left_out_of_requests_to_an_openai_compatible_server(fake_llm):
    provider = korvo.create_openai_provider("key", base_url=fake_llm.url)
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    # Nothing to add: the answer's only delta has no content, as local servers stream it.
    empty = answers.openai_stream()
    empty["events"][0]["data"]["choices"][0]["delta"]["content"] = None
    fake_llm.enqueue(empty, answers.openai_text("Paris"), empty, answers.openai_text("Rome"))
    harness.prompt("The capital of France?")
    harness.prompt("The capital of France, please?")
    harness.continue_run()
    harness.prompt("And of Italy?")
    sent = json.loads(fake_llm.requests[-1].body)["messages"]
    # Servers refuse an assistant message with empty content: the empty answer is left out, and the
    # empty continuation goes as one message with the answer it continues, adding nothing.
    assert [m for m in sent if m["role"] == "assistant"] == [{"role": "assistant", "content": "Paris"}]
    assert [m["role"] for m in sent] == ["user", "user", "assistant", "user"]


def texts(message):
    """The texts of an Anthropic request message, tool uses and results shown by name and content."""
    content = message["content"]
    if isinstance(content, str):
        return [content]
    shown = []
    for block in content:
        if block["type"] == "text":
            shown.append(block["text"])
        elif block["type"] == "tool_use":
            shown.append("tool_use " + block["name"])
        elif block["type"] == "tool_result":
            result = block["content"]
            shown.append("tool_result " + (result if isinstance(result, str) else "".join(p["text"] for p in result)))
    return shown


def test_steering_and_follow_up_messages_are_kept_where_the_model_saw_them(fake_llm):
    def check(args, ctx):
        harness.steer("also check b")
        harness.follow_up("then summarise")
        return "a is fine"

    harness = harness_with_tool(fake_llm, "check", check)
    fake_llm.enqueue(
        tool_call("check"), answers.anthropic_text("both fine"), answers.anthropic_text("summary"), answers.anthropic_text("ok")
    )
    harness.prompt("check a")
    harness.prompt("again")
    *_, last_of_first_run, second_run = (request.json()["messages"] for request in fake_llm.requests)
    assert second_run[: len(last_of_first_run)] == last_of_first_run
    seen = [(message["role"], text) for message in second_run for text in texts(message)]
    assert seen == [
        ("user", "check a"),
        ("assistant", "tool_use check"),
        ("user", "tool_result a is fine"),
        ("user", "also check b"),
        ("assistant", "both fine"),
        ("user", "then summarise"),
        ("assistant", "summary"),
        ("user", "again"),
    ]
    path = [entry["payload"] for entry in harness.read_active_path()]
    assert {payload["entry_type"] for payload in path} == {"message"}
    assert [payload["role"] for payload in path] == ["user", "assistant", "tool_result", "user", "assistant", "user",
                                                     "assistant", "user", "assistant"]
    assert [payload["content"][0]["text"] for payload in path if payload["role"] == "user"] == [
        "check a", "also check b", "then summarise", "again"
    ]


def test_a_setting_made_after_the_last_turn_end_of_a_run_is_written_before_the_next(fake_llm):
    """set_model() from a should-stop hook, which the run asks after its last turn end has written
    the turn: the run writes the entry before it ends, so an idle set_model() made after the run
    comes after it in the session, as the next request's model says."""
    stopped = []

    def should_stop(ctx):
        if not stopped:
            harness.set_model("m2")
        stopped.append(ctx["turn_index"])
        return True

    harness = (korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
               .hooks([korvo.create_should_stop_hook(should_stop)]).build())
    fake_llm.enqueue(answers.anthropic_text("a"))
    harness.prompt("go")
    assert [described(entry["payload"]) for entry in harness.read_active_path()] == [
        "user: go", "assistant", "model: m2"]
    harness.set_model("m3")
    fake_llm.enqueue(answers.anthropic_text("b"))
    harness.prompt("next")
    assert [request.json()["model"] for request in fake_llm.requests] == ["m", "m3"]
    assert [described(entry["payload"]) for entry in harness.read_active_path()][2:] == [
        "model: m2", "model: m3", "user: next", "assistant"]
