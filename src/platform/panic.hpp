#pragma once
// Native failures: the second kind of failure beside error values. A broken precondition or
// invariant aborts the current operation by unwinding (an exception), and is stopped only where
// work crosses into the runtime or into Python: a task's join handle reports it, and a blocking
// call from Python turns it into `korvo.NativePanicError`.
//
//   if (capacity == 0) platform::panic("queue_capacity must be > 0");

#include <exception>
#include <stdexcept>
#include <string>

namespace platform {

// The exception a native failure raises; its what() is the failure's text.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(const std::string& text);

// The text of a caught native failure: what() of a standard exception, the text of a thrown
// std::string or C string, else "unknown panic (non-string panic payload)".
std::string panic_text(const std::exception_ptr& failure);

}  // namespace platform
