#pragma once
// How each C++ type is read and written: `Codec<T>` with
//   static bool read(Input&, T&);          false after recording the failure in the input
//   template <class Out> static void write(Out&, const T&);   Out: TextOutput, ValueOutput or Output
// Codecs exist for bool, the integer types (expecting "u8" .. "u64", "i8" .. "i64"), float ("f32"),
// double ("f64"), std::string ("a string"), Value (any JSON value), std::vector (an array, "a
// sequence"), std::optional (null or the value), std::map<std::string, T> (an object, "a map"),
// platform::Indirect (as the value it holds), and every type declared with `json_record`
// (record.hpp). A type of one's own that is none of these gets a `Codec` specialization of its own.

#include <concepts>
#include <expected>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/indirect.hpp"
#include "platform/json/input.hpp"
#include "platform/json/output.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

template <class T>
struct Tag {};

template <class T, class Enable = void>
struct Codec;

// The name of an integer type in failure texts.
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

// Reads a number; anything else fails with invalid-type expecting `name`.
bool read_number_as(Input& in, Number& number, std::string_view name);

// Reads an integer of type I; `name` is the expectation text ("u32", "usize", ...).
template <class I>
bool read_integer(Input& in, I& out, std::string_view name) {
  Number number;
  if (!read_number_as(in, number, name)) return false;
  switch (number.type) {
    case Number::Type::Unsigned:
      if (number.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(number.u);
        return true;
      }
      return in.fail_invalid_value(describe(number), name);
    case Number::Type::Signed:
      if constexpr (std::is_signed_v<I>) {
        if (number.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(number.i);
          return true;
        }
      }
      return in.fail_invalid_value(describe(number), name);
    case Number::Type::Float:
      return in.fail_invalid_type(describe(number), name);
  }
  return false;
}

template <>
struct Codec<bool> {
  static bool read(Input& in, bool& out) {
    Kind kind;
    if (!in.peek(kind)) return false;
    if (kind != Kind::Bool) return in.fail_invalid_type("a boolean");
    return in.read_bool(out);
  }
  template <class Out>
  static void write(Out& out, bool value) { out.boolean(value); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static bool read(Input& in, I& out) { return read_integer(in, out, integer_name<I>()); }
  template <class Out>
  static void write(Out& out, I value) {
    if constexpr (std::is_signed_v<I>) {
      out.signed_integer(value);
    } else {
      out.unsigned_integer(value);
    }
  }
};

bool read_float64(Input& in, double& out, std::string_view name);

template <>
struct Codec<double> {
  static bool read(Input& in, double& out) { return read_float64(in, out, "f64"); }
  template <class Out>
  static void write(Out& out, double value) { out.float64(value); }
};

template <>
struct Codec<float> {
  static bool read(Input& in, float& out) {
    double wide = 0;
    if (!read_float64(in, wide, "f32")) return false;
    out = static_cast<float>(wide);
    return true;
  }
  template <class Out>
  static void write(Out& out, float value) { out.float32(value); }
};

template <>
struct Codec<std::string> {
  static bool read(Input& in, std::string& out);
  template <class Out>
  static void write(Out& out, const std::string& value) { out.string(value); }
};

// The codec of a type written as a string and parsed from one:
//   template <> struct Codec<EntryId> : StringForm<EntryId, Codec<EntryId>> {
//     static std::expected<EntryId, std::string> parse(std::string_view text);  // error: the text
//     static std::string format(const EntryId& id);
//     static constexpr std::string_view kExpecting = "a UUID string";  // optional; "a string"
//   };
template <class T, class Derived>
struct StringForm {
  static bool read(Input& in, T& out) {
    Kind kind;
    if (!in.peek(kind)) return false;
    if (kind != Kind::String) {
      if constexpr (requires { Derived::kExpecting; }) {
        return in.fail_invalid_type(Derived::kExpecting);
      } else {
        return in.fail_invalid_type("a string");
      }
    }
    std::string_view text;
    if (!in.read_string(text)) return false;
    auto parsed = Derived::parse(text);
    if (!parsed) return in.fail(std::move(parsed.error()));
    out = std::move(*parsed);
    return true;
  }
  template <class Out>
  static void write(Out& out, const T& value) { out.string(Derived::format(value)); }
};

template <>
struct Codec<Value> {
  static bool read(Input& in, Value& out) { return in.read_value(out); }
  template <class Out>
  static void write(Out& out, const Value& value) { out.value(value); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Input& in, std::optional<T>& out) {
    Kind kind;
    if (!in.peek(kind)) return false;
    if (kind == Kind::Null) {
      out.reset();
      return in.read_null();
    }
    return Codec<T>::read(in, out.emplace());
  }
  template <class Out>
  static void write(Out& out, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(out, *value);
    } else {
      out.null();
    }
  }
};

template <class T>
struct Codec<Indirect<T>> {
  static bool read(Input& in, Indirect<T>& out) { return Codec<T>::read(in, *out); }
  template <class Out>
  static void write(Out& out, const Indirect<T>& value) { Codec<T>::write(out, *value); }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Input& in, std::vector<T>& out) {
    Kind kind;
    if (!in.peek(kind)) return false;
    if (kind != Kind::Array) return in.fail_invalid_type("a sequence");
    if (!in.begin_array()) return false;
    out.clear();
    for (;;) {
      bool present;
      if (!in.next_element(present)) return false;
      if (!present) break;
      if (!Codec<T>::read(in, out.emplace_back())) return false;
    }
    return in.end_array();
  }
  template <class Out>
  static void write(Out& out, const std::vector<T>& values) {
    out.begin_array();
    for (const T& value : values) Codec<T>::write(out, value);
    out.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Input& in, std::map<std::string, T>& out) {
    Kind kind;
    if (!in.peek(kind)) return false;
    if (kind != Kind::Object) return in.fail_invalid_type("a map");
    if (!in.begin_object()) return false;
    out.clear();
    for (;;) {
      bool present;
      std::string_view key;
      if (!in.next_key(present, key)) return false;
      if (!present) break;
      T& slot = out[std::string(key)];
      slot = T{};
      if (!Codec<T>::read(in, slot)) return false;
    }
    return in.end_object();
  }
  template <class Out>
  static void write(Out& out, const std::map<std::string, T>& values) {
    out.begin_object();
    for (const auto& [key, value] : values) {
      out.key(key);
      Codec<T>::write(out, value);
    }
    out.end_object();
  }
};

}  // namespace platform::json
