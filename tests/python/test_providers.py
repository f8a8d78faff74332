import korvo
import pytest
from fake_llm import answers, conversation_faults, conversation_items


def test_provider_class_is_opaque():
    with pytest.raises(TypeError):
        korvo.Provider()
    provider = korvo.create_anthropic_provider("key")
    assert type(provider) is korvo.Provider
    assert type(korvo.create_openai_provider("key")) is korvo.Provider
    assert korvo.__all__.index("Provider") < korvo.__all__.index("create_openai_provider")
    assert korvo.__all__.index("create_openai_provider") < korvo.__all__.index("create_anthropic_provider")


@pytest.mark.parametrize("scheme", [None, "", "none", "NONE", "Reasoning_Effort", "thinking_toggle"])
def test_openai_thinking_schemes_accepted_in_any_case(scheme):
    assert type(korvo.create_openai_provider("key", thinking_scheme=scheme)) is korvo.Provider


@pytest.mark.parametrize(
    ("scheme", "quoted"), [("THINKING-TOGGLE", "thinking-toggle"), ("effort", "effort"), (" none", " none")]
)
def test_openai_unknown_thinking_scheme_names_it_in_lower_case(scheme, quoted):
    with pytest.raises(ValueError) as raised:
        korvo.create_openai_provider("key", thinking_scheme=scheme)
    assert str(raised.value) == (
        f"unknown thinking_scheme '{quoted}': expected 'none', 'reasoning_effort', or 'thinking_toggle'"
    )


@pytest.mark.parametrize(
    ("call", "argument"),
    [
        (lambda: korvo.create_anthropic_provider(None), "api_key"),
        (lambda: korvo.create_anthropic_provider("k", base_url=5), "base_url"),
        (lambda: korvo.create_anthropic_provider("k", messages_path=b"/x"), "messages_path"),
        (lambda: korvo.create_openai_provider(1), "api_key"),
        (lambda: korvo.create_openai_provider("k", chat_path=[]), "chat_path"),
        (lambda: korvo.create_openai_provider("k", parse_reasoning_content=1), "parse_reasoning_content"),
        (lambda: korvo.create_openai_provider("k", tolerant_keepalive="yes"), "tolerant_keepalive"),
    ],
)
def test_provider_arguments_of_the_wrong_type_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call()


def test_provider_api_key_is_required():
    with pytest.raises(TypeError):
        korvo.create_anthropic_provider()
    with pytest.raises(TypeError):
        korvo.create_openai_provider(base_url="http://127.0.0.1:1")


def _run_once(fake_llm, provider, answer):
    fake_llm.enqueue(answer)
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    harness.prompt("hi")
    return fake_llm.requests[-1]


@pytest.mark.parametrize(
    ("base_suffix", "messages_path", "path"),
    [("", None, "/v1/messages"), ("/", None, "/v1/messages"), ("", "", "/v1/messages"), ("/gw", "/custom", "/gw/custom"),
     # The path goes before a query of the base URL, which is sent as given.
     ("?token=SECRET", None, "/v1/messages?token=SECRET"), ("/gw/?a=b&c=%2F", "/custom", "/gw/custom?a=b&c=%2F")],
)
def test_anthropic_provider_posts_to_base_url_and_messages_path(fake_llm, base_suffix, messages_path, path):
    provider = korvo.create_anthropic_provider("secret", base_url=fake_llm.url + base_suffix, messages_path=messages_path)
    request = _run_once(fake_llm, provider, answers.anthropic_text("Hello"))
    assert request.path == path
    assert request.header("x-api-key") == "secret"


@pytest.mark.parametrize(
    ("base_suffix", "chat_path", "path"),
    [
        ("/v1", None, "/v1/chat/completions"),
        ("/v1/", None, "/v1/chat/completions"),
        ("/v1//", None, "/v1/chat/completions"),
        ("/v2", None, "/v2/v1/chat/completions"),
        ("/v1/v1", None, "/v1/v1/chat/completions"),
        ("/v1", "", "/v1/v1/chat/completions"),
        ("/v1/", "/chat", "/v1/chat"),
        ("/v1?token=SECRET", None, "/v1/chat/completions?token=SECRET"),
        ("/v1/?a=b&c=%2F", None, "/v1/chat/completions?a=b&c=%2F"),
        ("/v1?token=SECRET", "/chat", "/v1/chat?token=SECRET"),
    ],
)
def test_openai_provider_cuts_one_version_suffix_only_without_a_chat_path(fake_llm, base_suffix, chat_path, path):
    provider = korvo.create_openai_provider("secret", base_url=fake_llm.url + base_suffix, chat_path=chat_path)
    request = _run_once(fake_llm, provider, answers.openai_text("Hello"))
    assert request.path == path
    assert request.header("authorization") == "Bearer secret"


def test_continuing_a_cut_answer_twice_sends_the_openai_server_one_assistant_turn(fake_llm):
    """Servers refuse two assistant messages in a row: the answer and its continuation go as one."""
    provider = korvo.create_openai_provider("key", base_url=fake_llm.url + "/v1")
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    fake_llm.enqueue(*(answers.openai_text(piece, finish_reason="length") for piece in ["The answer", " is", " 12."]))
    harness.prompt("What is 3 * 4?")
    assert harness.continue_run() is None
    assert harness.continue_run() is None
    sent = [request.json()["messages"] for request in fake_llm.requests]
    question = {"role": "user", "content": "What is 3 * 4?"}
    assert sent == [
        [question],
        [question, {"role": "assistant", "content": "The answer"}],
        [question, {"role": "assistant", "content": "The answer is"}],
    ]
    assert [m["role"] for m in harness.get_messages()] == ["user", "assistant", "assistant", "assistant"]


NOT_RUN = "This tool call was not run: the answer that made it was cut off before its calls could run."

CUT_ANSWERS = {
    "text and calls": [{"text": "Reading a first."}],
    "calls only": [],
}


def _protocol(adapter, fake_llm):
    """The provider, and the builders of a streamed answer and of its stop reason at max_tokens."""
    if adapter == "anthropic":
        provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
        return provider, answers.anthropic_stream, {"stop_reason": "max_tokens"}
    provider = korvo.create_openai_provider("key", base_url=fake_llm.url + "/v1")
    return provider, answers.openai_stream, {"finish_reason": "length"}


def _results(adapter, request):
    """The tool results a request body carries, by call id: (text, marked as an error)."""
    if adapter == "openai":
        return {m["tool_call_id"]: (m["content"], None) for m in request["messages"] if m["role"] == "tool"}
    blocks = [b for m in request["messages"] if isinstance(m["content"], list) for b in m["content"]]
    return {b["tool_use_id"]: (b["content"], b.get("is_error", False)) for b in blocks if b["type"] == "tool_result"}


def _conversations_as_read(adapter, fake_llm):
    """The conversation of each request sent, as the model read it; every request is one a strict
    server takes, and holds the one before it as the model read it and goes on from there."""
    sent = [request.json() for request in fake_llm.requests]
    assert [faults for request in sent if (faults := conversation_faults(adapter, request))] == []
    conversations = [conversation_items(adapter, request) for request in sent]
    assert [later[: len(earlier)] for earlier, later in zip(conversations, conversations[1:])] == conversations[:-1]
    return conversations


@pytest.mark.parametrize("cut", CUT_ANSWERS)
@pytest.mark.parametrize("adapter", ["anthropic", "openai"])
def test_the_calls_of_an_answer_cut_at_max_tokens_are_answered_in_every_later_request(fake_llm, adapter, cut):
    """A cut answer's calls never run; strict servers refuse a call without its result."""
    provider, stream, cut_short = _protocol(adapter, fake_llm)
    builder = korvo.HarnessBuilder("m").provider("*", provider)
    for name in ("read", "write"):
        builder = builder.tool(korvo.create_tool(name, name, '{"type": "object"}', lambda args, ctx: "contents"))
    harness = builder.build()
    complete = {"tool_use": {"id": "call_1", "name": "read", "input": {"path": "a"}}}
    partial = {"tool_use": {"id": "call_2", "name": "write", "input_json": ['{"path": "b", "te']}}
    fake_llm.enqueue(
        stream(*CUT_ANSWERS[cut], complete, partial, **cut_short),
        stream({"tool_use": {"id": "call_3", "name": "read", "input": {"path": "a"}}}),
        stream({"text": "a holds contents."}),
        stream({"text": "You are welcome."}),
    )
    harness.prompt("Read a, then write it to b.")
    assert harness.continue_run() is None
    harness.prompt("Thanks.")
    assert len(_conversations_as_read(adapter, fake_llm)) == 4
    sent = [request.json() for request in fake_llm.requests]
    # The cut calls are answered as not run, the call that ran by its result.
    results = _results(adapter, sent[2])
    assert set(results) == {"call_1", "call_2", "call_3"}
    assert results["call_3"] == ("contents", None if adapter == "openai" else False)
    for call in ("call_1", "call_2"):
        assert results[call] == (NOT_RUN, None if adapter == "openai" else True)
    # The session keeps the cut answer as it came, with no result for its calls.
    kept = harness.get_messages()
    assert [m["role"] for m in kept] == ["user", "assistant", "assistant", "tool_result", "assistant", "user", "assistant"]
    assert [b.get("id") for b in kept[1]["content"] if b["type"] == "tool_use"] == ["call_1", "call_2"]
    assert kept[1]["stop_reason"] == "MaxTokens"


# What the model says when asked to continue its cut answer (whose calls were answered as not run),
# and the items it adds to the conversation, in order.
CONTINUATIONS = {
    "text": ([{"text": "Nothing was read."}], ["assistant: Nothing was read. []"]),
    "cut again, with a call": (
        [{"tool_use": {"id": "call_3", "name": "read", "input_json": ['{"pa']}}, {"text": "Nothing was read."}],
        ["assistant:  ['call_3']", "result: call_3", "assistant: Nothing was read. []"],
    ),
    "nothing": ([[]], []),
}


@pytest.mark.parametrize("continuation", CONTINUATIONS)
@pytest.mark.parametrize("adapter", ["anthropic", "openai"])
def test_what_the_model_said_after_cut_calls_goes_after_their_results(fake_llm, adapter, continuation):
    """The continue request answers the cut calls as not run; the model's continuation stands after
    those results in every later request, as the model saw it."""
    provider, stream, cut_short = _protocol(adapter, fake_llm)
    builder = korvo.HarnessBuilder("m").provider("*", provider)
    harness = builder.tool(korvo.create_tool("read", "read", '{"type": "object"}', lambda args, ctx: "contents")).build()
    said, items = CONTINUATIONS[continuation]
    cut = [{"text": "Reading a."}, {"tool_use": {"id": "call_1", "name": "read", "input": {"path": "a"}}}]
    # Every answer but the last of the continuation is cut (one block each).
    answers_of_continuation = [stream(*([block] if block else []), **cut_short) for block in said[:-1]]
    answers_of_continuation.append(stream(*(said[-1:] if said[-1] else [])))
    fake_llm.enqueue(stream(*cut, **cut_short), *answers_of_continuation, stream({"text": "You are welcome."}))
    harness.prompt("Read a.")
    for _ in said:
        assert harness.continue_run() is None
    harness.prompt("Thanks.")
    conversations = _conversations_as_read(adapter, fake_llm)
    assert conversations[-1] == [
        "user: Read a.", "assistant: Reading a. ['call_1']", "result: call_1", *items, "user: Thanks."
    ]



def _streamed_with_nulls(adapter, reply):
    """The streamed answer with null wherever a service may write null for a field it leaves out."""
    for event in reply["events"]:
        data = event["data"]
        if not isinstance(data, dict):
            continue
        if adapter == "openai":
            data.setdefault("usage", None)
            for choice in data["choices"]:
                choice["delta"].update({key: None for key in ("tool_calls", "reasoning_content", "refusal")
                                        if key not in choice["delta"]})
            if data["usage"]:
                data["usage"].update(prompt_tokens_details={"cached_tokens": None}, completion_tokens_details=None,
                                     prompt_cache_hit_tokens=None)
        elif data["type"] == "message_start":
            data["message"]["usage"].update(cache_creation_input_tokens=None, cache_read_input_tokens=None)
        elif data["type"] == "message_delta":
            data["usage"].update(input_tokens=None, output_tokens_details=None, cache_read_input_tokens=None)
        elif data["type"] == "content_block_start" and data["content_block"]["type"] == "thinking":
            data["content_block"]["signature"] = None
    return reply


@pytest.mark.parametrize("adapter", ["anthropic", "openai"])
def test_a_null_where_a_field_may_be_missing_reads_as_missing(fake_llm, adapter):
    """Compatible servers write null for what they leave out, beside text and in the usage; a
    turn's answer and a branch summary's read whole."""
    provider, stream, _ = _protocol(adapter, fake_llm)
    harness = korvo.HarnessBuilder("m").provider("*", provider).build()
    fake_llm.enqueue(
        _streamed_with_nulls(adapter, stream({"thinking": "Hm."}, {"text": ["Hello", " world"]},
                                             usage={"input_tokens": 100, "output_tokens": 5})),
        _streamed_with_nulls(adapter, stream({"text": "A greeting."}, usage={"input_tokens": 40, "output_tokens": 3})),
    )
    harness.prompt("hi")
    assert harness.last_response() == "Hello world"
    usage = harness.usage()
    assert (usage["total_input_tokens"], usage["total_output_tokens"], usage["total_cache_read_tokens"]) == (100, 5, 0)
    summary = harness.generate_branch_summary(harness.read_active_path()[-1]["id"])
    assert summary["summary"] == "A greeting."


def _result_texts(adapter, request):
    """The texts of the tool results of a request body, in the order the model reads them."""
    if adapter == "openai":
        return [m["content"] for m in request["messages"] if m["role"] == "tool"]
    blocks = [b for m in request["messages"] if isinstance(m["content"], list) for b in m["content"]]
    return [b["content"] for b in blocks if b["type"] == "tool_result"]


def _reading_harness(provider, ran):
    """A harness whose one tool "read" notes the arguments of each call it runs."""
    read = korvo.create_tool("read", "read", '{"type": "object"}', lambda args, ctx: ran.append(args) or "contents")
    return korvo.HarnessBuilder("m").provider("*", provider).tool(read).build()


def test_a_text_block_that_streamed_no_text_is_left_out_of_the_echo(fake_llm):
    """The service refuses an empty text block ("text content blocks must be non-empty")."""
    provider, stream, _ = _protocol("anthropic", fake_llm)
    harness = _reading_harness(provider, [])
    call = {"tool_use": {"id": "call_1", "name": "read", "input": {"path": "a"}}}
    fake_llm.enqueue(stream({"text": []}, call), stream({"text": "a holds contents."}))
    harness.prompt("Read a.")
    echoed = fake_llm.requests[1].json()["messages"][1]
    assert echoed == {"role": "assistant", "content": [{"type": "tool_use", "id": "call_1", "name": "read",
                                                        "input": {"path": "a"}}]}
    assert conversation_faults("anthropic", fake_llm.requests[1].json()) == []


def _sent_back(block):
    """A block of the fake server's answers as the service wants it back in a request."""
    if "thinking" in block:
        return {"type": "thinking", "thinking": block["thinking"], "signature": block["signature"]}
    if "redacted_thinking" in block:
        return {"type": "redacted_thinking", "data": block["redacted_thinking"]}
    if "text" in block:
        return {"type": "text", "text": block["text"]}
    call = block["tool_use"]
    return {"type": "tool_use", "id": call["id"], "name": call["name"], "input": call["input"]}


# Withheld reasoning as the service streams it: the data comes whole in content_block_start.
OPAQUE = "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpPkNRj2YfWXGmKDxH4mPnZ5sQ7vB5URj=="
WITHHELD_ANSWERS = {
    "alone": [{"redacted_thinking": OPAQUE}, {"tool_use": {"id": "call_1", "name": "read", "input": {"path": "a"}}}],
    "between others": [
        {"thinking": "Let me read a.", "signature": "sig-1"}, {"redacted_thinking": OPAQUE},
        {"text": "Reading a."}, {"tool_use": {"id": "call_1", "name": "read", "input": {"path": "a"}}},
    ],
    # Nothing else: the answer is no empty one, left out of later requests.
    "only": [{"redacted_thinking": OPAQUE}],
}


@pytest.mark.parametrize("answer", WITHHELD_ANSWERS)
def test_reasoning_the_service_withheld_goes_back_unchanged_in_its_place(fake_llm, answer):
    """With thinking on, the service takes tool results only after the assistant turn that made the
    calls, its reasoning first and unchanged: withheld reasoning (opaque data) included."""
    provider, stream, _ = _protocol("anthropic", fake_llm)
    ran = []
    read = korvo.create_tool("read", "read", '{"type": "object"}', lambda args, ctx: ran.append(args) or "contents")
    harness = korvo.HarnessBuilder("m").provider("*", provider).tool(read).thinking_level("high").build()
    blocks = WITHHELD_ANSWERS[answer]
    calls = [b["tool_use"]["input"] for b in blocks if "tool_use" in b]
    fake_llm.enqueue(stream(*blocks), *[stream({"text": "a holds contents."}) for _ in calls[:1]],
                     stream({"text": "You are welcome."}))
    events = harness.prompt_and_collect("Read a.")
    harness.prompt("Thanks.")
    assert ran == calls
    sent = [request.json() for request in fake_llm.requests]
    assert len(sent) == 2 + len(calls)
    for request in sent[1:]:
        assert request["messages"][1] == {"role": "assistant", "content": [_sent_back(b) for b in blocks]}
        assert conversation_faults("anthropic", request) == []
    # The session keeps the block in its place; the data is no reasoning text for the caller's events.
    kept = harness.get_messages()[1]["content"]
    assert [b["type"] for b in kept] == [_sent_back(b)["type"] for b in blocks]
    assert {"type": "redacted_thinking", "data": OPAQUE} in kept
    assert [e for e in events if OPAQUE in repr(e)] == []


# Answers that leave nothing to send back: no text, no call, no reasoning the protocol takes back.
SILENT_ANSWERS = {
    "a text block that streamed no text": lambda adapter, stream, cut: stream({"text": []}),
    "no block": lambda adapter, stream, cut: stream(),
    "cut at max_tokens before any block": lambda adapter, stream, cut: stream(**cut),
    # Anthropic sends unsigned reasoning back as text, so only an empty one leaves nothing.
    "reasoning alone": lambda adapter, stream, cut: stream({"thinking": "" if adapter == "anthropic" else "Hm."}),
    # As the service streamed it: one text block that opens and closes with nothing in it.
    "a refusal": lambda adapter, stream, cut: (answers.recorded("anthropic-messages/refusal.sse")
                                               if adapter == "anthropic" else stream(finish_reason="content_filter")),
}


@pytest.mark.parametrize("answer", SILENT_ANSWERS)
@pytest.mark.parametrize("adapter", ["anthropic", "openai"])
def test_an_answer_with_nothing_to_send_back_is_left_out_of_later_requests(fake_llm, adapter, answer):
    """Servers refuse an assistant message with empty content ("all messages must have non-empty
    content"), and with it every later request of the conversation. The user turns on either side
    of such an answer go as one on the Anthropic side; tool results stay right after their calls."""
    provider, stream, cut_short = _protocol(adapter, fake_llm)
    ran = []
    harness = _reading_harness(provider, ran)
    silent = [SILENT_ANSWERS[answer](adapter, stream, cut_short) for _ in range(3)]
    call = {"tool_use": {"id": "call_1", "name": "read", "input": {"path": "a"}}}
    fake_llm.enqueue(silent[0], silent[1], stream(call), silent[2], stream({"text": "You are welcome."}))
    harness.prompt("Hi.")
    assert harness.continue_run() is None
    harness.prompt("Read a.")
    harness.prompt("Thanks.")
    assert ran == [{"path": "a"}]
    conversations = _conversations_as_read(adapter, fake_llm)
    assert len(conversations) == 5
    assert conversations[-1] == ["user: Hi.", "user: Read a.", "assistant:  ['call_1']", "result: call_1", "user: Thanks."]
    # The session keeps every answer as it came.
    assert [m["role"] for m in harness.get_messages()] == [
        "user", "assistant", "assistant", "user", "assistant", "tool_result", "assistant", "user", "assistant"
    ]


@pytest.mark.parametrize("adapter", ["anthropic", "openai"])
def test_a_continuation_that_repeats_the_id_of_a_cut_call_gets_each_call_answered(fake_llm, adapter):
    """Servers that number the calls of each answer anew send call_0 again after a cut call_0."""
    provider, stream, cut_short = _protocol(adapter, fake_llm)
    ran = []
    harness = _reading_harness(provider, ran)
    fake_llm.enqueue(
        stream({"text": "Reading a."}, {"tool_use": {"id": "call_0", "name": "read", "input_json": ['{"pa']}},
               **cut_short),
        stream({"tool_use": {"id": "call_0", "name": "read", "input": {"path": "a"}}}),
        stream({"text": "a holds contents."}),
        stream({"text": "You are welcome."}),
    )
    harness.prompt("Read a.")
    assert harness.continue_run() is None
    harness.prompt("Thanks.")
    assert ran == [{"path": "a"}]
    conversations = _conversations_as_read(adapter, fake_llm)
    assert len(conversations) == 4
    assert conversations[-1] == [
        "user: Read a.", "assistant: Reading a. ['call_0']", "result: call_0", "assistant:  ['call_0']",
        "result: call_0", "assistant: a holds contents. []", "user: Thanks.",
    ]
    assert _result_texts(adapter, fake_llm.requests[-1].json()) == [NOT_RUN, "contents"]


# Arguments that are no JSON text, as small models send them.
UNREADABLE_ARGUMENTS = {
    "cut": '{"path":',
    "lone surrogate": '{"path": "\\ud800"}',
    "1e400": '{"size": 1e400}',
    "400 digits": '{"size": ' + "7" * 400 + "}",
    "nesting of 128": "[" * 128 + "]" * 128,
}


@pytest.mark.parametrize("arguments", UNREADABLE_ARGUMENTS.values(), ids=UNREADABLE_ARGUMENTS)
@pytest.mark.parametrize("adapter", ["anthropic", "openai"])
def test_a_call_whose_arguments_are_not_json_is_answered_without_running_its_tool(fake_llm, adapter, arguments):
    """The model reads why, in the reader's words, and may call again; the run settles."""
    provider, stream, _ = _protocol(adapter, fake_llm)
    ran = []
    harness = _reading_harness(provider, ran)
    unreadable = {"tool_use": {"id": "call_1", "name": "read", "input_json": [arguments[:5], arguments[5:]]}}
    fake_llm.enqueue(stream(unreadable), stream({"tool_use": {"id": "call_2", "name": "read", "input": {"path": "a"}}}),
                     stream({"text": "a holds contents."}))
    events = harness.prompt_and_collect("Read a.")
    assert ran == [{"path": "a"}]
    assert [e for e in events if e["type"] == "error"] == []
    # The session keeps what the model sent, with the reader's words.
    [call] = [b for b in harness.get_messages()[1]["content"] if b["type"] == "tool_use"]
    assert call["input"]["raw"] == arguments
    reader_error = call["input"]["_parse_error"]
    said = ("invalid arguments: the arguments of this call could not be read as JSON (" + reader_error +
            "), so the tool was not run; send the call again with its arguments as one valid JSON value")
    [ended] = [e for e in events if e["type"] == "tool_execution_end" and e["tool_use_id"] == "call_1"]
    assert ended["error"] == "tool execution failed: " + said
    sent = [request.json() for request in fake_llm.requests]
    assert [faults for request in sent if (faults := conversation_faults(adapter, request))] == []
    assert _result_texts(adapter, sent[1]) == [said]
    assert _result_texts(adapter, sent[2]) == [said, "contents"]
    assert harness.last_response() == "a holds contents."


@pytest.mark.parametrize("adapter", ["anthropic", "openai"])
def test_an_answer_cut_inside_a_call_settles_for_prompt_and_collect(fake_llm, adapter):
    provider, stream, cut_short = _protocol(adapter, fake_llm)
    ran = []
    harness = _reading_harness(provider, ran)
    cut = {"tool_use": {"id": "call_1", "name": "read", "input_json": ['{"path": "', "a"]}}
    fake_llm.enqueue(stream({"text": "Reading a."}, cut, **cut_short), stream({"text": "You are welcome."}))
    events = harness.prompt_and_collect("Read a.")
    assert [e["type"] for e in events if e["type"] in ("error", "settled")] == ["settled"]
    assert harness.prompt_and_collect("Thanks.")
    assert ran == []
    sent = [request.json() for request in fake_llm.requests]
    assert [faults for request in sent if (faults := conversation_faults(adapter, request))] == []
    assert _result_texts(adapter, sent[1]) == [NOT_RUN]


def _anthropic_answer_as_servers_leave_it(start_usage, delta_usage, with_start=True):
    """An Anthropic stream of "Привет" with the usage of its message_start and its message_delta
    replaced (None: the key left out; "null": a JSON null), or with no message_start at all."""
    reply = answers.anthropic_stream({"text": ["При", "вет"]})
    events = reply["events"][0 if with_start else 1:]
    for event, usage in ((events[0]["data"].get("message"), start_usage), (events[-2]["data"], delta_usage)):
        if event is None:
            continue
        event.pop("usage")
        if usage is not None:
            event["usage"] = None if usage == "null" else usage
    return dict(reply, events=events)


# (message_start's usage or no message_start, message_delta's usage, the counts korvo keeps)
LEFT_OUT = {
    # A local server often leaves out message_start when the answer begins in another script.
    "no-message-start": (False, {"input_tokens": 37, "output_tokens": 1900}, (37, 1900)),
    "no-message-start-output-only": (False, {"output_tokens": 1900}, (0, 1900)),
    "message-start-without-usage": (None, {"output_tokens": 1900}, (0, 1900)),
    "message-delta-without-usage": ({"input_tokens": 37, "output_tokens": 1}, None, (37, 0)),
    "message-delta-input-over-start": ({"input_tokens": 0, "output_tokens": 1},
                                       {"input_tokens": 37, "output_tokens": 1900}, (37, 1900)),
    "usage-null-in-both": ("null", "null", (0, 0)),
    "counts-left-out-of-both": ({}, {}, (0, 0)),
    "counts-null-in-both": ({"input_tokens": None, "output_tokens": None},
                            {"input_tokens": None, "output_tokens": None}, (0, 0)),
    # A figure no count can be is none, and the others stand.
    "counts-no-count-can-be": ({"input_tokens": -5, "output_tokens": 1, "cache_read_input_tokens": 2.5},
                               {"input_tokens": 4294967296, "output_tokens": 1900}, (0, 1900)),
}


@pytest.mark.parametrize("case", list(LEFT_OUT))
def test_an_anthropic_answer_is_counted_where_its_stream_reports_counts_and_goes_through_where_it_does_not(
        fake_llm, case):
    start_usage, delta_usage, (input_tokens, output_tokens) = LEFT_OUT[case]
    with_start = start_usage is not False
    reply = _anthropic_answer_as_servers_leave_it(start_usage if with_start else None, delta_usage, with_start)
    fake_llm.enqueue(reply)
    price = korvo.create_pricing_provider({"m": {"input_per_mtok": 1_000_000.0, "output_per_mtok": 2_000_000.0}})
    harness = (korvo.HarnessBuilder("m").provider("*", korvo.create_anthropic_provider("key", base_url=fake_llm.url))
               .pricing(price).build())
    events = harness.prompt_and_collect("Поздоровайся")
    assert [e for e in events if e["type"] == "error"] == []
    assert harness.last_response() == "Привет"
    usage = harness.usage()
    assert (usage["total_input_tokens"], usage["total_output_tokens"]) == (input_tokens, output_tokens)
    assert usage["total_cost"] == input_tokens + 2 * output_tokens


@pytest.mark.parametrize("odd", [-1, 4294967296, 2.5, None], ids=["negative", "past-32-bits", "fraction", "left-out"])
def test_an_openai_answer_with_an_odd_count_on_every_chunk_is_read_whole(fake_llm, odd):
    """A server that reports its counts on every chunk, one of them a figure no count can be (or
    left out): the answer and the counts that stand are kept. Before, every chunk was skipped as
    unreadable, text and all, and the answer failed as incomplete."""
    reply = answers.openai_stream({"text": ["При", "вет"]})
    for event in reply["events"]:
        if isinstance(event["data"], dict):
            event["data"]["usage"] = {"prompt_tokens": 40, "completion_tokens": 3,
                                      "prompt_tokens_details": {"cached_tokens": odd}}
            if odd is None:
                del event["data"]["usage"]["prompt_tokens"]
    fake_llm.enqueue(reply)
    harness = korvo.HarnessBuilder("m").provider("*", korvo.create_openai_provider("key", base_url=fake_llm.url)).build()
    harness.prompt("Поздоровайся")
    assert harness.last_response() == "Привет"
    usage = harness.usage()
    assert (usage["total_input_tokens"], usage["total_output_tokens"]) == (0 if odd is None else 40, 3)
