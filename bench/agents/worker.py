"""Runs one case of one framework in this fresh process and prints its measurements as JSON.

  python worker.py FRAMEWORK CASE SERVER_URL [--agents N]

Cases: text (one streamed turn of 200 deltas), tools (ten prompts, each with one tool call and
its result), parallel (one prompt with eight tool calls at once), crowd (N agents prompting at
once, two prompts each).
"""

import argparse
import gc
import json
import os
import socket
import statistics
import sys
import threading
import time
from urllib.parse import urlsplit

from frameworks import FRAMEWORKS

PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
# (model the server scripts, whether the agent has the tool, prompts per repetition, repetitions)
CASES = {
    "text": ("text200", False, 1, 30),
    "tools": ("tool", True, 10, 6),
    "parallel": ("parallel8", True, 1, 30),
}


def rss_kb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_KB


def status_field(name):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


class Server:
    """The loopback server's busy-time counter, read over a plain socket (no HTTP library, so the
    measuring costs every framework the same)."""

    def __init__(self, url):
        parts = urlsplit(url)
        self.address = (parts.hostname, parts.port)

    def _call(self, method, path):
        with socket.create_connection(self.address) as connection:
            connection.sendall(f"{method} {path} HTTP/1.1\r\nhost: bench\r\ncontent-length: 0\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data:
                data += connection.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
            while len(body) < length:
                body += connection.recv(65536)
        return json.loads(body)

    def reset(self):
        self._call("POST", "/reset")

    def stats(self):
        return self._call("GET", "/stats")


class Sampler(threading.Thread):
    """Samples the process's thread count while a case runs (itself not counted)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.peak_threads = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.002):
            self.peak_threads = max(self.peak_threads, status_field("Threads") - 1)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.join()


def timed(server, run):
    """(wall seconds, server seconds, requests served, process CPU seconds, run's result)."""
    server.reset()
    cpu = time.process_time()
    start = time.perf_counter()
    result = run()
    wall = time.perf_counter() - start
    cpu = time.process_time() - cpu
    stats = server.stats()
    return wall, stats["busy"], stats["requests"], cpu, result


def sequential_case(framework, server, case):
    model, tools, prompts, repetitions = CASES[case]
    overheads, cpus, rates, events = [], [], [], None

    def conversation(agent):
        delivered = [framework.turn(agent, f"prompt {i}") for i in range(prompts)]
        return None if delivered[0] is None else sum(delivered)

    conversation(framework.build(model, tools))  # first use: lazy imports, connections
    with Sampler() as sampler:
        for _ in range(repetitions):
            agent = framework.build(model, tools)
            wall, busy, requests, cpu, events = timed(server, lambda: conversation(agent))
            overheads.append((wall - busy) / prompts)
            cpus.append(cpu / prompts)
            if events is not None:
                rates.append(events / wall)
    return {
        "turns": prompts,
        "repetitions": repetitions,
        "requests_per_turn": requests / prompts,
        "overhead_ms_per_turn": statistics.median(overheads) * 1e3,
        "cpu_ms_per_turn": statistics.median(cpus) * 1e3,
        "events_per_turn": None if events is None else events / prompts,
        "events_per_s": statistics.median(rates) if rates else None,
        "peak_rss_mb": status_field("VmHWM") / 1024,
        "peak_threads": sampler.peak_threads,
    }


def crowd_case(framework, server, agents):
    framework.turn(framework.build("short", False), "warm up")
    framework.turn(framework.build("waiting", False), "warm up")
    gc.collect()
    before = rss_kb()
    crowd = [framework.build("waiting", False) for _ in range(agents)]
    gc.collect()
    idle_kb = (rss_kb() - before) / agents
    run, callers = framework.crowd(crowd, ["hello", "again"])
    with Sampler() as sampler:
        wall, busy, requests, cpu, _ = timed(server, run)
    return {
        "agents": agents,
        "turns": 2 * agents,
        "requests_per_turn": requests / (2 * agents),
        "wall_s": wall,
        "cpu_ms_per_turn": cpu / (2 * agents) * 1e3,
        "idle_agent_kb": idle_kb,
        "peak_rss_mb": status_field("VmHWM") / 1024,
        "memory_growth_mb": (status_field("VmHWM") - before) / 1024,
        "peak_threads": sampler.peak_threads,
        "caller_threads": callers,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("framework", choices=sorted(FRAMEWORKS))
    parser.add_argument("case", choices=[*CASES, "crowd"])
    parser.add_argument("url")
    parser.add_argument("--agents", type=int, default=1000)
    options = parser.parse_args()
    framework = FRAMEWORKS[options.framework](options.url)
    server = Server(options.url)
    if options.case == "crowd":
        result = crowd_case(framework, server, options.agents)
    else:
        result = sequential_case(framework, server, options.case)
    json.dump(result, sys.stdout)
    sys.stdout.flush()
    # Skip the interpreter's teardown: some frameworks leave threads and loops behind.
    os._exit(0)


if __name__ == "__main__":
    main()
