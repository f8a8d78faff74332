/*
 * Tests one tool call by name, by argument or by recent history. The field predicates look up
 * their argument through value_at_path and answer false when it is missing or of another type.
 * RateLimit alone changes state when tested, keeping timestamps per tool name under its mutex.
 */
#include "tessel_runtime/rules/predicates.hpp"

#include <re2/re2.h>

#include <algorithm>

namespace tessel_runtime::rules {

using platform::json::Value;

const Value* value_at_path(const Value& args, std::string_view path) {
  const Value* current = &args;
  while (true) {
    const std::size_t dot = path.find('.');
    // Without a dot left, substr(0, npos) takes the whole rest: "a.b" gives "a", then "b".
    const std::string_view key = path.substr(0, dot);
    if (!current->is_object()) return nullptr;
    const auto found = current->find(key);
    if (found == current->end()) return nullptr;
    current = &*found;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

bool Contains::test(std::string_view tool_name, const Value& /*args*/) const {
  return std::ranges::find(allowed, tool_name) != allowed.end();
}

bool NumberRangeField::test(std::string_view /*tool_name*/, const Value& args) const {
  const Value* value = value_at_path(args, arg_path);
  if (value == nullptr || !value->is_number()) return false;
  const double number = value->get<double>();
  // A NaN bound makes this false for every number.
  return min <= number && number <= max;
}

std::expected<RegexField, std::string> RegexField::create(std::string arg_path, std::string_view pattern) {
  RE2::Options options;
  // A bad pattern is reported to the caller, not written to standard error.
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!regex->ok()) return std::unexpected(regex->error());
  return RegexField(std::move(arg_path), std::move(regex));
}

bool RegexField::test(std::string_view /*tool_name*/, const Value& args) const {
  const Value* value = value_at_path(args, arg_path_);
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *regex_);
}

RateLimit::RateLimit(std::uint32_t max, Clock::duration window, ClockSource clock)
    : max_(max), window_(window), clock_(std::move(clock)) {}

bool RateLimit::test(std::string_view tool_name, const Value& /*args*/) const {
  std::lock_guard lock(mutex_);
  // Read under the lock, so the clock source must not call back into this object.
  const Clock::time_point now = clock_();
  auto entry = calls_.find(tool_name);
  if (entry == calls_.end()) entry = calls_.emplace(std::string(tool_name), std::deque<Clock::time_point>{}).first;
  std::deque<Clock::time_point>& stamps = entry->second;
  // With a 10 s window, a stamp from t=0 is dropped at t=10; a negative age counts as zero.
  std::erase_if(stamps, [&](Clock::time_point stamp) { return std::max(now - stamp, Clock::duration::zero()) >= window_; });
  if (stamps.size() < max_) {
    stamps.push_back(now);
    return true;
  }
  // Only a max of zero leaves no stamps here; erasing keeps refused names out of the map.
  if (stamps.empty()) calls_.erase(entry);
  return false;
}

// Expired stamps are not pruned here, so a tool whose window has passed is still listed.
std::vector<std::string> RateLimit::tracked_tools() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, stamps] : calls_) names.push_back(name);
  return names;
}

}  // namespace tessel_runtime::rules
