#pragma once
// The JSON value: null, boolean, number, string, array or object. Objects keep one member per key
// in ascending byte order of the keys (std::map of std::string), and numbers stay what they were
// read or built as: integer or 64-bit float (1 and 1.0 differ). Non-negative integers are held
// unsigned wherever this layer makes a number; one built in code from a signed integer is held
// signed, and is still the same number as its unsigned twin (see `same`).

#include <nlohmann/json.hpp>

namespace platform::json {

using Value = nlohmann::json;

// Equality that also tells integers from floats (nlohmann's == finds 1 equal to 1.0). Integers
// are equal by value, held signed or unsigned; floats bit for bit, so -0.0 is not 0.0.
bool same(const Value& left, const Value& right);

}  // namespace platform::json
