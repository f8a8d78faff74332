#pragma once
// A test over one tool call, by tool name and JSON arguments, that an approval rule carries.
// Predicates are called from the threads that run tool calls, several at once, so one that keeps
// state guards it itself.

#include <string_view>

#include "platform/json/value.hpp"

namespace tessel_runtime::rules {

class Predicate {
 public:
  virtual ~Predicate() = default;
  virtual bool test(std::string_view tool_name, const platform::json::Value& args) const = 0;
};

}  // namespace tessel_runtime::rules
