/*
 * Picks one source value, then reshapes it into the step's result. The source is settled before
 * any projection is read, so a step whose fields are all literals still fails when it has no
 * source. After that "fields" takes precedence over "pointer", and with neither the source passes
 * through whole. Errors travel back unchanged through each level to execute, which wraps only a
 * successful value.
 */
#include "tessel_runtime/workflow/executor/json_transform.hpp"

#include <string>

#include "platform/json/pointer.hpp"

namespace tessel_runtime::workflow::executor {

namespace {

using platform::json::Value;

ExecutorResult<Value> source_value(const Value& config, const StepResult* prev) {
  const Value* source = config_member(config, "source");
  const std::string mode = source != nullptr && source->is_string() ? source->get<std::string>() : "auto";
  const Value* input = config_member(config, "input");
  if (mode == "auto") {
    if (input != nullptr) return *input;
    // Output text becomes a JSON string and is not parsed, so a pointer such as "/a" finds nothing
    // in it.
    if (prev != nullptr) return prev->structured ? *prev->structured : Value(prev->output);
    return executor_failure("json_transform requires config.input or a previous result");
  }
  if (mode == "config.input") {
    if (input != nullptr) return *input;
    return executor_failure("json_transform source config.input requires input");
  }
  if (mode == "prev_result.structured") {
    if (prev != nullptr && prev->structured) return *prev->structured;
    return executor_failure("json_transform requires prev_result.structured");
  }
  if (mode == "prev_result.output") {
    if (prev != nullptr) return Value(prev->output);
    return executor_failure("json_transform requires prev_result.output");
  }
  return executor_failure("json_transform source '" + mode + "' is not supported");
}

ExecutorResult<Value> at_pointer(const Value& source, const std::string& pointer) {
  const Value* found = platform::json::resolve_pointer(source, pointer);
  if (found == nullptr) return executor_failure("json_transform pointer '" + pointer + "' not found");
  // Returns a copy, because the found value lies inside the source, which json_transform holds
  // only for the length of its call. With {"a":[5,7]}, "/a/1" gives 7.
  return *found;
}

ExecutorResult<Value> field_value(const Value& source, const Value& spec) {
  // A bare string is read as a pointer, so a literal string has to be written as {"value":
  // "text"}. Numbers, booleans, nulls and arrays stand for themselves.
  if (spec.is_string()) return at_pointer(source, spec.get<std::string>());
  if (!spec.is_object()) return spec;
  if (const Value* pointer = config_member(spec, "pointer")) {
    if (!pointer->is_string()) return executor_failure("json_transform field pointer must be a string");
    const Value* found = platform::json::resolve_pointer(source, pointer->get_ref<const std::string&>());
    // The default replaces only a pointer that finds nothing; a null that is found is returned as
    // null.
    if (found != nullptr) return *found;
    if (const Value* fallback = config_member(spec, "default")) return *fallback;
    return executor_failure("json_transform pointer '" + pointer->get<std::string>() + "' not found");
  }
  if (const Value* literal = config_member(spec, "value")) return *literal;
  // An object with neither "pointer" nor "value" is itself the literal, so {"a": 1} is output as
  // it stands, and so is one holding only "default".
  return spec;
}

}  // namespace

ExecutorResult<Value> json_transform(const Value* config_or_null, const StepResult* prev_result) {
  // Must outlive the reference below, which binds to it when the step has no config.
  const Value empty = Value::object();
  const Value& config = config_or_null != nullptr ? *config_or_null : empty;
  if (!config.is_object()) return executor_failure("json_transform config must be an object");
  auto source = source_value(config, prev_result);
  if (!source) return source;

  if (const Value* fields = config_member(config, "fields")) {
    if (!fields->is_object()) return executor_failure("json_transform.fields must be an object");
    const Value* include = config_member(config, "include_nulls");
    const bool include_nulls = include == nullptr || !include->is_boolean() || include->get<bool>();
    Value output = Value::object();
    for (const auto& [key, spec] : fields->items()) {
      auto value = field_value(*source, spec);
      // The first field that fails ends the transform, and the fields already gathered are
      // dropped.
      if (!value) return value;
      // Tests the final value, so a null from a default or a literal is left out as well. Only the
      // field's own value is looked at; nulls nested inside it stay.
      if (value->is_null() && !include_nulls) continue;
      output[key] = std::move(*value);
    }
    return output;
  }
  if (const Value* pointer = config_member(config, "pointer")) {
    if (!pointer->is_string()) return executor_failure("json_transform.pointer must be a string");
    return at_pointer(*source, pointer->get<std::string>());
  }
  return source;
}

ExecutorResult<StepResult> JsonTransformExecutor::execute(const ExecutorCtx& ctx) const {
  auto output = json_transform(ctx.step_config(), ctx.prev_result);
  if (!output) return std::unexpected(std::move(output.error()));
  return executor_result(std::move(*output));
}

}  // namespace tessel_runtime::workflow::executor
