/*
 * Holds a complete web page, with its styles, markup and script, as one compile-time string. In
 * the browser the script parses the JSON in the viewer-data element, draws the session list, and
 * on a click draws the chosen session by following the active branch's path of ids through its
 * entries. The draw functions share one state object (session, branch, mode, render) and rebuild
 * innerHTML from it, so click handlers must be attached again after each redraw. The Markdown
 * renderer loads asynchronously: text shows raw until its onload handler sets state.render,
 * switches the mode and redraws an already open session.
 */
#include "session_viewer/page.hpp"

namespace session_viewer {
namespace {

// Session text is model and tool output, so it is treated as untrusted: every value is escaped
// before it becomes markup, the Markdown renderer escapes raw HTML and keeps only http, https and
// mailto links, and the renderer script is pinned by its hash.
constexpr std::string_view kPage = R"VIEWER(<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Session Viewer</title>
<style>
:root {
  --bg: #1a1a1e; --bg2: #232328; --bg3: #2d2d33;
  --fg: #e4e4e7; --dim: #a1a1aa; --muted: #71717a; --border: #3f3f46;
  --accent: #60a5fa; --accent2: #818cf8;
  --user: #2563eb; --assistant: #059669; --tool: #d97706; --error: #dc2626; --thinking: #7c3aed;
  --code-bg: #18181b; --code-fg: #e4e4e7; --green: #4ade80;
  --mono: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace;
}
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; }
body { background: var(--bg); color: var(--fg); font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; font-size: 14px; line-height: 1.6; }
.layout { display: grid; grid-template-columns: 280px 1fr; height: 100vh; }
.sidebar { background: var(--bg2); border-right: 1px solid var(--border); display: flex; flex-direction: column; min-height: 0; }
.sidebar-header { padding: 14px 16px 4px; font-size: 13px; font-weight: 600; color: var(--dim); text-transform: uppercase; letter-spacing: 0.08em; }
.root-path { padding: 0 16px 10px; font-size: 11px; color: var(--muted); word-break: break-all; border-bottom: 1px solid var(--border); }
.session-list { overflow-y: auto; flex: 1; min-height: 0; }
.session-item { padding: 10px 16px; border-bottom: 1px solid var(--border); border-left: 3px solid transparent; cursor: pointer; overflow-wrap: anywhere; }
.session-item:hover { background: var(--bg3); }
.session-item.selected { background: var(--bg3); border-left-color: var(--accent); }
.session-name { color: var(--accent); font-weight: 600; }
.session-id { font-family: var(--mono); font-size: 12px; }
.session-detail { font-size: 11px; color: var(--muted); }
.empty-list { padding: 12px 16px; font-size: 12px; color: var(--muted); }
.main { display: flex; flex-direction: column; min-height: 0; min-width: 0; }
.placeholder { margin: auto; color: var(--muted); }
.header { background: var(--bg2); border-bottom: 1px solid var(--border); padding: 12px 20px; display: flex; flex-wrap: wrap; align-items: center; gap: 8px; }
.title { font-size: 15px; font-weight: 600; margin-right: 8px; }
.badge { font-size: 11px; color: var(--dim); background: var(--bg3); border-radius: 999px; padding: 1px 10px; }
.badge.model { color: var(--accent); }
.branch-bar { background: var(--bg2); border-bottom: 1px solid var(--border); padding: 8px 20px; display: flex; flex-wrap: wrap; align-items: center; gap: 6px; }
.branch-label { color: var(--muted); font-size: 12px; margin-right: 4px; }
.tab { background: var(--bg3); color: var(--fg); border: 1px solid var(--border); border-radius: 6px; padding: 2px 10px; font-size: 12px; cursor: pointer; }
.tab.selected { background: var(--accent); color: #000; border-color: var(--accent); }
.active-marker { color: var(--green); }
.messages { padding: 20px; overflow-y: auto; flex: 1; min-height: 0; }
.empty { color: var(--muted); }
.row { display: flex; gap: 8px; align-items: baseline; font-size: 12px; color: var(--dim); background: var(--bg3); border-radius: 6px; padding: 6px 12px; margin-bottom: 8px; }
.row-tag { font-size: 10px; color: var(--muted); background: var(--bg); border-radius: 999px; padding: 0 8px; text-transform: uppercase; white-space: nowrap; }
.row code, .block-json { font-family: var(--mono); background: var(--code-bg); color: var(--code-fg); border-radius: 4px; padding: 1px 4px; word-break: break-all; }
.card { background: var(--bg2); border-radius: 8px; padding: 12px 16px; margin-bottom: 16px; border-left: 3px solid var(--border); }
.card.user { border-left-color: var(--user); }
.card.assistant { border-left-color: var(--assistant); }
.card.tool { border-left-color: var(--tool); }
.card.tool-error { border-left-color: var(--error); }
.card.summary { border-left-color: var(--thinking); }
.card.custom { border-left-color: var(--muted); }
.card-header { display: flex; align-items: center; gap: 8px; font-size: 12px; color: var(--dim); }
.role { font-weight: 600; }
.role.user { color: var(--user); }
.role.assistant { color: var(--assistant); }
.role.tool_result { color: var(--tool); }
.tag { font-size: 10px; border-radius: 999px; padding: 0 8px; background: var(--bg3); color: var(--muted); }
.tag.progress { color: var(--accent2); }
.tag.final_answer { color: var(--green); }
.tag.error { color: var(--error); }
.time { margin-left: auto; font-family: var(--mono); color: var(--muted); }
.body { display: flex; flex-direction: column; gap: 8px; margin-top: 8px; }
.body:empty { display: none; }
.text-raw { white-space: pre-wrap; overflow-wrap: anywhere; }
.text-empty { color: var(--muted); font-style: italic; }
.markdown { white-space: normal; line-height: 1.7; overflow-wrap: anywhere; }
.markdown > :first-child { margin-top: 0; }
.markdown > :last-child { margin-bottom: 0; }
.markdown h1, .markdown h2, .markdown h3, .markdown h4 { font-weight: 600; line-height: 1.3; margin: 0.6em 0 0.3em; }
.markdown h1 { font-size: 1.5em; } .markdown h2 { font-size: 1.3em; } .markdown h3 { font-size: 1.15em; } .markdown h4 { font-size: 1em; }
.markdown code { font-family: var(--mono); background: var(--code-bg); color: var(--code-fg); border-radius: 4px; padding: 1px 4px; }
.markdown pre { background: var(--code-bg); color: var(--code-fg); border-radius: 6px; padding: 8px 12px; overflow-x: auto; }
.markdown pre code { padding: 0; background: none; }
.markdown blockquote { border-left: 3px solid var(--border); color: var(--dim); margin: 0; padding-left: 12px; }
.markdown a { color: var(--accent); text-decoration: none; }
.markdown a:hover { text-decoration: underline; }
.markdown hr { border: none; border-top: 1px solid var(--border); }
.markdown table { border-collapse: collapse; }
.markdown th, .markdown td { border: 1px solid var(--border); padding: 4px 8px; }
.markdown th { background: var(--bg3); }
details.thinking { background: rgba(124, 58, 237, 0.08); border: 1px solid rgba(124, 58, 237, 0.2); border-radius: 6px; padding: 6px 12px; }
details.thinking summary { color: var(--thinking); cursor: pointer; }
.thinking-withheld { color: var(--thinking); font-size: 13px; font-style: italic; }
.thinking-text { font-size: 13px; color: var(--dim); white-space: pre-wrap; overflow-wrap: anywhere; margin-top: 6px; }
details.tool-call { background: rgba(217, 119, 6, 0.08); border: 1px solid rgba(217, 119, 6, 0.2); border-radius: 6px; padding: 6px 12px; }
details.tool-call summary { cursor: pointer; }
.tool-name { color: var(--tool); font-weight: 600; font-family: var(--mono); }
.tool-id { color: var(--muted); font-size: 11px; font-family: var(--mono); margin-left: 6px; }
.tool-input { font-family: var(--mono); background: var(--code-bg); color: var(--code-fg); white-space: pre-wrap; overflow-wrap: anywhere; border-radius: 4px; padding: 8px 12px; margin: 6px 0 0; }
.tool-result { font-family: var(--mono); font-size: 12px; background: var(--code-bg); color: var(--code-fg); padding: 8px 12px; border-radius: 6px; white-space: pre-wrap; overflow-wrap: anywhere; }
.tool-result.markdown { font-family: inherit; white-space: normal; }
.image { max-width: 100%; border-radius: 4px; }
.error-text { color: var(--error); font-size: 12px; margin-top: 8px; }
.usage { display: flex; gap: 12px; font-size: 11px; color: var(--muted); margin-top: 8px; font-family: var(--mono); }
.toggle { display: inline-flex; align-self: flex-start; border: 1px solid var(--border); border-radius: 6px; overflow: hidden; }
.toggle button { background: var(--bg3); color: var(--dim); border: none; padding: 1px 10px; font-size: 11px; cursor: pointer; }
.toggle button.current { background: var(--accent); color: #000; }
::-webkit-scrollbar { width: 10px; height: 10px; }
::-webkit-scrollbar-track { background: var(--bg); }
::-webkit-scrollbar-thumb { background: var(--border); border-radius: 5px; }
</style>
</head>
<body>
<div class="layout">
  <aside class="sidebar">
    <div class="sidebar-header">Sessions</div>
    <div class="root-path" id="root-path"></div>
    <div class="session-list" id="session-list"></div>
  </aside>
  <main class="main" id="main"><div class="placeholder">Select a session</div></main>
</div>
<script id="viewer-data" type="application/json">__VIEWER_DATA_JSON__</script>
<script>
(function () {
  "use strict";
  var MARKED_URL = "https://cdn.jsdelivr.net/npm/marked@12.0.2/marked.min.js";
  var MARKED_INTEGRITY = "sha384-/TQbtLCAerC3jgaim+N78RZSDYV7ryeoBCVqTuzRrFec2akfBkHS7ACQ3PQhvMVi";

  var data = JSON.parse(document.getElementById("viewer-data").textContent);
  var sessions = Array.isArray(data.sessions) ? data.sessions : [];
  var state = { session: null, branch: 0, mode: "raw", render: null };

  function esc(value) {
    if (value === undefined || value === null) return "";
    return String(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }
  function time(text) {
    if (text === undefined || text === null) return "";
    // Times carry up to nine fractional digits; the date parser is only sure of three.
    var instant = new Date(String(text).replace(/(\.\d{3})\d+/, "$1"));
    return isNaN(instant.getTime()) ? String(text) : instant.toLocaleString();
  }
  function shortId(id) { return id ? String(id).slice(0, 8) : "?"; }
  function count(value) { return value ? value : "?"; }
  function json(value) { return JSON.stringify(value === undefined ? null : value); }
  function list(value) { return Array.isArray(value) ? value : []; }

  function safeHref(href) {
    var target = String(href || "").trim();
    return /^(https?:|mailto:)/i.test(target) ? target : null;
  }
  function loadMarkdown() {
    var script = document.createElement("script");
    script.src = MARKED_URL;
    script.integrity = MARKED_INTEGRITY;
    script.crossOrigin = "anonymous";
    script.onload = function () {
      if (!window.marked || typeof window.marked.parse !== "function") return;
      // Raw HTML in session text stays text: without the HTML rules the lexer reads it as
      // text, which it escapes (the HTML rules would also pass the text after an opening
      // <code> or <pre> tag through unescaped). Only web and mail links survive.
      window.marked.use({
        tokenizer: { html: function () { return undefined; }, tag: function () { return undefined; } },
        renderer: {
          html: function (html) { return esc(typeof html === "object" ? html.text : html); },
          link: function (href, title, text) {
            if (typeof href === "object") { title = href.title; text = esc(href.text); href = href.href; }
            var target = safeHref(href);
            if (!target) return text;
            return '<a href="' + esc(target) + '"' + (title ? ' title="' + esc(title) + '"' : "") +
              ' rel="noopener noreferrer">' + text + "</a>";
          },
          image: function (href, title, text) {
            if (typeof href === "object") { text = href.text; href = href.href; }
            var target = safeHref(href);
            return target ? '<a href="' + esc(target) + '" rel="noopener noreferrer">' + esc(text || target) + "</a>" : esc(text);
          }
        }
      });
      state.render = function (text) { return window.marked.parse(text); };
      state.mode = "markdown";
      if (state.session !== null) drawMain();
    };
    document.head.appendChild(script);
  }

  function drawSidebar() {
    document.getElementById("root-path").textContent = data.root === undefined || data.root === null ? "" : String(data.root);
    var out = "";
    if (sessions.length === 0) {
      out = '<div class="empty-list">No sessions found</div>';
    }
    sessions.forEach(function (session, index) {
      var meta = session.meta || {};
      out += '<div class="session-item' + (index === state.session ? " selected" : "") + '" data-index="' + index + '">';
      if (meta.name) out += '<div class="session-name">' + esc(meta.name) + "</div>";
      out += '<div class="session-id">' + esc(meta.id) + "</div>";
      out += '<div class="session-detail">' + esc(time(meta.updated_at)) + (meta.model ? " · " + esc(meta.model) : "") + "</div>";
      out += '<div class="session-detail">' + esc(list(session.entries).length) + " entries · " +
        esc(list(session.branches).length) + " branch(es)</div>";
      out += "</div>";
    });
    var listElement = document.getElementById("session-list");
    listElement.innerHTML = out;
    Array.prototype.forEach.call(listElement.querySelectorAll(".session-item"), function (item) {
      item.addEventListener("click", function () { chooseSession(Number(item.getAttribute("data-index"))); });
    });
  }

  function chooseSession(index) {
    state.session = index;
    var branches = list(sessions[index].branches);
    var active = branches.findIndex(function (branch) { return branch && branch.is_active === true; });
    state.branch = active >= 0 ? active : 0;
    drawSidebar();
    drawMain();
  }

  function toggle() {
    if (!state.render) return "";
    return '<div class="toggle">' +
      '<button data-mode="markdown" class="' + (state.mode === "markdown" ? "current" : "") + '">Markdown</button>' +
      '<button data-mode="raw" class="' + (state.mode === "raw" ? "current" : "") + '">Raw</button></div>';
  }

  function drawText(text) {
    if (text === undefined || text === null || text === "") return '<div class="text-empty">(empty text)</div>';
    if (state.mode === "markdown" && state.render) return toggle() + '<div class="markdown">' + state.render(String(text)) + "</div>";
    return toggle() + '<div class="text-raw">' + esc(text) + "</div>";
  }

  function drawBlock(block) {
    block = block || {};
    switch (block.type) {
      case "text":
        return drawText(block.text);
      case "thinking":
        return '<details class="thinking"><summary>💭 thinking</summary><div class="thinking-text">' +
          esc(block.thinking) + "</div></details>";
      case "redacted_thinking":
        // Its data is opaque to everyone but the provider: the page says only that it is there.
        return '<div class="thinking-withheld">💭 reasoning withheld by the provider</div>';
      case "tool_use":
        return '<details class="tool-call"><summary>🔧 <span class="tool-name">' + esc(block.name) +
          '</span><span class="tool-id">' + esc(block.id) + '</span></summary><pre class="tool-input">' +
          esc(block.input === undefined || block.input === null ? "{}" : JSON.stringify(block.input, null, 2)) +
          "</pre></details>";
      case "image":
        if (block.source && block.source.type === "base64") {
          return '<img class="image" alt="" src="data:' + esc(block.source.media_type) + ";base64," + esc(block.source.data) + '">';
        }
        return "<div>(image)</div>";
      default:
        return '<code class="block-json">' + esc(json(block)) + "</code>";
    }
  }

  function drawToolResult(message) {
    var text = list(message.content).map(function (block) {
      block = block || {};
      if (block.type === "text") return block.text === undefined || block.text === null ? "" : String(block.text);
      return json(block);
    }).join("\n");
    if (text === "") return '<div class="tool-result">(empty)</div>';
    if (state.mode === "markdown" && state.render) {
      return toggle() + '<div class="tool-result markdown">' + state.render(text) + "</div>";
    }
    return '<div class="tool-result">' + esc(text) + "</div>";
  }

  var CARD_CLASS = {
    user: "user", assistant: "assistant", tool_result: "tool",
    compaction_summary: "summary", branch_summary: "summary", custom: "custom"
  };

  function drawMessage(entry, message) {
    var role = message.role === undefined || message.role === null ? "unknown" : String(message.role);
    var cardClass = CARD_CLASS[role] || "";
    if (role === "tool_result" && message.is_error === true) cardClass = "tool-error";
    var out = '<div class="card ' + cardClass + '"><div class="card-header">';
    out += '<span class="role ' + esc(role) + '">' + esc(role.charAt(0).toUpperCase() + role.slice(1)) + "</span>";
    if (message.kind !== undefined && message.kind !== null) {
      var kindClass = message.kind === "progress" || message.kind === "final_answer" ? message.kind : "";
      out += '<span class="tag ' + kindClass + '">' + esc(message.kind) + "</span>";
    }
    if (message.is_error === true) out += '<span class="tag error">error</span>';
    if (message.model !== undefined && message.model !== null) out += '<span class="tag">' + esc(message.model) + "</span>";
    out += '<span class="time">' + esc(time(entry.timestamp)) + "</span></div>";
    out += '<div class="body">';
    if (role === "tool_result") {
      out += drawToolResult(message);
    } else if (Array.isArray(message.content)) {
      out += message.content.map(drawBlock).join("");
    }
    out += "</div>";
    if (message.error_message !== undefined && message.error_message !== null) {
      out += '<div class="error-text">⚠ ' + esc(message.error_message) + "</div>";
    }
    var usage = message.usage;
    if (usage && typeof usage === "object") {
      var parts = [["in", "input_tokens"], ["out", "output_tokens"], ["reason", "reasoning_tokens"],
        ["cache_r", "cache_read_tokens"], ["cache_w", "cache_creation_tokens"]]
        .filter(function (pair) { return usage[pair[1]]; })
        .map(function (pair) { return "<span>" + pair[0] + ":" + esc(usage[pair[1]]) + "</span>"; });
      if (parts.length) out += '<div class="usage">' + parts.join("") + "</div>";
    }
    return out + "</div>";
  }

  // A named level is its name; a token budget, {"Budget": n}, reads "budget:n".
  function thinkingLevel(level) {
    if (level === undefined || level === null) return "";
    if (typeof level !== "object") return String(level);
    return typeof level.Budget === "number" ? "budget:" + level.Budget : json(level);
  }

  function rowDetail(payload) {
    switch (payload.entry_type) {
      case "model_change":
        return esc("→ " + (payload.to === undefined || payload.to === null ? "" : payload.to) +
          (payload.provider !== undefined && payload.provider !== null ? " (" + payload.provider + ")" : ""));
      case "thinking_level_change":
        return esc("→ " + thinkingLevel(payload.to));
      case "active_tools_change":
        var names = list(payload.active);
        return esc("→ " + (names.length ? names.join(", ") : "(empty)"));
      case "compaction":
        return esc("tokens_before: " + count(payload.tokens_before) + " · from_hook: " + (payload.from_hook === true ? "true" : "false"));
      case "label":
        return esc("🔖 " + (payload.name === undefined || payload.name === null ? "" : payload.name));
      case "session_info":
        return esc("name = " + (payload.name === undefined || payload.name === null ? "" : payload.name));
      case "branch_point":
        return esc("from: " + (payload.from === undefined || payload.from === null ? "" : payload.from) +
          (payload.label !== undefined && payload.label !== null ? " · " + payload.label : ""));
      case "branch_summary":
        return esc("leaf: " + shortId(payload.leaf_id) + " · tokens: " + count(payload.token_count));
      case "custom":
        return esc("type: " + (payload.type === undefined || payload.type === null ? "" : payload.type));
      default:
        return "<code>" + esc(json(payload)) + "</code>";
    }
  }

  function drawEntry(entry) {
    var payload = entry.payload && typeof entry.payload === "object" ? entry.payload : {};
    var type = payload.entry_type === undefined || payload.entry_type === null ? "unknown" : String(payload.entry_type);
    if (type === "message") return drawMessage(entry, payload);
    return '<div class="row"><span class="row-tag">' + esc(type) + "</span><span>" + rowDetail(payload) + "</span></div>";
  }

  function drawMain() {
    var session = sessions[state.session];
    var meta = session.meta || {};
    var entries = list(session.entries);
    var branches = list(session.branches);
    var out = '<div class="header"><span class="title">' + esc(meta.name ? meta.name : meta.id) + "</span>";
    out += '<span class="badge">' + esc(entries.length) + " entries</span>";
    out += '<span class="badge">' + esc(branches.length) + " branch(es)</span>";
    if (meta.model) out += '<span class="badge model">' + esc(meta.model) + "</span>";
    out += '<span class="badge">' + esc(time(meta.created_at)) + "</span></div>";
    if (branches.length > 1) {
      out += '<div class="branch-bar"><span class="branch-label">Branches:</span>';
      branches.forEach(function (branch, index) {
        branch = branch || {};
        var name = branch.label !== undefined && branch.label !== null ? branch.label : "#" + (index + 1);
        out += '<button class="tab' + (index === state.branch ? " selected" : "") + '" data-branch="' + index + '">' +
          (branch.is_active === true ? '<span class="active-marker">● </span>' : "") +
          esc(name + " (" + list(branch.path).length + ")") + "</button>";
      });
      out += "</div>";
    }
    out += '<div class="messages">';
    if (branches.length === 0) {
      out += '<div class="empty">No entries</div>';
    } else {
      var branch = branches[state.branch] || branches[0] || {};
      var byId = new Map();  // a repeated id: the later entry
      entries.forEach(function (entry) { if (entry) byId.set(entry.id, entry); });
      list(branch.path).forEach(function (id) {
        if (byId.has(id)) out += drawEntry(byId.get(id));
      });
    }
    out += "</div>";
    var main = document.getElementById("main");
    main.innerHTML = out;
    Array.prototype.forEach.call(main.querySelectorAll(".tab"), function (tab) {
      tab.addEventListener("click", function () {
        state.branch = Number(tab.getAttribute("data-branch"));
        drawMain();
      });
    });
    Array.prototype.forEach.call(main.querySelectorAll(".toggle button"), function (button) {
      button.addEventListener("click", function (event) {
        event.stopPropagation();
        var mode = button.getAttribute("data-mode");
        if (mode === state.mode) return;
        state.mode = mode;
        drawMain();
      });
    });
  }

  loadMarkdown();
  drawSidebar();
  if (sessions.length === 1) chooseSession(0);
})();
</script>
</body>
</html>
)VIEWER";

}  // namespace

std::string_view viewer_page() { return kPage; }

}  // namespace session_viewer
