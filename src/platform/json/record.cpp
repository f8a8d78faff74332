/*
 * Reads a variant written either as a bare string naming it or as an object whose single key names
 * it and whose value is the payload. The name is matched to an index first, and that index then
 * selects the shape and the payload reader. Two small helpers word an expected element count and
 * read an empty array.
 */
#include "platform/json/record.hpp"

namespace platform::json {

std::string detail::with_elements(std::string_view expecting, std::size_t count) {
  return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

bool detail::read_no_elements(Input& in) {
  Kind kind;
  if (!in.peek(kind)) return false;
  // Any other kind is left unread, so true does not mean that something was consumed.
  if (kind != Kind::Array) return true;
  return in.begin_array() && in.end_array();
}

bool read_external(Input& in, const ExternalVariants& variants, std::size_t& index) {
  auto find = [&](std::string_view text) {
    for (std::size_t i = 0; i < variants.names.size(); ++i) {
      if (variants.names[i] == text) {
        index = i;
        return true;
      }
    }
    return in.fail_unknown_variant(text, variants.names);
  };
  // Meaningful only after find has set index; without a shape function every variant counts as a
  // unit.
  auto shape = [&] { return variants.shape == nullptr ? VariantShape::Unit : variants.shape(index); };
  Kind kind;
  if (!in.peek(kind)) return false;
  if (kind == Kind::String) {
    std::string_view text;
    if (!in.read_string(text) || !find(text)) return false;
    if (shape() == VariantShape::Unit) return true;
    return in.fail_invalid_type("unit variant", shape() == VariantShape::Struct ? "struct variant" : "newtype variant");
  }
  if (kind != Kind::Object) {
    if (in.streaming()) return in.fail_syntax("expected value");
    return in.fail_invalid_type("string or map");
  }
  // On streaming input the count is not checked here; an empty object is caught after next_key
  // instead.
  if (!in.streaming() && in.object_size() != 1) return in.fail_invalid_value("map", "map with a single key");
  if (!in.begin_object()) return false;
  bool present;
  std::string_view key;
  if (!in.next_key(present, key)) return false;
  if (!present) return in.fail_syntax("expected value");
  if (!find(key)) return false;
  if (shape() == VariantShape::Unit) {
    // A unit's value: null, or (read from a capture or a JSON value) {}.
    if (!in.peek(kind)) return false;
    if (kind == Kind::Null) {
      if (!in.read_null()) return false;
    } else if (kind == Kind::Object && !in.streaming() && in.object_size() == 0) {
      if (!in.begin_object() || !in.next_key(present, key) || !in.end_object()) return false;
    } else {
      return in.fail_invalid_type("unit");
    }
  } else if (!variants.payload(variants.context, in, index)) {
    return false;
  }
  // Either branch has consumed the member's value by now, so only the object's end remains.
  return in.end_single_key_object();
}

}  // namespace platform::json
