"""A counting service that lies at random, for property tests of compaction over long conversations.

``LyingService(windows, seed, honest=False, lie_rate=0.025, usage="reported", **counting)`` is a
router for the fake server (``server.router = service``) that counts and answers as
``CountingService`` does (the keyword arguments are its own), and, drawing from
``random.Random(seed)``:

- reports odd usage on about a tenth of its answers: 0, 4,000,000,000, a count past the window, the
  running total of what it counted, or a third of the count (of the input mostly, else the output);
- refuses as too long a request that fits, in a wording of the README's table drawn from all of
  them (its figures 1-20 times the true count, grouped by commas or not, or none at all): a
  share ``lie_rate`` of the turns and summary requests, ten times that share (at most all) of the
  requests that follow a tool's result; after such a lie it tells the truth until it has answered a
  prompt, so that lies alone never fail two prompts in a row;
- reports every answer's output at 0.85-1.15 of what its text counts.

``usage`` says what every answer reports of its counts, told true or not: "reported" (the counts,
lied about as above), "third" (a third of the input counted, as an endpoint that leaves cached input
out), "none" (no usage: left out of chat completions, counts of 0 on the Messages API, which always
carries usage), "zero" (counts of 0) or "stops" (reported for the first 20 answers, then none).

A request that truly passes its model's window (``windows``, the true ones) is refused in a wording
drawn at random from ``words``: "any" of the table, those that name the "counted" request, the
"figureless" ones, or "unlisted" words no table lists (``UNLISTED``), naming the true figures where
it names any. With ``honest`` true (it
may be set at any time) nothing is drawn: the answers report what was counted, and only a request
that does not fit is refused, in the protocol's own words with the true figures, so the same
prompts can be replayed told true.

The newest prompt of a request may say ``[answer N]`` (its answer's size in tokens) and ``[calls
K]`` (the model calls the tool ``TOOL`` K times before it answers). Recorded: ``bodies``, every
request's raw body; ``refusals``, one dict per refused request ("at": its index in ``bodies``,
"forced": whether it truly did not fit, "kind": "turn", "tool" (after a tool's result) or
"summary", "wording"); ``summary_texts``, the summaries answered, each different; ``credible``, per
answered request, the (input, output) figures a client can count as reported (an output above the
request's max_tokens is none: 0); ``counted``, what it truly counted for each.
"""

import json
import random
import re

from . import answers
from .counting import WORDINGS, CountingService
from .reading import conversation_items, is_summary_request

# The wordings of CountingService that are rows of the README's table.
TABLED = ["prompt-is-too-long", "exceed-context-limit", "messages-resulted-in", "requested-in-the-messages",
          "available-context-size", "input-token-count", "input-is-too-long", "requested-in-your-prompt",
          "requested-with-functions", "requested-alone", "max-tokens-too-large", "lm-studio", "json-input-tokens",
          "inputs-tokens-max-new-tokens", "status-413"]
# The table's other rows: a message, or a whole body (a dict).
MORE_WORDINGS = {
    "window-alone": lambda n, b, w: (400, f"This model's maximum context length is {w} tokens."),
    "at-least": lambda n, b, w: (400, f"Your prompt contains at least {n} input tokens, which exceeds the model's "
                                      "limit."),
    "n-prompt-tokens": lambda n, b, w: (400, {"error": {
        "code": 400, "message": "the request exceeds the available context size, try increasing it",
        "type": "exceed_context_size_error", "n_prompt_tokens": n, "n_ctx": w}}),
    "json-prompt-tokens": lambda n, b, w: (400, {"message": "context length exceeded", "prompt_tokens": n,
                                                 "max_model_len": w}),
    "code-context-length-exceeded": lambda n, b, w: (400, {"error": {
        "message": "The input is longer than the model accepts.", "type": "invalid_request_error", "param": None,
        "code": "context_length_exceeded"}}),
    "exceeds-the-context-window": lambda n, b, w: (400, "Your input exceeds the context window of this model."),
    "type-request-too-large": lambda n, b, w: (413, {"type": "error", "error": {
        "type": "request_too_large", "message": "Request exceeds the maximum size"}}),
}
TABLE = {**{name: WORDINGS[name] for name in TABLED}, **MORE_WORDINGS}
# Refusals for length in words no table lists: a body of figures, a 422 with a detail list, words of
# their own.
UNLISTED = {
    "json-requested-tokens": lambda n, b, w: (400, {"requested_tokens": n, "max_allowed_tokens": w}),
    "detail-list-422": lambda n, b, w: (422, {"detail": [{"msg": f"prompt has {n} tokens, model max is {w}"}]}),
    "request-used": lambda n, b, w: (400, f"Your request used {n} tokens, but the limit for this model is {w}."),
    "does-not-fit": lambda n, b, w: (400, f"input of {n / 1000:.1f}k tokens does not fit the {w // 1000}k context"),
    "request-too-large": WORDINGS["request-too-large"],
}
# The wordings by what they tell: the request's count (and maybe the window), no figure, or nothing
# a table lists.
COUNTED = [name for name in TABLE if name not in (
    "input-is-too-long", "status-413", "type-request-too-large", "exceeds-the-context-window",
    "code-context-length-exceeded", "window-alone")]
FIGURELESS = ["input-is-too-long", "status-413", "type-request-too-large", "exceeds-the-context-window",
              "code-context-length-exceeded"]
WORDS = {"any": sorted(TABLE), "counted": COUNTED, "figureless": FIGURELESS, "unlisted": sorted(UNLISTED)}

TOOL = "lookup"


def grouped(message):
    """The message with every figure of four digits or more grouped by commas ("12,345")."""
    return re.sub(r"\d{4,}", lambda figure: f"{int(figure.group()):,}", message)


def refusal(wording, openai, n, b, w, commas=False):
    """A refusal in the named wording (of the table, or UNLISTED), in the error shape of the request's
    protocol."""
    status, message = {**TABLE, **UNLISTED}[wording](n, b, w)
    if message is None:
        return answers.error(status, "")
    if isinstance(message, dict):
        return answers.error(status, message)
    message = grouped(message) if commas else message
    if openai:
        return answers.error(status, {"error": {"message": message, "type": "invalid_request_error", "param": None,
                                                "code": None}})
    return answers.error(status, {"type": "error", "error": {"type": "invalid_request_error", "message": message}})


def kind_of(body):
    if is_summary_request(body):
        return "summary"
    return "tool" if conversation_items(None, body)[-1].startswith("result: ") else "turn"


def asked(body, what, default):
    """The figure the newest prompt of the request asks for ("[answer N]", "[calls K]"), and the
    tool results since that prompt."""
    items = conversation_items(None, body)
    prompts = [at for at, item in enumerate(items) if item.startswith("user: ")]
    if not prompts:
        return default, 0
    found = re.search(rf"\[{what} (\d+)\]", items[prompts[-1]])
    results = sum(1 for item in items[prompts[-1]:] if item.startswith("result: "))
    return (int(found.group(1)) if found else default), results


class LyingService(CountingService):
    def __init__(self, windows, seed, *, honest=False, summary_tokens=200, lie_rate=0.025, usage="reported",
                 words="any", **counting):
        super().__init__(windows, summary_tokens=summary_tokens, **counting)
        self.random = random.Random(seed)
        self.honest = honest
        self.lie_rate = lie_rate
        self.reports = usage
        self.words = words
        self.wordings = WORDS[words]
        self.bodies, self.refusals, self.summary_texts, self.credible, self.counted = [], [], [], [], []
        self.total = 0  # what was counted so far, for an answer that reports the running total
        # Whether it lied since it last answered a prompt: lies alone never fail two prompts in a row.
        self.lied = False

    def __call__(self, request):
        body = request.json()
        openai = request.path.rstrip("/").endswith("/chat/completions")
        self.bodies.append(request.body)
        model, limit = body["model"], body.get("max_tokens") or body.get("max_completion_tokens") or 0
        counted, window, kind = self.request_count(body), self.windows[body["model"]], kind_of(body)
        forced = counted + (limit if self.counts_answer_limit else 0) > window
        rate = min(1.0, 10 * self.lie_rate) if kind == "tool" else self.lie_rate
        lie = not (forced or self.honest or self.lied) and self.random.random() < rate
        self.lied = self.lied or lie
        if forced or lie:
            wording = "default" if self.honest else self.random.choice(self.wordings)
            self.refusals.append({"at": len(self.bodies) - 1, "forced": forced, "kind": kind, "wording": wording})
            if self.honest and self.words == "any":
                return self._refusal(openai, counted, limit, window)
            if self.honest:  # in the same words as lies, by turns, with the true figures
                return refusal(self.wordings[len(self.refusals) % len(self.wordings)], openai, counted, limit, window)
            named = counted if forced else int(counted * self.random.uniform(1, 20))
            return refusal(wording, openai, named, limit, window, commas=self.random.random() < 0.5)
        return self._answer(body, openai, kind, counted, limit, window)

    def _answer(self, body, openai, kind, counted, limit, window):
        model = body["model"]
        calls, results = asked(body, "calls", 0) if kind != "summary" else (0, 0)
        if results < calls:
            text, block = None, {"tool_use": {"id": f"call_{len(self.bodies)}", "name": TOOL, "input": {}}}
        elif kind == "summary":
            text = self._text(f"## Goal\nthe summary numbered {len(self.summary_texts)} ", self.summary_tokens,
                              limit, model)
            self.summary_texts.append(text)
            block = {"text": text}
        else:
            text = self._text("a ", asked(body, "answer", self.answer_tokens)[0], limit, model)
            self.lied = False
            block = {"text": text}
        output = self.count(text or json.dumps(block), model)
        self.total += counted
        self.counted.append((counted, output))
        reported = [counted, output]
        if not self.honest:
            reported[1] = round(output * self.random.uniform(0.85, 1.15))
            if self.random.random() < 0.1:
                which = 0 if self.random.random() < 0.75 else 1
                reported[which] = self.random.choice([
                    0, 4_000_000_000, int(window * self.random.uniform(1.5, 30)), self.total,
                    reported[which] // 3])
        unreported = self.reports in ("none", "zero") or (self.reports == "stops" and len(self.counted) > 20)
        if unreported:
            reported = [0, 0]
        elif self.reports == "third":
            reported[0] = counted // 3
        self.credible.append((reported[0], reported[1] if not limit or reported[1] <= limit else 0))
        usage = {"input_tokens": reported[0], "output_tokens": reported[1]}
        if openai and unreported and self.reports != "zero":
            usage = False
        stream = bool(body.get("stream"))
        if openai:
            return (answers.openai_stream if stream else answers.openai_message)(block, usage=usage)
        return (answers.anthropic_stream if stream else answers.anthropic_message)(block, usage=usage)

    def _text(self, head, size, limit, model):
        """An answer of `size` estimated tokens, cut to what counts as four fifths of its answer
        limit, as a model stops within it."""
        text = head + "b" * max(0, 4 * size - len(head))
        if limit:
            text = text[:max(len(head), int(0.8 * limit * len(text) / self.count(text, model)))]
        return text
