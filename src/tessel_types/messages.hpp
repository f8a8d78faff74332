#pragma once
// The conversation message of the whole system and its six records. Every record owns all its
// data, so copying a message is a deep copy that shares nothing with its source.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/datetime.hpp"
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
  nlohmann::json data;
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

}  // namespace tessel_types
