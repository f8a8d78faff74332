"""Reading what a client sent to the fake server."""

import json


def is_summary_request(body):
    """Whether a request body (a dict, of either service) asks for a summary, of a compaction or of
    a branch: its system prompt is the summarizer's."""
    # The Messages API carries the system prompt beside the messages, the chat API as the first.
    system = body["system"] if "system" in body else (body.get("messages") or [{}])[0].get("content")
    return "You are a context summarization assistant" in json.dumps(system)


def tool_result_of(request):
    """The tool_result block the model reads last in a Messages API request body (a dict):
    (its text joined, whether it is marked as an error)."""
    block = request["messages"][-1]["content"][0]
    assert block["type"] == "tool_result"
    content = block["content"]
    text = content if isinstance(content, str) else "".join(part.get("text", "") for part in content)
    return text, block.get("is_error", False)




def _empty(content):
    """Content a strict server refuses as empty: none, no text at all, or a text block without text."""
    if isinstance(content, str):
        return content == ""
    return not content or any(part.get("type") == "text" and not part.get("text") for part in content)


def _anthropic_faults(messages):
    faults, calls = [], []  # the calls of the message before, which this one must answer
    for at, message in enumerate(messages):
        if at and message["role"] == messages[at - 1]["role"]:
            faults.append(f"message {at}: a second {message['role']} message in a row")
        if _empty(message["content"]):
            faults.append(f"message {at}: empty content")
        blocks = message["content"] if isinstance(message["content"], list) else []
        results = [block for block in blocks if block["type"] == "tool_result"]
        if blocks[: len(results)] != results:
            faults.append(f"message {at}: tool results after other content")
        answered = [block["tool_use_id"] for block in results]
        if sorted(answered) != sorted(calls):
            faults.append(f"message {at}: the calls {calls} are answered by {answered}")
        calls = [block["id"] for block in blocks if block["type"] == "tool_use"]
    if calls:
        faults.append(f"the calls {calls} of the last message are not answered")
    return faults


def _openai_faults(messages):
    faults, calls, answered = [], [], []
    for at, message in enumerate([*messages, None]):
        if message and message["role"] == "tool":
            answered.append(message["tool_call_id"])
            if _empty(message["content"]):
                faults.append(f"message {at}: empty content")
            continue
        if sorted(answered) != sorted(calls):
            faults.append(f"message {at - 1 - len(answered)}: the calls {calls} are answered by {answered}")
        if message is None:
            break
        if at and message["role"] == messages[at - 1]["role"] == "assistant":
            faults.append(f"message {at}: a second assistant message in a row")
        calls = [call["id"] for call in message.get("tool_calls", [])]
        answered = []
        # An assistant message that calls tools needs no content (servers take none or "").
        if not calls and _empty(message.get("content")):
            faults.append(f"message {at}: empty content")
    return faults


def conversation_faults(protocol, request):
    """What a strict server would refuse in the "messages" of a request body (a dict) of the
    protocol ("anthropic" or "openai"), as readable lines; none for a valid conversation. Every
    tool call is answered where the protocol wants its result (Anthropic: in the next message,
    before anything else; OpenAI: by the tool messages right after) and nothing else is
    answered; no two assistant messages in a row (on the Anthropic side no two of either role);
    no empty content."""
    messages = [message for message in request["messages"] if message["role"] != "system"]
    return (_anthropic_faults if protocol == "anthropic" else _openai_faults)(messages)


def conversation_items(protocol, request):
    """The conversation of a request body (a dict) of either protocol in one form, in the order
    the model reads it: "user: <text>", "assistant: <text> [<call ids>]" and "result: <call id>",
    one item per OpenAI message and per block of an Anthropic user turn."""
    def text(content):
        return content if isinstance(content, str) else "".join(part.get("text", "") for part in content)

    items = []
    for message in request["messages"]:
        role, content = message["role"], message.get("content")
        if role == "tool":
            items.append(f"result: {message['tool_call_id']}")
        elif role == "assistant":
            blocks = content if isinstance(content, list) else []
            calls = [call["id"] for call in message.get("tool_calls", [])]
            calls += [block["id"] for block in blocks if block["type"] == "tool_use"]
            said = text([block for block in blocks if block["type"] == "text"] if blocks else content or "")
            items.append(f"assistant: {said} {calls}")
        elif role == "user" and isinstance(content, list):
            items += [f"result: {b['tool_use_id']}" if b["type"] == "tool_result" else f"user: {text([b])}" for b in content]
        elif role == "user":
            items.append(f"user: {content}")
    return items

