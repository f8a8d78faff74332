#pragma once
// The built-in "json_transform" executor: takes a source value (the config's "input", or the
// previous step's structured value or output text), then projects it by "fields" (output key to
// a pointer, a pointer with a default, or a literal) or by one "pointer", or passes it whole.
//
// Config keys: "source" ("auto", "config.input", "prev_result.structured", "prev_result.output";
// a non-string counts as absent), "input", "fields", "pointer", "include_nulls" (default true; a
// non-boolean counts as absent). Pointers follow RFC 6901 (platform/json/pointer.hpp). The output
// is the compact JSON text of the resulting value, which is also the structured value.

#include "platform/json/value.hpp"
#include "tessel_runtime/workflow/executor/step_executor.hpp"

namespace tessel_runtime::workflow::executor {

class JsonTransformExecutor final : public StepExecutor {
 public:
  // Reads the step's config and the previous result; never waits.
  ExecutorResult<StepResult> execute(const ExecutorCtx& ctx) const override;
  bool completes_at_once() const override { return true; }
};

// The transform itself: `config` is nullptr for a step without one.
ExecutorResult<platform::json::Value> json_transform(const platform::json::Value* config, const StepResult* prev_result);

}  // namespace tessel_runtime::workflow::executor
