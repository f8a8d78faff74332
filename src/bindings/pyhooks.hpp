#pragma once
// Hooks written in Python: the opaque class `Hook`, its eleven kinds and their `create_*_hook`
// factories. Each hook calls its callable through dispatch_callback with one context dict and
// reads the answer; a failing callable never raises into Python: observers log, deciders fall
// back to a fixed answer, and the three hooks that may fail a run fail it.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <variant>

#include "bindings/held_refs.hpp"
#include "tessel_agent/harness_hooks.hpp"
#include "tessel_types/hooks.hpp"

namespace bindings {

// One hook of each kind, in the kinds' fixed order.
using HookKind = std::variant<std::shared_ptr<tessel_types::BeforeTurnHook>,
                              std::shared_ptr<tessel_types::AfterTurnHook>,
                              std::shared_ptr<tessel_types::BeforeRunHook>,
                              std::shared_ptr<tessel_types::AfterProviderResponseHook>,
                              std::shared_ptr<tessel_types::BeforeProviderRequestHook>,
                              std::shared_ptr<tessel_types::BeforeToolCallHook>,
                              std::shared_ptr<tessel_types::AfterToolCallHook>,
                              std::shared_ptr<tessel_types::ShouldStopHook>,
                              std::shared_ptr<tessel_types::BeforeCompactHook>,
                              std::shared_ptr<tessel_types::TransformContextHook>,
                              std::shared_ptr<tessel_types::PrepareNextTurnHook>>;

// Backs `korvo.Hook`. Holders of the hook get handles of it (hand_over) from the methods below,
// given the hook's Python object `self` and the references `held` of the new holder; all need the
// interpreter lock.
struct PyHookWrapper {
  HookKind kind;
  HeldRefs held{};  // the callable

  bool sole_holder() const;
  // Appends a handle of the hook to the list of its kind.
  void push_into(tessel_agent::HarnessHooks& hooks, pybind11::handle self, HeldRefs& into) const;
  // A handle of the hook when it is of that kind, else TypeError "expected an AfterTurn hook, got
  // {kind}" (resp. "expected a ShouldStop hook, got {kind}").
  std::shared_ptr<tessel_types::AfterTurnHook> as_after_turn_hook(pybind11::handle self, HeldRefs& into) const;
  std::shared_ptr<tessel_types::ShouldStopHook> as_should_stop_hook(pybind11::handle self, HeldRefs& into) const;
};

// "BeforeTurn", "AfterTurn", ... as the kind's errors name it.
const char* hook_kind_name(const HookKind& kind);

pybind11::object make_hook_class(pybind11::module_& module);

// The factory of the hook kind with index `Kind` (0 create_before_turn_hook ... 10
// create_prepare_next_turn_hook, the order of HookKind): one registration row each.
template <std::size_t Kind>
pybind11::object make_create_hook(pybind11::module_& module);

}  // namespace bindings
