#pragma once
// A call in progress on a Python object whose methods borrow it, counted for the call's scope:
// the host's rule that a call cannot come in while another has the object to itself. Counted
// and checked under the interpreter lock only.

#include "bindings/pyerror.hpp"

namespace bindings {

class CountedCall {
 public:
  // RuntimeError "Already mutably borrowed" when `refused` (another call has the object).
  CountedCall(int& count, bool refused) : count_(count) {
    if (refused) raise_runtime_error("Already mutably borrowed");
    ++count_;
  }
  ~CountedCall() { --count_; }
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;

 private:
  int& count_;
};

}  // namespace bindings
