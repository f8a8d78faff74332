/*
 * Starts a child agent and turns its run into one outcome. spawn_async claims a place on the bus
 * counter, has spawn_inner assemble the harness and launch the run task, then gives the task's
 * handle to the bus for tracking. Inside that task run_child sends the prompt while two helper
 * tasks carry the harness's events to collect, whose tally decides between result, error and
 * abort. The bus counter is shared by every spawn on that bus, so each place claimed must be given
 * back exactly once: by spawn_async when the start fails, otherwise by the bus's completion
 * watcher.
 */
#include "tessel_runtime/spawn/spawner.hpp"

#include <system_error>

#include "platform/mpsc.hpp"
#include "platform/overloaded.hpp"
#include "platform/runtime.hpp"

namespace tessel_runtime::spawn {

using tessel_types::AgentError;

// Missing or non-string fields, and data that is not an object, become empty text instead of an
// error: {"from": "Main", "body": "stop"} gives "[from:Main] stop", and without the body
// "[from:Main] ".
std::expected<vantor::Message, AgentError> MainMessageConverter::convert(const tessel_types::CustomMessage& message) {
  if (message.type != "main_message") return std::unexpected(AgentError::Internal{tessel_loop::kNoCustomConverterText});
  auto text_field = [&](const char* key) {
    if (!message.data.is_object()) return std::string();
    auto found = message.data.find(key);
    return found != message.data.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  return vantor::Message::User{{vantor::RequestContent::Text{"[from:" + text_field("from") + "] " + text_field("body")}}};
}

// The no-op factories stand in until a setter replaces them, so spawn_inner can call both without
// a null check. The bus is dereferenced unchecked as well and must not be null.
HarnessSubAgentSpawner::HarnessSubAgentSpawner(std::string model, ProviderHandle provider,
                                               std::filesystem::path sessions_dir, std::shared_ptr<MessageBus> bus,
                                               ChildPluginFactory child_plugin_factory)
    : model_(std::move(model)),
      sessions_dir_(std::move(sessions_dir)),
      provider_(std::move(provider)),
      child_plugin_factory_(std::move(child_plugin_factory)),
      env_factory_(std::make_shared<NoOpEnvFactory>()),
      session_factory_(std::make_shared<NoOpSessionFactory>()),
      bus_(std::move(bus)) {}

// Like the other setters, this moves the spawner into the returned value, so calls are chained on
// a temporary and only the last value is kept. A cap of 0 refuses every spawn.
HarnessSubAgentSpawner HarnessSubAgentSpawner::max_concurrent(std::uint64_t cap) && {
  max_concurrent_ = cap;
  return std::move(*this);
}

// Names are not checked for duplicates; spawn_inner takes the first match, so a later alias of the
// same name is never chosen.
HarnessSubAgentSpawner HarnessSubAgentSpawner::provider_alias(ProviderAlias alias) && {
  provider_aliases_.push_back(std::move(alias));
  return std::move(*this);
}

// Replaces the default. The pointer must not be null, because spawn_inner dereferences it on every
// spawn.
HarnessSubAgentSpawner HarnessSubAgentSpawner::env_factory(std::shared_ptr<const EnvFactory> factory) && {
  env_factory_ = std::move(factory);
  return std::move(*this);
}

HarnessSubAgentSpawner HarnessSubAgentSpawner::session_factory(std::shared_ptr<const SessionFactory> factory) && {
  session_factory_ = std::move(factory);
  return std::move(*this);
}

HarnessSubAgentSpawner HarnessSubAgentSpawner::customize_builder(std::shared_ptr<const BuilderCustomization> customize) && {
  customize_builder_ = std::move(customize);
  return std::move(*this);
}

// Replaces the hooks set by an earlier call; it does not add to them.
HarnessSubAgentSpawner HarnessSubAgentSpawner::child_hooks(tessel_agent::HarnessHooks hooks) && {
  child_hooks_ = std::move(hooks);
  return std::move(*this);
}

std::vector<std::string> HarnessSubAgentSpawner::alias_names() const {
  std::vector<std::string> names;
  for (const auto& alias : provider_aliases_) names.push_back(alias.name);
  return names;
}

// Test and increment have to be one atomic step. With a cap of 4 and 3 in flight, two spawns may
// both read 3; one swaps in 4, the other's swap fails, reloads 4 and is refused. A separate load
// and add would let both in.
std::expected<void, AgentError> HarnessSubAgentSpawner::reserve_place() const {
  if (!max_concurrent_) {
    bus_->in_flight.fetch_add(1);
    return {};
  }
  std::uint64_t seen = bus_->in_flight.load();
  for (;;) {
    if (seen >= *max_concurrent_) {
      return std::unexpected(AgentError::ResourceLimitExceeded{"concurrent sub-agent limit reached (" +
                                                               std::to_string(*max_concurrent_) + " in-flight)"});
    }
    // On failure `seen` holds the counter another spawn changed it to: test again from there.
    if (bus_->in_flight.compare_exchange_weak(seen, seen + 1)) return {};
  }
}

// The under-way count is held until return, so there is no gap between the start of the run and
// its tracking in which a wait for the bus's runs could miss this child.
std::expected<std::string, AgentError> HarnessSubAgentSpawner::spawn_async(SpawnOptions options) const {
  // Counted from here, so that the wait for the bus's runs waits for this spawn too: a closed bus
  // refuses it before anything is made.
  const std::optional<SpawnUnderWay> under_way = bus_->begin_spawn();
  if (!under_way) return std::unexpected(AgentError(AgentError::Aborted{}));
  if (auto reserved = reserve_place(); !reserved) return std::unexpected(std::move(reserved.error()));
  auto started = spawn_inner(options);
  if (!started) {
    // No watcher exists for a child that failed to start, so its place is given back here. Once
    // tracking has begun the watcher does this, and a second decrement would break the cap.
    bus_->in_flight.fetch_sub(1);
    return std::unexpected(std::move(started.error()));
  }
  auto& [handle, agent_id] = *started;
  bus_->track_with_oneshot(std::move(handle), agent_id);
  return agent_id;
}

namespace {

// What the collector gathered from a child's events.
struct Collected {
  // Grows over the whole run and serves as the output only when no final answer was seen.
  std::string streamed_text;
  std::optional<std::string> final_answer;
  std::uint32_t tool_calls = 0;
  // The last error the run reported, the abort not counted.
  std::optional<AgentError> error;
  // How the run ended, when the collector saw it: settled, or aborted.
  std::optional<bool> aborted;
};

using EventHandle = tessel_agent::HarnessEventHandle;

// Reads until the harness goes idle or receiving fails, and returns what it has in either case.
// How the run ended is known only if Settled or Aborted arrived before the idle change; otherwise
// the field stays empty and run_child decides by other means.
Collected collect(platform::Receiver<EventHandle>& events, const platform::CancellationToken& token) {
  Collected collected;
  for (;;) {
    auto received = events.recv(token);
    if (!received) return collected;
    // The reference points into the handle held by received, so it is valid only within this turn
    // of the loop.
    const tessel_agent::AgentHarnessEvent& event = **received;
    if (const auto* change = std::get_if<tessel_agent::AgentHarnessEvent::PhaseChange>(&event.value)) {
      if (change->to == tessel_types::HarnessPhase::Idle) return collected;
    } else if (std::holds_alternative<tessel_agent::AgentHarnessEvent::HarnessToolCallStart>(event.value)) {
      ++collected.tool_calls;
    } else if (std::holds_alternative<tessel_agent::AgentHarnessEvent::Settled>(event.value)) {
      collected.aborted = false;
    } else if (std::holds_alternative<tessel_agent::AgentHarnessEvent::Aborted>(event.value)) {
      collected.aborted = true;
    } else if (const auto* agent = std::get_if<tessel_agent::AgentHarnessEvent::Agent>(&event.value)) {
      if (const auto* delta = std::get_if<tessel_types::AgentEvent::TextDelta>(&agent->event.value)) {
        collected.streamed_text += delta->text;
      }
      if (const auto* failure = std::get_if<tessel_types::AgentEvent::Error>(&agent->event.value)) {
        // An abort is left to the aborted field, so that it is not reported as an ordinary error.
        // A later error replaces an earlier one, but a later answer does not clear it.
        if (!std::holds_alternative<AgentError::Aborted>(failure->error.value)) collected.error = failure->error;
      }
      // Each new final answer replaces the one before, so the last one counts.
      if (auto answer = agent->event.as_final_answer()) collected.final_answer = std::move(answer->text);
    }
  }
}

// Checks the end in a fixed order: abort, then an error from the events, then the harness's last
// error, then the result. If the collector saw the run settle, a token cancelled afterwards does
// not turn the result into an abort.
SubAgentOutcome run_child(const std::shared_ptr<tessel_agent::AgentHarness>& harness, std::string prompt,
                          const std::string& agent_id, const platform::CancellationToken& token) {
  harness->set_abort_token(token);
  // Subscribed before the run starts, so the collector sees every event of it.
  auto broadcast = harness->subscribe();
  // Unbounded, so the forwarder never waits for room and can keep draining the broadcast.
  auto [forward_tx, forward_rx] = platform::unbounded_channel<EventHandle>();
  // The forwarder keeps the broadcast from falling behind while the collector works; a receive
  // failure (closed, or events lost) ends it, and the collector then ends with what it has.
  auto forwarder = platform::spawn([broadcast = std::move(broadcast), forward_tx = std::move(forward_tx)](
                                       const platform::CancellationToken& forward_token) mutable {
    for (;;) {
      auto event = broadcast.recv(forward_token);
      if (!event) return;
      if (forward_tx.send(std::move(*event)) == platform::TrySendResult::Closed) return;
    }
  });
  auto collector = platform::spawn([forward_rx = std::move(forward_rx)](
                                       const platform::CancellationToken& collect_token) mutable {
    return collect(forward_rx, collect_token);
  });

  std::vector<tessel_types::AgentMessage> messages;
  messages.push_back(tessel_agent::user_text_message(std::move(prompt)));
  auto prompted = harness->prompt_with_messages(std::move(messages));
  // A refused prompt may never produce the idle change that ends the collector, so both tasks are
  // aborted here instead of joined.
  if (!prompted) {
    forwarder.abort();
    collector.abort();
    if (auto* agent = std::get_if<tessel_types::HarnessError::Agent>(&prompted.error().value)) {
      return std::unexpected(std::move(agent->error));
    }
    return std::unexpected(AgentError::Internal{"sub-agent prompt failed: " + prompted.error().to_string()});
  }
  // The prompt's return does not mean that the collector has read all forwarded events; joining it
  // makes the tally complete before it is used.
  auto collected = collector.join();
  // Nothing after the run's end matters to the result: let the forwarder go now rather than at
  // the harness's release.
  forwarder.abort();
  if (!collected) return std::unexpected(AgentError::Internal{"event collection task panicked"});
  // The prompt succeeds also when the run was aborted or its loop reported an error: what the
  // child produced until then is no result. Where the collector lost the run's end (it fell
  // behind), the token and the harness's last error tell.
  if (collected->aborted.value_or(token.is_cancelled())) return std::unexpected(AgentError(AgentError::Aborted{}));
  if (collected->error) return std::unexpected(std::move(*collected->error));
  if (auto last_error = harness->state().last_error) return std::unexpected(AgentError::Internal{std::move(*last_error)});
  // Only the presence of a final answer is tested, so an empty one still wins over the streamed
  // text.
  return SubAgentResult{
      .output = collected->final_answer ? std::move(*collected->final_answer) : std::move(collected->streamed_text),
      .tool_calls = collected->tool_calls,
      .session_id = agent_id,
      .usage = harness->usage(),
  };
}

// The error_code overload reports failure without throwing, for instance when the current
// directory has been deleted; "." is then used.
std::filesystem::path current_dir_or_dot() {
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  return error ? std::filesystem::path(".") : current;
}

}  // namespace

// Every step that can return an error comes before the first registration on the bus, so a failed
// start has no token or table row to undo. Keep new fallible steps above that point.
std::expected<std::pair<SubAgentHandle, std::string>, AgentError> HarnessSubAgentSpawner::spawn_inner(
    const SpawnOptions& options) const {
  std::string model = model_;
  ProviderHandle provider = provider_;
  if (options.provider) {
    const ProviderAlias* alias = nullptr;
    for (const auto& candidate : provider_aliases_) {
      if (candidate.name == *options.provider) {
        alias = &candidate;
        break;
      }
    }
    if (!alias) return std::unexpected(AgentError::Internal{"unknown provider alias: " + *options.provider});
    model = alias->model;
    provider = alias->provider;
  }

  const std::filesystem::path working_dir = options.working_dir ? *options.working_dir : current_dir_or_dot();
  auto env = env_factory_->create(working_dir);
  if (!env) return std::unexpected(std::move(env.error()));
  // A bus closed meanwhile makes no session: its parent has ended.
  if (bus_->is_closed()) return std::unexpected(AgentError(AgentError::Aborted{}));
  auto session = session_factory_->create(sessions_dir_, model);
  if (!session) return std::unexpected(std::move(session.error()));
  std::string agent_id = session->session_id;

  HarnessBuilder builder(model);
  // A factory that returns null leaves the child without this plugin.
  if (child_plugin_factory_) {
    if (auto plugin = child_plugin_factory_(working_dir, bus_, agent_id)) builder = std::move(builder).install(*plugin);
  }
  builder = std::move(builder).provider(model, provider);
  builder = std::move(builder).convert_to_llm(std::make_shared<tessel_loop::DefaultConvertToLlm>(
      tessel_loop::DefaultConvertToLlm().with_custom_converter(std::make_shared<MainMessageConverter>())));
  // Tests the pointer and then the function in it, since calling an empty std::function throws.
  if (customize_builder_ && *customize_builder_) builder = (*customize_builder_)(std::move(builder));
  builder = std::move(builder).hooks(child_hooks_);
  if (auto parent_cost = bus_->parent_cost_counter()) {
    builder = std::move(builder).parent_cost_counter(std::move(parent_cost));
  }

  auto harness = std::move(builder).build_with_session(*env, tessel_agent::session::Session(session->storage));
  if (!harness) {
    return std::unexpected(AgentError::Internal{"failed to build sub-agent harness: " + harness.error().to_string()});
  }

  // Context "A" with prompt "B" gives "Context:", "A", a "---" separator and "B", set apart by
  // line breaks. An empty context that is present still adds the heading.
  std::string prompt = options.context ? "Context:\n" + *options.context + "\n\n---\n\n" + options.prompt
                                       : options.prompt;

  platform::CancellationToken token;
  // Comes before the run starts: if the bus was closed during the build, registering cancels the
  // token at once and the child begins with a cancelled token instead of escaping the close.
  bus_->register_subagent_abort(agent_id, token);
  // The row must exist before the run starts, so that messages and status updates for this id find
  // it however early they come.
  bus_->register_agent(agent_id, AgentEntry{.status = AgentStatus::Running{}, .harness = *harness, .is_parent = false});
  auto run = platform::spawn([harness = *harness, prompt = std::move(prompt), agent_id, token]() mutable {
    auto outcome = run_child(harness, std::move(prompt), agent_id, token);
    // Drops the run's own share of the harness before the task ends; the table row keeps its share
    // until it is detached.
    harness.reset();
    return outcome;
  });
  return std::pair(SubAgentHandle{token, std::move(run)}, std::move(agent_id));
}

}  // namespace tessel_runtime::spawn
