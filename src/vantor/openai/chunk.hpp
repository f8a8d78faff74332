#pragma once
// One chunk of a streamed chat-completions answer: the data text of every server-sent event other
// than "[DONE]". Only read (platform::json::from_text); the readers are lenient about unknown and
// missing keys and strict about types, and any fault fails the whole chunk.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "vantor/openai/response.hpp"

namespace vantor::openai {

struct OaiStreamFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // a piece of the arguments' JSON text
};

// A piece of one tool call; pieces with the same index belong to the same call.
struct OaiStreamToolCall {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<OaiStreamFunction> function;
};

struct OaiDelta {
  std::optional<std::string> content;  // present even when empty
  std::vector<OaiStreamToolCall> tool_calls;
  // Also read under the key "reasoning"; when both keys are present, "reasoning_content" wins.
  std::optional<std::string> reasoning_content;
  // A piece of the model's refusal, streamed as its text.
  std::optional<std::string> refusal;
};

struct OaiStreamChoice {
  OaiDelta delta;
  std::optional<std::string> finish_reason;
};

struct OaiChunk {
  std::string id;     // not used
  std::string model;  // not used
  std::vector<OaiStreamChoice> choices;
  // Present in the chunk that reports the answer's counts. Some servers report running counts on
  // every chunk, so a usage ends the answer only once a finish reason has been seen, in this
  // chunk or an earlier one; a usage before that is only the latest count.
  std::optional<OaiUsage> usage;
  // What a server sends in place of the next chunk when the answer fails after its head went out
  // with status 200 (a crash, an overload): {"error": {"message": ..., "type"/"code": ...}}, or
  // a bare text. Any value but null ends the answer as that failure.
  std::optional<platform::json::Value> error;
};

// A chunk's usage. Its counts are read as a stream's are (read_stream_count), and may be left out:
// a chunk that could not be read is skipped, and with it the text beside its usage, on every chunk
// of a server that reports counts on each.
bool read_chunk_usage(platform::json::Input& in, std::optional<OaiUsage>& usage);

// ---- JSON forms
//
// Servers write null for a field they leave out: every field that may be missing reads null as
// missing.

inline auto json_record(platform::json::Tag<OaiStreamFunction>) {
  namespace json = platform::json;
  using F = OaiStreamFunction;
  return json::record<F>("OaiStreamFunction", json::field("name", &F::name).or_default().null_as_missing(),
                         json::field("arguments", &F::arguments).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<OaiStreamToolCall>) {
  namespace json = platform::json;
  using C = OaiStreamToolCall;
  return json::record<C>("OaiStreamToolCall", json::field("index", &C::index).named("usize"),
                         json::field("id", &C::id).or_default().null_as_missing(),
                         json::field("function", &C::function).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<OaiDelta>) {
  namespace json = platform::json;
  using D = OaiDelta;
  return json::record<D>(
      "OaiDelta", json::field("content", &D::content).or_default().null_as_missing(),
      json::field("tool_calls", &D::tool_calls).or_default().null_as_missing(),
      json::field("reasoning_content", &D::reasoning_content).fallback("reasoning").or_default().null_as_missing(),
      json::field("refusal", &D::refusal).or_default().null_as_missing());
}

inline auto json_record(platform::json::Tag<OaiStreamChoice>) {
  namespace json = platform::json;
  return json::record<OaiStreamChoice>("OaiStreamChoice", json::field("delta", &OaiStreamChoice::delta),
                                       json::field("finish_reason", &OaiStreamChoice::finish_reason));
}

inline auto json_record(platform::json::Tag<OaiChunk>) {
  namespace json = platform::json;
  using C = OaiChunk;
  return json::record<C>("OaiChunk", json::field("id", &C::id).or_default().null_as_missing(),
                         json::field("model", &C::model).or_default().null_as_missing(),
                         json::field("choices", &C::choices).or_default().null_as_missing(),
                         json::field("usage", &C::usage).or_default().null_as_missing().read_with(&read_chunk_usage),
                         json::field("error", &C::error).or_default().null_as_missing());
}

}  // namespace vantor::openai
