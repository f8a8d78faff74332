/*
 * Reads and writes workflow definitions as JSON and gives uniform access to the fields both kinds
 * of step share. When a workflow is read, its record hands the steps to read_steps, which takes
 * each one in either accepted form and then turns it into a Step, so the older form never leaves
 * this code. Writing relies on the records in the header alone.
 */
#include "tessel_runtime/workflow/model.hpp"

#include "platform/json/json.hpp"

namespace tessel_runtime::workflow {

namespace {

// The older step form: an LLM step without "kind", refusing every key it does not name.
struct LegacyLlmStep {
  std::string id;
  std::string name;
  std::string prompt;
  std::vector<std::string> allowed_tools;
};

// A step in either form. The step's value is captured once and both forms read that capture, so
// its text is parsed only once; the reasons of the two failed forms are never reported.
struct StepCompat {
  std::variant<Step, LegacyLlmStep> value;
};

// Refusing unknown keys keeps a step with an unrecognised "kind" from passing as an older LLM
// step: with "id", "name" and "prompt" present it would otherwise be accepted and its "kind"
// ignored.
auto json_record(platform::json::Tag<LegacyLlmStep>) {
  namespace json = platform::json;
  return json::record<LegacyLlmStep>("LegacyLlmStep", json::field("id", &LegacyLlmStep::id),
                                     json::field("name", &LegacyLlmStep::name),
                                     json::field("prompt", &LegacyLlmStep::prompt),
                                     json::field("allowed_tools", &LegacyLlmStep::allowed_tools).or_default())
      .refuse_unknown_keys();
}

auto json_record(platform::json::Tag<StepCompat>) { return platform::json::untagged<StepCompat>("StepCompat"); }

// Empties its argument by moving. The two nullopt values are `structured` and `policy`, which the
// older form cannot express.
Step from_compat(StepCompat&& compat) {
  if (auto* tagged = std::get_if<Step>(&compat.value)) return std::move(*tagged);
  auto& legacy = std::get<LegacyLlmStep>(compat.value);
  return Step{Step::Llm{std::move(legacy.id), std::move(legacy.name), std::move(legacy.prompt),
                        std::move(legacy.allowed_tools), std::nullopt, std::nullopt}};
}

// The caller passes one member pointer per kind and the kind held decides which is used. The
// reference returned points into `step` and must not outlive it.
template <class Field>
const Field& common(const Step& step, Field Step::Llm::*llm, Field Step::Executor::*executor) {
  if (const auto* held = std::get_if<Step::Llm>(&step.value)) return held->*llm;
  return std::get<Step::Executor>(step.value).*executor;
}

}  // namespace

// A defaulted comparison would not use json::same for `config`. Presence is compared first, so
// `*right.config` is read only when both sides hold a value; two absent configs are equal.
bool operator==(const Step::Executor& left, const Step::Executor& right) {
  const bool same_config = left.config.has_value() == right.config.has_value() &&
                           (!left.config || platform::json::same(*left.config, *right.config));
  return same_config && left.id == right.id && left.name == right.name && left.executor_name == right.executor_name &&
         left.policy == right.policy;
}

const std::string& Step::id() const { return common(*this, &Llm::id, &Executor::id); }
const std::string& Step::name() const { return common(*this, &Llm::name, &Executor::name); }
const std::optional<StepExecutionPolicy>& Step::policy() const {
  return common(*this, &Llm::policy, &Executor::policy);
}

// Reads into a local vector first, so a failed read leaves `steps` as it was; a successful one
// replaces its contents rather than adding to them.
bool model_detail::read_steps(platform::json::Input& in, std::vector<Step>& steps) {
  std::vector<StepCompat> read;
  if (!platform::json::Codec<std::vector<StepCompat>>::read(in, read)) return false;
  steps.clear();
  steps.reserve(read.size());
  for (StepCompat& step : read) steps.push_back(from_compat(std::move(step)));
  return true;
}

std::string write_workflow(const Workflow& workflow) { return platform::json::to_text(workflow); }

platform::json::MeasuredText write_measured_workflow(const Workflow& workflow) {
  return platform::json::to_measured_text(workflow);
}

std::expected<Workflow, platform::json::Error> read_workflow(std::string_view bytes) {
  return platform::json::from_text<Workflow>(bytes);
}

std::expected<EdgeCondition, platform::json::Error> read_edge_condition(const platform::json::Value& value) {
  return platform::json::from_value<EdgeCondition>(value);
}

}  // namespace tessel_runtime::workflow
