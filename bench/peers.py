"""korvo against its peers, measured side by side in one run on this machine (best of 3).

Generates the inputs, runs the C++ benchmark programs of the build and the Python peers on the
same bytes, and prints one table: each measurement, korvo's rate, the peer's rate and their ratio.
Run through scripts/bench.sh (`make bench`), which provides the peer packages.
"""

import argparse
import codecs
import json
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import korvo
import orjson

ROWS = []


def best_seconds(run, rounds=3, setup=None):
    """Best time of `run()` over the rounds; with `setup`, of `run(setup())`, the setup untimed."""
    best = float("inf")
    for _ in range(rounds):
        args = () if setup is None else (setup(),)
        start = time.perf_counter()
        run(*args)
        best = min(best, time.perf_counter() - start)
    return best


def rate(size, run):
    """MB/s, best of 3."""
    return size / 1e6 / best_seconds(run)


def fresh(texts):
    """New str objects with the same characters. A str keeps the UTF-8 copy that a parser asks it
    for, so a later round on the same objects would skip that work, which text arriving from a file
    or a socket never can."""
    return [text.encode().decode() for text in texts]


def parse_rate(size, parse, texts):
    """MB/s of `parse` over `texts`, best of 3, each round on fresh str objects."""
    return size / 1e6 / best_seconds(lambda batch: [parse(text) for text in batch], setup=lambda: fresh(texts))


def row(what, korvo_rate, peer, peer_rate, target=""):
    ROWS.append((what, korvo_rate, peer, peer_rate, target))


def sorted_str(value):
    """orjson doing what korvo.to_json does: keys sorted, the text returned as a str."""
    return orjson.dumps(value, option=orjson.OPT_SORT_KEYS).decode()


def session_document(megabytes):
    """A session-like document: entries with nested messages, blocks, numbers and text."""
    entries = []
    size = 0
    i = 0
    while size < megabytes * 1_000_000:
        entry = {
            "id": f"0194d1e0-5c2a-7a10-8f31-{100000000000 + i}",
            "parent_id": f"0194d1e0-5c2a-7a10-8f31-{100000000000 + i - 1}" if i else None,
            "timestamp": "2026-01-15T09:30:00.125318042Z",
            "type": "message",
            "message": {
                "role": "assistant" if i % 2 else "user",
                "content": [
                    {"type": "thinking", "thinking": "The user wants a listing; I will call the tool.", "signature": "c2lnbmF0dXJl"},
                    {"type": "text", "text": f"Looking at src {i}: the \"main\" function starts the loop. Café ✓"},
                    {"type": "tool_use", "id": f"call_{i}", "name": "bash",
                     "input": {"command": "ls -la src", "timeout": 30, "env": {"LANG": "C.UTF-8"}}},
                ],
                "usage": {"input_tokens": 15321 + i, "output_tokens": 211, "cache_read_tokens": 14000,
                          "cache_creation_tokens": 0, "reasoning_tokens": 64, "cost": 0.0123 * (i % 7)},
                "stop_reason": "tool_use",
            },
        }
        entries.append(entry)
        size += len(json.dumps(entry))
        i += 1
    return entries


def json_rows():
    entries = session_document(50)
    document = json.dumps(entries, ensure_ascii=False)
    size = len(document.encode())
    ours = parse_rate(size, korvo.from_json, [document])
    row("from_json, 50 MB document", ours, "json.loads", parse_rate(size, json.loads, [document]))
    row("from_json, 50 MB document", ours, "orjson.loads", parse_rate(size, orjson.loads, [document]), ">= 1.5x")
    try:
        import simdjson

        parser = simdjson.Parser()
        encoded = document.encode()
        row("from_json, 50 MB document", ours, "simdjson parse (lazy)", rate(size, lambda: parser.parse(encoded)))
    except ImportError:
        pass

    small = [json.dumps(entry, ensure_ascii=False) for entry in entries[:20000]]
    small_size = sum(len(text.encode()) for text in small)
    row("from_json, 20000 small records", parse_rate(small_size, korvo.from_json, small),
        "orjson.loads", parse_rate(small_size, orjson.loads, small), ">= 1.5x")
    # The same str objects parsed again: orjson then reads the UTF-8 copy its first round left on them.
    row("  the same strs parsed again", rate(small_size, lambda: [korvo.from_json(t) for t in small]),
        "orjson.loads", rate(small_size, lambda: [orjson.loads(t) for t in small]))

    value = korvo.from_json(document)
    ours = rate(size, lambda: korvo.to_json(value))
    row("to_json, 50 MB document", ours, "orjson.dumps", rate(size, lambda: orjson.dumps(value)), ">= 1x")
    # The same work as to_json: every dict's keys sorted, and the text a str.
    row("to_json, 50 MB document", ours, "orjson.dumps sorted, str", rate(size, lambda: sorted_str(value)))
    row("to_json, 50 MB document", ours, "json.dumps",
        rate(size, lambda: json.dumps(value, ensure_ascii=False, separators=(",", ":"))))
    # The floor under any str of this text: its characters need two bytes each, and memory the
    # process has not used before is mapped page by page as it is first written.
    row("to_json, 50 MB document", ours, f"fill {2 * len(document) // 1_000_000} MB of new memory",
        rate(size, lambda: b" " * (2 * len(document))))

    records = entries[:20000]
    ours = rate(small_size, lambda: [korvo.to_json(r) for r in records])
    row("to_json, 20000 small records", ours, "orjson.dumps", rate(small_size, lambda: [orjson.dumps(r) for r in records]),
        ">= 1x")
    row("to_json, 20000 small records", ours, "orjson.dumps sorted, str",
        rate(small_size, lambda: [sorted_str(r) for r in records]))


def stream_body(megabytes):
    event = ('event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":'
             '"text_delta","text":" the answer goes on h\u00e9re"}}\n\n').encode()
    return event * (megabytes * 1_000_000 // len(event) + 1)


def chunks_of(body, size):
    return [body[at:at + size] for at in range(0, len(body), size)]


def peer_decoders():
    """Each peer's decoder as a function from byte chunks to the number of events."""
    decoders = {}
    try:
        from anthropic._streaming import SSEDecoder as AnthropicDecoder

        decoders["anthropic SSEDecoder"] = lambda chunks: sum(1 for _ in AnthropicDecoder().iter_bytes(iter(chunks)))
    except ImportError:
        pass
    try:
        from openai._streaming import SSEDecoder as OpenAIDecoder

        decoders["openai SSEDecoder"] = lambda chunks: sum(1 for _ in OpenAIDecoder().iter_bytes(iter(chunks)))
    except ImportError:
        pass
    try:
        from httpx._decoders import LineDecoder
        from httpx_sse._decoders import SSEDecoder as HttpxDecoder

        def httpx_sse(chunks):
            text = codecs.getincrementaldecoder("utf-8")()
            lines = LineDecoder()
            sse = HttpxDecoder()
            count = 0
            for chunk in chunks:
                for line in lines.decode(text.decode(chunk)):
                    count += sse.decode(line) is not None
            for line in lines.flush():
                count += sse.decode(line) is not None
            return count

        decoders["httpx-sse (httpx lines)"] = httpx_sse
    except ImportError:
        pass
    return decoders


def run_program(build, name, *args):
    output = subprocess.run([str(build / "bench" / name), *map(str, args)], check=True, capture_output=True,
                            text=True).stdout
    return output


def tab_values(output):
    values = {}
    for line in output.splitlines():
        if "\t" in line:
            name, number = line.rsplit("\t", 1)
            values[name] = float(number)
    return values


def stream_rows(build):
    cpp = tab_values(run_program(build, "bench_sse_parse", 32))
    body = stream_body(8)
    chunks = chunks_of(body, 16384)
    for name, decode in peer_decoders().items():
        peer = rate(len(body), lambda: decode(chunks))
        row("event stream, 16 KB chunks", cpp["sse 16KB chunks"], name, peer, ">= 1 GB/s")
    row("event stream, 16 KB chunks", cpp["sse 16KB chunks"], "memcpy", cpp["memcpy"])
    row("event stream, 16 KB chunks", cpp["sse 16KB chunks"], "memchr line split", cpp["memchr line split"])
    row("event stream, 1-byte chunks", cpp["sse 1-byte chunks"], "-", 0, ">= 200 MB/s")
    for name, value in cpp.items():
        if name.startswith("sse one"):
            row(name.replace("sse", "event stream,"), value, "-", 0, "flat as the event grows")


def record_rows(build):
    with tempfile.TemporaryDirectory() as directory:
        lines_file = Path(directory) / "entries.jsonl"
        output = run_program(build, "bench_json_rw", 100000, lines_file)
        measured = dict(re.findall(r"^(\w[\w ,]*\w)\s+([\d.]+) MB/s$", output, re.M))
        lines = lines_file.read_bytes().splitlines()
        size = sum(len(line) + 1 for line in lines)
        peer = rate(size, lambda: [orjson.loads(line) for line in lines])
    row("C++ record reading, session lines", float(measured["read records"]), "orjson.loads", peer, ">= 2x")
    row("C++ JSON value parse, session lines", float(measured["parse values"]), "orjson.loads", peer)
    row("C++ record writing, session lines", float(measured["write records"]), "memset into new memory",
        float(measured["fill new memory"]), ">= 1 GB/s")
    row("C++ record writing, reused buffer", float(measured["write records, reused buffer"]), "-", 0, ">= 1 GB/s")


def untagged_rows(build):
    output = run_program(build, "bench_json_untagged", 32000)
    plain = float(re.search(r"plain read\s+([\d.]+)", output).group(1))
    untagged = float(re.search(r"untagged read\s+([\d.]+)", output).group(1))
    # Rates here are values per second, so that the ratio reads the same way as the others.
    row("32000 untagged values (values/s)", 32000 / untagged, "same values read plain", 32000 / plain, "within 2x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    build = Path(parser.parse_args().build)
    json_rows()
    stream_rows(build)
    record_rows(build)
    untagged_rows(build)
    print(f"{'measurement':<40} {'korvo MB/s':>11}  {'peer':<26} {'peer MB/s':>10} {'ratio':>7}  target")
    for what, ours, peer, theirs, target in ROWS:
        ratio = f"{ours / theirs:6.2f}x" if theirs else ""
        theirs_text = f"{theirs:10.0f}" if theirs else ""
        print(f"{what:<40} {ours:11.0f}  {peer:<26} {theirs_text:>10} {ratio:>7}  {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
