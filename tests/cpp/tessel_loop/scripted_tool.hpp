#pragma once
// A tool whose behaviour is a function given by the test, and a latch-like gate with a hang guard
// for tests that make calls wait for one another.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "tessel_types/tool.hpp"

namespace tessel_loop::testing {

class ScriptedTool final : public tessel_types::Tool {
 public:
  using Body = std::function<tessel_types::ToolOutcome(const platform::json::Value&, const tessel_types::ToolContext&)>;

  ScriptedTool(std::string name, Body body,
               tessel_types::ToolExecutionMode mode = tessel_types::ToolExecutionMode::Parallel)
      : name_(std::move(name)), body_(std::move(body)), mode_(mode) {}

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "scripted"; }
  const platform::json::Value& parameters_schema() const override { return schema_; }
  tessel_types::ToolExecutionMode execution_mode() const override { return mode_; }
  tessel_types::ToolOutcome execute(platform::json::Value args, const tessel_types::ToolContext& context) const override {
    return body_(args, context);
  }

 private:
  std::string name_;
  Body body_;
  tessel_types::ToolExecutionMode mode_;
  platform::json::Value schema_ = {{"type", "object"}};
};

inline tessel_types::ToolResult text_result(std::string text, bool terminate = false) {
  return tessel_types::ToolResult{{tessel_types::ContentBlock::Text{std::move(text)}}, nullptr, terminate};
}

// Counts arrivals; `wait_for(n)` returns true once n have arrived, false when the guard (long
// enough that only a hang reaches it) passes first.
class Gate {
 public:
  // Notifies under the lock, so that a waiter that owns the gate cannot destroy it before the
  // arriving thread is done with it.
  void arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  bool wait_for(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

}  // namespace tessel_loop::testing
