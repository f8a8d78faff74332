import json
import os
import pathlib
import shutil
import struct
import subprocess

import pytest

import korvo

SLOT = "__VIEWER_DATA_JSON__"
# Markup that would run if the viewer ever let session text through as HTML: each piece marks
# the document when it runs.
INJECTED = (
    "</script><script>document.documentElement.setAttribute('data-injected', 'script')</script>"
    "<img src=x onerror=\"document.documentElement.setAttribute('data-injected', 'img')\">"
    " <code><img/src=x onerror=document.documentElement.setAttribute('data-injected','code')// </code>"
    " [link](javascript:document.documentElement.setAttribute('data-injected','link'))"
)


def write_session(directory, meta, entries):
    directory.mkdir(parents=True)
    (directory / "meta.json").write_text(json.dumps(meta, indent=2))
    (directory / "entries.jsonl").write_text("".join(json.dumps(entry) + "\n" for entry in entries))
    return directory


def entry(entry_id, parent_id, payload, timestamp="2026-01-15T09:30:00.125318042Z"):
    return {"id": entry_id, "parent_id": parent_id, "timestamp": timestamp, "payload": payload}


def text(value):
    return {"type": "text", "text": value}


def chat_session(directory):
    """A session whose text tries to inject markup everywhere the page shows session text."""
    entries = [
        entry("e1", None, {"entry_type": "message", "role": "user", "content": [text("Show me the files. " + INJECTED)],
                           "timestamp": "2026-01-15T09:30:00Z"}),
        entry("e2", "e1", {"entry_type": "message", "role": "assistant", "kind": "progress", "message_id": "m1",
                           "turn_id": "t1", "model": "example-model",
                           "content": [{"type": "thinking", "thinking": "Look first. " + INJECTED},
                                       {"type": "tool_use", "id": "call-1", "name": "bash" + INJECTED,
                                        "input": {"command": "ls " + INJECTED}}],
                           "usage": {"input_tokens": 120, "output_tokens": 30}, "timestamp": "2026-01-15T09:30:01Z"}),
        entry("e3", "e2", {"entry_type": "message", "role": "tool_result", "tool_use_id": "call-1", "is_error": True,
                           "content": [text("ls: cannot access " + INJECTED)], "timestamp": "2026-01-15T09:30:02Z"}),
        entry("e6", "e3", {"entry_type": "thinking_level_change", "to": {"Budget": 8000}}),
        entry("e4", "e6", {"entry_type": "label", "name": "checkpoint " + INJECTED}),
        entry("e5", "e4", {"entry_type": "message", "role": "assistant", "kind": "final_answer", "message_id": "m2",
                           "turn_id": "t2", "content": [text("# Done\n\nThe **listing** failed: " + INJECTED)],
                           "error_message": "partial " + INJECTED, "timestamp": "2026-01-15T09:30:03Z"}),
        entry("e7", "e2", {"entry_type": "made_up", "note": INJECTED}),
    ]
    meta = {"id": "0194d1e0-5b00-7f00-a000-3c2d1e0f9a00", "name": "Files " + INJECTED,
            "created_at": "2026-01-15T09:29:58.004417003Z", "updated_at": "2026-01-15T09:49:00Z",
            "model": "example-model", "active_cursor": "e5"}
    return write_session(directory, meta, entries)


def plain_session(directory):
    meta = {"id": "0194d1e0-0000-7000-8000-000000000001", "created_at": "2026-01-14T08:00:00Z",
            "updated_at": "2026-01-14T08:05:00Z"}
    return write_session(directory, meta, [
        entry("p1", None, {"entry_type": "model_change", "to": "example-model", "provider": "anthropic"}),
        entry("p2", "p1", {"entry_type": "message", "role": "user", "content": [], "timestamp": "2026-01-14T08:00:01Z"}),
    ])


@pytest.fixture
def sessions_root(tmp_path):
    root = tmp_path / "sessions"
    chat_session(root / "chat")
    plain_session(root / "plain")
    return root


def test_read_sessions_reads_a_root_newest_first_and_warns_of_a_bad_session(sessions_root, capfd):
    write_session(sessions_root / "broken", {"id": "x"}, [])
    data = korvo.read_sessions(str(sessions_root))

    assert list(data) == ["root", "sessions"]
    assert data["root"] == str(sessions_root.resolve())
    assert [session["meta"]["id"] for session in data["sessions"]] == [
        "0194d1e0-5b00-7f00-a000-3c2d1e0f9a00", "0194d1e0-0000-7000-8000-000000000001"]
    chat = data["sessions"][0]
    assert list(chat) == ["active_index", "branches", "entries", "meta"]
    assert chat["active_index"] == 5
    assert chat["branches"] == [
        {"is_active": True, "label": None, "path": ["e1", "e2", "e3", "e6", "e4", "e5"]},
        {"is_active": False, "label": None, "path": ["e1", "e2", "e7"]},
    ]
    assert chat["entries"][6]["payload"] == {"entry_type": "made_up", "note": INJECTED}
    assert chat["meta"]["parent_session_path"] is None
    broken = str((sessions_root / "broken").resolve())
    assert capfd.readouterr().err == f"warning: skip session {broken}: parse meta.json in {broken}\n"


def no_meta(directory):
    (directory / "meta.json").unlink()


def dangling_meta(directory):
    (directory / "meta.json").unlink()
    (directory / "meta.json").symlink_to(directory / "gone.json")


def meta_a_directory(directory):
    (directory / "meta.json").unlink()
    (directory / "meta.json").mkdir()


def meta_a_fifo(directory):
    (directory / "meta.json").unlink()
    os.mkfifo(directory / "meta.json")


def meta_a_device(directory):
    (directory / "meta.json").unlink()
    (directory / "meta.json").symlink_to("/dev/zero")


def meta_cut(directory):
    meta = directory / "meta.json"
    meta.write_text(meta.read_text()[:30])


def only_sub_agents(directory):
    # A step's directory holds its sessions and sub-agents/, which is no session.
    for name in ("meta.json", "entries.jsonl"):
        (directory / name).unlink()
    (directory / "sub-agents").mkdir()


@pytest.mark.parametrize(
    "damage, reason",
    [
        (no_meta, "read"),
        (dangling_meta, "read"),
        (meta_a_directory, "read"),
        (meta_a_fifo, "read"),
        (meta_a_device, "read"),
        (meta_cut, "parse"),
        (only_sub_agents, None),
    ],
)
def test_a_session_of_a_root_without_a_readable_meta_is_left_out_with_a_warning(sessions_root, capfd, damage, reason):
    damage(sessions_root / "chat")
    data = korvo.read_sessions(str(sessions_root))
    assert [session["meta"]["id"] for session in data["sessions"]] == ["0194d1e0-0000-7000-8000-000000000001"]
    chat = str((sessions_root / "chat").resolve())
    warning = f"warning: skip session {chat}: {reason} meta.json in {chat}\n" if reason else ""
    assert capfd.readouterr().err == warning


def test_a_session_directory_without_its_meta_fails_the_call(sessions_root):
    no_meta(sessions_root / "plain")
    plain = str((sessions_root / "plain").resolve())
    with pytest.raises(ValueError) as raised:
        korvo.read_sessions(str(sessions_root / "plain"))
    assert str(raised.value) == f"read meta.json in {plain}: No such file or directory"


def test_read_sessions_skips_a_torn_line_and_shows_the_rest(sessions_root, capfd):
    # A crash cut the append of p3 short; the next append went on after it on a line of its own.
    entries = sessions_root / "plain" / "entries.jsonl"
    whole = entries.read_text()
    torn = json.dumps(entry("p3", "p2", {"entry_type": "label", "name": "cut"}))[:40]
    later = json.dumps(entry("p4", "p2", {"entry_type": "label", "name": "after"}))
    entries.write_text(whole + torn + "\n" + later + "\n")

    data = korvo.read_sessions(str(sessions_root / "plain"))
    assert [e["id"] for e in data["sessions"][0]["entries"]] == ["p1", "p2", "p4"]
    warning = capfd.readouterr().err
    assert warning.startswith(f"warning: skip {entries.resolve()} line 3: "), warning
    assert warning.count("\n") == 1


def test_read_sessions_single_directory_and_empty_root(sessions_root, tmp_path):
    single = korvo.read_sessions(str(sessions_root / "plain"))
    assert single["root"] == str((sessions_root / "plain").resolve())
    assert len(single["sessions"]) == 1
    (tmp_path / "empty").mkdir()
    assert korvo.read_sessions(str(tmp_path / "empty"))["sessions"] == []


@pytest.mark.parametrize(
    "argument, error, message",
    [
        (pathlib.Path("."), TypeError, "argument 'dir': 'PosixPath' object is not an instance of 'str'"),
        (b".", TypeError, "argument 'dir': 'bytes' object is not an instance of 'str'"),
        # The reader's own text first, then the path it could not read and why.
        ("/no/such/korvo/dir", ValueError, "canonicalize root: /no/such/korvo/dir: No such file or directory"),
        # Named however little of the message it differs from.
        ("", ValueError, 'canonicalize root: "": Invalid argument'),
        ("root", ValueError, "canonicalize root: root: No such file or directory"),
        ("/\0tmp", ValueError, "embedded null byte"),
    ],
)
def test_read_sessions_refusals(argument, error, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        korvo.read_sessions(argument)
    assert str(raised.value) == message


def test_viewer_html_is_one_constant_page_with_its_data_slot():
    page = korvo.viewer_html()
    assert page == korvo.viewer_html()
    assert page.count(SLOT) == 1
    assert f'<script id="viewer-data" type="application/json">{SLOT}</script>' in page
    assert page.endswith("</html>\n")
    assert korvo.viewer_html.__text_signature__ == "()"
    assert korvo.read_sessions.__text_signature__ == "(dir)"
    assert '.replace("<", "\\\\u003c")' in korvo.viewer_html.__doc__
    assert korvo.__all__.index("read_sessions") + 1 == korvo.__all__.index("viewer_html")


def fill(data, safe):
    """The page with the data in its slot: the documented safe fill, or a plain json.dumps."""
    data_text = json.dumps(data)
    if safe:
        data_text = data_text.replace("<", "\\u003c")
    return korvo.viewer_html().replace(SLOT, data_text, 1)


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_chromium = pytest.mark.skipif(
    CHROMIUM is None, reason="headless Chromium is not installed (scripts/setup.sh installs the Debian package chromium)"
)


# Debian's build of the Markdown library (libjs-marked): an older major version than the page
# pins, with the same tokenizer and renderer hooks, to drive Markdown mode without the network.
LOCAL_MARKED = pathlib.Path("/usr/share/javascript/marked/marked.min.js")
CLICK = '<script>document.querySelector(".session-item").click();</script>'
# Loads the local library and reports it loaded as the pinned script would.
LOAD_LOCAL_MARKED = (
    f'<script src="{LOCAL_MARKED.as_uri()}"></script>'
    '<script>document.querySelector(\'head script[src$="/marked.min.js"]\').onload();</script>'
)


def open_in_chromium(tmp_path, page, *arguments, before_click=""):
    """Opens the page headless, after a click on the first session (the newest), and returns what
    Chromium printed. There is no network: the pinned Markdown script fails and the page stays raw
    unless `before_click` brings a renderer."""
    clicked = page.replace("</body>", before_click + CLICK + "\n</body>")
    path = tmp_path / "viewer.html"
    path.write_text(clicked, encoding="utf-8")
    command = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
               f"--user-data-dir={tmp_path / 'profile'}", "--virtual-time-budget=5000", *arguments, path.as_uri()]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def drawn(dom):
    """The document as drawn: what stands before the data slot and the page's own script."""
    return dom.split('<script id="viewer-data"')[0]


@needs_chromium
def test_injected_markup_stays_text_with_the_safe_fill(sessions_root, tmp_path):
    dom = open_in_chromium(tmp_path, fill(korvo.read_sessions(str(sessions_root)), safe=True), "--dump-dom")
    dom = drawn(dom)

    assert 'data-injected="' not in dom
    assert "<img src=\"x\"" not in dom and "<code>" not in dom
    shown = "&lt;/script&gt;&lt;script&gt;document.documentElement.setAttribute('data-injected', 'script')&lt;/script&gt;"
    # Header, user text, thinking, tool name and input, tool result, label, final text, error, row.
    assert dom.count(shown) >= 9
    assert '<div class="card tool-error">' in dom
    assert "→ budget:8000" in dom
    assert '<span class="tag final_answer">final_answer</span>' in dom
    assert "<span>in:120</span><span>out:30</span>" in dom


@needs_chromium
def test_plain_fill_lets_injected_markup_run(sessions_root, tmp_path):
    # Why the slot must be filled with "<" escaped: a "</script" in the data ends it early.
    dom = open_in_chromium(tmp_path, fill(korvo.read_sessions(str(sessions_root)), safe=False), "--dump-dom")
    assert 'data-injected="' in dom


@needs_chromium
def test_screenshot_of_two_sessions(sessions_root, tmp_path):
    shot = tmp_path / "viewer.png"
    open_in_chromium(tmp_path, fill(korvo.read_sessions(str(sessions_root)), safe=True), f"--screenshot={shot}",
                     "--window-size=1280,800")
    header = shot.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", header[16:24]) == (1280, 800)


@needs_chromium
@pytest.mark.skipif(not LOCAL_MARKED.is_file(), reason="libjs-marked is not installed (scripts/setup.sh installs it)")
def test_markdown_mode_renders_markdown_and_keeps_injected_markup_text(sessions_root, tmp_path):
    dom = open_in_chromium(tmp_path, fill(korvo.read_sessions(str(sessions_root)), safe=True), "--dump-dom",
                           before_click=LOAD_LOCAL_MARKED)
    dom = drawn(dom)

    assert ">Done</h1>" in dom and "<strong>listing</strong>" in dom
    assert '<button data-mode="markdown" class="current">Markdown</button>' in dom
    assert 'data-injected="' not in dom
    assert "<img src=\"x\"" not in dom and "<code>" not in dom
    assert "javascript:" not in dom.replace("[link](javascript:", "")
    assert dom.count("&lt;/script&gt;&lt;script&gt;") >= 9


@needs_chromium
def test_withheld_reasoning_shows_as_withheld_and_its_data_stays_out_of_the_page(tmp_path):
    opaque = "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rL=="
    content = [{"type": "thinking", "thinking": "Let me read a.", "signature": "sig-1"},
               {"type": "redacted_thinking", "data": opaque}, text("Reading a.")]
    session = write_session(tmp_path / "sessions" / "s", {
        "id": "0194d1e0-0000-7000-8000-000000000002", "created_at": "2026-01-14T08:00:00Z",
        "updated_at": "2026-01-14T08:05:00Z", "active_cursor": "w1"}, [
        entry("w1", None, {"entry_type": "message", "role": "assistant", "kind": "progress", "message_id": "m1",
                           "turn_id": "t1", "content": content, "timestamp": "2026-01-14T08:00:01Z"}),
    ])
    dom = drawn(open_in_chromium(tmp_path, fill(korvo.read_sessions(str(session)), safe=True), "--dump-dom"))
    assert "reasoning withheld by the provider" in dom
    assert opaque not in dom and "redacted_thinking" not in dom
    assert dom.index("Let me read a.") < dom.index("reasoning withheld") < dom.index("Reading a.")
