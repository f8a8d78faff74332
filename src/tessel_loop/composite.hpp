#pragma once
// Composite hooks: several registered hooks of one kind acting as one. Each composite implements
// its kind's interface, so it stands wherever one hook of that kind is expected; the harness puts
// one composite per kind into a run (or nothing when no hook of that kind is registered).
//
// A composite holds its hooks in registration order, fixed at construction, and asks them one at
// a time on the caller's thread, never two at once. It adds no failure of its own: the fallible
// kinds (before-run, transform-context, prepare-next-turn) return the first hook error unchanged
// and ask no later hook.
//
// How each composite combines the answers:
//   BeforeRun           every hook, same context; additional messages concatenated in order, the
//                       last system prompt given by any hook
//   BeforeTurn, AfterTurn, BeforeProviderRequest, AfterProviderResponse
//                       every hook, same arguments
//   BeforeToolCall      in order until one refuses (Deny), which wins; a Modify does not end the
//                       chain: later hooks see the modified arguments and the call runs with the
//                       last modification, so an early hook cannot skip approvals registered later
//   AfterToolCall       every hook, each seeing the tool's own outcome; the last non-Passthrough
//                       decision wins whole (patches are not merged)
//   TransformContext    chained: each hook receives the previous hook's context
//   ShouldStop          every hook, even after a true; true when any hook said true
//   PrepareNextTurn     every hook, same context; the directives merged part by part, a later
//                       hook's set part replacing what was gathered
//   BeforeCompact       in order until one answers other than Proceed, which wins
// With no hooks each answers its kind's neutral value (Allow, Passthrough, false, Proceed, the
// empty directive, the given context, no additional messages).
//
//   auto approvals = std::make_shared<tessel_loop::CompositeBeforeToolCallHook>(
//       std::vector<std::shared_ptr<tessel_types::BeforeToolCallHook>>{rules, workflow_gate});

#include <memory>
#include <utility>
#include <vector>

#include "tessel_types/hooks.hpp"

namespace tessel_loop {

// The registered hooks of one kind, in registration order. Null handles are left out, so a
// composite never calls through one.
template <class Hook>
class HookList {
 public:
  using Handle = std::shared_ptr<Hook>;

  HookList() = default;
  explicit HookList(std::vector<Handle> hooks) : hooks_(std::move(hooks)) {
    std::erase(hooks_, nullptr);
  }

  const std::vector<Handle>& hooks() const { return hooks_; }

 protected:
  std::vector<Handle> hooks_;
};

class CompositeBeforeRunHook final : public tessel_types::BeforeRunHook,
                                     public HookList<tessel_types::BeforeRunHook> {
 public:
  using HookList::HookList;
  std::expected<tessel_types::BeforeRunResult, tessel_types::AgentError> before_run(
      const tessel_types::BeforeRunContext& context) override;
};

class CompositeBeforeTurnHook final : public tessel_types::BeforeTurnHook,
                                      public HookList<tessel_types::BeforeTurnHook> {
 public:
  using HookList::HookList;
  void before_turn(const tessel_types::TurnSnapshot& snapshot, std::uint32_t turn_index) override;
};

class CompositeAfterTurnHook final : public tessel_types::AfterTurnHook,
                                     public HookList<tessel_types::AfterTurnHook> {
 public:
  using HookList::HookList;
  void after_turn(const tessel_types::AfterTurnContext& context) override;
};

class CompositeBeforeProviderRequestHook final : public tessel_types::BeforeProviderRequestHook,
                                                 public HookList<tessel_types::BeforeProviderRequestHook> {
 public:
  using HookList::HookList;
  void before_request(const tessel_types::StreamOptions& options) override;
};

class CompositeAfterProviderResponseHook final : public tessel_types::AfterProviderResponseHook,
                                                 public HookList<tessel_types::AfterProviderResponseHook> {
 public:
  using HookList::HookList;
  void after_response(const tessel_types::ProviderResponseInfo& info) override;
};

class CompositeBeforeToolCallHook final : public tessel_types::BeforeToolCallHook,
                                          public HookList<tessel_types::BeforeToolCallHook> {
 public:
  using HookList::HookList;
  // Allow when no hook modified or refused; Modify with the last modification when none refused;
  // otherwise the first Deny.
  tessel_types::BeforeToolCallDecision on_call(const tessel_types::BeforeToolCallContext& context) override;
};

class CompositeAfterToolCallHook final : public tessel_types::AfterToolCallHook,
                                         public HookList<tessel_types::AfterToolCallHook> {
 public:
  using HookList::HookList;
  tessel_types::AfterToolCallDecision on_complete(const tessel_types::AfterToolCallContext& context) override;
};

class CompositeTransformContextHook final : public tessel_types::TransformContextHook,
                                            public HookList<tessel_types::TransformContextHook> {
 public:
  using HookList::HookList;
  std::expected<tessel_types::AgentContext, tessel_types::AgentError> transform(
      tessel_types::AgentContext context) override;
};

class CompositeShouldStopHook final : public tessel_types::ShouldStopHook,
                                      public HookList<tessel_types::ShouldStopHook> {
 public:
  using HookList::HookList;
  bool should_stop(const tessel_types::ShouldStopContext& context) override;
};

class CompositePrepareNextTurnHook final : public tessel_types::PrepareNextTurnHook,
                                           public HookList<tessel_types::PrepareNextTurnHook> {
 public:
  using HookList::HookList;
  std::expected<tessel_types::NextTurnDirective, tessel_types::AgentError> prepare(
      const tessel_types::PrepareNextTurnContext& context) override;
};

class CompositeBeforeCompactHook final : public tessel_types::BeforeCompactHook,
                                         public HookList<tessel_types::BeforeCompactHook> {
 public:
  using HookList::HookList;
  tessel_types::BeforeCompactDecision before_compact(const tessel_types::BeforeCompactContext& context) override;
};

// Lays every part that `later` sets over `gathered`; the parts `later` leaves unset keep their
// gathered value. This is how the prepare-next-turn composite merges its hooks' directives.
void merge_directive(tessel_types::NextTurnDirective& gathered, tessel_types::NextTurnDirective later);

}  // namespace tessel_loop
