#pragma once
// JSON pointers (RFC 6901), resolved one way wherever the system follows one: the empty pointer is
// the whole document; a pointer that does not begin with "/" designates nothing; in each reference
// token "~1" becomes "/" and then "~0" becomes "~"; a token selects the object member with exactly
// that key, or the array element at a plain decimal index (digits only, no sign, no leading zero
// but "0" itself) below the array's length, so "-" designates nothing; a token applied to a
// string, number, boolean or null designates nothing.

#include <string_view>

#include "platform/json/value.hpp"

namespace platform::json {

// The value inside `document` that `pointer` designates, or nullptr when it designates nothing.
// The result points into `document`; nothing is copied.
const Value* resolve_pointer(const Value& document, std::string_view pointer);

}  // namespace platform::json
