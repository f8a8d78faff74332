"""A loopback OpenAI-compatible chat-completions server for the agent benchmarks.

Answers come from bytes rendered once per shape and kept, so the server's own cost per request is
small and the same for every client. The model name of a request picks the script:

  text200    a streamed text of 200 deltas
  tool       a call of the tool "lookup" unless the last message is a tool result, then a short text
  parallel8  eight calls of "lookup" in one answer unless the last message is a tool result
  short      a short text (10 deltas)
  waiting    the short text after a wait of WAITING_SECONDS, as a model takes time to answer, so that
             a crowd of agents all wait for their answers at once (the wait is not counted as busy)

Requests with "stream": true get server-sent events, others one JSON body. GET /stats returns
{"busy": seconds, "requests": n}: the time spent between having read a whole request and having
written its whole answer, summed. POST /reset sets both back to zero.

Run: python server.py  (prints the port on its first line, serves until stdin closes)
"""

import asyncio
import json
import sys
import time

TEXT_DELTAS = 200
SHORT_DELTAS = 10
PARALLEL_CALLS = 8
CREATED = 1700000000
WAITING_SECONDS = 0.5


def _chunk(model, delta=None, finish=None, **extra):
    choices = [] if delta is None else [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}]
    body = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": CREATED, "model": model,
            "choices": choices, **extra}
    return b"data: " + json.dumps(body, separators=(",", ":")).encode() + b"\n\n"


USAGE = {"prompt_tokens": 20, "completion_tokens": 10, "total_tokens": 30}


def _texts(deltas):
    return [f"w{i} " for i in range(deltas)]


def _calls(prefix, count):
    return [(f"call_{prefix}_{i}", "lookup", json.dumps({"key": f"k{i}"})) for i in range(count)]


def render_stream(model, texts=(), calls=()):
    parts = [_chunk(model, {"role": "assistant", "content": ""})]
    parts += [_chunk(model, {"content": text}) for text in texts]
    for index, (call_id, name, arguments) in enumerate(calls):
        head = {"index": index, "id": call_id, "type": "function", "function": {"name": name, "arguments": ""}}
        parts.append(_chunk(model, {"tool_calls": [head]}))
        parts.append(_chunk(model, {"tool_calls": [{"index": index, "function": {"arguments": arguments}}]}))
    parts.append(_chunk(model, {}, "tool_calls" if calls else "stop"))
    parts.append(_chunk(model, usage=USAGE))
    parts.append(b"data: [DONE]\n\n")
    return b"text/event-stream", b"".join(parts)


def render_message(model, texts=(), calls=()):
    message = {"role": "assistant", "content": "".join(texts) if texts else None}
    if calls:
        message["tool_calls"] = [{"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}
                                 for call_id, name, arguments in calls]
    body = {"id": "chatcmpl-bench", "object": "chat.completion", "created": CREATED, "model": model,
            "choices": [{"index": 0, "message": message, "finish_reason": "tool_calls" if calls else "stop"}],
            "usage": USAGE}
    return b"application/json", json.dumps(body, separators=(",", ":")).encode()


def _with_head(content_type, body):
    head = (b"HTTP/1.1 200 OK\r\ncontent-type: " + content_type + b"\r\ncontent-length: " + str(len(body)).encode()
            + b"\r\nconnection: keep-alive\r\n\r\n")
    return head + body


_rendered = {}


def answer(request):
    """The whole HTTP response for a chat request, rendered on first use and kept."""
    model = request.get("model", "short")
    messages = request.get("messages") or []
    stream = bool(request.get("stream"))
    after_tool = bool(messages) and messages[-1].get("role") == "tool"
    if model in ("tool", "parallel8") and not after_tool:
        # Call ids differ from turn to turn, as a service's do.
        shape = (model, stream, len(messages))
        count = 1 if model == "tool" else PARALLEL_CALLS
        make = lambda render: render(model, calls=_calls(len(messages), count))  # noqa: E731
    else:
        deltas = TEXT_DELTAS if model == "text200" else SHORT_DELTAS
        shape = (model, stream, deltas)
        make = lambda render: render(model, texts=_texts(deltas))  # noqa: E731
    found = _rendered.get(shape)
    if found is None:
        found = _rendered[shape] = _with_head(*make(render_stream if stream else render_message))
    return found


class Stats:
    busy = 0.0
    requests = 0


def _plain(status, body):
    return (f"HTTP/1.1 {status}\r\ncontent-type: application/json\r\ncontent-length: {len(body)}\r\n"
            f"connection: keep-alive\r\n\r\n").encode() + body


async def serve_connection(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            body = await reader.readexactly(length) if length else b""
            target = head.split(b" ", 2)[1]
            if target.endswith(b"/chat/completions"):
                request = json.loads(body)
                if request.get("model") == "waiting":
                    await asyncio.sleep(WAITING_SECONDS)
                start = time.perf_counter()
                response = answer(request)
                writer.write(response)
                await writer.drain()
                Stats.busy += time.perf_counter() - start
                Stats.requests += 1
                continue
            start = time.perf_counter()
            if target == b"/stats":
                response = _plain("200 OK", json.dumps({"busy": Stats.busy, "requests": Stats.requests}).encode())
            elif target == b"/reset":
                Stats.busy, Stats.requests = 0.0, 0
                response = _plain("200 OK", b"{}")
            else:
                response = _plain("404 Not Found", b"{}")
            writer.write(response)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve_connection, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    # Serve until the parent closes our stdin.
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
