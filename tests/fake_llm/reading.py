"""Reading what a client sent to the fake server."""


def tool_result_of(request):
    """The tool_result block the model reads last in a Messages API request body (a dict):
    (its text joined, whether it is marked as an error)."""
    block = request["messages"][-1]["content"][0]
    assert block["type"] == "tool_result"
    content = block["content"]
    text = content if isinstance(content, str) else "".join(part.get("text", "") for part in content)
    return text, block.get("is_error", False)
