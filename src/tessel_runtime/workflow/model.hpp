#pragma once
// The workflow definition: the graph a workflow engine runs (steps, directed edges between them,
// the step where a run begins), with its JSON form, the task store's plan.json.
//
// Written compactly, keys in declaration order, absent optionals left out, steps always in the
// tagged form ("kind":"llm" or "executor"). Read from JSON text (bytes: strings must be valid
// UTF-8): keys in any order, unknown keys ignored, nulls of optional keys absent, a repeated key
// refused, each record also as an array of its fields in order. A step is read in the tagged form,
// else in the older form without "kind" (only "id", "name", "prompt", "allowed_tools" allowed);
// whatever is wrong inside a step is reported only as "data did not match any variant of untagged
// enum StepCompat". The readers check the JSON shape only; validation checks the rest.
//
// Nesting: documents are read at most 127 levels of arrays and objects deep; a deeper one fails
// with "recursion limit exceeded" (the JSON reader's limit), which also bounds the condition
// trees inside.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/output.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "tessel_runtime/workflow/condition.hpp"

namespace tessel_runtime::workflow {

// Reuse of an earlier result of the same step.
struct StepCache {
  std::string key_pointer;  // into the run's context variables; the value found is the cache key
  std::optional<std::uint64_t> ttl_secs;
  friend bool operator==(const StepCache&, const StepCache&) = default;
};

// Every field optional: absent means the engine's default. Bounds are validation's.
struct StepExecutionPolicy {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::uint64_t> retry_backoff_ms;
  std::optional<StepCache> cache;
  friend bool operator==(const StepExecutionPolicy&, const StepExecutionPolicy&) = default;
};

struct Step {
  // A step performed by a fresh agent.
  struct Llm {
    std::string id;
    std::string name;
    std::string prompt;
    // Tools the step's agent may call besides those the tool gate always allows; may be empty.
    std::vector<std::string> allowed_tools;
    std::optional<bool> structured;  // true: the step must deliver a JSON object result
    std::optional<StepExecutionPolicy> policy;
    friend bool operator==(const Llm&, const Llm&) = default;
  };
  // A step performed by the executor registered under `executor_name`.
  struct Executor {
    std::string id;
    std::string name;
    std::string executor_name;
    std::optional<platform::json::Value> config;  // any JSON value, handed to the executor
    std::optional<StepExecutionPolicy> policy;
    friend bool operator==(const Executor& left, const Executor& right);
  };

  std::variant<Llm, Executor> value;

  // The three fields both kinds carry.
  const std::string& id() const;
  const std::string& name() const;
  const std::optional<StepExecutionPolicy>& policy() const;

  friend bool operator==(const Step&, const Step&) = default;
};

struct EdgeCondition {
  // Meaningful only to a judge supplied by the user.
  struct Label {
    std::string text;
    friend bool operator==(const Label&, const Label&) = default;
  };
  // Evaluated by the edge-condition judge against the finished step's structured output.
  std::variant<Label, ConditionExpr> value;
  friend bool operator==(const EdgeCondition&, const EdgeCondition&) = default;
};

struct Edge {
  std::string from;
  std::string to;
  std::optional<EdgeCondition> condition;  // absent: unconditional
  friend bool operator==(const Edge&, const Edge&) = default;
};

struct Workflow {
  std::vector<Step> steps;  // in definition order
  std::vector<Edge> edges;  // in definition order
  std::string entry_step;
  friend bool operator==(const Workflow&, const Workflow&) = default;
};

// The compact JSON text of the definition. Cannot fail.
std::string write_workflow(const Workflow& workflow);
// The same, with how deeply it nests.
platform::json::MeasuredText write_measured_workflow(const Workflow& workflow);

// Reads a definition from JSON bytes; failures end with " at line {} column {}". Nothing of a
// failed read is returned.
std::expected<Workflow, platform::json::Error> read_workflow(std::string_view bytes);

// Reads an edge condition from a JSON value: a string is a label (the empty one too), anything
// else must be a condition expression. Fails only with "data did not match any variant of
// untagged enum EdgeCondition".
std::expected<EdgeCondition, platform::json::Error> read_edge_condition(const platform::json::Value& value);

// ---- JSON forms

// The step in its tagged form, the only form written.
inline auto json_record(platform::json::Tag<Step>) {
  namespace json = platform::json;
  using Llm = Step::Llm;
  using Executor = Step::Executor;
  return json::tagged<Step>(
      "TaggedStep", "kind",
      json::alternative<Llm>("llm", "Llm", json::field("id", &Llm::id), json::field("name", &Llm::name),
                             json::field("prompt", &Llm::prompt),
                             json::field("allowed_tools", &Llm::allowed_tools).or_default(),
                             json::field("structured", &Llm::structured).or_default(),
                             json::field("policy", &Llm::policy).or_default()),
      json::alternative<Executor>("executor", "Executor", json::field("id", &Executor::id),
                                  json::field("name", &Executor::name),
                                  json::field("executor_name", &Executor::executor_name),
                                  json::field("config", &Executor::config).or_default(),
                                  json::field("policy", &Executor::policy).or_default()));
}

inline auto json_record(platform::json::Tag<StepExecutionPolicy>) {
  namespace json = platform::json;
  using P = StepExecutionPolicy;
  return json::record<P>("StepExecutionPolicy", json::field("timeout_ms", &P::timeout_ms).or_default(),
                         json::field("max_attempts", &P::max_attempts).or_default(),
                         json::field("retry_backoff_ms", &P::retry_backoff_ms).or_default(),
                         json::field("cache", &P::cache).or_default());
}

inline auto json_record(platform::json::Tag<StepCache>) {
  namespace json = platform::json;
  return json::record<StepCache>("StepCache", json::field("key_pointer", &StepCache::key_pointer),
                                 json::field("ttl_secs", &StepCache::ttl_secs).or_default());
}

inline auto json_record(platform::json::Tag<EdgeCondition::Label>) {
  return platform::json::transparent(&EdgeCondition::Label::text);
}

inline auto json_record(platform::json::Tag<EdgeCondition>) {
  return platform::json::untagged<EdgeCondition>("EdgeCondition");
}

inline auto json_record(platform::json::Tag<Edge>) {
  namespace json = platform::json;
  return json::record<Edge>("Edge", json::field("from", &Edge::from), json::field("to", &Edge::to),
                            json::field("condition", &Edge::condition).or_default());
}

namespace model_detail {
bool read_steps(platform::json::Input& in, std::vector<Step>& steps);
}

inline auto json_record(platform::json::Tag<Workflow>) {
  namespace json = platform::json;
  return json::record<Workflow>("Workflow", json::field("steps", &Workflow::steps).read_with(&model_detail::read_steps),
                                json::field("edges", &Workflow::edges),
                                json::field("entry_step", &Workflow::entry_step));
}

}  // namespace tessel_runtime::workflow
