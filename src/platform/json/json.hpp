#pragma once
// The JSON layer: values, the text reader and writers, and records declared as data.
//
//   to_text(x)          compact JSON text; records in declaration order, tag first
//   to_pretty_text(x)   the same, one member per line, indented by two spaces
//   append_text(buf, x) compact text appended to a buffer
//   to_measured_text(x) compact text and how deeply it nests
//   append_measured_text(buf, x)  the same appended to a buffer; returns the nesting
//   to_value(x)         a JSON value (objects in ascending key order)
//   from_text<T>(text)  reads one document; failures end with " at line {} column {}"
//   from_bytes<T>(b)    the same from bytes; a string that is not UTF-8 fails with
//                       "invalid unicode code point" (the text reader checks this too)
//   from_value<T>(v)    reads from a JSON value; failures carry no position
//   from_captured_value<T>(v)  reads a JSON value as an untagged alternative reads what it
//                       captured: tags may also be variant indices, and surplus array elements
//                       fail with "invalid length"
//   parse(text)         a JSON value from text (a repeated key keeps its last value)
//
// How to declare a record: record.hpp.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"
#include "platform/json/error.hpp"
#include "platform/json/input.hpp"
#include "platform/json/output.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

template <class T>
void append_text(std::string& buffer, const T& value, Layout layout = Layout::Compact) {
  TextOutput out(buffer, layout);
  Codec<T>::write(out, value);
}

template <class T>
std::string to_text(const T& value) {
  std::string text;
  append_text(text, value);
  return text;
}

// Appends as append_text does; returns the most levels of arrays and objects the value holds.
template <class T>
std::uint32_t append_measured_text(std::string& buffer, const T& value) {
  TextOutput out(buffer);
  Codec<T>::write(out, value);
  return out.deepest();
}

template <class T>
MeasuredText to_measured_text(const T& value) {
  MeasuredText made;
  made.nesting = append_measured_text(made.text, value);
  return made;
}

template <class T>
std::string to_pretty_text(const T& value) {
  std::string text;
  append_text(text, value, Layout::Pretty);
  return text;
}

template <class T>
Value to_value(const T& value) {
  ValueOutput out;
  Codec<T>::write(out, value);
  return out.take();
}

template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  TextInput in(text);
  T value{};
  if (!Codec<T>::read(in, value) || !in.finish()) return std::unexpected(in.error());
  return value;
}

template <class T>
std::expected<T, Error> from_bytes(std::span<const std::uint8_t> bytes) {
  return from_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <class T>
std::expected<T, Error> from_value(const Value& json) {
  TapeInput in(json);
  T value{};
  if (!Codec<T>::read(in, value)) return std::unexpected(in.error());
  return value;
}

template <class T>
std::expected<T, Error> from_captured_value(const Value& json) {
  TapeInput whole(json);
  Buffered captured;
  if (!whole.capture(captured)) return std::unexpected(whole.error());
  TapeInput in(captured);
  T value{};
  if (!Codec<T>::read(in, value)) return std::unexpected(in.error());
  return value;
}

std::expected<Value, Error> parse(std::string_view text);

}  // namespace platform::json
