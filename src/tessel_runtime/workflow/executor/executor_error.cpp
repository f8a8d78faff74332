/*
 * Gives an executor's failure its text and, for a wrapped error, a pointer into the object itself,
 * valid only while that object lives unchanged.
 */
#include "tessel_runtime/workflow/executor/executor_error.hpp"

namespace tessel_runtime::workflow::executor {

std::string ExecutorError::to_string() const {
  if (const auto* own = std::get_if<Message>(&value)) return own->text;
  return std::get<Wrapped>(value).error.to_string();
}

const tessel_types::AnyError* ExecutorError::cause() const {
  const auto* wrapped = std::get_if<Wrapped>(&value);
  return wrapped == nullptr ? nullptr : &wrapped->error;
}

}  // namespace tessel_runtime::workflow::executor
