#pragma once
// Debug forms: the texts that show a value's structure in events and diagnostics.
//   - a text in double quotes, with \" \\ \t \r \n \0 escaped and any other character that is not
//     printable as \u{hex} (lower case); printable characters, non-ASCII included, as they are;
//   - an optional value as Some(<value>) or None;
//   - a record as `Name { field: value, other: value }`, a variant with unnamed fields as
//     `Name(value, value)`, either without fields as `Name`;
//   - a list as [a, b].
//
//   platform::DebugStruct("ToolError")
//       .field("name", platform::debug_quoted("bash"))
//       .field("code", std::to_string(2))
//       .finish();                                      // ToolError { name: "bash", code: 2 }
//   platform::debug_option(maybe_name, platform::debug_quoted);  // Some("x") or None

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string debug_quoted(std::string_view text);

// `rendered` is the debug form of the inner value.
std::string debug_some(std::string_view rendered);
inline constexpr std::string_view kDebugNone = "None";

template <typename T, typename Render>
std::string debug_option(const std::optional<T>& value, Render&& render) {
  return value ? debug_some(render(*value)) : std::string(kDebugNone);
}

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : text_(name) {}
  // `rendered` is the field value's debug form.
  DebugStruct& field(std::string_view name, std::string_view rendered);
  std::string finish() const { return fields_ == 0 ? text_ : text_ + " }"; }

 private:
  std::string text_;
  int fields_ = 0;
};

class DebugTuple {
 public:
  // An empty name gives a plain tuple: (a, b), and (a,) for one element.
  explicit DebugTuple(std::string_view name) : text_(name), named_(!name.empty()) {}
  DebugTuple& field(std::string_view rendered);
  std::string finish() const;

 private:
  std::string text_;
  bool named_;
  int fields_ = 0;
};

std::string debug_list(const std::vector<std::string>& rendered);

}  // namespace platform
