/*
 * Gives `parse` its body: `from_text` for `Value`, which also refuses trailing text.
 */
#include "platform/json/json.hpp"

namespace platform::json {

std::expected<Value, Error> parse(std::string_view text) { return from_text<Value>(text); }

}  // namespace platform::json
