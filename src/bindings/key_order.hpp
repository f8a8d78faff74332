#pragma once
// The order of JSON objects' keys as the fast reader and writer of JSON text put them: by the code
// points of their characters, which is the byte order of their UTF-8. Inline, for the tight loops
// of both. Needs the interpreter lock.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bindings {

// memcmp for the short keys of JSON objects, without a call: a word at a time.
inline int compare_bytes(const void* a, const void* b, std::size_t size) {
  const auto* left = static_cast<const unsigned char*>(a);
  const auto* right = static_cast<const unsigned char*>(b);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, left + i, 8);
    std::memcpy(&y, right + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < size; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

// `str_less` in general.
inline bool str_less_slow(PyObject* a, PyObject* b) {
  const int kind_a = PyUnicode_KIND(a);
  const int kind_b = PyUnicode_KIND(b);
  const Py_ssize_t length_a = PyUnicode_GET_LENGTH(a);
  const Py_ssize_t length_b = PyUnicode_GET_LENGTH(b);
  if (kind_a == PyUnicode_1BYTE_KIND && kind_b == PyUnicode_1BYTE_KIND) {
    // Keys mostly differ in their first character; the terminating NUL stands in for an empty key's.
    const Py_UCS1 first_a = *PyUnicode_1BYTE_DATA(a);
    const Py_UCS1 first_b = *PyUnicode_1BYTE_DATA(b);
    if (first_a != first_b) return first_a < first_b;
    const int order = compare_bytes(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(std::min(length_a, length_b)));
    return order < 0 || (order == 0 && length_a < length_b);
  }
  const void* data_a = PyUnicode_DATA(a);
  const void* data_b = PyUnicode_DATA(b);
  for (Py_ssize_t i = 0; i < length_a && i < length_b; ++i) {
    const Py_UCS4 ca = PyUnicode_READ(kind_a, data_a, i);
    const Py_UCS4 cb = PyUnicode_READ(kind_b, data_b, i);
    if (ca != cb) return ca < cb;
  }
  return length_a < length_b;
}

// Whether str `a` comes before `b` in the order of their characters' code points, which is the
// byte order of their UTF-8. Both are ready.
inline bool str_less(PyObject* a, PyObject* b) {
  if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
    // Keys mostly differ in their first character; the terminating NUL stands in for an empty key's.
    const auto* data_a = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(a) + 1);
    const auto* data_b = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(b) + 1);
    if (data_a[0] != data_b[0]) return data_a[0] < data_b[0];
  }
  return str_less_slow(a, b);
}

// Sorts a dict's members (a handful, mostly) stably by `less`: keys repeated in a document keep
// the order they came in.
template <class It, class Less>
void sort_members(It begin, It end, Less less) {
  if (end - begin <= 16) {
    for (auto i = begin + 1; i < end; ++i) {
      const auto moving = *i;
      auto j = i;
      for (; j != begin && less(moving, *(j - 1)); --j) *j = *(j - 1);
      *j = moving;
    }
  } else {
    std::stable_sort(begin, end, less);
  }
}

}  // namespace bindings
