#pragma once
// Parameters and results that a binding checks itself, shown in signatures under the Python type
// they stand for. A `Typed<"str">` parameter takes any object, as `py::handle` does, so the
// binding's own reader (arguments.hpp) still raises the error that names the parameter; help()
// then reads "text: str" where it read "text: object".
//
//   [](PyAgentHarness& self, Str text) { std::string message(str_argument(text, "text")); ... }
//   [](SelfOf<"korvo.HarnessBuilder"> self, ...) -> SelfOf<"korvo.HarnessBuilder"> { ...; return self; }

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace bindings {

// A type's name as a template argument: Typed<"str | None">.
template <std::size_t N>
struct TypeText {
  char text[N];
  constexpr TypeText(const char (&given)[N]) { std::copy_n(given, N, text); }  // NOLINT: implicit by design
};

template <TypeText Name>
class Typed : public pybind11::object {
 public:
  using pybind11::object::object;
  Typed() = default;
  Typed(pybind11::object value) : pybind11::object(std::move(value)) {}  // NOLINT: implicit by design
  // Every object is accepted here: the binding checks it and names the parameter when it refuses.
  static bool check_(pybind11::handle) { return true; }
};

// The `self` of a method that returns it for chaining, and that return.
template <TypeText Name>
using SelfOf = Typed<Name>;

using Str = Typed<"str">;
using OptionalStr = Typed<"str | None">;
using Int = Typed<"int">;
using OptionalInt = Typed<"int | None">;
using Float = Typed<"float">;
using OptionalFloat = Typed<"float | None">;
using Bool = Typed<"bool">;
using Dict = Typed<"dict">;
using StrList = Typed<"list[str]">;
using AnyValue = Typed<"typing.Any">;

}  // namespace bindings

namespace pybind11::detail {

template <bindings::TypeText Name>
struct handle_type_name<bindings::Typed<Name>> {
  static constexpr auto name = const_name(Name.text);
};

}  // namespace pybind11::detail
