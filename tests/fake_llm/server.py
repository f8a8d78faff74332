"""Fake LLM server for tests: speaks HTTP/1.1 on loopback and answers every request from a
queue of scripted replies, recording each request for the test to inspect.

Starting it
-----------
- pytest: the ``fake_llm`` fixture (tests/python/conftest.py) gives a started ``FakeLlmServer``;
  ``fake_llm.url`` is "http://127.0.0.1:<port>".
- Python: ``server = FakeLlmServer().start()`` ... ``server.stop()`` (also a context manager).
- Any other language: ``python tests/fake_llm/server.py [--port N]`` prints the port number on
  one line of standard output, then serves until its standard input is closed (or SIGTERM).
  C++ tests use tests/cpp/support/fake_llm.hpp, which does this and scripts the server.

Scripting
---------
Every request whose path does not start with "/_fake/" takes the next reply from one FIFO
queue, whatever its method and path (so "/v1/messages" and "/v1/chat/completions" both work).
When the queue is empty the answer is status 500 with a JSON error naming the request.

- Python: ``server.enqueue(reply, ...)``, ``server.requests`` (list of ``RecordedRequest``),
  ``server.reset()`` (drops queued replies and recorded requests), ``server.router = fn``: fn
  gets each ``RecordedRequest`` first and returns its reply, or None to take one from the queue
  (for agents whose requests interleave, such as a parent and its sub-agents).
- HTTP, same port: ``POST /_fake/replies`` with one reply object or an array of them;
  ``GET /_fake/requests`` gives the recorded requests as a JSON array of objects with
  "method", "path" (with the query), "headers" ([name, value] pairs in arrival order, names as
  sent), "body_base64", "body" (the body as text, or null when it is not UTF-8), "arrived_at"
  (seconds since the epoch, float: see below) and "client_port" (same port = same connection);
  ``POST /_fake/reset``. Control requests are not recorded.

A reply is a JSON object; every key is optional:

- "status": any code (default 200).
- "headers": [[name, value], ...] in order (repeats allowed), or {name: value}; values are
  sent exactly as written (latin-1), so any retry-after form can be scripted.
- The body, one of: "body" (text), "body_base64" (bytes), "json" (any JSON value, sent
  compact; content-type application/json), "events" (server-sent events, see below;
  content-type text/event-stream), "recorded" (a file under the recorded-streams folder, e.g.
  "anthropic-messages/basic.sse", replayed byte for byte; content-type text/event-stream).
  A content-type given in "headers" replaces the default one.
- "events": a list of {"event": name, "data": text or JSON value, "id": text, "retry": n,
  "comment": text}; every key optional; text data holding "\\n" becomes several data lines.
- Delivery: "delay" (seconds before the status line), "split_at" (body byte offsets where the
  body is cut into separate writes; a cut may fall inside a UTF-8 character), "chunk_size"
  (cut every n bytes), "split_events" (true: cut before each server-sent event), "chunk_delay"
  (seconds between pieces), "stall" ({"at": n, "seconds":
  s}: stop for s seconds after n body bytes), "close_at" (close the connection abruptly after
  n body bytes). Bodies go out with chunked transfer encoding, one HTTP chunk per piece,
  unless "headers" sets content-length, in which case the bytes go out raw.
- "builder": name of a builder of answers.py with "args" (list) and "kwargs" (object): the
  server builds the reply, then the other keys of this object are laid over it. Example:
  {"builder": "anthropic_text", "args": ["Hello"], "split_at": [3]}.
- "unstreamed": a reply sent in place of this one when the request's JSON body does not ask for
  a stream ("stream" missing or false), so that one reply can answer as a service answers
  either kind of request (see answers.written_slowly).

Arrival
-------
A request's ``arrived_at`` is when its first bytes reached the server's socket: the kernel's
receive time of the first read that holds them (on Linux; elsewhere the moment that read
returned), not when a handler thread got round to parsing the headers, which on a loaded machine
comes a third of a second later. A test that asks "was this sent after run() returned?" then
judges the client, not the server's lag.
"""

import argparse
import base64
import io
import json
import os
import socket
import struct
import sys
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

if __package__:
    from . import answers
else:
    import answers

RECORDED_DIR = Path(__file__).resolve().parent.parent / "fixtures" / "recorded-streams"
CONTROL_PREFIX = "/_fake/"


@dataclass
class RecordedRequest:
    method: str
    path: str
    headers: list  # (name, value) pairs in arrival order
    body: bytes
    arrived_at: float
    client_port: int

    def header(self, name, default=None):
        """The first value of a header, its name matched without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def json(self):
        return json.loads(self.body)

    def to_json(self):
        try:
            text = self.body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        return {
            "method": self.method,
            "path": self.path,
            "headers": [list(h) for h in self.headers],
            "body_base64": base64.b64encode(self.body).decode("ascii"),
            "body": text,
            "arrived_at": self.arrived_at,
            "client_port": self.client_port,
        }


def _encode_events(events):
    out = []
    for event in events:
        if "comment" in event:
            out.append(f": {event['comment']}\n")
        if "event" in event:
            out.append(f"event: {event['event']}\n")
        if "id" in event:
            out.append(f"id: {event['id']}\n")
        if "retry" in event:
            out.append(f"retry: {event['retry']}\n")
        if "data" in event:
            data = event["data"]
            text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"), ensure_ascii=False)
            out.extend(f"data: {line}\n" for line in text.split("\n"))
        out.append("\n")
    return "".join(out).encode("utf-8")


def _built(reply):
    """The reply with its builder, if it names one, run."""
    if "builder" not in reply:
        return reply
    built = answers.BUILDERS[reply["builder"]](*reply.get("args", []), **reply.get("kwargs", {}))
    built.update({k: v for k, v in reply.items() if k not in ("builder", "args", "kwargs")})
    return built


def expand(reply, recorded_dir=RECORDED_DIR):
    """A reply with its builder run and its body resolved: (reply, body bytes, content type)."""
    reply = _built(reply)
    if "body" in reply:
        return reply, reply["body"].encode("utf-8"), "text/plain; charset=utf-8"
    if "body_base64" in reply:
        return reply, base64.b64decode(reply["body_base64"]), "application/octet-stream"
    if "json" in reply:
        return reply, json.dumps(reply["json"], separators=(",", ":")).encode("utf-8"), "application/json"
    if "events" in reply:
        if reply.get("split_events"):
            ends, offset = [], 0
            for event in reply["events"]:
                offset += len(_encode_events([event]))
                ends.append(offset)
            reply = dict(reply, split_at=[*reply.get("split_at", []), *ends])
        return reply, _encode_events(reply["events"]), "text/event-stream"
    if "recorded" in reply:
        return reply, (Path(recorded_dir) / reply["recorded"]).read_bytes(), "text/event-stream"
    return reply, b"", None


def _asks_for_stream(body):
    try:
        return json.loads(body).get("stream") is True
    except (ValueError, AttributeError):
        return False


# SO_TIMESTAMPNS: each read of the socket carries the kernel's receive time of its bytes (of the
# newest of them). Linux only; Python's socket module does not name it. Without it a read is
# stamped when it returns.
_SO_TIMESTAMPNS = 35 if sys.platform.startswith("linux") else None
_ANCILLARY_SPACE = socket.CMSG_SPACE(16)


class _StampingReader(io.RawIOBase):
    """The raw reader under a handler's rfile: notes when the bytes of each read reached the
    socket. ``first`` holds the time of the first read since it was last cleared, ``last`` that of
    the latest read (bytes of a request read along with the one before it came then)."""

    def __init__(self, sock):
        super().__init__()
        self._sock = sock
        self.first = None
        self.last = None

    def readable(self):
        return True

    def readinto(self, buffer):
        count, ancillary, _, _ = self._sock.recvmsg_into([buffer], _ANCILLARY_SPACE)
        stamp = time.time()
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == _SO_TIMESTAMPNS and len(data) >= 16:
                seconds, nanoseconds = struct.unpack("qq", data[:16])
                stamp = seconds + nanoseconds / 1e9
        if count:
            self.last = stamp
            if self.first is None:
                self.first = stamp
        return count


def _header_pairs(headers):
    if isinstance(headers, dict):
        return list(headers.items())
    return [tuple(pair) for pair in headers]


def _cuts(reply, size):
    cuts = set(reply.get("split_at", []))
    step = reply.get("chunk_size")
    if step:
        cuts.update(range(step, size, step))
    for key in ("stall", "close_at"):
        if key in reply:
            cuts.add(reply["stall"]["at"] if key == "stall" else reply["close_at"])
    return sorted(c for c in cuts if 0 < c < size)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server: "_HttpServer"

    def log_message(self, format, *args):  # noqa: A002 - the base class's signature
        pass

    def setup(self):
        super().setup()
        self.rfile.close()  # the socket's own file, replaced by one that notes arrival
        self._reader = _StampingReader(self.connection)
        self.rfile = io.BufferedReader(self._reader)
        self.server.owner._track(self.connection, True)

    def handle_one_request(self):
        self._reader.first = None
        super().handle_one_request()

    def _arrived_at(self):
        """When the request's first bytes came: with the first read made for it, else (read along
        with the request before it) with the latest."""
        return self._reader.first if self._reader.first is not None else self._reader.last

    def finish(self):
        self.server.owner._track(self.connection, False)
        try:
            super().finish()
        except OSError:
            pass

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))

    def _handle(self):
        arrived_at = self._arrived_at()
        body = self._read_body()
        owner = self.server.owner
        if self.path.startswith(CONTROL_PREFIX):
            self._control(owner, body)
            return
        request = RecordedRequest(self.command, self.path, list(self.headers.items()), body, arrived_at, self.client_address[1])
        owner._record(request)
        reply = owner._next_reply(request)
        if isinstance(reply, dict) and "unstreamed" in (reply := _built(reply)):
            reply = reply["unstreamed"] if not _asks_for_stream(body) else {k: v for k, v in reply.items() if k != "unstreamed"}
        if reply is None:
            message = f"fake LLM server: no scripted reply for {self.command} {self.path}"
            reply = {"status": 500, "json": {"type": "error", "error": {"type": "fake_llm", "message": message}}}
        self._send(reply)

    def __getattr__(self, name):
        # Any method is answered, not only the ones the base class knows.
        if name.startswith("do_"):
            return self._handle
        raise AttributeError(name)

    def _control(self, owner, body):
        command = self.path[len(CONTROL_PREFIX):]
        if command == "replies" and self.command == "POST":
            replies = json.loads(body)
            owner.enqueue(*(replies if isinstance(replies, list) else [replies]))
            answer = {"queued": len(owner._queue)}
        elif command == "requests" and self.command == "GET":
            answer = [request.to_json() for request in owner.requests]
        elif command == "reset" and self.command == "POST":
            owner.reset()
            answer = {}
        else:
            self._send({"status": 404, "json": {"error": f"unknown control request {self.command} {self.path}"}})
            return
        self._send({"json": answer})

    def _send(self, reply):
        owner = self.server.owner
        try:
            reply, body, content_type = expand(reply, owner.recorded_dir)
            if not owner._sleep(reply.get("delay", 0)):
                return
            status = int(reply.get("status", 200))
            headers = _header_pairs(reply.get("headers", []))
            names = {name.lower() for name, _ in headers}
            if content_type and "content-type" not in names:
                headers.insert(0, ("content-type", content_type))
            has_body = self.command != "HEAD" and status not in (204, 304) and status >= 200
            chunked = has_body and "content-length" not in names
            if chunked:
                headers.append(("transfer-encoding", "chunked"))
            elif not has_body and "content-length" not in names and status not in (204, 304):
                headers.append(("content-length", str(len(body))))
            try:
                reason = HTTPStatus(status).phrase
            except ValueError:
                reason = "Scripted"
            head = [f"HTTP/1.1 {status} {reason}\r\n"]
            head += [f"{name}: {value}\r\n" for name, value in headers]
            self.wfile.write(("".join(head) + "\r\n").encode("latin-1"))
            if has_body:
                self._send_body(reply, body, chunked)
        except OSError:
            self.close_connection = True

    def _send_body(self, reply, body, chunked):
        owner = self.server.owner
        stall = reply.get("stall")
        close_at = reply.get("close_at")
        start = 0
        for end in sorted({0, len(body), *_cuts(reply, len(body))}):
            if start > 0 and not owner._sleep(reply.get("chunk_delay", 0)):
                return
            piece = body[start:end]
            if piece:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            start = end
            if close_at is not None and end >= close_at:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if stall and end == stall["at"] and not owner._sleep(stall["seconds"]):
                return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


class _HttpServer(ThreadingHTTPServer):
    daemon_threads = True
    # Room for the connections of a burst (thirty sub-agents asking at once) that come before the
    # serving thread accepts them: past the default of 5 the kernel drops what comes next, and the
    # client sends it again a retransmission time (0.2 s) later, which is then when it arrives.
    request_queue_size = 256
    owner: "FakeLlmServer"


class FakeLlmServer:
    def __init__(self, port=0, recorded_dir=RECORDED_DIR):
        self.recorded_dir = recorded_dir
        self._lock = threading.Lock()
        self._queue = []
        self._requests = []
        self._connections = set()
        self._stopping = threading.Event()
        self._http = _HttpServer(("127.0.0.1", port), _Handler)
        self._http.owner = self
        if _SO_TIMESTAMPNS is not None:
            # On the listening socket, so that every connection has it from its first byte on,
            # before a handler thread has even started: bytes that came in without it carry no time.
            try:
                self._http.socket.setsockopt(socket.SOL_SOCKET, _SO_TIMESTAMPNS, 1)
            except OSError:
                pass
        self._thread = None
        self.router = None

    @property
    def port(self):
        return self._http.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self._thread = threading.Thread(target=self._http.serve_forever, args=(0.05,), name="fake-llm", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._http.shutdown()
        self._http.server_close()
        with self._lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def enqueue(self, *replies):
        with self._lock:
            self._queue.extend(replies)
        return self

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def reset(self):
        with self._lock:
            self._queue.clear()
            self._requests.clear()
        self.router = None

    def _next_reply(self, request):
        router = self.router
        reply = router(request) if router else None
        if reply is not None:
            return reply
        with self._lock:
            return self._queue.pop(0) if self._queue else None

    def _record(self, request):
        with self._lock:
            self._requests.append(request)

    def _track(self, connection, alive):
        with self._lock:
            (self._connections.add if alive else self._connections.discard)(connection)

    def _sleep(self, seconds):
        """Waits, cut short by stop(); False when the server is stopping."""
        return not self._stopping.wait(seconds) if seconds > 0 else not self._stopping.is_set()


def main():
    parser = argparse.ArgumentParser(description="Fake LLM server on loopback; prints its port.")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = FakeLlmServer(args.port).start()
    print(server.port, flush=True)
    try:
        sys.stdin.read()  # the parent closes the pipe (or dies) to stop us
    except KeyboardInterrupt:
        pass
    server.stop()
    os._exit(0)  # handler threads may still sleep in a stall


if __name__ == "__main__":
    main()
