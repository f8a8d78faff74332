/*
 * Spends one level of the allowance per container entered; empty containers count too, so [[]]
 * exceeds 1 but not 2.
 */
#include "platform/json/nesting.hpp"

namespace platform::json {

bool nests_deeper_than(const Value& value, int levels) {
  if (!value.is_array() && !value.is_object()) return false;
  if (levels <= 0) return true;
  for (const Value& inner : value) {
    if (nests_deeper_than(inner, levels - 1)) return true;
  }
  return false;
}

}  // namespace platform::json
