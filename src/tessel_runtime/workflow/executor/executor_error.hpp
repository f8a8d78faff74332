#pragma once
// The failure of a step executor: a text of its own, or a lower error (an execution-environment
// error, a Python error, ...) shown by its own text unchanged. The engine turns it into the
// step's failure.

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "tessel_types/errors.hpp"

namespace tessel_runtime::workflow::executor {

class ExecutorError {
 public:
  struct Message {
    std::string text;
  };
  struct Wrapped {
    tessel_types::AnyError error;
  };
  using Value = std::variant<Message, Wrapped>;

  template <tessel_types::AlternativeOf<Value> A>
  ExecutorError(A&& alternative) : value(std::forward<A>(alternative)) {}

  static ExecutorError message(std::string text) { return ExecutorError(Message{std::move(text)}); }
  static ExecutorError wrap(tessel_types::AnyError error) { return ExecutorError(Wrapped{std::move(error)}); }

  std::string to_string() const;
  // The wrapped lower error; nullptr for a text of the executor's own.
  const tessel_types::AnyError* cause() const;

  Value value;
};

template <typename T>
using ExecutorResult = std::expected<T, ExecutorError>;

// A failure with a text of the executor's own, ready to return from an ExecutorResult function.
inline std::unexpected<ExecutorError> executor_failure(std::string text) {
  return std::unexpected(ExecutorError::message(std::move(text)));
}

}  // namespace tessel_runtime::workflow::executor
