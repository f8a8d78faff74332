"""Fake LLM server for tests; see server.py for how to start and script it."""

from . import answers
from .reading import conversation_faults, conversation_items, is_summary_request, tool_result_of
from .server import FakeLlmServer, RecordedRequest

__all__ = ["FakeLlmServer", "RecordedRequest", "answers", "conversation_faults", "conversation_items", "is_summary_request", "tool_result_of"]
