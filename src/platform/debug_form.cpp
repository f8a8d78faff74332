/*
 * Builds debug texts by appending to strings: quoted text is decoded one character at a time and
 * re-encoded or escaped, while the struct and tuple builders join pieces that the caller has
 * already rendered. A builder's field count selects the opening or the separator, and for tuples
 * also the ending, so fields must be added in display order before `finish`.
 */
#include "platform/debug_form.hpp"

#include <cstdio>

#include "platform/utf8.hpp"

namespace platform {
namespace {

// Both ends are inclusive. The table must stay in ascending order without overlaps, because
// `is_printable` stops at the first range that begins above the character.
struct Range {
  char32_t first, last;
};

// Characters shown escaped: controls, format characters, separators other than the plain space,
// private-use characters and noncharacters.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// For U+00A1 the scan passes the range ending at U+00A0, meets the one starting at U+00AD and
// returns true without looking further.
bool is_printable(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters at the end of every plane
  for (const Range& range : kNotPrintable) {
    if (c < range.first) return true;
    if (c <= range.last) return false;
  }
  return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    DecodedChar decoded = decode_utf8(text, i);
    // Invalid input is shown as the replacement character, so the original bytes can't be
    // recovered from the output.
    char32_t c = decoded.valid ? decoded.code_point : kReplacementCharacter;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          // The longest code point, 10ffff, needs ten characters and the terminator, so 16 bytes
          // are enough.
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out += escaped;
        }
    }
    i += decoded.length;
  }
  out += '"';
  return out;
}

std::string debug_some(std::string_view rendered) { return "Some(" + std::string(rendered) + ")"; }

DebugStruct& DebugStruct::field(std::string_view name, std::string_view rendered) {
  text_ += fields_++ == 0 ? " { " : ", ";
  text_ += name;
  text_ += ": ";
  text_ += rendered;
  return *this;
}

DebugTuple& DebugTuple::field(std::string_view rendered) {
  text_ += fields_++ == 0 ? "(" : ", ";
  text_ += rendered;
  return *this;
}

std::string DebugTuple::finish() const {
  // Without fields no parenthesis was ever opened, so a named tuple stays a bare name.
  if (fields_ == 0) return named_ ? text_ : "()";
  return text_ + (!named_ && fields_ == 1 ? ",)" : ")");
}

std::string debug_list(const std::vector<std::string>& rendered) {
  std::string out = "[";
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    if (i > 0) out += ", ";
    out += rendered[i];
  }
  return out + "]";
}

}  // namespace platform
