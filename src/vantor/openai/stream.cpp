#include "vantor/openai/stream.hpp"

#include <utility>

#include "platform/json/json.hpp"
#include "vantor/openai/answer.hpp"
#include "vantor/stream_count.hpp"

namespace vantor::openai {

namespace {

// Made as the program loads, as the Codecs' own descriptions are, and never destroyed: a child
// forked while another thread made one would wait for ever at its own first stream, and a stream
// may still be read while the process exits.
const auto& chunk_usage_description() {
  namespace json = platform::json;
  using U = OaiUsage;
  using P = OaiPromptTokensDetails;
  using D = OaiCompletionTokensDetails;
  static const auto& prompt_details = *new auto(json::record<P>(
      "OaiPromptTokensDetails",
      json::field("cached_tokens", &P::cached_tokens).or_default().null_as_missing().read_with(&read_stream_count)));
  static const auto& completion_details = *new auto(json::record<D>(
      "OaiCompletionTokensDetails",
      json::field("reasoning_tokens", &D::reasoning_tokens).or_default().null_as_missing().read_with(&read_stream_count)));
  static const auto& description = *new auto(json::record<U>(
      "OaiUsage", json::field("prompt_tokens", &U::prompt_tokens).or_default().null_as_missing().read_with(&read_stream_count),
      json::field("completion_tokens", &U::completion_tokens).or_default().null_as_missing().read_with(&read_stream_count),
      json::field("prompt_tokens_details", &U::prompt_tokens_details)
          .or_default()
          .null_as_missing()
          .read_with(+[](json::Input& in, std::optional<P>& details) { return prompt_details.read(in, details.emplace()); }),
      json::field("completion_tokens_details", &U::completion_tokens_details)
          .or_default()
          .null_as_missing()
          .read_with(+[](json::Input& in, std::optional<D>& details) {
            return completion_details.read(in, details.emplace());
          }),
      json::field("prompt_cache_hit_tokens", &U::prompt_cache_hit_tokens).or_default().null_as_missing().read_with(&read_stream_count)));
  return description;
}

[[maybe_unused]] const bool kDescriptionsMadeAtLoad = (chunk_usage_description(), true);

// The type or code and the message of an error object, as the server wrote them; a value of
// another form is its own message.
LlmError reported_error(const platform::json::Value& error) {
  const auto text_at = [&](const char* key) -> std::optional<std::string> {
    if (!error.is_object()) return std::nullopt;
    const auto found = error.find(key);
    if (found == error.end() || found->is_null()) return std::nullopt;
    return found->is_string() ? found->get<std::string>() : platform::json::to_text(*found);
  };
  std::string message = error.is_string() ? error.get<std::string>()
                                          : text_at("message").value_or(platform::json::to_text(error));
  std::string code = text_at("type").value_or(text_at("code").value_or("error"));
  return reported_in_stream(std::move(code), std::move(message));
}

}  // namespace

bool read_chunk_usage(platform::json::Input& in, std::optional<OaiUsage>& usage) {
  return chunk_usage_description().read(in, usage.emplace());
}

void OaiStreamState::on_event(const platform::SseEvent& event, StreamCells& cells, std::deque<StreamItem>& items) {
  if (failed_) return;
  if (event.data == "[DONE]") {
    on_done(cells, items);
    return;
  }
  auto chunk = platform::json::from_text<OaiChunk>(event.data);
  if (!chunk) {
    if (!tolerant_) items.emplace_back(std::unexpected(LlmError::DecodeError{std::move(chunk.error())}));
    return;
  }
  if (chunk->error) {
    failed_ = true;
    items.emplace_back(std::unexpected(reported_error(*chunk->error)));
    cells.done = true;
    return;
  }
  on_chunk(*chunk, items);
  if (last_finish_reason_) cells.finish_reason = last_finish_reason_;
}

void OaiStreamState::on_done(StreamCells& cells, std::deque<StreamItem>& items) {
  if (ended_) return;
  ended_ = true;
  // Only a finish reason says the answer was finished: running counts without one are those of
  // an answer that stopped short (a server that crashed and closed its stream as usual).
  if (last_finish_reason_) {
    end_message(items);
    return;
  }
  close_blocks(items);
  items.emplace_back(std::unexpected(LlmError::StreamIncomplete{cells.chunks, std::nullopt}));
  cells.done = true;
}

void OaiStreamState::on_chunk(const OaiChunk& chunk, std::deque<StreamItem>& items) {
  for (const OaiStreamChoice& choice : chunk.choices) {
    if (choice.finish_reason) last_finish_reason_ = choice.finish_reason;
  }
  for (const OaiStreamChoice& choice : chunk.choices) {
    const OaiDelta& delta = choice.delta;
    if (parse_reasoning_content_ && delta.reasoning_content) {
      if (!thinking_block_) thinking_block_ = open_block(ContentKind::Thinking{}, items);
      items.emplace_back(StreamEvent::ThinkingDelta{*thinking_block_, *delta.reasoning_content});
    }
    // A refusal is the answer's text: dropping it would end a refused request as an empty answer.
    for (const auto* text : {&delta.content, &delta.refusal}) {
      if (!*text) continue;
      if (!text_block_) text_block_ = open_block(ContentKind::Text{}, items);
      items.emplace_back(StreamEvent::TextDelta{*text_block_, **text});
    }
    for (const OaiStreamToolCall& call : delta.tool_calls) on_tool_call(call, items);
  }
  if (!chunk.usage || ended_) return;
  latest_usage_ = chunk.usage;
  // Counts before any finish reason are running counts of servers that report them on every chunk.
  if (!last_finish_reason_) return;
  ended_ = true;
  end_message(items);
}

void OaiStreamState::on_tool_call(const OaiStreamToolCall& call, std::deque<StreamItem>& items) {
  auto [found, first_sight] = tool_blocks_.try_emplace(call.index);
  ToolBlock& tool = found->second;
  if (first_sight) tool.block = next_block_++;
  if (call.id && !tool.id) tool.id = call.id;
  if (call.function && call.function->name && !tool.name) tool.name = call.function->name;
  if (!tool.opened && tool.id && tool.name) {
    tool.opened = true;
    open_blocks_.push_back(tool.block);
    items.emplace_back(StreamEvent::BlockStart{tool.block, ContentKind::ToolUse{*tool.id, *tool.name}});
    // Some servers send arguments ahead of the piece that names the call; they lead the input.
    if (!tool.early_arguments.empty()) {
      items.emplace_back(StreamEvent::ToolInputDelta{tool.block, std::exchange(tool.early_arguments, {})});
    }
  }
  if (!call.function || !call.function->arguments) return;
  if (tool.opened) {
    items.emplace_back(StreamEvent::ToolInputDelta{tool.block, *call.function->arguments});
  } else {
    tool.early_arguments += *call.function->arguments;
  }
}

std::size_t OaiStreamState::open_block(ContentKind kind, std::deque<StreamItem>& items) {
  const std::size_t block = next_block_++;
  open_blocks_.push_back(block);
  items.emplace_back(StreamEvent::BlockStart{block, std::move(kind)});
  return block;
}

void OaiStreamState::close_blocks(std::deque<StreamItem>& items) {
  for (const std::size_t block : open_blocks_) items.emplace_back(StreamEvent::BlockStop{block, std::nullopt});
  open_blocks_.clear();
}

void OaiStreamState::end_message(std::deque<StreamItem>& items) {
  close_blocks(items);
  items.emplace_back(StreamEvent::MessageEnd{parse_stop_reason(last_finish_reason_), to_token_usage(latest_usage_)});
}

std::unique_ptr<EventStream> parse_stream(platform::http::Response response, bool parse_reasoning_content,
                                          bool tolerant, std::uint32_t answer_limit) {
  return sse_event_stream(std::move(response), std::make_unique<OaiStreamState>(parse_reasoning_content, tolerant),
                          kStreamLogTarget, answer_limit);
}

}  // namespace vantor::openai
