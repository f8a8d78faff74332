"""A service for the fake server that counts tokens as a real one does, for tests of compaction.

``CountingService(windows, ratio=4/3)`` is a router (``server.router = service``) that answers
requests of either protocol (the Messages API, or chat completions when the path ends with
"/chat/completions"), streamed or not as the request asks. It counts a request as
``ratio`` times the 4-bytes-a-token estimate of the compact JSON of everything it carries:
the system prompt, the messages with their roles, block types and keys, and the tools, so it
counts the structure that an estimate of the texts leaves out. ``non_ascii_ratio`` counts
the bytes of other scripts at another ratio, and ``ratios`` gives a model its own ratio.

A request whose count passes its model's window (``windows``, by model name) is refused with
status 400 and the real services' words: with ``counts_answer_limit`` (the default) the count
and the request's max_tokens together may not pass it ("input length and `max_tokens` exceed
context limit" on the Messages API, "maximum context length is" on chat completions);
without it only the count ("prompt is too long", "exceeds the available context size").
``wording`` names other services' words for a refusal (``WORDINGS``: their status and the
message of their error body, or no body at all), and ``request_id`` is appended to a message as
a gateway appends its numeric id. Every answer reports the count as its input tokens. A summary request (its system prompt is
the compaction summary's) gets a summary of ``summary_tokens``, a turn an answer of
``answer_tokens``, both counted at the model's ratio.

What an answer reports can be made wrong: ``reported_input(number, counted)`` gives the input the
answer numbered ``number`` (from 0, summaries included) reports in place of its count, and
``reported_output(number, counted)`` the output;
``usage=False`` leaves usage out of chat-completions answers (an endpoint that ignores
include_usage); ``reasoning_tokens`` more are in an answer's output, reported as reasoning within it
unless ``report_reasoning=False``; ``output_share`` reports an answer's output as that share of
what its text counts as input (a template's tokens, a tokenizer that counts a text apart once read
again). ``tool_call(body)`` may name a tool for a turn to call (no arguments) in place of its
answer's text.
"""

import json
import math

from . import answers


def _summary(body):
    system = body.get("system") or next((m["content"] for m in body["messages"] if m["role"] == "system"), "")
    return "context summarization assistant" in json.dumps(system)


# Words of services refusing a request as too long, by (count, answer limit, window): the status
# and the message (None: no body; a dict: the whole body).
WORDINGS = {
    "prompt-is-too-long": lambda n, b, w: (400, f"prompt is too long: {n} tokens > {w} maximum"),
    "exceed-context-limit": lambda n, b, w: (
        400, f"input length and `max_tokens` exceed context limit: {n} + {b} > {w}, decrease input length or "
             "`max_tokens` and try again"),
    "messages-resulted-in": lambda n, b, w: (
        400, f"This model's maximum context length is {w} tokens. However, your messages resulted in {n} tokens. "
             "Please reduce the length of the messages."),
    "requested-in-the-messages": lambda n, b, w: (
        400, f"This model's maximum context length is {w} tokens. However, you requested {n + b} tokens ({n} in "
             f"the messages, {b} in the completion). Please reduce the length of the messages or completion."),
    "available-context-size": lambda n, b, w: (
        400, f"request ({n} tokens) exceeds the available context size ({w} tokens)"),
    "input-token-count": lambda n, b, w: (
        400, f"The input token count ({n}) exceeds the maximum number of tokens allowed ({w})."),
    "input-is-too-long": lambda n, b, w: (400, "Input is too long for requested model."),
    # Totals that hold the answer limit, and an answer limit named beside the input.
    "requested-in-your-prompt": lambda n, b, w: (
        400, f"This model's maximum context length is {w} tokens, however you requested {n + b} tokens ({n} in your "
             f"prompt; {b} for the completion). Please reduce your prompt; or completion length."),
    "requested-with-functions": lambda n, b, w: (
        400, f"This model's maximum context length is {w} tokens. However, you requested {n + b} tokens "
             f"({n - n // 5} in the messages, {n // 5} in the functions, and {b} in the completion). Please reduce "
             "the length of the messages, functions, or completion."),
    "requested-alone": lambda n, b, w: (
        400, f"This model's maximum context length is {w} tokens. However, you requested {n + b} tokens. Please "
             "reduce the length of the messages or completion."),
    "max-tokens-too-large": lambda n, b, w: (
        400, f"'max_tokens' or 'max_completion_tokens' is too large: {b}. This model's maximum context length is {w} "
             f"tokens and your request has {n} input tokens ({b} > {w} - {n})."),
    "lm-studio": lambda n, b, w: (
        400, f"Trying to keep the first {n} tokens when context the overflows. However, the model is loaded with "
             f"context length of only {w} tokens, which is not enough. Try to load the model with a larger context "
             "length, or provide a shorter input"),
    # A body of its own (a dict), not an error object's message.
    "json-input-tokens": lambda n, b, w: (400, {"message": "context length exceeded", "input_tokens": n}),
    "unknown-400": lambda n, b, w: (400, "the request could not be processed"),
    "inputs-tokens-max-new-tokens": lambda n, b, w: (
        422, f"Input validation error: `inputs` tokens + `max_new_tokens` must be <= {w}. Given: {n} `inputs` "
             f"tokens and {b} `max_new_tokens`"),
    "status-413": lambda n, b, w: (413, None),
    "prompt-contains-at-least": lambda n, b, w: (
        400, f"Your prompt contains at least {n} input tokens, which exceeds the model's limit."),
    # A window named alone, without the request's count.
    "maximum-context-length-alone": lambda n, b, w: (400, f"This model's maximum context length is {w} tokens."),
    # Words of no service in the README's table: a refusal for length that the harness cannot know as one.
    "request-too-large": lambda n, b, w: (400, "Request too large for this model. Please shorten your input."),
}


class CountingService:
    def __init__(self, windows, ratio=4 / 3, *, counts_answer_limit=True, non_ascii_ratio=None, ratios=None,
                 answer_tokens=100, summary_tokens=60, wording=None, request_id=None, reported_input=None,
                 reported_output=None, usage=True, reasoning_tokens=0, report_reasoning=True, output_share=None,
                 tool_call=None):
        self.windows = windows
        self.ratio = ratio
        self.non_ascii_ratio = ratio if non_ascii_ratio is None else non_ascii_ratio
        self.ratios = ratios or {}
        self.counts_answer_limit = counts_answer_limit
        self.answer_tokens = answer_tokens
        self.summary_tokens = summary_tokens
        self.wording = wording
        self.request_id = request_id
        self.reported_input = reported_input
        self.reported_output = reported_output
        self.usage = usage
        self.reasoning_tokens = reasoning_tokens
        self.report_reasoning = report_reasoning
        self.output_share = output_share
        self.tool_call = tool_call
        self.answered = 0
        # (model, whether a summary, count, max_tokens) of each refused request, and the bodies.
        self.refused = []
        self.refused_bodies = []
        self.turns = []  # the count of each answered turn
        self.summaries = []  # (model, count, max_tokens) of each answered summary request

    def count(self, text, model):
        data = text.encode()
        ascii_bytes = sum(1 for byte in data if byte < 128)
        ratio = self.ratios.get(model, self.ratio)
        other = self.ratios.get(model, self.non_ascii_ratio)
        return math.ceil(ratio * ascii_bytes / 4 + other * (len(data) - ascii_bytes) / 4)

    def request_count(self, body):
        carried = {key: body[key] for key in ("system", "messages", "tools") if key in body}
        return self.count(json.dumps(carried, ensure_ascii=False, separators=(",", ":")), body["model"])

    def __call__(self, request):
        body = request.json()
        openai = request.path.rstrip("/").endswith("/chat/completions")
        model, limit = body["model"], body.get("max_tokens") or body.get("max_completion_tokens") or 0
        counted = self.request_count(body)
        window = self.windows[model]
        summary = _summary(body)
        if counted + (limit if self.counts_answer_limit else 0) > window:
            self.refused.append((model, summary, counted, limit))
            self.refused_bodies.append(body)
            return self._refusal(openai, counted, limit, window)
        tool = None if summary or self.tool_call is None else self.tool_call(body)
        text = "## Goal\nthe summary so far " if summary else "a "
        size = self.summary_tokens if summary else self.answer_tokens
        text += "b" * max(0, 4 * size - len(text))
        output = self.count(text, model) + self.reasoning_tokens
        if self.output_share is not None:
            output = math.floor(self.output_share * self.count(text, model))
        reported = self.reported_input(self.answered, counted) if self.reported_input else counted
        if self.reported_output:
            output = self.reported_output(self.answered, output)
        self.answered += 1
        usage = {"input_tokens": reported, "output_tokens": output}
        if self.reasoning_tokens and self.report_reasoning:
            usage["reasoning_tokens"] = self.reasoning_tokens
        if summary:
            self.summaries.append((model, counted, limit))
        else:
            self.turns.append(counted)
        if openai and not self.usage:
            usage = False
        if tool is not None:
            block = {"tool_use": {"id": f"call_{self.answered}", "name": tool, "input": {}}}
            stream = bool(body.get("stream"))
            if openai:
                return (answers.openai_stream if stream else answers.openai_message)(block, usage=usage)
            return (answers.anthropic_stream if stream else answers.anthropic_message)(block, usage=usage)
        build = answers.openai_text if openai else answers.anthropic_text
        return build(text, stream=bool(body.get("stream")), usage=usage)

    def _refusal(self, openai, counted, limit, window):
        if self.wording is not None:
            status, message = WORDINGS[self.wording](counted, limit, window)
            if message is None:
                return answers.error(status, "")
            if isinstance(message, dict):
                return answers.error(status, message)
            if self.request_id is not None:
                message += f" (request id: {self.request_id})"
            return answers.error(status, {"error": {"message": message, "type": "invalid_request_error"}})
        if openai and self.counts_answer_limit:
            error = {"message": f"This model's maximum context length is {window} tokens. However, you requested "
                                f"{counted + limit} tokens ({counted} in the messages, {limit} in the completion). "
                                "Please reduce the length of the messages or completion.",
                     "type": "invalid_request_error", "param": "messages", "code": "context_length_exceeded"}
            return answers.error(400, {"error": error})
        if openai:
            error = {"code": 400, "message": f"request ({counted} tokens) exceeds the available context size "
                                             f"({window} tokens)", "type": "exceed_context_size_error"}
            return answers.error(400, {"error": error})
        message = (f"input length and `max_tokens` exceed context limit: {counted} + {limit} > {window}, decrease "
                   "input length or `max_tokens` and try again" if self.counts_answer_limit
                   else f"prompt is too long: {counted} tokens > {window} maximum")
        return answers.error(400, {"type": "error", "error": {"type": "invalid_request_error", "message": message}})
