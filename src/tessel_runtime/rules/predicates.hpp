#pragma once
// The predicates that approval rules offer:
//   Contains          the tool name is one of a list (the arguments are not read)
//   NumberRangeField  the argument at a dotted path is a JSON number within [min, max]
//   RegexField        the argument at a dotted path is a JSON string that the expression
//                     matches somewhere (an unanchored search; anchors in the pattern still apply)
//   RateLimit         at most `max` passing calls per tool name within a sliding window
//
// A dotted path walks object members only: every piece between dots counts, the empty one too
// ("" is one empty key, "a..b" is a, "", b), and arrays cannot be entered.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel_runtime/rules/predicate.hpp"

namespace re2 {
class RE2;
}

namespace tessel_runtime::rules {

// The value at `path` inside `args`, or null when the walk leaves the objects.
const platform::json::Value* value_at_path(const platform::json::Value& args, std::string_view path);

struct Contains final : Predicate {
  explicit Contains(std::vector<std::string> allowed_names) : allowed(std::move(allowed_names)) {}
  bool test(std::string_view tool_name, const platform::json::Value& args) const override;

  std::vector<std::string> allowed;
};

struct NumberRangeField final : Predicate {
  NumberRangeField(std::string path, double minimum, double maximum)
      : arg_path(std::move(path)), min(minimum), max(maximum) {}
  // A numeric string does not count as a number.
  bool test(std::string_view tool_name, const platform::json::Value& args) const override;

  std::string arg_path;
  double min;
  double max;
};

class RegexField final : public Predicate {
 public:
  // Compiles the pattern now; the error is the expression engine's own text.
  static std::expected<RegexField, std::string> create(std::string arg_path, std::string_view pattern);

  bool test(std::string_view tool_name, const platform::json::Value& args) const override;
  const std::string& arg_path() const { return arg_path_; }

 private:
  RegexField(std::string arg_path, std::shared_ptr<const re2::RE2> regex)
      : arg_path_(std::move(arg_path)), regex_(std::move(regex)) {}

  std::string arg_path_;
  std::shared_ptr<const re2::RE2> regex_;
};

class RateLimit final : public Predicate {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the monotonic clock; tests hand in their own.
  using ClockSource = std::function<Clock::time_point()>;

  RateLimit(std::uint32_t max, Clock::duration window, ClockSource clock = Clock::now);

  // Passes, and records the call, when fewer than `max` calls of this tool passed within the
  // window; a refused call is not recorded, so it does not extend the wait.
  bool test(std::string_view tool_name, const platform::json::Value& args) const override;

  // The tool names with recorded calls.
  std::vector<std::string> tracked_tools() const;

 private:
  std::uint32_t max_;
  Clock::duration window_;
  ClockSource clock_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::deque<Clock::time_point>, std::less<>> calls_;
};

}  // namespace tessel_runtime::rules
