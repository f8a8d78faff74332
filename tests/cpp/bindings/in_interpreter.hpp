#pragma once
// Runs a test body in a child process that embeds its own interpreter, so process-wide Python
// state (signal handlers, the loop registry, interpreter exit) starts fresh for every test. The
// child exits 0 only when all its checks passed; its failure messages show in the parent.

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <concepts>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bindings/module.hpp"

namespace korvo_test {

// Runs Python `code` in __main__; a Python exception becomes a test failure with its text.
inline void run_python(const std::string& code) {
  try {
    pybind11::exec(code);
  } catch (const pybind11::error_already_set& error) {
    std::cerr << error.what() << "\n";  // the parent shows the child's standard error
    ADD_FAILURE() << error.what();
  }
}

template <typename Body, typename After>
[[noreturn]] void run_in_child(Body& body, After& after) {
  {
    pybind11::scoped_interpreter interpreter;
    bindings::native_panic_error_type();
    body();
  }
  after();
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

// `after` runs in the child once the interpreter has been shut down.
template <typename Body, typename After = void (*)()>
  requires std::invocable<Body&>
void in_interpreter(Body body, After after = [] {}) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_child(body, after), ::testing::ExitedWithCode(0), "");
}

inline void in_interpreter(const std::string& code) {
  in_interpreter([&code] { run_python(code); });
}

}  // namespace korvo_test
