#pragma once
// The settings that decide whether and where automatic compaction cuts a history, and what they
// amount to for the context window in force.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessel_agent/compaction.hpp"
#include "tessel_agent/harness/options.hpp"

namespace tessel_agent {

// The harness's context window when no model information says otherwise.
inline constexpr std::uint32_t kDefaultContextWindow = 200000;

struct AutoCompactSettings {
  // Fills every field from the options of a harness about to be built.
  static AutoCompactSettings of(const AgentHarnessOptions& options);

  bool auto_compact = false;
  // Supplies the context window.
  std::optional<ModelInfo> model_info;
  // The two amounts as given; an absent one takes the default for the window (below).
  std::optional<std::uint32_t> reserve_tokens;
  std::optional<std::uint32_t> keep_recent_tokens;

  // `model_info`'s window (0 included), otherwise kDefaultContextWindow.
  std::uint32_t context_window() const;
  // An amount left unset is its fixed default or a quarter of the window, whichever is smaller:
  // the fixed defaults suit a large window, while in a small one they left no room for a cut.
  std::uint64_t reserve() const;
  std::uint64_t keep_recent() const;

  // Why automatic compaction cannot work under these settings, naming what to change; none when
  // it is off or a history that outgrows the window has a cut (given a user message to cut at).
  std::optional<std::string> unworkable() const;
  // Why a history of `estimated_tokens`, over the window, had no cut: the settings involved.
  std::string no_cut_reason(std::uint64_t estimated_tokens) const;
};

// Room a request leaves free of what it is judged to need, as no judgement is exact to the token:
// a fiftieth of the window, and at least 16 tokens.
std::uint64_t request_margin(std::uint64_t context_window);

}  // namespace tessel_agent
