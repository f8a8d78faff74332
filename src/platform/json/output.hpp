#pragma once
// Where records and values are written to: compact or pretty JSON text appended to a buffer, or a
// JSON value. Codecs write to any `Output`; their write functions are templates over the output's
// type, so that one write function serves all three and text is written without virtual calls.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace platform::json {

// A string written again and again (a record's key, a tag, an enumeration's name), quoted and
// escaped once, so that text output copies it whole.
class QuotedText {
 public:
  QuotedText() = default;
  explicit QuotedText(std::string_view text);

  std::string_view text() const { return text_; }
  // The string as JSON text, then a colon, then 16 bytes more, which lets it be copied in whole
  // blocks of 16.
  const char* quoted() const { return quoted_.data(); }
  std::size_t quoted_size() const { return quoted_size_; }  // without the colon

 private:
  std::string_view text_;
  std::string quoted_;
  std::size_t quoted_size_ = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void signed_integer(std::int64_t value) = 0;
  virtual void float64(double value) = 0;
  // Text keeps the 32-bit float's own shortest form (0.7 stays 0.7); a JSON value widens it.
  virtual void float32(float value) = 0;
  virtual void string(std::string_view value) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  // The key of the next member; its value follows.
  virtual void key(std::string_view key) = 0;
  virtual void end_object() = 0;
  // A whole JSON value, objects in their key order.
  virtual void value(const Value& value) = 0;

  void string(const QuotedText& value) { string(value.text()); }
  void key(const QuotedText& key) { this->key(key.text()); }
};

enum class Layout : std::uint8_t {
  Compact,  // no white space at all
  Pretty,   // one member or element per line, indented by two spaces, ": " after keys
};

// Appends JSON text to a byte buffer. The text goes straight into the buffer's storage, whose
// size runs ahead of the text while the output lives: the buffer holds exactly the text again
// once the output is destroyed. The writing functions are inline and the class is final, so a
// codec that writes to a `TextOutput&` makes no virtual call and no growth check per byte.
class TextOutput final : public Output {
 public:
  explicit TextOutput(std::string& buffer, Layout layout = Layout::Compact);
  ~TextOutput() override;
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  void null() override { token("null", 4); }
  void boolean(bool value) override {
    if (value) {
      token("true", 4);
    } else {
      token("false", 5);
    }
  }
  void unsigned_integer(std::uint64_t value) override {
    begin(kIntegerTextSize);
    w_ = std::to_chars(w_, w_ + kIntegerTextSize, value).ptr;
    end_value();
  }
  void signed_integer(std::int64_t value) override {
    begin(kIntegerTextSize);
    w_ = std::to_chars(w_, w_ + kIntegerTextSize, value).ptr;
    end_value();
  }
  void float64(double value) override;
  void float32(float value) override;
  void string(std::string_view value) override {
    begin(0);
    quoted(value);
    end_value();
  }
  void string(const QuotedText& value) {
    begin(value.quoted_size() + 16);
    copy_blocks(value.quoted(), value.quoted_size());
    end_value();
  }
  void begin_array() override { open('['); }
  void end_array() override { close(']'); }
  void begin_object() override { open('{'); }
  void key(const QuotedText& key) {
    if (pretty_) [[unlikely]] {
      this->key(key.text());
      return;
    }
    begin(key.quoted_size() + 1 + 16);
    copy_blocks(key.quoted(), key.quoted_size() + 1);
    comma_ = false;
  }
  void key(std::string_view key) override {
    begin(0);
    quoted(key);
    if (pretty_) [[unlikely]] {
      room(2);
      std::memcpy(w_, ": ", 2);
      w_ += 2;
      after_key_ = true;
    } else {
      room(1);
      *w_++ = ':';
    }
    comma_ = false;
  }
  void end_object() override { close('}'); }
  void value(const Value& value) override;

  bool pretty() const { return pretty_; }
  // Compact text of one or more whole values, separated by commas, written as the next elements
  // of the open array: text kept from an earlier writing of the same values, which holds `nesting`
  // levels of arrays and objects at most.
  void raw_elements(std::string_view text, std::uint32_t nesting) {
    begin(text.size());
    std::memcpy(w_, text.data(), text.size());
    w_ += text.size();
    deepest_ = std::max(deepest_, depth_ + nesting);
    end_value();
  }
  // The most levels of arrays and objects that were open at once in what this output wrote.
  std::uint32_t deepest() const { return deepest_; }

 private:
  static constexpr std::size_t kIntegerTextSize = 20;

  void room(std::size_t size) {
    if (static_cast<std::size_t>(end_ - w_) < size) [[unlikely]] grow(size);
  }
  void grow(std::size_t size);
  // Makes room for a separator and `size` bytes more and writes the separator. In compact text
  // the comma is stored always and kept only when due, which spares a branch.
  void begin(std::size_t size) {
    if (pretty_) [[unlikely]] {
      pretty_separator(size);
      return;
    }
    room(size + 1);
    *w_ = ',';
    w_ += comma_ ? 1 : 0;
  }
  void pretty_separator(std::size_t size);
  // Copies `size` bytes in blocks of 16; `from` and the room hold up to 15 bytes more.
  void copy_blocks(const char* from, std::size_t size) {
    for (std::size_t at = 0; at < size; at += 16) std::memcpy(w_ + at, from + at, 16);
    w_ += size;
  }
  // Values at the top level stand apart, without a comma between them.
  void end_value() { comma_ = depth_ != 0; }
  void token(const char* text, std::size_t size) {
    begin(size);
    std::memcpy(w_, text, size);
    w_ += size;
    end_value();
  }
  void open(char bracket) {
    begin(1);
    *w_++ = bracket;
    deepest_ = std::max(deepest_, ++depth_);
    comma_ = false;
  }
  void close(char bracket) {
    --depth_;
    // After a member or element the comma is due, so it tells whether the container has one.
    if (pretty_ && comma_) [[unlikely]] {
      line_break(1);
    } else {
      room(1);
    }
    *w_++ = bracket;
    end_value();
  }
  // A line break and the indentation of the current depth, with room for `size` bytes more.
  void line_break(std::size_t size);
  void quoted(std::string_view text);

  std::string& out_;
  char* w_ = nullptr;    // where the next byte goes
  char* end_ = nullptr;  // the end of the buffer's storage
  std::uint32_t depth_ = 0;
  std::uint32_t deepest_ = 0;
  bool comma_ = false;      // the next value or key in the open container follows a comma
  bool after_key_ = false;  // pretty text only: the next value follows its key on the same line
  bool pretty_;
};

// Compact text with the most levels of arrays and objects it holds, measured while it is written.
struct MeasuredText {
  std::string text;
  std::uint32_t nesting = 0;
};

// Builds a JSON value.
class ValueOutput final : public Output {
 public:
  ValueOutput();

  using Output::key;
  using Output::string;

  void null() override;
  void boolean(bool value) override;
  void unsigned_integer(std::uint64_t value) override;
  void signed_integer(std::int64_t value) override;
  void float64(double value) override;
  void float32(float value) override;
  void string(std::string_view value) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view key) override;
  void end_object() override;
  void value(const Value& value) override;

  Value take() { return std::move(root_); }

 private:
  Value& slot();

  Value root_;
  std::vector<Value*> open_;
  std::string pending_key_;
};

// The number and string forms of the text writer, for code that writes JSON text by other means.
void append_float64(std::string& out, double value);  // null when not finite
void append_float32(std::string& out, float value);   // null when not finite
void append_string(std::string& out, std::string_view value);
// The text of a finite float as `append_float64` writes it, into `out`, which has room for
// kFloatTextSize bytes; returns the end of the text.
inline constexpr std::size_t kFloatTextSize = 48;
char* format_float64(char* out, double value);

}  // namespace platform::json
