#pragma once
// Approval rules from Python: predicates, the fluent `RuleChainBuilder`, `RuleChain`, and
// `create_rule_approval_hook`, which turns a chain into a before-tool-call `Hook`. Rules are
// evaluated natively; no Python runs when a tool call is checked.

#include <pybind11/pybind11.h>

namespace bindings {

pybind11::object make_predicate_class(pybind11::module_& module);
pybind11::object make_rule_chain_class(pybind11::module_& module);
pybind11::object make_rule_chain_builder_class(pybind11::module_& module);
pybind11::object make_create_rule_chain(pybind11::module_& module);
pybind11::object make_create_contains_predicate(pybind11::module_& module);
pybind11::object make_create_regex_field_predicate(pybind11::module_& module);
pybind11::object make_create_number_range_predicate(pybind11::module_& module);
pybind11::object make_create_rate_limit_predicate(pybind11::module_& module);
pybind11::object make_create_rule_approval_hook(pybind11::module_& module);

}  // namespace bindings
