"""Seed corpora for the fuzz harnesses, made from the test fixtures.

    python3 fuzz/seed_corpora.py FIXTURES_DIR OUT_DIR

Writes OUT_DIR/<harness>/<sha1 of the bytes> for:
  sse_parser              each recorded stream body whole
  json_reader             the data of each recorded event, and each session entry line
  anthropic_stream_event  the data of each recorded Messages API event
  openai_stream_chunk     the data of each recorded chat-completions event but "[DONE]"
  session_entry           each session entry line
"""

import hashlib
import pathlib
import sys


def event_data(body: bytes):
    """The data of each event of a stream body: its "data" lines joined with a line feed."""
    lines = body.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    data = []
    for line in lines + [b""]:
        if not line:
            if data:
                yield b"\n".join(data)
            data = []
        elif line.startswith(b"data:"):
            value = line[5:]
            data.append(value[1:] if value.startswith(b" ") else value)


def main() -> None:
    fixtures, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    seeds: dict[str, set[bytes]] = {name: set() for name in
                                     ("sse_parser", "json_reader", "anthropic_stream_event",
                                      "openai_stream_chunk", "session_entry")}
    for path in sorted(fixtures.glob("recorded-streams/*/*.sse")):
        body = path.read_bytes()
        seeds["sse_parser"].add(body)
        record = "anthropic_stream_event" if path.parent.name == "anthropic-messages" else "openai_stream_chunk"
        for data in event_data(body):
            if data != b"[DONE]":
                seeds["json_reader"].add(data)
                seeds[record].add(data)
    for path in sorted(fixtures.glob("session-entries/*.jsonl")):
        for line in path.read_bytes().splitlines():
            if line.strip():
                seeds["json_reader"].add(line)
                seeds["session_entry"].add(line)
    for harness, inputs in seeds.items():
        folder = out / harness
        folder.mkdir(parents=True, exist_ok=True)
        for data in inputs:
            (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
        print(f"{harness}: {len(inputs)} seeds")


if __name__ == "__main__":
    main()
