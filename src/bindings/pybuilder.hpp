#pragma once
// The Python class `HarnessBuilder`: a fluent face on the core builder, and the thinking-level
// parser it shares with `AgentHarness.set_thinking_level`.

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "bindings/held_refs.hpp"
#include "tessel_runtime/builder.hpp"
#include "tessel_types/thinking_level.hpp"

namespace bindings {

// Backs `korvo.HarnessBuilder`.
struct PyHarnessBuilder {
  // Empty once `build()` took it ("consumed").
  std::optional<tessel_runtime::HarnessBuilder> builder;
  // Filled only by `env()`, emptied by `build()`.
  tessel_runtime::EnvHandle env;
  // A build is waiting with the interpreter lock released; every other call is refused meanwhile.
  bool building = false;
  // The handles of the extension objects the pending builder holds.
  HeldRefs held{};
  bool sole_holder() const { return builder.has_value() && !building; }
};

pybind11::object make_harness_builder_class(pybind11::module_& module);

// "off", "minimal", "low", "medium", "high", "xhigh" in any letter case, or "budget:<tokens>";
// anything else raises ValueError with the texts the builder documents.
tessel_types::ThinkingLevel parse_thinking_level(pybind11::handle text);

}  // namespace bindings
