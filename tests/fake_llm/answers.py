"""Builders of canned answers for the fake LLM server.

Each builder returns a reply: a plain JSON-able dict as described in server.py. Delivery options
(``split_at``, ``chunk_size``, ``stall``, ``close_at``, ``delay``, extra ``headers``) can be added
to the returned dict, or passed as keyword arguments.

Blocks, shared by both services, one dict each:

- ``{"text": "Hello"}`` or ``{"text": ["Hel", "lo"]}`` (one stream delta per piece);
- ``{"thinking": "Let me see", "signature": "sig-1"}`` (pieces as for text; the signature is
  optional; the OpenAI-compatible service sends the thinking as "reasoning_content" and has no
  signature);
- ``{"tool_use": {"id": "toolu_1", "name": "get_weather", "input": {"city": "Paris"}}}``: the
  arguments are streamed in two fragments cut inside the JSON text, or in the fragments given
  as ``"input_json": ["{\\"ci", "ty\\": \\"Paris\\"}"]`` in place of ``"input"``;
- ``{"redacted_thinking": "opaque"}`` (Anthropic only).

Usage: ``{"input_tokens": 10, "output_tokens": 5}`` plus, when wanted, "cache_read_tokens",
"cache_creation_tokens" and "reasoning_tokens"; each builder writes it in its service's form.
"""

import json

DEFAULT_USAGE = {"input_tokens": 10, "output_tokens": 5}
ANTHROPIC_MODEL = "claude-test"
OPENAI_MODEL = "gpt-test"


def _pieces(value):
    return [value] if isinstance(value, str) else list(value)


def _tool_fragments(tool):
    if "input_json" in tool:
        return _pieces(tool["input_json"])
    text = json.dumps(tool.get("input", {}), separators=(",", ":"))
    middle = len(text) // 2
    return [text[:middle], text[middle:]]


def _has_tool_use(blocks):
    return any("tool_use" in block for block in blocks)


def _with_options(reply, options):
    reply.update(options)
    return reply


def _sse(events):
    return {"events": events}


# --- Anthropic Messages API ---------------------------------------------------------------


def _anthropic_usage(usage, *, stream_start=False):
    out = {
        "input_tokens": usage.get("input_tokens", 0),
        "output_tokens": 1 if stream_start else usage.get("output_tokens", 0),
        "cache_creation_input_tokens": usage.get("cache_creation_tokens", 0),
        "cache_read_input_tokens": usage.get("cache_read_tokens", 0),
    }
    if usage.get("reasoning_tokens"):
        out["output_tokens_details"] = {"thinking_tokens": usage["reasoning_tokens"]}
    return out


def _anthropic_block(block):
    if "text" in block:
        return {"type": "text", "text": "".join(_pieces(block["text"]))}
    if "thinking" in block:
        return {"type": "thinking", "thinking": "".join(_pieces(block["thinking"])), "signature": block.get("signature", "")}
    if "tool_use" in block:
        tool = block["tool_use"]
        tool_input = tool["input"] if "input" in tool else json.loads("".join(tool["input_json"]))
        return {"type": "tool_use", "id": tool["id"], "name": tool["name"], "input": tool_input}
    if "redacted_thinking" in block:
        return {"type": "redacted_thinking", "data": block["redacted_thinking"]}
    raise ValueError(f"unknown block {block!r}")


def _anthropic_deltas(block):
    if "text" in block:
        return [{"type": "text_delta", "text": piece} for piece in _pieces(block["text"])]
    if "thinking" in block:
        deltas = [{"type": "thinking_delta", "thinking": piece} for piece in _pieces(block["thinking"])]
        if block.get("signature"):
            deltas.append({"type": "signature_delta", "signature": block["signature"]})
        return deltas
    if "tool_use" in block:
        return [{"type": "input_json_delta", "partial_json": piece} for piece in _tool_fragments(block["tool_use"])]
    return []


def _anthropic_start_block(block):
    if "tool_use" in block:
        # The input arrives in the deltas, which may stop short of a whole JSON text (a cut answer).
        tool = block["tool_use"]
        return {"type": "tool_use", "id": tool["id"], "name": tool["name"], "input": {}}
    start = _anthropic_block(block)
    if start["type"] == "text":
        start["text"] = ""
    elif start["type"] == "thinking":
        start.update(thinking="", signature="")
    return start


def anthropic_stream(*blocks, stop_reason=None, usage=None, model=ANTHROPIC_MODEL, message_id="msg_fake_1", **options):
    """A streamed Messages API answer: message_start, each block (start, deltas, stop),
    message_delta with the stop reason and usage, message_stop."""
    usage = usage or DEFAULT_USAGE
    stop_reason = stop_reason or ("tool_use" if _has_tool_use(blocks) else "end_turn")
    message = {
        "id": message_id,
        "type": "message",
        "role": "assistant",
        "content": [],
        "model": model,
        "stop_reason": None,
        "stop_sequence": None,
        "usage": _anthropic_usage(usage, stream_start=True),
    }
    events = [{"event": "message_start", "data": {"type": "message_start", "message": message}}]
    for index, block in enumerate(blocks):
        events.append(
            {
                "event": "content_block_start",
                "data": {"type": "content_block_start", "index": index, "content_block": _anthropic_start_block(block)},
            }
        )
        for delta in _anthropic_deltas(block):
            events.append(
                {"event": "content_block_delta", "data": {"type": "content_block_delta", "index": index, "delta": delta}}
            )
        events.append({"event": "content_block_stop", "data": {"type": "content_block_stop", "index": index}})
    delta_usage = {k: v for k, v in _anthropic_usage(usage).items() if k in ("input_tokens", "output_tokens", "output_tokens_details")}
    events.append(
        {
            "event": "message_delta",
            "data": {"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None}, "usage": delta_usage},
        }
    )
    events.append({"event": "message_stop", "data": {"type": "message_stop"}})
    return _with_options(_sse(events), options)


def anthropic_message(*blocks, stop_reason=None, usage=None, model=ANTHROPIC_MODEL, message_id="msg_fake_1", **options):
    """A one-shot Messages API answer (JSON body)."""
    usage = usage or DEFAULT_USAGE
    body = {
        "id": message_id,
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": [_anthropic_block(block) for block in blocks],
        "stop_reason": stop_reason or ("tool_use" if _has_tool_use(blocks) else "end_turn"),
        "stop_sequence": None,
        "usage": _anthropic_usage(usage),
    }
    return _with_options({"json": body}, options)


def anthropic_text(text, *, stream=True, **kwargs):
    """One text block, streamed or one-shot."""
    build = anthropic_stream if stream else anthropic_message
    return build({"text": text}, **kwargs)


# --- OpenAI-compatible chat completions --------------------------------------------------


def _openai_usage(usage):
    out = {
        "prompt_tokens": usage.get("input_tokens", 0),
        "completion_tokens": usage.get("output_tokens", 0),
        "total_tokens": usage.get("input_tokens", 0) + usage.get("output_tokens", 0),
    }
    if "cache_read_tokens" in usage:
        out["prompt_tokens_details"] = {"cached_tokens": usage["cache_read_tokens"]}
    if "reasoning_tokens" in usage:
        out["completion_tokens_details"] = {"reasoning_tokens": usage["reasoning_tokens"]}
    return out


def _openai_finish(blocks, finish_reason):
    return finish_reason or ("tool_calls" if _has_tool_use(blocks) else "stop")


def openai_stream(*blocks, finish_reason=None, usage=None, model=OPENAI_MODEL, completion_id="chatcmpl-fake-1", done=True, **options):
    """A streamed chat-completions answer: one chunk per delta, a chunk with the finish reason,
    a usage chunk with empty "choices" (unless usage=False), then "[DONE]" (unless done=False)."""

    def chunk(delta=None, finish=None, **extra):
        choices = [] if delta is None else [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}]
        return {
            "data": {
                "id": completion_id,
                "object": "chat.completion.chunk",
                "created": 1700000000,
                "model": model,
                "choices": choices,
                **extra,
            }
        }

    events = [chunk({"role": "assistant", "content": ""})]
    tool_index = 0
    for block in blocks:
        if "text" in block:
            events += [chunk({"content": piece}) for piece in _pieces(block["text"])]
        elif "thinking" in block:
            events += [chunk({"reasoning_content": piece}) for piece in _pieces(block["thinking"])]
        elif "tool_use" in block:
            tool = block["tool_use"]
            head = {"index": tool_index, "id": tool["id"], "type": "function", "function": {"name": tool["name"], "arguments": ""}}
            events.append(chunk({"tool_calls": [head]}))
            for piece in _tool_fragments(tool):
                events.append(chunk({"tool_calls": [{"index": tool_index, "function": {"arguments": piece}}]}))
            tool_index += 1
        else:
            raise ValueError(f"block {block!r} has no OpenAI-compatible form")
    events.append(chunk({}, _openai_finish(blocks, finish_reason)))
    if usage is not False:
        events.append(chunk(usage=_openai_usage(usage or DEFAULT_USAGE)))
    if done:
        events.append({"data": "[DONE]"})
    return _with_options(_sse(events), options)


def openai_message(*blocks, finish_reason=None, usage=None, model=OPENAI_MODEL, completion_id="chatcmpl-fake-1", **options):
    """A one-shot chat-completions answer (JSON body)."""
    message = {"role": "assistant", "content": None}
    texts = ["".join(_pieces(b["text"])) for b in blocks if "text" in b]
    if texts:
        message["content"] = "".join(texts)
    thinking = ["".join(_pieces(b["thinking"])) for b in blocks if "thinking" in b]
    if thinking:
        message["reasoning_content"] = "".join(thinking)
    calls = []
    for block in blocks:
        if "tool_use" in block:
            tool = block["tool_use"]
            arguments = "".join(_tool_fragments(tool))
            calls.append({"id": tool["id"], "type": "function", "function": {"name": tool["name"], "arguments": arguments}})
    if calls:
        message["tool_calls"] = calls
    body = {
        "id": completion_id,
        "object": "chat.completion",
        "created": 1700000000,
        "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": _openai_finish(blocks, finish_reason)}],
        "usage": _openai_usage(usage or DEFAULT_USAGE),
    }
    return _with_options({"json": body}, options)


def openai_text(text, *, stream=True, **kwargs):
    """One text answer, streamed or one-shot."""
    build = openai_stream if stream else openai_message
    return build({"text": text}, **kwargs)


# --- Either service -----------------------------------------------------------------------


def unfinished(*pieces, api="anthropic", error=None, counts_every_chunk=False, **options):
    """An answer whose text pieces stream and which then never ends: with `error` (a message) the
    server sends its error in its protocol's form (an "error" event; a chunk {"error": {...}}) in
    place of the rest, as servers do when an answer fails after its head went out with status 200;
    without it the body just ends. `counts_every_chunk` (OpenAI-compatible only) puts running
    counts on every chunk, as some compatible servers do, and "[DONE]" at the end."""
    if api == "anthropic":
        events = anthropic_stream({"text": list(pieces)})["events"][: 2 + len(pieces)]
        if error is not None:
            events.append({"event": "error", "data": {"type": "error", "error": {"type": "api_error", "message": error}}})
        return _with_options(_sse(events), options)
    # Without the chunk of the finish reason.
    events = openai_stream({"text": list(pieces)}, usage=False, done=False)["events"][:-1]
    if counts_every_chunk:
        for number, event in enumerate(events):
            event["data"]["usage"] = _openai_usage({"input_tokens": 40, "output_tokens": 3 * number})
    if error is not None:
        events.append({"data": {"error": {"message": error, "type": "server_error", "code": 500}}})
    if counts_every_chunk:
        events.append({"data": "[DONE]"})
    return _with_options(_sse(events), options)


def error(status, body="error", *, retry_after=None, headers=(), **options):
    """An error status with a text body (a dict or list body is sent as JSON) and, when given,
    a retry-after header carried exactly as written ("7", "+7", " 5 ", "5s", an HTTP date...)."""
    reply = {"status": status, "headers": [list(h) for h in headers]}
    if retry_after is not None:
        reply["headers"].append(["retry-after", str(retry_after)])
    reply["json" if isinstance(body, (dict, list)) else "body"] = body
    return _with_options(reply, options)


def recorded(name, **options):
    """A recorded service stream replayed byte for byte, e.g. "anthropic-messages/basic.sse"."""
    return _with_options({"recorded": name}, options)


def written_slowly(*blocks, seconds, api="anthropic", usage=None):
    """An answer that takes the model `seconds` to write, as a service gives it: streamed, its
    events spread evenly over that time; to a request that asks for no stream, the one-shot answer
    once all of it is written, `seconds` after the request."""
    stream, message = (anthropic_stream, anthropic_message) if api == "anthropic" else (openai_stream, openai_message)
    streamed = stream(*blocks, usage=usage)
    gap = seconds / max(1, len(streamed["events"]) - 1)
    return dict(streamed, split_events=True, chunk_delay=gap, unstreamed=message(*blocks, usage=usage, delay=seconds))


BUILDERS = {
    "anthropic_stream": anthropic_stream,
    "anthropic_message": anthropic_message,
    "anthropic_text": anthropic_text,
    "openai_stream": openai_stream,
    "openai_message": openai_message,
    "openai_text": openai_text,
    "error": error,
    "recorded": recorded,
    "written_slowly": written_slowly,
    "unfinished": unfinished,
}
