#pragma once
// Where records and values are written to: compact or pretty JSON text appended to a buffer, or a
// JSON value. Codecs write through the abstract `Output`, so one write function serves all three.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace platform::json {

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
};

enum class Layout : std::uint8_t {
  Compact,  // no white space at all
  Pretty,   // one member or element per line, indented by two spaces, ": " after keys
};

// Appends JSON text to a byte buffer.
class TextOutput final : public Output {
 public:
  explicit TextOutput(std::string& buffer, Layout layout = Layout::Compact);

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

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  bool pretty_;
  // One byte per open array or object: whether it has a member or element yet (a string, so
  // that the usual few levels need no allocation).
  std::string non_empty_;
  bool after_key_ = false;
};

// Builds a JSON value.
class ValueOutput final : public Output {
 public:
  ValueOutput();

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
