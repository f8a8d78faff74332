#pragma once
// How deeply JSON nests, measured against the reader's limit: a document holding more than
// kMaxNesting levels of arrays and objects fails to read ("recursion limit exceeded"), so what is
// written to be read back is checked against that limit, or against one derived from it for a
// value that sits some levels down in its document.
//
//   if (json::nests_deeper_than(value, json::kMaxNesting - 3)) refuse();   // three levels above it
//   if (json::to_measured_text(document).nesting > json::kMaxNesting) refuse();   // json.hpp

#include <cstdint>

#include "platform/json/input.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

// The most levels of arrays and objects a document may hold and still be read.
inline constexpr int kMaxNesting = kMaxDepth - 1;

// Whether `value` holds more than `levels` levels of arrays and objects (a scalar holds none).
// Looks no deeper than that, so a value of any depth is judged without deep recursion.
bool nests_deeper_than(const Value& value, int levels);

}  // namespace platform::json
