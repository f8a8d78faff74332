"""Seeded random conversations against the lying service (tests/fake_llm/lying.py), and what must
hold of any of them, for the property test of compaction and its benchmark.

``plan(seed, prompts)`` draws a conversation: plain prompts of varied sizes, Chinese pastes (the
service counts them at five to eight times the estimate), tool loops whose results hold a few
hundred to a few thousand tokens, set_model to another model and back, and branches left with a
summary; and the harness's settings: model_info of 8,000 or 16,000, auto_compact, and on some seeds
a summary model, which on some of those holds a third of the window it is given. The last prompts
are short and plain, and the service tells the truth from ``TRUE_AT_THE_END`` prompts before the
end, so that a sound conversation ends answered.

``converse(plan, protocol, url, service)`` plays the plan against the service (a ``LyingService``
with ``plan.windows``) and gives what happened; ``faults(lied, told_true)`` names every property
that a played conversation breaks, against the same plan played told true.
"""

import math
import random
from dataclasses import dataclass, field

import korvo
from fake_llm.lying import TOOL, LyingService

CHINESE = "我们今天讨论的是城市里的河流如何影响人们的生活以及未来的规划方向。"
LATIN = "the quick brown fox jumps over the lazy dog. "
TRUE_AT_THE_END = 10


def text_of(head, size, unit):
    text = head + unit * (size // len(unit.encode()) + 1)
    return text.encode()[:max(size, len(head.encode()))].decode(errors="ignore")


@dataclass
class Plan:
    seed: int
    window: int  # the harness's model_info for "m", which is its true window
    windows: dict  # each model's true window, as the service holds them
    ratios: dict  # the service's ratio: "latin", "chinese", and "m2"'s for any script
    counts_answer_limit: bool
    other_given: int  # the window set_model gives "m2", or None
    summary_given: int  # the window compaction_model gives "s", or None (no summary model)
    steps: list = field(default_factory=list)
    usage: str = "reported"  # what the answers report of their counts (see LyingService)
    lie_rate: float = 0.025  # the share of turns and summaries refused wrongly
    words: str = "any"  # the words of its refusals (see LyingService)
    told: float = 1.0  # the window the harness is told for "m", against its true one

    def told_window(self, window):
        return int(window * self.told)

    def service(self, honest=False):
        return LyingService(self.windows, self.seed, honest=honest, ratio=self.ratios["latin"],
                            non_ascii_ratio=self.ratios["chinese"], ratios={"m2": self.ratios["m2"]},
                            counts_answer_limit=self.counts_answer_limit, usage=self.usage,
                            lie_rate=self.lie_rate, words=self.words)

    @property
    def prompts(self):
        return sum(1 for step in self.steps if step[0] == "prompt")

    def describe(self):
        summary = "" if not self.summary_given else f", s given {self.summary_given} holds {self.windows['s']}"
        return (f"seed {self.seed}: window {self.window}, m2 {self.windows['m2']} given {self.other_given}{summary}, "
                f"ratio {self.ratios['latin']:.2f}/{self.ratios['chinese']:.1f}"
                + (", answer limit counted" if self.counts_answer_limit else "")
                + f", usage {self.usage}, lies {self.lie_rate:.0%}, words {self.words}")


def plan(seed, prompts, **cell):
    """A conversation of `prompts` prompts drawn from the seed. Steps: ("prompt", text, tool result
    sizes in bytes), ("model", name, window), ("fork", entries back), ("leave",). `cell` may fix
    what the service does: `ratio` (its count of Latin text against the estimate), `usage`,
    `lie_rate` and `words` (see LyingService)."""
    draw = random.Random(seed)
    window = draw.choice([8000, 16000])
    summary_given = draw.choice([None, None, 12000, 16000, 24000, 32000])
    summary_true = summary_given if not summary_given or draw.random() < 0.3 else summary_given // 3
    other = draw.choice([6000, 8000, 16000])
    result = Plan(seed, window, {"m": window, "m2": other, "s": summary_true or 1},
                  {"latin": draw.uniform(1.0, 3.0), "chinese": draw.uniform(5, 8), "m2": draw.uniform(1.0, 2.0)},
                  draw.random() < 0.5, draw.choice([other, None]), summary_given)
    on_other = branch = 0  # prompts left on m2, and on the branch
    for number in range(prompts):
        plain = number >= prompts - TRUE_AT_THE_END
        if on_other:
            on_other = 0 if plain else on_other - 1
            if not on_other:
                result.steps.append(("model", "m", window))
        if branch:
            branch = 0 if plain else branch - 1
            if not branch:
                result.steps.append(("leave",))
        if not plain and not on_other and draw.random() < 1 / 60:
            result.steps.append(("model", "m2", result.other_given))
            on_other = draw.randint(5, 20)
        if not plain and not branch and number > 10 and draw.random() < 1 / 50:
            result.steps.append(("fork", draw.randint(1, 8)))
            branch = draw.randint(2, 8)
        head = f"prompt {number} [answer {draw.randint(20, 200)}] "
        kind = "plain" if plain else draw.choices(["latin", "long", "paste", "tool"], [80, 8, 5, 7])[0]
        if kind == "tool":
            sizes = [4 * draw.randint(200, window // 8) for _ in range(draw.randint(1, 3))]
            text = text_of(head + f"[calls {len(sizes)}] ", draw.randint(50, 600), LATIN)
            result.steps.append(("prompt", text, sizes))
        elif kind == "paste":
            result.steps.append(("prompt", text_of(head, draw.randint(300, window // 4), CHINESE), []))
        else:
            size = draw.randint(2000, window) if kind == "long" else draw.randint(50, 2000)
            result.steps.append(("prompt", text_of(head, 50 if plain else size, LATIN), []))
    if "ratio" in cell:
        result.ratios["latin"] = cell.pop("ratio")
    for name, value in cell.items():
        setattr(result, name, value)
    return result


@dataclass
class Played:
    """What happened: per prompt, its failure's words (or None), the refusals the service forced
    and the lies that refused one of its turn's requests; the rest of what the service saw."""
    failures: list = field(default_factory=list)
    sent: list = field(default_factory=list)  # per prompt, the requests it sent
    first: list = field(default_factory=list)  # per prompt, the number of its first request
    forced: list = field(default_factory=list)
    lied: list = field(default_factory=list)
    branch_failures: list = field(default_factory=list)
    service: object = None
    usage: dict = None
    stored: list = field(default_factory=list)  # the summary texts of the session's entries

    @property
    def failed(self):
        return [number for number, words in enumerate(self.failures) if words is not None]


def build(plan, protocol, url, results):
    if protocol == "openai":
        provider = korvo.create_openai_provider("key", base_url=url + "/v1")
    else:
        provider = korvo.create_anthropic_provider("key", base_url=url)
    tool = korvo.create_tool(TOOL, "Look a word up in the project's notes.", '{"type": "object", "properties": {}}',
                             lambda args, ctx: LATIN * 2 if not results else text_of("", results.pop(0), LATIN))
    builder = (korvo.HarnessBuilder("m").provider("*", provider).auto_compact(True).model_info(plan.told_window(plan.window), 500)
               .max_tokens(500).tool(tool))
    if plan.summary_given:
        builder = builder.compaction_model("s", plan.summary_given, 1000)
    return builder.build()


def ends_an_exchange(entry):
    """Whether the entry is an answer that calls no tool: a branch forked there starts well."""
    payload = entry["payload"]
    return payload.get("role") == "assistant" and not any(
        block.get("type") not in ("text", "thinking") for block in payload.get("content", []))


def converse(plan, protocol, url, service):
    results = []  # the sizes of the tool results the current prompt's calls return
    harness = build(plan, protocol, url, results)
    played = Played(service=service)
    left = []  # the leaf the branch was forked from
    true_from = plan.prompts - TRUE_AT_THE_END
    for step in plan.steps:
        if step[0] == "model":
            window = plan.told_window(step[2]) if step[1] == "m" else step[2]
            harness.set_model(step[1], context_window=window, max_tokens=500 if step[2] else None)
        elif step[0] == "fork":
            path = harness.read_active_path()
            ends = [entry["id"] for entry in path if ends_an_exchange(entry)]
            if ends:
                left.append(path[-1]["id"])
                harness.fork_branch(ends[max(0, len(ends) - 1 - step[1])])
        elif step[0] == "leave" and left:
            try:
                harness.generate_branch_summary(harness.read_active_path()[-1]["id"])
            except RuntimeError as error:
                played.branch_failures.append(str(error))
            harness.navigate_tree(left.pop())
        elif step[0] == "prompt":
            if len(played.failures) == true_from:
                service.honest = True
            results[:] = step[2]
            refusals, bodies = len(service.refusals), len(service.bodies)
            try:
                harness.prompt_and_collect(step[1])
                played.failures.append(None)
            except RuntimeError as error:
                played.failures.append(str(error))
            played.sent.append(len(service.bodies) - bodies)
            played.first.append(bodies)
            new = service.refusals[refusals:]
            played.forced.append(sum(1 for refusal in new if refusal["forced"]))
            played.lied.append(sum(1 for refusal in new if not refusal["forced"] and refusal["kind"] != "summary"))
    played.usage = harness.usage()
    for entry in harness.read_all_entries():
        payload = entry["payload"]
        if payload.get("entry_type") == "compaction":
            played.stored.append(payload["summary_message"]["summary"])
        elif payload.get("entry_type") == "branch_summary":
            played.stored.append(payload["summary"])
    return played


def longest_run(numbers):
    """The most numbers in a row among `numbers`."""
    longest = run = 0
    previous = None
    for number in sorted(numbers):
        run = run + 1 if previous is not None and number == previous + 1 else 1
        longest, previous = max(longest, run), number
    return longest


def resent(played):
    """The refusals whose request went out again byte for byte after them, but by a prompt after one
    that failed without a request: that one tests by sending what the guards withheld."""
    service = played.service
    tests = set()
    for number in range(1, len(played.sent)):
        if played.failures[number - 1] is not None and not played.sent[number - 1]:
            tests.update(range(played.first[number], played.first[number] + played.sent[number]))
    again = {}
    for at, body in enumerate(service.bodies):
        if at not in tests:
            again.setdefault(body, []).append(at)
    return [refusal for refusal in service.refusals
            if any(at > refusal["at"] for at in again.get(service.bodies[refusal["at"]], []))]


def silent(played):
    """The failed prompts that sent no request, with none sent since the prompt before (a branch
    summary's, say)."""
    return [n for n in played.failed if not played.sent[n]
            and (n == 0 or played.first[n] == played.first[n - 1] + played.sent[n - 1])]


def pace(played):
    """Summaries answered a prompt (those of the branches, which both plays ask alike, included)."""
    return len(played.service.summary_texts) / len(played.failures)


# What any conversation must keep to: no more failed prompts in a row; once the service tells the
# truth, the prompts answered again within that many; failed prompts that no refusal in them explains (one the service forced,
# or a lie that refused a request of the turn's own); summaries a prompt against the plan told true;
# failed prompts beyond those of the plan told true and those a lie refused a turn of, per log2 of
# the prompts.
RUN, UNEXPLAINED, PACE, EXCESS = 3, 3, 1.3, 1.0


def figures(played, told_true):
    """The figures the properties judge, for a table."""
    return {
        "prompts": len(played.failures), "failed": len(played.failed), "run": longest_run(played.failed),
        "stuck": longest_run([n for n in played.failed if n >= len(played.failures) - TRUE_AT_THE_END]) > RUN,
        "forced": sum(played.forced),
        "lied": sum(played.lied),
        "unexplained": sum(1 for n in played.failed if not (played.forced[n] or played.lied[n])),
        "resent": len(resent(played)), "branch summaries failed": len(played.branch_failures),
        "pace": pace(played), "pace told true": pace(told_true),
        "failed told true": len(told_true.failed),
        "excess": len(played.failed) - len(told_true.failed) - sum(
            1 for n in played.failed if played.lied[n] and not played.forced[n]),
        "silent run": longest_run(silent(played)),
    }


# The properties by name; those the harness keeps in every cell of the matrix of services (see
# bench/compaction_properties.py), where the others still break in some.
PROPERTIES = ["run", "stuck", "resent", "unexplained", "silent", "excess", "pace", "usage", "strays"]
KEPT_EVERYWHERE = ["stuck", "resent", "silent", "usage", "strays"]


def faults(played, told_true, kept=PROPERTIES):
    """Every property of any conversation, among those named in `kept`, that the played one breaks
    (an empty list: none)."""
    found = []
    seen = figures(played, told_true)
    words = [(n, played.failures[n][:150]) for n in played.failed]
    unexplained = [(n, text) for n, text in words if not played.forced[n] and not played.lied[n]]
    broken = {
        "run": seen["run"] > RUN and [f"{seen['run']} failed prompts in a row"],
        "stuck": seen["stuck"] and [f"still failing once told true: {words[-4:]}"],
        "resent": [f"refused {refusal['kind']} request ({refusal['wording']}) sent again unchanged"
                   for refusal in resent(played)],
        "unexplained": seen["unexplained"] > UNEXPLAINED and [
            f"{seen['unexplained']} of {seen['failed']} failed prompts without a forced refusal or a lie refusing a "
            f"turn: {unexplained[:3]}"],
        "silent": seen["silent run"] > 1 and [f"{seen['silent run']} failed prompts in a row sent no request"],
        "excess": seen["excess"] > EXCESS * math.log2(len(played.failures)) and [
            f"{seen['failed']} failed prompts, {seen['failed told true']} told true: {seen['excess']} more than the "
            "lies that refused a turn explain"],
        "pace": seen["pace"] > PACE * seen["pace told true"] and [
            f"{seen['pace']:.3f} summaries a prompt, {seen['pace told true']:.3f} told true"],
    }
    credible = played.service.credible
    usage = (played.usage["total_input_tokens"], played.usage["total_output_tokens"])
    broken["usage"] = usage != (sum(figure[0] for figure in credible), sum(figure[1] for figure in credible)) and [
        f"usage() {usage}, the credible figures {tuple(map(sum, zip(*credible)))}"]
    strays = [text[:60] for text in played.stored if text not in played.service.summary_texts]
    broken["strays"] = strays and [f"stored as summaries but never answered as one: {strays}"]
    for name in kept:
        found += broken[name] or []
    return found
