#pragma once
// The readers of arguments that every binding shares: each takes a Python object handed to a
// binding and gives the C++ value, or raises the TypeError (or OverflowError) that names the
// argument, in the one wording all bindings use. All need the interpreter lock.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bindings {

// Whether `object` is a boolean scalar of numpy (a type named bool or bool_ in module numpy),
// which counts as a bool wherever a bool is taken. Needs the interpreter lock.
bool is_numpy_bool(PyObject* object);

// The `__name__` of the object's type, as error messages show it. Needs the interpreter lock.
std::string type_name(PyObject* object);

// A str (or subclass) as messages show it: read like every other str, and where UTF-8 cannot hold
// it (a lone surrogate, which Python lets one put in a class name or an exception's message) with
// those characters escaped (`\udc80`). Nothing when it is no str or cannot be read. Raises
// nothing. Needs the interpreter lock.
std::optional<std::string> shown_text(pybind11::handle str);

// The `__qualname__` of a class, as messages show it (shown_text); one that cannot be read at all
// gives the type's C name. Raises nothing. Needs the interpreter lock.
std::string qualified_name(pybind11::handle type);

// The TypeError "argument '{name}': '{type}' object is not an instance of '{expected}'", which
// the argument readers raise; for a caller's own checks of the same kind.
pybind11::type_error argument_type_error(pybind11::handle object, const char* name, std::string_view expected);

// The UTF-8 text of a str (or subclass) that the caller has checked to be one. A str that UTF-8
// cannot hold (a lone surrogate) raises the host's UnicodeEncodeError, which names the character
// and its position: every Python text the bindings read, arguments and callbacks' answers alike,
// goes through here. The text lives as long as `str`.
std::string_view utf8_text(pybind11::handle str);

// The UTF-8 text of a str argument; anything else is the TypeError
// "argument '{name}': '{type}' object is not an instance of 'str'". The text lives as long as
// `object`.
std::string_view str_argument(pybind11::handle object, const char* name);

// `str_argument` for an argument that may also be None (nothing).
std::optional<std::string> optional_str_argument(pybind11::handle object, const char* name);

// `str_argument` for a path or a URL (or a part of one): the system reads such a text only up to
// its first NUL, which would name another file or host than the one given, so a NUL in it is the
// ValueError "embedded null byte", as Python's own functions of files say.
std::string_view path_argument(pybind11::handle object, const char* name);

// `path_argument` for an argument that may also be None (nothing).
std::optional<std::string> optional_path_argument(pybind11::handle object, const char* name);

// The texts of a sequence of str (a single str is refused, not read as characters); anything
// else is the TypeError naming the argument.
std::vector<std::string> str_sequence_argument(pybind11::handle value, const char* name);

// A Python bool (numpy's too); anything else, an int included, is the TypeError
// "argument '{name}': '{type}' object is not an instance of 'bool'".
bool bool_argument(pybind11::handle object, const char* name);

// An int (or an object with __index__) that fits in [0, max]; anything else is a TypeError naming
// the argument, and a negative or too large value an OverflowError.
std::uint64_t unsigned_argument(pybind11::handle object, const char* name, std::uint64_t max);

// `unsigned_argument` for a count that cannot work as 0 (a time limit every call would pass at once,
// a queue without places): 0 is the ValueError "argument '{name}': {why}".
std::uint64_t positive_argument(pybind11::handle object, const char* name, std::uint64_t max,
                                std::string_view why = "must be > 0");

// A float, an int or an object with __float__; anything else is a TypeError naming the argument.
double float_argument(pybind11::handle object, const char* name);

// `value` as the 32-bit float a request carries. NaN, an infinity and a number past that float's
// range (which it would hold as an infinity) would go out as JSON null: they are the ValueError
// "{subject} must be a finite 32-bit float, got {value}".
float finite_float32(double value, std::string_view subject);

// `float_argument` read as `finite_float32`, the subject naming the argument:
// "argument '{name}': must be a finite 32-bit float, got NaN".
float float32_argument(pybind11::handle object, const char* name);

}  // namespace bindings
