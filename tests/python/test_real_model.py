"""Both adapters against a real model: the small model of scripts/local-model.sh on loopback.

Skipped, with the reason, where that server cannot be installed or started. A recording relay
sits between korvo and the server so each test can compare what korvo reports with what the
server answered.
"""

import http.client
import json
import re
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import korvo
import pytest
from fake_llm import answers, conversation_faults, conversation_items, is_summary_request
from fake_llm.server import expand

pytestmark = pytest.mark.real_model

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "local-model.sh"


@pytest.fixture(scope="module")
def model_url():
    def script(command):
        return subprocess.run(["bash", str(SCRIPT), command], capture_output=True, text=True, timeout=900)

    # A lease on the server for this process: a server that ran before keeps running after.
    started = script("start")
    if started.returncode != 0:
        reason = started.stderr.strip().splitlines()[-1:] or [f"exit status {started.returncode}"]
        pytest.skip(f"no local model server: {reason[0]}")
    yield started.stdout.strip()
    script("stop")


class Relay:
    """Forwards each request to the model server as it streams, and keeps both sides. The first
    requests get the replies put in `scripted` (fake_llm replies), if any, in place of the server's."""

    def __init__(self, upstream):
        self.exchanges = []  # (request body as JSON, response body as text, response status)
        self.scripted = []
        self.first_bytes = threading.Event()
        host, port = upstream.removeprefix("http://").split(":")
        relay = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                exchange = [json.loads(body), ""]
                relay.exchanges.append(exchange)
                if relay.scripted:
                    _, payload, content_type = expand(relay.scripted.pop(0))
                    exchange[1:] = [payload.decode(), 200]
                    self.send_response(200)
                    self.send_header("Content-Type", content_type)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                    return
                connection = http.client.HTTPConnection(host, int(port), timeout=120)
                connection.request("POST", self.path, body, {"Content-Type": "application/json"})
                response = connection.getresponse()
                exchange.append(response.status)
                self.send_response(response.status)
                self.send_header("Content-Type", response.getheader("Content-Type", "text/event-stream"))
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Connection", "close")
                self.end_headers()
                try:
                    while chunk := response.read1(65536):
                        exchange[1] += chunk.decode()
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        self.wfile.flush()
                        relay.first_bytes.set()
                    self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass  # korvo hung up (an abort): the server's side is dropped with it
                finally:
                    connection.close()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def events(self, index=-1):
        """The JSON payloads of one response's server-sent events."""
        payloads = []
        for line in self.exchanges[index][1].splitlines():
            if line.startswith("data:") and line[5:].strip() not in ("", "[DONE]"):
                payloads.append(json.loads(line[5:]))
        return payloads


@pytest.fixture
def relay(model_url):
    relay = Relay(model_url)
    yield relay
    relay.stop()


ADAPTERS = {
    "anthropic": lambda url: korvo.create_anthropic_provider("local", base_url=url),
    "openai": lambda url: korvo.create_openai_provider("local", base_url=url + "/v1"),
}


def build(relay, adapter, max_tokens):
    provider = ADAPTERS[adapter](relay.url)
    return (
        korvo.HarnessBuilder("smollm2").provider("*", provider).system_prompt("Answer briefly.")
        .temperature(0.0).max_tokens(max_tokens).build()
    )


def answer_of(adapter, events):
    """The streamed text, the stop reason and the usage the server reported, as (input, cache
    read, output) with each prompt token counted once: the input count leaves out the cached
    tokens, which OpenAI's prompt count includes and Anthropic's input count does not."""
    if adapter == "anthropic":
        text = "".join(e["delta"].get("text", "") for e in events if e["type"] == "content_block_delta")
        start = next(e["message"]["usage"] for e in events if e["type"] == "message_start")
        delta = [e for e in events if e["type"] == "message_delta"][-1]
        cached = start.get("cache_read_input_tokens", 0)
        return text, delta["delta"]["stop_reason"], (start["input_tokens"], cached, delta["usage"]["output_tokens"])
    text = "".join(c["delta"].get("content") or "" for e in events for c in e.get("choices", []))
    stop = next(c["finish_reason"] for e in events for c in e.get("choices", []) if c.get("finish_reason"))
    usage = next(e["usage"] for e in events if e.get("usage"))
    cached = usage.get("prompt_tokens_details", {}).get("cached_tokens", 0)
    return text, stop, (usage["prompt_tokens"] - min(cached, usage["prompt_tokens"]), cached, usage["completion_tokens"])


def harness_usage(harness):
    usage = harness.usage()
    return usage["total_input_tokens"], usage["total_cache_read_tokens"], usage["total_output_tokens"]


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_a_streamed_answer_arrives_in_deltas_and_is_counted_as_the_server_counted_it(relay, adapter):
    harness = build(relay, adapter, max_tokens=24)
    events = harness.prompt_and_collect("Name the capital of France in one word.")
    text, stop, usage = answer_of(adapter, relay.events())
    assert "Paris" in text
    assert stop in ("end_turn", "stop")
    deltas = [event["text"] for event in events if event["type"] == "text_delta"]
    assert len(deltas) > 1 and "".join(deltas) == text
    assert [event["text"] for event in events if event["type"] == "message_end"] == [text]
    assert events[-1] == {"type": "settled"} and harness.last_response() == text
    assert harness.phase() == "idle"
    assert harness_usage(harness) == usage
    assert relay.exchanges[-1][0]["stream"] is True


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_cached_prompt_tokens_are_counted_and_priced_once(relay, adapter):
    # The second prompt repeats the first conversation, which the server has cached.
    price = {"input_per_mtok": 2.0, "output_per_mtok": 8.0, "cache_read_per_mtok": 0.5}
    harness = (korvo.HarnessBuilder("smollm2").provider("*", ADAPTERS[adapter](relay.url))
               .system_prompt("Answer briefly.").temperature(0.0).max_tokens(8)
               .pricing(korvo.create_pricing_provider({"smollm2": price})).build())
    harness.prompt("Name the capital of France in one word.")
    harness.prompt("And the capital of Italy?")
    calls = [answer_of(adapter, relay.events(index))[2] for index in range(2)]
    assert calls[1][1] > 0, "the server read nothing from its cache"
    assert harness_usage(harness) == tuple(map(sum, zip(*calls)))
    cost = sum(i / 1e6 * 2.0 + o / 1e6 * 8.0 + c / 1e6 * 0.5 for i, c, o in calls)
    assert harness.usage()["total_cost"] == pytest.approx(cost)


def weather_round_trip(ctx):
    """Adds to the prompt a call of the weather tool and its result, as a model's call would."""
    call = {"role": "assistant", "kind": "progress", "message_id": "m-1", "turn_id": "t-1",
            "content": [{"type": "tool_use", "id": "call_1", "name": "get_weather", "input": {"city": "Paris"}}],
            "timestamp": "2026-01-15T09:30:00Z"}
    result = {"role": "tool_result", "tool_use_id": "call_1", "is_error": False,
              "content": [{"type": "text", "text": "Sunny, 31 degrees Celsius"}], "timestamp": "2026-01-15T09:30:01Z"}
    return {"additional_messages": [call, result]}


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_a_tool_result_sent_back_as_input_is_read_by_the_model(relay, adapter):
    # Models this small write their tool calls as text, so the call comes from a before-run hook;
    # the server still gets the call and its result in its own protocol's form.
    weather = korvo.create_tool("get_weather", "The weather in a city", '{"type": "object"}', lambda args, ctx: "")
    harness = (korvo.HarnessBuilder("smollm2").provider("*", ADAPTERS[adapter](relay.url))
               .system_prompt("Answer briefly.").temperature(0.0).max_tokens(40).tool(weather)
               .hooks([korvo.create_before_run_hook(weather_round_trip)]).build())
    events = harness.prompt_and_collect("What is the weather in Paris? Use the tool's answer.")
    sent = relay.exchanges[-1][0]["messages"]
    if adapter == "anthropic":
        assert sent[-1]["content"] == [{"type": "tool_result", "tool_use_id": "call_1", "content": "Sunny, 31 degrees Celsius"}]
    else:
        assert sent[-1] == {"role": "tool", "tool_call_id": "call_1", "content": "Sunny, 31 degrees Celsius"}
        assert sent[-2]["tool_calls"][0]["function"]["name"] == "get_weather"
    text, stop, _ = answer_of(adapter, relay.events())
    assert stop in ("end_turn", "stop") and "31" in text
    assert events[-1] == {"type": "settled"} and harness.last_response() == text


def test_a_real_conversation_exported_from_its_entries_reads_back_with_read_sessions(relay, tmp_path):
    harness = build(relay, "anthropic", max_tokens=24)
    harness.prompt("Name the capital of France in one word.")
    answer = answer_of("anthropic", relay.events())[0]
    # Entry ids are time-ordered, so sorting them puts the entries in the order they were made.
    entries = sorted(harness.read_all_entries(), key=lambda entry: entry["id"])
    path = [entry["id"] for entry in harness.read_active_path()]
    assert [entry["id"] for entry in entries] == path
    directory = tmp_path / "sessions" / "one"
    directory.mkdir(parents=True)
    meta = {"id": path[0], "name": "capital", "created_at": entries[0]["timestamp"],
            "updated_at": entries[-1]["timestamp"], "model": "smollm2", "active_cursor": path[-1]}
    (directory / "meta.json").write_text(json.dumps(meta))
    (directory / "entries.jsonl").write_text("".join(json.dumps(entry) + "\n" for entry in entries))
    (session,) = korvo.read_sessions(str(tmp_path / "sessions"))["sessions"]
    assert session["branches"] == [{"is_active": True, "label": None, "path": path}]
    user, assistant = (entry["payload"] for entry in session["entries"])
    assert user["content"] == [{"type": "text", "text": "Name the capital of France in one word."}]
    assert [block["text"] for block in assistant["content"] if block["type"] == "text"] == [answer]


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_an_answer_cut_at_max_tokens(relay, adapter):
    harness = build(relay, adapter, max_tokens=3)
    harness.prompt("Count from one to twenty in words.")
    text, stop, usage = answer_of(adapter, relay.events())
    assert stop in ("max_tokens", "length")
    assert usage[2] == 3 and text
    assert harness_usage(harness) == usage
    assert harness.phase() == "idle"


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_abort_mid_answer_returns_promptly_and_leaves_the_harness_idle(relay, adapter):
    harness = build(relay, adapter, max_tokens=2000)
    outcome = []
    run = threading.Thread(target=lambda: outcome.append(harness.prompt("Count from one to five hundred in words.")))
    run.start()
    assert relay.first_bytes.wait(120), "the server sent nothing"
    harness.abort()
    run.join(15)
    assert not run.is_alive() and outcome == [None]
    assert harness.phase() == "idle"
    # The answer was cut: the server never got to send its stop.
    assert "[DONE]" not in relay.exchanges[-1][1] and "message_stop" not in relay.exchanges[-1][1]
    # The harness is usable again at once.
    harness.reset_usage()
    relay.first_bytes.clear()
    assert harness.prompt("Say hi.") is None
    assert harness_usage(harness) == answer_of(adapter, relay.events())[2]


def test_the_demo_uses_the_local_model_without_api_keys(model_url, run_example):
    lines = run_example("quickstart.py", local_model=True)
    output = "\n".join(lines)
    assert lines[0] == f"Using the local model server at {model_url} (no API key set), model SmolLM2-135M-Instruct"
    # The model's answer, streamed in, stands between the prompt and the usage.
    assert lines[1] == "> In one sentence: what is an agent harness?"
    assert lines[2].strip() and not lines[2].startswith("[error]"), output
    assert re.fullmatch(r"Usage: [1-9]\d* input and [1-9]\d* output tokens", lines[-1]), output
    # The demo gave back its lease; this module's own keeps the server running.
    assert subprocess.run(["bash", str(SCRIPT), "url"], capture_output=True, text=True).stdout.strip() == model_url


def test_the_workflow_example_takes_the_same_road_on_the_local_model(model_url, run_example, tmp_path):
    lines = run_example("workflow.py", str(tmp_path), local_model=True)
    output = "\n".join(lines)
    assert lines[1] == f"Using the local model server at {model_url} (no API key set), model SmolLM2-135M-Instruct"
    [task_id] = set(re.findall(r"task-[0-9a-f-]{36}", output))
    # Whatever the small model wrote, the check step counted words in it and the run went on to save it.
    assert re.search(r'^  check: \{"words": [1-9]\d*\}$', output, re.M), output
    assert lines[-3:] == [
        "Tasks in the store:",
        f"  {task_id}: succeeded after 3 steps, at save",
        f"Restored {task_id}: succeeded, steps draft -> check -> save",
    ], output
    assert (tmp_path / "answer.txt").read_text().strip()


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_a_structured_step_asks_again_in_turns_the_server_accepts(relay, adapter, tmp_path):
    # A prompt for prose: the first answer holds no JSON object, so the step asks again.
    step = {"id": "describe", "name": "Describe", "prompt": "Write two sentences about the sea.", "structured": True}
    wf = {"entry_step": "describe", "steps": [step], "edges": []}
    engine = (
        korvo.WorkflowEngine(wf, ADAPTERS[adapter](relay.url), "smollm2", korvo.create_judge(lambda c: "abort: done"),
                             session_base_dir=str(tmp_path / "sessions"))
        .with_max_tokens(60)
        .with_step_builder("describe", lambda builder: builder.temperature(0.0))
    )
    # A refused request would fail the step, and the run with it.
    assert engine.run() is None
    [record] = engine.step_history()
    result = record["result"]
    assert result["structured_status"] in ("ok", "failed")
    assert (result["structured_status"] == "ok") == isinstance(result.get("structured"), dict)
    assert len(relay.exchanges) >= 2, "the first answer held an object: nothing was asked again"
    for request, response, status in relay.exchanges:
        assert status == 200, response
        conversation = [m for m in request["messages"] if m["role"] != "system"]
        assert [m["role"] for m in conversation][-1] == "user"
        assert all(a["role"] != b["role"] for a, b in zip(conversation, conversation[1:]))


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_the_conversation_goes_on_after_the_model_is_asked_to_continue_a_finished_answer(relay, adapter):
    # The model has nothing to add (an empty answer, on the OpenAI-compatible side at least), and
    # the next prompt sends that answer back.
    harness = build(relay, adapter, max_tokens=24)
    harness.prompt("Name the capital of France in one word.")
    harness.continue_run()
    events = harness.prompt_and_collect("And the capital of Italy?")
    assert [status for _, _, status in relay.exchanges] == [200, 200, 200], relay.exchanges[-1][1]
    assert [e for e in events if e["type"] == "error"] == []
    assert events[-1] == {"type": "settled"} and harness.last_response()


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_the_conversation_goes_on_after_an_answer_with_nothing_to_send_back(relay, adapter):
    # The model always says something, so the answer without a word (a text block that streamed
    # nothing, as a refused answer comes) is scripted, and so is the call after it.
    stream = answers.anthropic_stream if adapter == "anthropic" else answers.openai_stream
    relay.scripted += [stream({"text": []}),
                       stream({"tool_use": {"id": "call_1", "name": "read", "input": {"path": "notes.txt"}}})]
    harness = (korvo.HarnessBuilder("smollm2").provider("*", ADAPTERS[adapter](relay.url))
               .system_prompt("Answer briefly.").temperature(0.0).max_tokens(24)
               .tool(korvo.create_tool("read", "read a file", '{"type": "object"}', lambda args, ctx: "hello")).build())
    harness.prompt("Hi.")
    events = harness.prompt_and_collect("Read notes.txt.")
    assert [status for _, _, status in relay.exchanges] == [200, 200, 200], relay.exchanges[-1][1]
    assert [faults for request, _, _ in relay.exchanges if (faults := conversation_faults(adapter, request))] == []
    assert conversation_items(adapter, relay.exchanges[-1][0])[-4:] == [
        "user: Hi.", "user: Read notes.txt.", "assistant:  ['call_1']", "result: call_1"
    ]
    assert [e for e in events if e["type"] == "error"] == [] and harness.last_response()


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_an_answer_cut_at_max_tokens_continues_twice_in_requests_the_server_accepts(relay, adapter):
    # Each continuation adds an assistant message after the last one; the server takes them as one.
    harness = build(relay, adapter, max_tokens=3)
    harness.prompt("Count from one to twenty in words.")
    assert harness.continue_run() is None
    assert harness.continue_run() is None
    assert [status for _, _, status in relay.exchanges] == [200, 200, 200], relay.exchanges[-1][1]
    assert answer_of(adapter, relay.events(0))[1] in ("max_tokens", "length")
    last = [m["role"] for m in relay.exchanges[-1][0]["messages"] if m["role"] != "system"]
    assert last == ["user", "assistant"]


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_the_calls_of_an_answer_cut_at_max_tokens_leave_requests_the_server_accepts(relay, adapter):
    # The server refuses to continue an answer whose calls have no result, and strict servers
    # refuse such a call anywhere in a conversation. Models this small write their calls as text,
    # so the cut answer is scripted: one call whole, one cut short.
    calls = [{"tool_use": {"id": "call_1", "name": "read", "input": {"path": "notes.txt"}}},
             {"tool_use": {"id": "call_2", "name": "write", "input_json": ['{"path": "co']}}]
    if adapter == "anthropic":
        relay.scripted.append(answers.anthropic_stream({"text": "Reading."}, *calls, stop_reason="max_tokens"))
    else:
        relay.scripted.append(answers.openai_stream({"text": "Reading."}, *calls, finish_reason="length"))
    builder = (korvo.HarnessBuilder("smollm2").provider("*", ADAPTERS[adapter](relay.url))
               .system_prompt("Answer briefly.").temperature(0.0).max_tokens(24))
    for name in ("read", "write"):
        builder = builder.tool(korvo.create_tool(name, f"{name} a file", '{"type": "object"}', lambda args, ctx: "hello"))
    harness = builder.build()
    harness.prompt("Copy notes.txt to copy.txt.")
    assert harness.continue_run() is None
    events = harness.prompt_and_collect("Thanks. What is the capital of France?")
    assert len(relay.exchanges) >= 3
    assert [response for _, response, status in relay.exchanges if status != 200] == []
    assert [faults for request, _, _ in relay.exchanges if (faults := conversation_faults(adapter, request))] == []
    assert [e for e in events if e["type"] == "error"] == [] and harness.last_response()
    # What the model wrote when continued, it wrote after reading the results: every later request
    # keeps it there, and each request goes on from the one before.
    conversations = [conversation_items(adapter, request) for request, _, _ in relay.exchanges]
    assert [later[: len(earlier)] for earlier, later in zip(conversations, conversations[1:])] == conversations[:-1]
    continued = answer_of(adapter, relay.events(1))[0]
    assert conversations[2] == [
        "user: Copy notes.txt to copy.txt.", "assistant: Reading. ['call_1', 'call_2']", "result: call_1",
        "result: call_2", *([f"assistant: {continued} []"] if continued else []),
        "user: Thanks. What is the capital of France?",
    ]


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_calls_the_model_sent_unreadable_or_under_a_repeated_id_leave_requests_the_server_accepts(relay, adapter):
    # Models this small write their calls as text, so the calls are scripted: a complete answer
    # whose call's arguments are cut JSON (beside a text block that streamed nothing), then an
    # answer cut inside call_0 and a continuation that numbers its call call_0 again.
    stream, cut = ((answers.anthropic_stream, {"stop_reason": "max_tokens"}) if adapter == "anthropic"
                   else (answers.openai_stream, {"finish_reason": "length"}))
    relay.scripted.append(stream({"text": []}, {"tool_use": {"id": "call_1", "name": "read", "input_json": ['{"path":']}}))
    ran = []
    harness = (korvo.HarnessBuilder("smollm2").provider("*", ADAPTERS[adapter](relay.url))
               .system_prompt("Answer briefly.").temperature(0.0).max_tokens(24)
               .tool(korvo.create_tool("read", "read a file", '{"type": "object"}',
                                       lambda args, ctx: ran.append(args) or "hello")).build())
    first = harness.prompt_and_collect("Read notes.txt.")
    relay.scripted += [stream({"text": "Reading."}, {"tool_use": {"id": "call_0", "name": "read", "input_json": ['{"pa']}}, **cut),
                       stream({"tool_use": {"id": "call_0", "name": "read", "input": {"path": "notes.txt"}}})]
    harness.prompt("Read it again.")
    assert harness.continue_run() is None
    last = harness.prompt_and_collect("Thanks. What is the capital of France?")
    assert ran == [{"path": "notes.txt"}]
    assert [response for _, response, status in relay.exchanges if status != 200] == []
    assert [faults for request, _, _ in relay.exchanges if (faults := conversation_faults(adapter, request))] == []
    assert [e for e in first + last if e["type"] == "error"] == [] and harness.last_response()


def usage_reported(adapter, relay, index):
    """(input, cache read, output) as the server reported them for one exchange, streamed or not."""
    request, response, _ = relay.exchanges[index]
    if request.get("stream"):
        return answer_of(adapter, relay.events(index))[2]
    usage = json.loads(response)["usage"]
    if adapter == "anthropic":
        cached = usage.get("cache_read_input_tokens") or 0
        return usage["input_tokens"], cached, usage["output_tokens"]
    cached = (usage.get("prompt_tokens_details") or {}).get("cached_tokens") or 0
    return usage["prompt_tokens"] - min(cached, usage["prompt_tokens"]), cached, usage["completion_tokens"]


@pytest.mark.parametrize("road", ["compaction", "branch summary"])
@pytest.mark.parametrize("adapter", ADAPTERS)
def test_the_calls_that_write_summaries_are_counted_as_the_server_counted_them(relay, adapter, road):
    harness = (korvo.HarnessBuilder("smollm2").provider("*", ADAPTERS[adapter](relay.url))
               .system_prompt("Answer briefly.").temperature(0.0).max_tokens(16)
               .auto_compact(True).model_info(1000, 100).compaction_reserve_tokens(900)
               .compaction_keep_recent_tokens(10).build())
    # About 120 tokens of notes after a first exchange: the next prompt finds the conversation past
    # its threshold of 100 and summarizes the first exchange.
    harness.prompt("Say ok.")
    harness.prompt("Here are my notes. " + "The sea was calm and the boats stayed in the harbour. " * 8 + "Say ok.")
    if road == "compaction":
        events = harness.prompt_and_collect("What was calm?")
        assert [e.get("error") for e in events if e["type"] == "compaction_end"] == [None]
    else:
        harness.generate_branch_summary(harness.read_active_path()[-1]["id"])
    assert [status for _, _, status in relay.exchanges] == [200] * len(relay.exchanges)
    assert [is_summary_request(request) for request, _, _ in relay.exchanges].count(True) == 1
    assert all(request.get("stream") for request, _, _ in relay.exchanges)
    reported = [usage_reported(adapter, relay, index) for index in range(len(relay.exchanges))]
    assert harness_usage(harness) == tuple(map(sum, zip(*reported)))


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_a_message_steered_in_during_a_tool_turn_leaves_requests_the_server_accepts(relay, adapter):
    # A sub-agent's result that arrives while its parent runs tools goes in this way too: after
    # the turn's tool results, before the model is asked again. The call is scripted, as models
    # this small write their calls as text.
    stream = answers.anthropic_stream if adapter == "anthropic" else answers.openai_stream
    relay.scripted.append(stream({"tool_use": {"id": "call_1", "name": "lookup", "input": {"city": "Paris"}}}))
    harness = None

    def lookup(args, ctx):
        harness.steer("Also say the city's name.")
        return "Sunny, 31 degrees Celsius"

    harness = (korvo.HarnessBuilder("smollm2").provider("*", ADAPTERS[adapter](relay.url))
               .system_prompt("Answer briefly.").temperature(0.0).max_tokens(24)
               .tool(korvo.create_tool("lookup", "The weather in a city", '{"type": "object"}', lookup)).build())
    events = harness.prompt_and_collect("What is the weather in Paris?")
    request = relay.exchanges[-1][0]
    assert len(relay.exchanges) == 2 and relay.exchanges[-1][2] == 200
    assert conversation_faults(adapter, request) == []
    steered = json.dumps(request["messages"][-1])
    assert "Also say the city's name." in steered and "Sunny, 31 degrees Celsius" in json.dumps(request["messages"][-2:])
    assert [e for e in events if e["type"] == "error"] == [] and harness.last_response()


CHINESE_NOTES = [
    "我们今天讨论的是城市里的河流如何影响人们的生活以及未来的规划方向。",
    "老街两边的房子大多建于上个世纪，墙上还留着当年的标语和门牌。",
    "春天的时候，河岸上开满了花，很多家庭会带着孩子来这里散步和拍照。",
    "市政府计划在明年修建一座新的步行桥，把东岸和西岸的公园连接起来。",
    "有些居民担心施工会带来噪音和交通拥堵，也有人期待新的商店和咖啡馆。",
    "图书馆的老师建议学生们记录河流的变化，写成一本关于家乡的小书。",
]


def chinese_notes(number, characters=1300):
    """About `characters` characters of Chinese notes, each prompt's own, then a short question."""
    notes = f"第{number}份笔记。"
    index = number
    while len(notes) < characters:
        notes += CHINESE_NOTES[index % len(CHINESE_NOTES)]
        index += 1
    return notes[:characters] + "请用一句话总结。"


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_a_conversation_in_chinese_in_a_small_window_compacts_by_the_servers_count(relay, adapter):
    """The server counts a prompt of 1,300 Chinese characters (975 tokens to the 4-bytes estimate) as
    about 2,400 tokens, so two of them do not fit its 4,096-token context: compaction goes by the
    count the server reported for the last request, so no request passes it, and every prompt is
    answered."""
    harness = (korvo.HarnessBuilder("smollm2").provider("*", ADAPTERS[adapter](relay.url))
               .system_prompt("Answer briefly.").temperature(0.0).max_tokens(64)
               .auto_compact(True).model_info(4096, 300).build())
    for number in range(3):
        assert harness.prompt(chinese_notes(number)) is None
    refused = [(status, response[:200]) for _, response, status in relay.exchanges if status != 200]
    assert refused == []
    summaries = [request for request, _, _ in relay.exchanges if "context summarization assistant" in json.dumps(request)]
    assert len(summaries) >= 1
    assert len(relay.exchanges) - len(summaries) == 3
    assert harness.last_response()


def test_an_answer_in_chinese_on_the_anthropic_protocol_is_counted(relay):
    """The server leaves out message_start for many answers that begin in another script (this
    prompt's among them); its message_delta still reports the output, which is counted, and the
    input it reports nowhere is no count."""
    harness = build(relay, "anthropic", max_tokens=12)
    harness.prompt("请用中文回答：北京是哪个国家的首都？")
    events = relay.events()
    reported = [e["usage"] for e in events if e["type"] == "message_delta"][-1]
    opening = [e["message"]["usage"] for e in events if e["type"] == "message_start"]
    input_tokens = opening[0]["input_tokens"] if opening else reported.get("input_tokens", 0)
    assert reported["output_tokens"] > 0
    assert harness_usage(harness)[::2] == (input_tokens, reported["output_tokens"])
    text = "".join(e["delta"].get("text", "") for e in events if e["type"] == "content_block_delta")
    assert harness.last_response() == text



@pytest.mark.parametrize("adapter", ADAPTERS)
def test_a_long_conversation_in_chinese_in_a_small_window_keeps_going(relay, adapter):
    """Thirty prompts of Chinese notes at model_info(4096, 300), which the server counts at about
    twice the estimate, and on the Messages API without a count for any answer that starts in
    Chinese: the conversation outgrows the window several times, and whatever the server reports
    and refuses, no two prompts in a row fail, the last ones are answered, and a compaction buys
    more than the prompt after it."""
    harness = (korvo.HarnessBuilder("smollm2").provider("*", ADAPTERS[adapter](relay.url))
               .system_prompt("Answer briefly.").temperature(0.0).max_tokens(16)
               .auto_compact(True).model_info(4096, 300).build())
    failed = []
    for number in range(30):
        try:
            # A summary of 300 tokens on this small server can take longer than the default gap.
            events = harness.prompt_and_collect(chinese_notes(number, 150), timeout_ms=600_000)
        except RuntimeError as error:
            failed.append((number, str(error)[:200]))
        else:
            assert events[-1]["type"] == "settled", (number, events[-3:])
    numbers = [number for number, _ in failed]
    assert all(later - earlier > 1 for earlier, later in zip(numbers, numbers[1:])), failed
    assert not {28, 29} & set(numbers), failed
    summaries = [request for request, _, _ in relay.exchanges if "context summarization assistant" in json.dumps(request)]
    assert 2 <= len(summaries) <= 10, len(summaries)
