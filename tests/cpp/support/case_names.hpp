// Short, stable names for the cases of a parameterised suite.
//
// Without a name generator GoogleTest numbers the cases, and CTest then names each one after its
// printed parameter: for a record that is a dump of its bytes, heap addresses included, so the
// names change from one link to the next and a `ctest -R` pattern stops matching.

#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvo_testing {

// A piece of text as a test-name part: letters and digits stay, a byte outside printable ASCII
// becomes its hex ("xFF"), every other run becomes one '_'; cut at 40 characters.
inline std::string name_part(std::string_view text) {
  constexpr std::size_t kLongest = 40;
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string part;
  bool separate = false;
  bool after_hex = false;
  for (const char c : text) {
    if (part.size() >= kLongest) break;
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    const bool unprintable = byte < 0x20 || byte >= 0x7f;
    if (!plain && !unprintable) {
      separate = true;
      continue;
    }
    if (!part.empty() && (separate || unprintable || after_hex)) part += '_';
    separate = false;
    after_hex = unprintable;
    if (plain) {
      part += c;
    } else {
      part += 'x';
      part += kHex[byte >> 4];
      part += kHex[byte & 15];
    }
  }
  return part.empty() ? "empty" : part;
}

// Names each case "<index>_<label>", the label drawn from the case by `label_of` (a member
// pointer or a callable giving text or a number). The index keeps names unique where labels
// repeat; the label makes them readable.
template <class LabelOf>
auto label_by(LabelOf label_of) {
  return [label_of](const auto& info) {
    decltype(auto) label = std::invoke(label_of, info.param);
    std::string name = std::to_string(info.index);
    name += '_';
    if constexpr (std::is_arithmetic_v<std::remove_cvref_t<decltype(label)>>) {
      name += name_part(std::to_string(label));
    } else {
      name += name_part(std::string_view(label));
    }
    return name;
  };
}

}  // namespace korvo_testing
