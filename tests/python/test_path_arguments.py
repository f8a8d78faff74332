"""Paths and URLs given from Python: the system reads such a text only up to a NUL, so one holding a
NUL would name another directory, file or host than the one given; each is refused at the call."""

import korvo
import pytest
from workflow_support import by_step, engine, provider, store_task, stored_transform, two_steps


def judge():
    return korvo.create_judge(by_step(a="to:b", b="abort: done")[0])


def stored(tmp_path):
    """A store holding task t1 (a then b, run once), to restore from by a good store path."""
    root = tmp_path / "store"
    plan = {"steps": [stored_transform("a", 1), stored_transform("b")], "edges": [{"from": "a", "to": "b"}],
            "entry_step": "a"}
    store_task(root, "t1", plan)
    e = korvo.WorkflowEngine.restore(str(root), "t1", provider(), "m", judge())
    assert e.run() is None
    return str(root)


# Each entry point, with `given` in the argument that takes a path or a URL: "{dir}" stands for a
# directory that exists, which the text before the NUL names.
ENTRY_POINTS = {
    "create_os_env": ("{dir}\0/x", lambda given, tmp_path: korvo.create_os_env(given)),
    "load_skills": ("{dir}\0/x", lambda given, tmp_path: korvo.load_skills(given)),
    "read_sessions": ("{dir}\0/x", lambda given, tmp_path: korvo.read_sessions(given)),
    "anthropic base_url": ("http://127.0.0.1:9\0.example",
                           lambda given, tmp_path: korvo.create_anthropic_provider("k", base_url=given)),
    "anthropic messages_path": ("/v1/messages\0/x",
                                lambda given, tmp_path: korvo.create_anthropic_provider("k", messages_path=given)),
    "openai base_url": ("http://127.0.0.1:9\0.example",
                        lambda given, tmp_path: korvo.create_openai_provider("k", base_url=given)),
    "openai chat_path": ("/v1/chat/completions\0/x",
                         lambda given, tmp_path: korvo.create_openai_provider("k", chat_path=given)),
    "engine session_base_dir": ("{dir}\0/x",
                                lambda given, tmp_path: engine(two_steps(), judge(), session_base_dir=given)),
    "with_task_store": ("{dir}\0/x", lambda given, tmp_path: engine(two_steps(), judge()).with_task_store(given)),
    "list_tasks": ("{dir}\0/x", lambda given, tmp_path: korvo.WorkflowEngine.list_tasks(given)),
    "restore task_store_dir": ("{dir}\0/x", lambda given, tmp_path: korvo.WorkflowEngine.restore(
        given, "t1", provider(), "m", judge())),
    "restore session_base_dir": ("{dir}\0/x", lambda given, tmp_path: korvo.WorkflowEngine.restore(
        stored(tmp_path), "t1", provider(), "m", judge(), session_base_dir=given)),
    "restore_from_step task_store_dir": ("{dir}\0/x", lambda given, tmp_path: korvo.WorkflowEngine.restore_from_step(
        given, "t1", "a", provider(), "m", judge())),
    "restore_from_step session_base_dir": ("{dir}\0/x", lambda given, tmp_path: korvo.WorkflowEngine.restore_from_step(
        stored(tmp_path), "t1", "a", provider(), "m", judge(), session_base_dir=given)),
}


class Text(str):
    pass


@pytest.mark.parametrize("given, call", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
@pytest.mark.parametrize("text", [str, Text], ids=["str", "str-subclass"])
def test_a_nul_in_a_path_or_url_is_refused_at_the_call(tmp_path, given, call, text):
    (tmp_path / "cut").mkdir()
    with pytest.raises(ValueError) as raised:
        call(text(given.replace("{dir}", str(tmp_path / "cut"))), tmp_path)
    assert str(raised.value) == "embedded null byte"
    assert list((tmp_path / "cut").iterdir()) == []


def test_a_store_refused_for_its_nul_leaves_the_engine_as_it_was(tmp_path):
    e = engine(two_steps(), judge()).with_task_store(str(tmp_path / "kept"))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        e.with_task_store(str(tmp_path / "cut") + "\0")
    assert e.run() is None
    assert [p.name for p in tmp_path.iterdir()] == ["kept"]
    assert (tmp_path / "kept" / e.task_id() / "workflow.json").is_file()
