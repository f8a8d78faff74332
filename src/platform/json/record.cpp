#include "platform/json/record.hpp"

namespace platform::json {

std::string detail::with_elements(std::string_view expecting, std::size_t count) {
  return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

bool read_enum_name(Input& in, std::span<const std::string_view> names, std::size_t& index) {
  auto find = [&](std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        index = i;
        return true;
      }
    }
    return in.fail_unknown_variant(text, names);
  };
  Kind kind;
  if (!in.peek(kind)) return false;
  if (kind == Kind::String) {
    std::string_view text;
    if (!in.read_string(text)) return false;
    return find(text);
  }
  if (kind != Kind::Object) {
    if (in.streaming()) return in.fail_syntax("expected value");
    return in.fail_invalid_type("string or map");
  }
  if (!in.streaming() && in.object_size() != 1) {
    std::string ignored;
    return in.fail_invalid_value("map", "map with a single key");
  }
  if (!in.begin_object()) return false;
  bool present;
  std::string_view key;
  if (!in.next_key(present, key)) return false;
  if (!present) return in.fail_syntax("expected value");
  if (!find(key)) return false;
  // The name's value must be a unit: null, or (read from a capture or a JSON value) {}.
  if (!in.peek(kind)) return false;
  if (kind == Kind::Null) {
    if (!in.read_null()) return false;
  } else if (kind == Kind::Object && !in.streaming() && in.object_size() == 0) {
    if (!in.begin_object()) return false;
    if (!in.next_key(present, key) || !in.end_object()) return false;
  } else {
    return in.fail_invalid_type("unit");
  }
  return in.end_single_key_object();
}

}  // namespace platform::json
