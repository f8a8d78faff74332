#pragma once
// The conversation message of the whole system and its six records. Every record owns all its
// data, so copying a message is a deep copy that shares nothing with its source.
//
// JSON form: one object tagged by "role", the tag first in text, then the record's fields in
// declaration order; absent optional fields are left out. Read and written through platform/json;
// an enclosing tagged record may hold a message as a newtype alternative (its members beside the
// enclosing tag).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/json/datetime.hpp"
#include "platform/json/record.hpp"
#include "tessel_types/content.hpp"
#include "tessel_types/usage.hpp"

namespace tessel_types {

using Timestamp = platform::UtcDateTime;

struct UserMessage {
  std::vector<ContentBlock> content;
  Timestamp timestamp;
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

struct AssistantMessage {
  AssistantMessageKind kind = AssistantMessageKind::FinalAnswer;
  std::string message_id;
  std::string turn_id;
  std::vector<ContentBlock> content;
  std::optional<StopReason> stop_reason;
  Timestamp timestamp;
  std::optional<std::string> provider;
  std::optional<std::string> api;
  std::optional<std::string> model;
  std::optional<TokenUsage> usage;
  std::optional<std::string> error_message;

  // The texts of the text blocks in content order, joined with nothing between them.
  std::string text_content() const;

  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

struct ToolResultMessage {
  std::string tool_use_id;
  std::vector<ContentBlock> content;
  bool is_error = false;
  Timestamp timestamp;
  friend bool operator==(const ToolResultMessage&, const ToolResultMessage&) = default;
};

struct BranchSummaryMessage {
  std::string summary;
  Timestamp timestamp;
  friend bool operator==(const BranchSummaryMessage&, const BranchSummaryMessage&) = default;
};

struct CompactionSummaryMessage {
  std::string summary;
  Timestamp timestamp;
  friend bool operator==(const CompactionSummaryMessage&, const CompactionSummaryMessage&) = default;
};

// An application-defined message; `data` may be any JSON value, null included.
struct CustomMessage {
  std::string type;
  platform::json::Value data;
  Timestamp timestamp;
  friend bool operator==(const CustomMessage&, const CustomMessage&) = default;
};

struct AgentMessage {
  using User = UserMessage;
  using Assistant = AssistantMessage;
  using ToolResult = ToolResultMessage;
  using BranchSummary = BranchSummaryMessage;
  using CompactionSummary = CompactionSummaryMessage;
  using Custom = CustomMessage;

  // Alternatives in the order of their "role" values; the index stands for the role inside
  // enclosing tagged records.
  std::variant<UserMessage, AssistantMessage, ToolResultMessage, BranchSummaryMessage, CompactionSummaryMessage,
               CustomMessage>
      value;

  AgentMessage() = default;
  AgentMessage(UserMessage message) : value(std::move(message)) {}
  AgentMessage(AssistantMessage message) : value(std::move(message)) {}
  AgentMessage(ToolResultMessage message) : value(std::move(message)) {}
  AgentMessage(BranchSummaryMessage message) : value(std::move(message)) {}
  AgentMessage(CompactionSummaryMessage message) : value(std::move(message)) {}
  AgentMessage(CustomMessage message) : value(std::move(message)) {}
  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};

inline auto json_record(platform::json::Tag<UserMessage>) {
  namespace json = platform::json;
  using M = UserMessage;
  return json::record<M>("UserMessage", json::field("content", &M::content), json::field("timestamp", &M::timestamp));
}

inline auto json_record(platform::json::Tag<AssistantMessage>) {
  namespace json = platform::json;
  using M = AssistantMessage;
  return json::record<M>("AssistantMessage",
                         json::field("kind", &M::kind).or_default(AssistantMessageKind::FinalAnswer),
                         json::field("message_id", &M::message_id), json::field("turn_id", &M::turn_id),
                         json::field("content", &M::content), json::field("stop_reason", &M::stop_reason),
                         json::field("timestamp", &M::timestamp), json::field("provider", &M::provider),
                         json::field("api", &M::api), json::field("model", &M::model), json::field("usage", &M::usage),
                         json::field("error_message", &M::error_message));
}

inline auto json_record(platform::json::Tag<ToolResultMessage>) {
  namespace json = platform::json;
  using M = ToolResultMessage;
  return json::record<M>("ToolResultMessage", json::field("tool_use_id", &M::tool_use_id),
                         json::field("content", &M::content), json::field("is_error", &M::is_error),
                         json::field("timestamp", &M::timestamp));
}

inline auto json_record(platform::json::Tag<BranchSummaryMessage>) {
  namespace json = platform::json;
  using M = BranchSummaryMessage;
  return json::record<M>("BranchSummaryMessage", json::field("summary", &M::summary),
                         json::field("timestamp", &M::timestamp));
}

inline auto json_record(platform::json::Tag<CompactionSummaryMessage>) {
  namespace json = platform::json;
  using M = CompactionSummaryMessage;
  return json::record<M>("CompactionSummaryMessage", json::field("summary", &M::summary),
                         json::field("timestamp", &M::timestamp));
}

inline auto json_record(platform::json::Tag<CustomMessage>) {
  namespace json = platform::json;
  using M = CustomMessage;
  return json::record<M>("CustomMessage", json::field("type", &M::type), json::field("data", &M::data),
                         json::field("timestamp", &M::timestamp));
}

inline auto json_record(platform::json::Tag<AgentMessage>) {
  namespace json = platform::json;
  return json::tagged<AgentMessage>(
      "AgentMessage", "role", json::newtype<UserMessage>("user", "User"),
      json::newtype<AssistantMessage>("assistant", "Assistant"),
      json::newtype<ToolResultMessage>("tool_result", "ToolResult"),
      json::newtype<BranchSummaryMessage>("branch_summary", "BranchSummary"),
      json::newtype<CompactionSummaryMessage>("compaction_summary", "CompactionSummary"),
      json::newtype<CustomMessage>("custom", "Custom"));
}

}  // namespace tessel_types
