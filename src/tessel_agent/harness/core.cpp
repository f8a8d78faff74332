/*
 * Assembles an idle harness from checked options, then moves it between phases, reads and resets
 * its cost totals, and lets callers wait for a run to end. The settings and the phase live in one
 * guarded inner state. A phase change takes the announcing mutex, stores the phase under the inner
 * lock, then sends it to the watched cell and last broadcasts the event. Guards undo their change
 * through the same path when destroyed, and the two waits read what it publishes: one the cell,
 * the other events and cell together.
 */
#include "tessel_agent/harness/core.hpp"

#include <unordered_set>
#include <utility>
#include <variant>

#include "platform/datetime.hpp"
#include "platform/panic.hpp"
#include "tessel_agent/session/memory.hpp"

namespace tessel_agent {

using tessel_types::HarnessError;
using tessel_types::HarnessPhase;

namespace {

// Keeps input order and lets the earliest record win: names a, b, a give the first a, then b.
template <typename Record>
std::vector<Record> keep_first_of_each_name(std::vector<Record> records) {
  std::unordered_set<std::string> seen;
  std::vector<Record> kept;
  kept.reserve(records.size());
  for (auto& record : records) {
    // The set stores its own copy of the name, so moving the record out afterwards does not
    // disturb later lookups.
    if (seen.insert(record.name).second) kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace

// The aggregate carries its own lock, so totals can be added to or read without holding the
// harness's.
SharedCost make_shared_cost() { return std::make_shared<platform::Guarded<tessel_types::CostAggregate>>(); }

// A repeated name is dropped without notice, while conflicting tool names stop construction in
// `with_session`.
std::vector<tessel_types::Skill> dedup_skills(std::vector<tessel_types::Skill> skills) {
  return keep_first_of_each_name(std::move(skills));
}

std::vector<tessel_types::PromptTemplate> dedup_templates(std::vector<tessel_types::PromptTemplate> templates) {
  return keep_first_of_each_name(std::move(templates));
}

tessel_types::AgentMessage user_text_message(std::string text) {
  return tessel_types::UserMessage{{tessel_types::ContentBlock::Text{std::move(text)}},
                                   platform::UtcDateTime::now()};
}

// ---- construction

std::shared_ptr<AgentHarness> AgentHarness::with_session(ProviderHandle provider, EnvHandle env,
                                                         session::Session session, AgentHarnessOptions options) {
  if (options.queue_capacity == 0) {
    platform::panic(std::string(kZeroQueueCapacityText));
  }
  if (auto checked = tessel_types::check_tool_name_conflicts(options.tools); !checked) {
    platform::panic(checked.error());
  }
  // Stops when auto_compact is on and the window is 0 or the amount to keep exceeds it. An unset
  // amount passes with any other window, being at most a quarter of it: a window of 8000 gives at
  // most 2000. The check has to come before `options` is moved from.
  if (auto unworkable = AutoCompactSettings::of(options).unworkable()) platform::panic(*unworkable);
  // The constructor is private, so `make_shared` cannot reach it. A shared pointer must own the
  // harness before any phase is entered, because the guard is made with `shared_from_this`.
  return std::shared_ptr<AgentHarness>(
      new AgentHarness(std::move(provider), std::move(env), std::move(session), std::move(options)));
}

std::shared_ptr<AgentHarness> AgentHarness::new_in_memory(ProviderHandle provider, EnvHandle env,
                                                          AgentHarnessOptions options) {
  // The repo lasts only for this call; the storage it creates is moved into the session.
  session::InMemorySessionRepo repo;
  auto storage = repo.create(std::nullopt, std::nullopt);
  if (!storage) platform::panic("in-memory session creation cannot fail");
  return with_session(std::move(provider), std::move(env), session::Session(std::move(*storage)),
                      std::move(options));
}

namespace {

// The watched phase cell, starting at Idle.
auto idle_phase_cell() { return platform::watch_channel<HarnessPhase>(HarnessPhase::Idle); }

}  // namespace

// Members are initialised in the order the class declares them, so `phase_tx_` has to stay
// declared before `phase_rx_`, which subscribes to it. The initialisers and the body move
// different parts out of `options`; a part moved here must not be read again below. `inner_` stays
// null until the body's last statement.
AgentHarness::AgentHarness(ProviderHandle provider, EnvHandle env, session::Session session,
                           AgentHarnessOptions options)
    : stream_options_(std::move(options.stream_options)),
      hooks_(std::move(options.hooks)),
      provider_(std::move(provider)),
      session_(std::move(session)),
      env_(std::move(env)),
      events_(platform::broadcast_channel<HarnessEventHandle>(kHarnessEventCapacity)),
      phase_tx_(std::move(idle_phase_cell().first)),
      phase_rx_(phase_tx_.subscribe()),
      converter_(options.convert_to_llm ? std::move(options.convert_to_llm)
                                        : std::make_shared<tessel_loop::DefaultConvertToLlm>()),
      cost_counter_(std::move(options.cost_counter)) {
  // Both queues count as closed until the first run opens fresh ones.
  MessageSender steer_tx = closed_queue(options.queue_capacity);
  MessageSender follow_up_tx = closed_queue(options.queue_capacity);

  HarnessState state{
      .model = std::move(options.model),
      .tools = std::move(options.tools),
      .system_prompt = std::move(options.system_prompt),
      .response_format = std::move(options.response_format),
      .temperature = options.temperature,
      .thinking_level = options.thinking_level,
      .model_info = options.model_info,
      .final_answer_mode = options.final_answer_mode,
  };
  // Designated initialisers must follow the declaration order of the struct, so a new field goes
  // in at its declared place.
  inner_ = std::make_shared<platform::Guarded<HarnessInner>>(HarnessInner{
      .retry = options.retry,
      .state = std::move(state),
      .skills = dedup_skills(std::move(options.skills)),
      .prompt_templates = dedup_templates(std::move(options.prompt_templates)),
      .compaction_model = std::move(options.compaction_model),
      .steer_tx = std::move(steer_tx),
      .follow_up_tx = std::move(follow_up_tx),
      .running_tool_names = {},
      .cost = std::move(options.cost),
      .shared_skills = std::move(options.shared_skills),
      .abort_token = std::nullopt,
      .aborting_token = std::nullopt,
      .queue_capacity = options.queue_capacity,
      .compaction_reserve_tokens = options.compaction_reserve_tokens,
      .compaction_keep_recent_tokens = options.compaction_keep_recent_tokens,
      .idle_watcher = nullptr,
      .async_spawn_hook = nullptr,
      .abort_cascade_hook = nullptr,
      .max_tokens = options.max_tokens,
      .auto_compact = options.auto_compact,
  });
}

// ---- state and phases

HarnessState AgentHarness::state() const {
  return inner_->with([](const HarnessInner& inner) { return inner.state; });
}

std::expected<PhaseGuard, HarnessError> AgentHarness::enter_phase(HarnessPhase phase) const {
  return enter_phase_with(phase, nullptr);
}

// The test for Idle and the store of the new phase share one critical section, so of two callers
// racing from Idle one gets the guard and the other NotIdle with the winner's phase.
std::expected<PhaseGuard, HarnessError> AgentHarness::enter_phase_with(
    HarnessPhase phase, const std::function<void(HarnessInner&)>& under_lock) const {
  std::lock_guard announcing(phase_change_);
  auto attempt = [&](HarnessInner& inner) -> std::optional<HarnessPhase> {
    if (inner.state.phase != HarnessPhase::Idle) return inner.state.phase;
    // Runs only once the harness is known to be idle, and before the phase is stored: if it
    // throws, the phase is still Idle and no guard is needed to restore it.
    if (under_lock) under_lock(inner);
    inner.state.phase = phase;
    return std::nullopt;
  };
  // The bare phase change works on a broken lock, so that nothing is left busy for good; work
  // that comes with it does not.
  auto refused = under_lock ? inner_->with(attempt) : inner_->with_even_if_broken(attempt);
  if (refused) return std::unexpected(HarnessError::NotIdle{*refused});
  phase_tx_.send(phase);
  emit(AgentHarnessEvent::PhaseChange{HarnessPhase::Idle, phase});
  // The temporary guard is destroyed while `phase_change_` is still held. Its move into the result
  // has emptied it, so its destructor does not call `leave_phase`, which would lock the same mutex
  // again.
  return PhaseGuard(shared_from_this());
}

PhaseGuard::~PhaseGuard() {
  if (harness_) harness_->leave_phase();
}

// Does not check the phase it replaces, so it is for code that already holds the harness. It sends
// an event even when `to` equals the old phase.
HarnessPhase AgentHarness::change_phase(HarnessPhase to) const {
  std::lock_guard announcing(phase_change_);
  const HarnessPhase from =
      inner_->with_even_if_broken([&](HarnessInner& inner) { return std::exchange(inner.state.phase, to); });
  // The cell is updated before the event goes out, so whoever receives the event finds the cell
  // already at that change or a later one.
  phase_tx_.send(to);
  emit(AgentHarnessEvent::PhaseChange{from, to});
  return from;
}

PhaseSwitch::PhaseSwitch(const AgentHarness& harness, HarnessPhase during)
    : harness_(harness), held_(harness_.change_phase(during)) {}

// Must run before the owner's `PhaseGuard` is destroyed. In the order Turning, Compacting,
// Turning, Idle the harness ends free; with the guard first, this would put Turning back with
// nothing left to end it.
PhaseSwitch::~PhaseSwitch() { harness_.change_phase(held_); }

void AgentHarness::leave_phase() const { change_phase(HarnessPhase::Idle); }

tessel_types::CostAggregate AgentHarness::usage() const {
  // Only the handle is copied under the harness's lock; the totals are read under their own lock
  // after that one is released, so the two are not nested.
  SharedCost cost = inner_->with([](const HarnessInner& inner) { return inner.cost; });
  return cost->with([](const tessel_types::CostAggregate& totals) { return totals; });
}

void AgentHarness::reset_usage() const {
  SharedCost cost = inner_->with([](const HarnessInner& inner) { return inner.cost; });
  cost->with([](tessel_types::CostAggregate& totals) { totals = tessel_types::CostAggregate{}; });
}

// ---- events and waits

void AgentHarness::emit(AgentHarnessEvent event) const {
  // Receivers share one immutable event, so a large event is not copied for each of them.
  events_.send(std::make_shared<const AgentHarnessEvent>(std::move(event)));
}

HarnessEventReceiver AgentHarness::subscribe() const { return events_.subscribe(); }

platform::WaitResult AgentHarness::wait_for_idle(const platform::CancellationToken& token,
                                                 platform::Deadline deadline) const {
  auto phase = phase_tx_.subscribe();
  auto idle = phase.wait_for([](HarnessPhase seen) { return seen == HarnessPhase::Idle; }, token, deadline);
  if (idle) return platform::WaitResult::Ready;
  switch (idle.error()) {
    case platform::RecvError::Cancelled: return platform::WaitResult::Cancelled;
    case platform::RecvError::TimedOut: return platform::WaitResult::TimedOut;
    default: return platform::WaitResult::Ready;  // the cell's sender is gone with the harness
  }
}

platform::WaitResult AgentHarness::wait_for_settled(const platform::CancellationToken& token,
                                                    platform::Deadline deadline) const {
  // Subscribe before looking at the phase: a run that is still busy after this look sends its
  // end (and its phase change back to Idle) to this receiver.
  auto events = subscribe();
  auto idle_now = [&] { return phase_tx_.borrow() == HarnessPhase::Idle; };
  if (idle_now()) return platform::WaitResult::Ready;
  for (;;) {
    auto received = events.recv(token, deadline);
    if (!received) {
      switch (received.error().error) {
        case platform::RecvError::Cancelled: return platform::WaitResult::Cancelled;
        case platform::RecvError::TimedOut: return platform::WaitResult::TimedOut;
        case platform::RecvError::Lagged:
          // The end may be among the lost events; the phase tells whether anything still runs.
          if (idle_now()) return platform::WaitResult::Ready;
          continue;
        default: return platform::WaitResult::Ready;
      }
    }
    const auto& value = (*received)->value;
    // Returns on the event alone without looking at the phase, so Ready here does not promise that
    // `enter_phase` would succeed at once.
    if (std::holds_alternative<AgentHarnessEvent::Settled>(value) ||
        std::holds_alternative<AgentHarnessEvent::Aborted>(value)) {
      return platform::WaitResult::Ready;
    }
    // A run whose caller stopped waiting ends without settled or aborted, but never without
    // returning to Idle.
    if (const auto* change = std::get_if<AgentHarnessEvent::PhaseChange>(&value);
        change != nullptr && change->to == HarnessPhase::Idle) {
      // Changes between busy phases, such as Turning to Compacting and back, fall through and the
      // wait goes on.
      return platform::WaitResult::Ready;
    }
  }
}

}  // namespace tessel_agent
