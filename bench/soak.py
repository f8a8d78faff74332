"""Whether a long-lived process grows: harnesses and workflow tasks made, used and dropped, over
and over, for a given time, with the process's resident memory, descriptors and threads printed as
it goes, against the number of prompts made so far.

    PYTHONPATH=build/python .venv/bin/python bench/soak.py [--minutes 20] [--max-prompts N]
        [--parts all] [--workers 2] [--every 60] [--trim] [--seed 1]

`--workers` threads (2) each do rounds, each round one of:
- a harness (either protocol, auto_compact in a small window, a Python tool) prompted 3 to 25
  times, then dropped; half of them through prompt_and_collect, half with an events() iterator
  read now and then; with "aborts" some prompts are aborted at a random moment (while the answer
  streams, while the tool runs, or before the run starts), and with "refusals" some answers are a
  refusal for length or an overloaded service, and with "rewinds" some go on from an earlier
  answer (navigate_tree);
- a workflow task (an LLM step, then an executor step) in a task store of its own, run (half of
  them followed by subscribe()), given a checkpoint and restored; with "subagents" its step spawns
  a sub-agent and awaits it; with "rewinds" it is rewound to its LLM step and run again; with
  "cancels" a run of it is cancelled at a random moment from another thread; with "read_sessions"
  its sessions are read back; then its directory is removed.

`--parts` names the parts to add (comma-separated: aborts, subagents, cancels, rewinds,
read_sessions, refusals; "all" for every one, "none" for the plain harnesses and tasks), so that
each can be run alone. A prompt is one harness prompt or one run of a task's LLM step.

Every `--every` seconds it prints a line: minutes, prompts, RSS (MB), descriptors, threads, the
change of RSS per 1,000 prompts since the line before, the allocator's bytes in use and the bytes
it holds, in use or free (MB, mallinfo2), the number of its arenas, and Python's allocated blocks.
At the end it prints the change of RSS per 1,000 prompts over each third of the run and over its
last half (least-squares slopes). Memory in use that grows is a leak; memory held that grows while
that in use does not is the allocator's: glibc gives each thread one of up to eight arenas per
core, made as more threads allocate at once, and each keeps the free memory of its peak. Run it
with MALLOC_ARENA_MAX=2 to see that share. `--trim` calls malloc_trim(0) before each measure,
which gives the free pages the allocator holds back to the system.

The fake LLM server runs in a child process (`--serve`), so its memory is not counted, and keeps
no record of the requests. Nothing but loopback is reached.
"""

import argparse
import ctypes
import gc
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

PARTS = ("aborts", "subagents", "cancels", "rewinds", "read_sessions", "refusals")
KEY = "sk-soak-0123456789abcdef"
FILLER = "The soak's answer goes on for a while so that the history fills the window. " * 12
TOO_LONG = {"type": "error", "error": {"type": "invalid_request_error", "message": "prompt is too long: 9000 tokens > 8000 maximum"}}
OVERLOADED = {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}


# --- the fake LLM server's side -----------------------------------------------------------------


def _text_of(content):
    if isinstance(content, str):
        return content
    return "".join(part.get("text", "") for part in content if isinstance(part, dict))


def _last_prompt(messages):
    """The text of the newest user message that is not a tool result, and whether a tool result
    came after it."""
    after_tool = False
    for message in reversed(messages):
        role = message.get("role")
        content = message.get("content")
        if role == "tool":
            after_tool = True
            continue
        if role != "user":
            continue
        if isinstance(content, list) and any(part.get("type") == "tool_result" for part in content):
            after_tool = True
            continue
        return _text_of(content), after_tool
    return "", after_tool


def route(request):
    from fake_llm import answers, is_summary_request

    body = request.json()
    openai = "chat/completions" in request.path
    stream = answers.openai_stream if openai else answers.anthropic_stream
    messages = body.get("messages", [])

    def text(value, **options):
        return stream({"text": value}, **options)

    def tool_call(name, **args):
        return stream({"tool_use": {"id": f"call_{time.monotonic_ns()}", "name": name, "input": args}})

    if is_summary_request(body):
        return text("A summary of what was said so far.")
    first = json.dumps(messages[:2])
    if "CHILD" in first:
        delay = float(re.search(r"CHILD delay=([0-9.]+)", first).group(1))
        return text("the child's answer", delay=delay)
    if "PARENT" in first:
        turns = sum(1 for m in messages if m.get("role") == "assistant")
        if "SPAWN" not in first or turns >= 2:
            return text("the step's answer " + FILLER[:200])
        if turns == 0:
            delay = re.search(r"delay=([0-9.]+)", first).group(1)
            return tool_call("spawn_agent", prompt=f"CHILD delay={delay}")
        child = re.findall(r"Spawned agent '([^']+)'", json.dumps(messages))
        return tool_call("await_subagent_reply", **({"from": child[-1]} if child else {}), timeout=20)
    prompt, after_tool = _last_prompt(messages)
    if after_tool:
        return text("The tool said its piece. " + FILLER)
    if "REFUSE-LONG" in prompt:
        return answers.error(400, TOO_LONG)
    if "REFUSE-BUSY" in prompt:
        return answers.error(529, OVERLOADED)
    if "TOOL" in prompt:
        return tool_call("echo", text="x" * 64)
    if "SLOW" in prompt:
        return text(FILLER, chunk_size=64, chunk_delay=0.004)
    return text(FILLER)


def serve():
    from fake_llm import FakeLlmServer

    class Server(FakeLlmServer):
        def _record(self, request):  # a soak makes millions: keep none
            pass

    server = Server()
    server._http.handle_error = lambda request, address: None  # aborted clients reset their connections
    server.start()
    server.router = route
    print(server.port, flush=True)
    sys.stdin.read()
    os._exit(0)


# --- the process soaked -------------------------------------------------------------------------


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


LIBC = ctypes.CDLL("libc.so.6")
LIBC.mallinfo2.restype = MallInfo2


LIBC.open_memstream.restype = ctypes.c_void_p
LIBC.open_memstream.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
LIBC.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
LIBC.fclose.argtypes = [ctypes.c_void_p]


def arenas():
    """How many arenas the allocator has made (each thread allocates from one of them)."""
    text, size = ctypes.c_char_p(), ctypes.c_size_t()
    stream = LIBC.open_memstream(ctypes.byref(text), ctypes.byref(size))
    LIBC.malloc_info(0, stream)
    LIBC.fclose(stream)
    report = ctypes.string_at(text, size.value).decode()
    LIBC.free(text)
    return report.count("<heap nr=")


def heap():
    """The allocator's bytes in use and the bytes it holds (in use or free), in MB."""
    info = LIBC.mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20, (info.arena + info.hblkhd) / 2**20


def figures():
    status = Path("/proc/self/status").read_text()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    return rss, len(os.listdir("/proc/self/fd")), threads, sys.getallocatedblocks()


class Soak:
    def __init__(self, korvo, url, parts, rng):
        self.korvo = korvo
        self.parts = parts
        self.rng = rng
        self.prompts = 0
        self.providers = {
            "anthropic": korvo.create_anthropic_provider(KEY, base_url=url),
            "openai": korvo.create_openai_provider(KEY, base_url=url),
        }
        self.tool = korvo.create_tool("echo", "Echoes its text", '{"type": "object"}', self._echo)
        self.judge = korvo.create_judge(lambda c: "to:b" if c["step_id"] == "a" else "abort: done")
        self.scratch = Path(tempfile.mkdtemp(prefix="korvo-soak-"))

    def _echo(self, args, ctx):
        if self.rng.random() < 0.3:
            time.sleep(0.01)
        return "echo " + str(args.get("text", ""))[:16]

    def later(self, seconds, action):
        timer = threading.Timer(seconds, action)
        timer.daemon = True
        timer.start()
        return timer

    def harness(self):
        api = self.rng.choice(("anthropic", "openai"))
        model = "claude-soak" if api == "anthropic" else "gpt-soak"
        harness = (
            self.korvo.HarnessBuilder(model)
            .provider("*", self.providers[api])
            .system_prompt("Answer.")
            .auto_compact(True)
            .model_info(6000, 500)
            .tool(self.tool)
            .build()
        )
        # Half of them are read as events: collected, or by an iterator made once and read now and then.
        collect = self.rng.random() < 0.5
        events = harness.events(timeout_ms=10, max_consecutive_timeouts=1) if self.rng.random() < 0.5 else None
        for n in range(self.rng.randint(3, 25)):
            if events is not None and n % 4 == 3:
                for _ in zip(range(64), events):
                    pass
            kind = self.rng.choice(("PLAIN", "TOOL", "PLAIN"))
            aborted = "aborts" in self.parts and self.rng.random() < 0.25
            if aborted:
                kind = self.rng.choice(("SLOW", "TOOL"))
            if "refusals" in self.parts and self.rng.random() < 0.1:
                kind = self.rng.choice(("REFUSE-LONG", "REFUSE-BUSY"))
            if "rewinds" in self.parts and n > 0 and self.rng.random() < 0.1:
                # Back to an earlier answer of the conversation, to go on from there.
                path = harness.read_active_path()
                answers = [entry["id"] for entry in path if entry["payload"].get("role") == "assistant"]
                if answers:
                    harness.navigate_tree(self.rng.choice(answers))
            timer = self.later(self.rng.uniform(0, 0.06), harness.abort) if aborted else None
            try:
                if collect:
                    harness.prompt_and_collect(f"{kind} prompt {n}")
                else:
                    harness.prompt(f"{kind} prompt {n}")
            except RuntimeError:
                pass
            if timer:
                timer.cancel()
                timer.join()
            self.prompts += 1
        del harness, events

    def task(self):
        korvo = self.korvo
        root = Path(tempfile.mkdtemp(dir=self.scratch))
        sessions, tasks = str(root / "sessions"), str(root / "tasks")
        spawn = "subagents" in self.parts
        delay = self.rng.choice((0.0, 0.02, 0.1)) if spawn else 0.0
        step = {"id": "a", "name": "A", "prompt": f"PARENT {'SPAWN' if spawn else ''} delay={delay}",
                "allowed_tools": ["spawn_agent"] if spawn else []}
        workflow = {"entry_step": "a", "edges": [{"from": "a", "to": "b"}],
                    "steps": [step, {"id": "b", "name": "B", "executor": "json_transform",
                                     "executor_config": {"input": {"n": 1}}}]}
        provider = self.providers["anthropic"]
        engine = korvo.WorkflowEngine(workflow, provider, "claude-soak", self.judge, session_base_dir=sessions)
        engine = engine.with_task_store(tasks)
        followed = engine.subscribe(timeout_ms=10, max_consecutive_timeouts=1) if self.rng.random() < 0.5 else ()
        engine.run()
        for _ in followed:
            pass
        self.prompts += 1
        task_id = engine.task_id()
        engine.checkpoint("ran", {"round": self.prompts})
        del engine
        again = korvo.WorkflowEngine.restore(tasks, task_id, provider, "claude-soak", self.judge, sessions)
        again.state()
        del again
        if "rewinds" in self.parts:
            rewound = korvo.WorkflowEngine.restore_from_step(tasks, task_id, "a", provider, "claude-soak", self.judge, sessions)
            rewound.run()
            self.prompts += 1
            del rewound
        if "cancels" in self.parts:
            cancelled = korvo.WorkflowEngine.restore_from_step(tasks, task_id, "a", provider, "claude-soak", self.judge, sessions)
            timer = self.later(self.rng.uniform(0, 0.08), lambda: cancelled.cancel("soak"))
            try:
                cancelled.run()
            except RuntimeError:
                pass
            timer.join()
            self.prompts += 1
            cancelled.checkpoint("after the cancel", None)
            del cancelled
        if "read_sessions" in self.parts:
            base = Path(sessions) / task_id
            for step_dir in sorted(base.iterdir()) if base.is_dir() else ():
                korvo.read_sessions(str(step_dir))
        shutil.rmtree(root)

    def round(self):
        if self.rng.random() < 0.5:
            self.harness()
        else:
            self.task()


def slope(points):
    """Least-squares MB per 1,000 prompts of (prompts, rss) points."""
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mx = sum(p for p, _ in points) / n
    my = sum(r for _, r in points) / n
    den = sum((p - mx) ** 2 for p, _ in points)
    return 1000 * sum((p - mx) * (r - my) for p, r in points) / den if den else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--max-prompts", type=int, default=10_000_000)
    parser.add_argument("--parts", default="all")
    parser.add_argument("--every", type=float, default=60)
    parser.add_argument("--trim", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=2, help="threads doing rounds at once")
    args = parser.parse_args()
    if args.serve:
        serve()
        return 0
    parts = set(PARTS) if args.parts == "all" else set() if args.parts == "none" else set(args.parts.split(","))
    if parts - set(PARTS):
        parser.error(f"unknown parts: {sorted(parts - set(PARTS))}")

    import korvo

    # The server is not the process measured: a heap profiler preloaded into this one stays out of it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("DUMP_HEAPTRACK")}
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=env)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}"
        return soak(korvo, url, parts, args)
    finally:
        server.stdin.close()
        server.wait(30)


def soak(korvo, url, parts, args):
    import logging

    logging.getLogger("korvo").setLevel(logging.ERROR)  # the refusals and aborts are meant
    trim = LIBC.malloc_trim if args.trim else None
    workers = [Soak(korvo, url, parts, random.Random(args.seed * 1000 + n)) for n in range(args.workers)]
    print(f"parts: {','.join(sorted(parts)) or 'none'}; {args.minutes} min; trim: {bool(trim)}", flush=True)
    print(f"{'min':>6} {'prompts':>8} {'RSS MB':>7} {'fds':>4} {'threads':>7} {'MB/1000':>8} {'in use':>7} {'held':>7} {'arenas':>6} {'py blocks':>9}", flush=True)
    started = time.monotonic()
    end = started + args.minutes * 60
    points = []

    def prompts():
        return sum(worker.prompts for worker in workers)

    def look():
        gc.collect()
        if trim:
            trim(0)
        rss, fds, threads, blocks = figures()
        used, held = heap()
        made = prompts()
        # Over a few prompts (the last line, once the workers have stopped) the figure says nothing.
        per = 1000 * (rss - points[-1][2]) / (made - points[-1][1]) if points and made >= points[-1][1] + 100 else float("nan")
        points.append(((time.monotonic() - started) / 60, made, rss, fds, threads))
        print(f"{points[-1][0]:6.1f} {made:8d} {rss:7.1f} {fds:4d} {threads:7d} {per:8.3f} {used:7.2f} {held:7.2f} {arenas():6d} {blocks:9d}", flush=True)

    failures = []
    stop = threading.Event()

    def rounds(worker):
        try:
            while not stop.is_set() and time.monotonic() < end and prompts() < args.max_prompts:
                worker.round()
        except BaseException as error:  # a soak that stops early says so
            failures.append(error)
            stop.set()
            raise

    # Killed by `timeout` or kill, it still removes what it made.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    threads = [threading.Thread(target=rounds, args=(worker,), name=f"soak-{n}", daemon=True) for n, worker in enumerate(workers)]
    try:
        look()
        for thread in threads:
            thread.start()
        while alive := [thread for thread in threads if thread.is_alive()]:
            wait = started + len(points) * args.every - time.monotonic()
            if wait <= 0:
                look()
            else:
                alive[0].join(timeout=wait)
        look()
    finally:
        stop.set()
        for worker in workers:
            shutil.rmtree(worker.scratch, ignore_errors=True)
    if failures:
        print(f"a worker failed: {failures[0]!r}", flush=True)
        return 1
    thirds = [[(p, r) for m, p, r, _, _ in points if k * args.minutes / 3 <= m <= (k + 1) * args.minutes / 3 + 1e-9] for k in range(3)]
    half = [(p, r) for m, p, r, _, _ in points if m >= points[-1][0] / 2]
    print("MB per 1,000 prompts by thirds: " + ", ".join(f"{slope(t):.3f}" for t in thirds)
          + f"; last half: {slope(half):.3f}; prompts {prompts()}; RSS {points[0][2]:.1f} -> {points[-1][2]:.1f} MB;"
          + f" descriptors {points[0][3]} -> {points[-1][3]}; threads {points[0][4]} -> {points[-1][4]}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
