#include "tessel_types/hooks.hpp"

namespace tessel_types {

namespace {

// The token of the innermost scope open on this thread; null outside every scope. A plain pointer,
// so that a thread has nothing to build on its first use.
thread_local const platform::CancellationToken* t_hook_wait_token = nullptr;

}  // namespace

platform::CancellationToken hook_wait_token() {
  return t_hook_wait_token != nullptr ? *t_hook_wait_token : platform::CancellationToken();
}

HookWaitScope::HookWaitScope(platform::CancellationToken token)
    : token_(std::move(token)), outer_(std::exchange(t_hook_wait_token, &token_)) {}

HookWaitScope::~HookWaitScope() { t_hook_wait_token = outer_; }

}  // namespace tessel_types
