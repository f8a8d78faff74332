/*
 * Python callables serve here as the agent harness's hooks. A factory wraps a callable, builds the
 * hook class for its kind and returns it inside a PyHookWrapper, whose push_into files it in the
 * matching harness list. When the harness calls a hook, the hook copies what it was given, runs
 * the callable through call_hook with a dict and parses the answer in the same work, so a raised
 * exception and a malformed answer end alike as a failed outcome. Each hook then settles the
 * failure its own way: a log line, a default decision or an AgentError for the run.
 */
#include "bindings/pyhooks.hpp"

#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/pycallback.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/registry.hpp"
#include "bindings/value_conv.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "tessel_types/thinking_level.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

using platform::json::Value;
using namespace tessel_types;

constexpr const char* kHooksTarget = "korvo::pyhooks";

// Logs a call of a hook's callable that gave no answer. One given up because the run that asked
// it ended is no failure of the hook: it is told at info level, by the hook's name. `names_join`:
// the hook tells a failed blocking task apart ("<hook> join error: ").
void report_failure(const std::string& hook, const CallbackFailure& failure, bool names_join) {
  if (failure.given_up) {
    KORVO_LOG_INFO(kHooksTarget, hook + " given up: its run ended while the callable ran, which runs on to its end "
                                        "with its answer dropped");
    return;
  }
  // The join wording needs both the hook's consent and a failed join. With text "x" and
  // join_failed set, ShouldStopHook (names_join true) logs "ShouldStopHook join error: x", while
  // BeforeTurnHook (false) logs "BeforeTurnHook error: x".
  KORVO_LOG_WARN(kHooksTarget, hook + (names_join && failure.join_failed ? " join error: " : " error: ") + failure.text);
}

// A missing text becomes None and not an empty str, so the callable can tell the two apart. Both
// branches are spelled as py::object because the conditional operator needs one common type.
py::object optional_str(const std::optional<std::string>& text) {
  return text ? py::object(py::str(*text)) : py::object(py::none());
}

// Zero is a number like any other here: a set 0 reaches Python as 0, and only an unset optional
// becomes None.
template <typename Number>
py::object optional_int(const std::optional<Number>& number) {
  return number ? py::object(py::int_(*number)) : py::object(py::none());
}

// Builds a list of two-element [name, value] lists. A dict would fold a repeated header name into
// one entry.
py::list header_list(const HeaderList& headers) {
  py::list list;
  for (const auto& [name, value] : headers) {
    py::list pair;
    pair.append(py::str(name));
    pair.append(py::str(value));
    list.append(std::move(pair));
  }
  return list;
}

// An assistant message in its standalone JSON form.
Value assistant_value(const AssistantMessage& message) { return platform::json::to_value(message); }

// A failed tool gives a plain str and a successful one a dict, so the callable needs the
// "result_ok" entry set beside it to know which it holds.
py::object outcome_result(const ToolOutcome& outcome) {
  if (outcome) return tool_result_to_dict(*outcome);
  return py::str(outcome.error().to_string());
}

// The text form of a string value, compared exactly; nothing for any other value.
std::optional<std::string> exact_text(py::handle value) {
  // This accepts subclasses of str too. Anything else, None included, comes back as nullopt
  // without a Python error being raised, which lets callers use it both to probe for the short
  // form of a decision and to skip a field of the wrong type.
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  return std::string(utf8_text(value));
}

// A decision dict's "action": ValueError "missing 'action'", TypeError when it is not a str.
std::string action_of(const py::dict& dict) {
  if (!dict.contains("action")) throw py::value_error("missing 'action'");
  py::object action = dict["action"];
  if (!PyUnicode_Check(action.ptr())) throw cast_error(action, "str");
  return std::string(utf8_text(action));
}

// The object is checked and borrowed, never converted: a list of pairs, which Python's dict()
// would accept, is refused with a cast error. The borrow takes its own reference, so the returned
// dict stays valid when the caller's handle goes.
py::dict decision_dict(py::handle value) {
  if (!PyDict_Check(value.ptr())) throw cast_error(value, "dict");
  return py::reinterpret_borrow<py::dict>(value);
}

// Reads the whole list or throws, so no partly read list gets out. The flag picks the Python
// exception class: before_run answers ask for TypeError and transformed contexts for RuntimeError,
// with the prefix put before the converter's message.
std::vector<AgentMessage> read_messages(const Value& value, bool as_type_error, const char* prefix) {
  auto messages = platform::json::from_value<std::vector<AgentMessage>>(value);
  if (messages) return std::move(*messages);
  throw python_error(as_type_error ? PyExc_TypeError : PyExc_RuntimeError, prefix + messages.error().message());
}

// The denial a failed approval hook stands in with: the model is told why nothing ran.
ToolResult failed_approval_result() {
  ToolResult result;
  result.content.push_back(ContentBlock::Text{"tool call denied: the approval hook failed"});
  return result;
}

// Takes a bare str for decisions that need no data and a dict with "action" for the rest. Nothing
// is guessed: the comparison is exact, so "Allow" throws ValueError, and because this runs inside
// the hook's work, on_call turns that into a denial.
BeforeToolCallDecision parse_before_tool_call_decision(py::handle value) {
  if (auto text = exact_text(value)) {
    if (*text == "allow") return BeforeToolCallDecision::Allow{};
    // The bare word carries an empty result. To tell the model something, the callable must use
    // the dict form, where "result" is required.
    if (*text == "deny") return BeforeToolCallDecision::Deny{ToolResult{}};
    // "modify" is a known word that lacks its data, so it gets its own message instead of "unknown
    // decision".
    if (*text == "modify") throw py::value_error("action 'modify' requires a dict with 'args'");
    throw python_error(PyExc_ValueError, "unknown decision: " + *text);
  }
  py::dict dict = decision_dict(value);
  const std::string action = action_of(dict);
  if (action == "allow") return BeforeToolCallDecision::Allow{};
  if (action == "modify") {
    if (!dict.contains("args")) throw py::value_error("missing 'args'");
    // The conversion is strict here: arguments that cannot become JSON raise, and the call is
    // denied rather than run with its old arguments.
    return BeforeToolCallDecision::Modify{pyobject_to_value(dict["args"])};
  }
  if (action == "deny") {
    if (!dict.contains("result")) throw py::value_error("missing 'result'");
    return BeforeToolCallDecision::Deny{parse_tool_result_from_value(pyobject_to_value(dict["result"]))};
  }
  throw python_error(PyExc_ValueError, "unknown action: " + action);
}

// A Python value as JSON, or nothing when it does not convert (the error is dropped).
std::optional<Value> lenient_value(py::handle value) {
  // Two handlers are needed because pybind11's builtin exceptions, such as type_error, do not
  // derive from error_already_set. Catching error_already_set leaves no Python error pending,
  // since the exception object took it over when it was made. Other C++ exceptions still pass
  // through.
  try {
    return pyobject_to_value(value);
  } catch (py::error_already_set&) {
    return std::nullopt;
  } catch (py::builtin_exception&) {
    return std::nullopt;
  }
}

// Strict about the action but lenient about a patch's fields: a field of the wrong shape is left
// out and the others still count. For example {"action": "patch", "content": "x", "terminate":
// True} gives a patch with only terminate set, as "x" becomes a JSON string and not an array.
AfterToolCallDecision parse_after_tool_call_decision(py::handle value) {
  if (auto text = exact_text(value)) {
    if (*text == "passthrough") return AfterToolCallDecision::Passthrough{};
    if (*text == "patch") throw py::value_error("action 'patch' requires a dict");
    throw python_error(PyExc_ValueError, "unknown decision: " + *text);
  }
  py::dict dict = decision_dict(value);
  const std::string action = action_of(dict);
  if (action == "passthrough") return AfterToolCallDecision::Passthrough{};
  if (action != "patch") throw python_error(PyExc_ValueError, "unknown action: " + action);
  AfterToolCallDecision::Patch patch;
  if (dict.contains("content")) {
    // The array check comes before the typed read, and a list with a block that does not parse
    // leaves content unset as a whole.
    if (auto content = lenient_value(dict["content"]); content && content->is_array()) {
      if (auto blocks = platform::json::from_value<std::vector<ContentBlock>>(*content)) patch.content = std::move(*blocks);
    }
  }
  if (dict.contains("details")) {
    if (auto details = lenient_value(dict["details"])) patch.details = std::move(*details);
  }
  if (dict.contains("terminate")) {
    py::object terminate = dict["terminate"];
    // Only a real bool counts, so 1 or "yes" is ignored. True and False are single objects in
    // Python, which makes the pointer comparison enough.
    if (PyBool_Check(terminate.ptr())) patch.terminate = terminate.ptr() == Py_True;
  }
  return patch;
}

// The limit passed is the type's own maximum, so this sets no tighter cap on a token count. The
// name is handed on for the error message.
std::uint64_t non_negative(py::handle value, const char* name) {
  return unsigned_argument(value, name, std::numeric_limits<std::uint64_t>::max());
}

// Works like the tool-call parser, with estimated_tokens added as the stand-by for an override
// that does not say how large the history was. Every malformed answer throws, and before_compact
// then proceeds as if the callable had not been asked.
BeforeCompactDecision parse_before_compact_decision(py::handle value, std::uint64_t estimated_tokens) {
  if (auto text = exact_text(value)) {
    if (*text == "proceed") return BeforeCompactDecision::Proceed{};
    if (*text == "skip") return BeforeCompactDecision::Skip{};
    if (*text == "compact") return BeforeCompactDecision::Compact{};
    if (*text == "override") throw py::value_error("action 'override' requires a dict with 'summary'");
    throw python_error(PyExc_ValueError, "unknown decision: " + *text);
  }
  py::dict dict = decision_dict(value);
  const std::string action = action_of(dict);
  if (action == "proceed") return BeforeCompactDecision::Proceed{};
  if (action == "skip") return BeforeCompactDecision::Skip{};
  if (action == "compact") return BeforeCompactDecision::Compact{};
  if (action != "override") throw python_error(PyExc_ValueError, "unknown action: " + action);
  if (!dict.contains("summary")) throw py::value_error("missing 'summary'");
  // The summary must read as one full message. Its JSON error is reworded as a ValueError, so the
  // text names the field at fault.
  auto summary = platform::json::from_value<AgentMessage>(pyobject_to_value(dict["summary"]));
  if (!summary) throw python_error(PyExc_ValueError, "invalid summary: " + summary.error().message());
  if (!dict.contains("first_kept_entry")) {
    throw py::value_error("missing 'first_kept_entry' \u2014 must be one of ctx['entry_ids']");
  }
  py::object first = dict["first_kept_entry"];
  if (!PyUnicode_Check(first.ptr())) throw cast_error(first, "str");
  // The text is parsed back into an EntryId, the reverse of the to_string that before_compact
  // applied to the ids it showed the callable.
  auto entry = EntryId::from_str(std::string(utf8_text(first)));
  if (!entry) throw python_error(PyExc_ValueError, "invalid first_kept_entry: " + entry.error());
  // The two counts start at their defaults and are replaced only when their keys are present. With
  // an estimate of 90000 and a dict holding just "tokens_after": 12000, the override carries 90000
  // and 12000; without that key it carries 90000 and 0.
  BeforeCompactDecision::Override override_decision{std::move(*summary), *entry, estimated_tokens, 0};
  if (dict.contains("tokens_before")) override_decision.tokens_before = non_negative(dict["tokens_before"], "tokens_before");
  if (dict.contains("tokens_after")) override_decision.tokens_after = non_negative(dict["tokens_after"], "tokens_after");
  return override_decision;
}

// None means no change and gives an untouched directive, and a missing key leaves its field as it
// was constructed. A model, thinking level or tool list of the wrong type is skipped silently,
// whereas a bad temperature throws and so fails the run through prepare.
NextTurnDirective parse_next_turn_directive(py::handle value) {
  NextTurnDirective directive;
  if (value.is_none()) return directive;
  py::dict dict = decision_dict(value);
  if (dict.contains("model")) {
    if (auto model = exact_text(dict["model"])) directive.model = std::move(*model);
  }
  if (dict.contains("thinking_level")) {
    py::object level = dict["thinking_level"];
    // Only a str is offered to parse_thinking_level, and a level it gives no result for is skipped
    // like a missing key.
    if (PyUnicode_Check(level.ptr())) {
      if (auto parsed = pyhooks::parse_thinking_level(level)) {
        directive.thinking_level = std::make_shared<const tessel_types::ThinkingLevel>(std::move(*parsed));
      }
    }
  }
  if (dict.contains("temperature")) {
    py::object temperature = dict["temperature"];
    // None is an answer of its own here: it assigns an empty optional, where a missing key assigns
    // nothing at all.
    if (temperature.is_none()) {
      directive.temperature = std::optional<float>();
    } else {
      // PyFloat_AsDouble reports failure by returning -1.0, which is also a possible value, so the
      // pending error has to be asked for as well. A temperature of -1 passes this test and goes
      // on to finite_float32, while "hot" gives -1.0 with an error set. Ints are accepted too.
      const double number = PyFloat_AsDouble(temperature.ptr());
      if (number == -1.0 && PyErr_Occurred()) {
        // The pending error must be cleared before the attribute lookup below, since Python code
        // should not be run with an error set. The TypeError thrown afterwards takes its place.
        PyErr_Clear();
        std::string name = "unknown";
        // Reading the type's name can itself raise. That error is dropped and the name stays
        // "unknown", so the callable's author still gets the message about the temperature.
        try {
          name = py::str(py::type::handle_of(temperature).attr("__name__")).cast<std::string>();
        } catch (py::error_already_set&) {
        }
        throw py::type_error("temperature must be a float, got " + name);
      }
      directive.temperature = std::optional<float>(finite_float32(number, "temperature"));
    }
  }
  if (dict.contains("active_tools")) {
    py::object tools = dict["active_tools"];
    // A str is a sequence in Python as well: without this test "grep" would become the tools g, r,
    // e and p. Lists and tuples pass; a Python set is no sequence and is ignored.
    if (!PyUnicode_Check(tools.ptr()) && !tools.is_none() && PySequence_Check(tools.ptr())) {
      // The set drops order and repeats, so ["read", "grep", "read"] gives two names. An empty
      // list gives an empty set that is still assigned, which is not the same as leaving the key
      // out.
      std::set<std::string> names;
      bool all_text = true;
      for (py::handle name : py::reinterpret_borrow<py::sequence>(tools)) {
        if (!PyUnicode_Check(name.ptr())) {
          all_text = false;
          break;
        }
        names.insert(std::string(utf8_text(name)));
      }
      // One entry that is not a str discards the whole list: ["read", 3] leaves active_tools
      // unassigned rather than narrowing the tools to "read".
      if (all_text) directive.active_tools = std::move(names);
    }
  }
  return directive;
}

// None stands for nothing to add. The two fields differ in strictness: messages that do not parse
// raise and fail the run, while a system prompt that is not a str counts as not given.
BeforeRunResult parse_before_run_result(py::handle value) {
  BeforeRunResult result;
  if (value.is_none()) return result;
  py::dict dict = decision_dict(value);
  if (dict.contains("additional_messages")) {
    result.additional_messages = read_messages(pyobject_to_value(dict["additional_messages"]), true, "additional_messages: ");
  }
  if (dict.contains("system_prompt")) result.system_prompt = exact_text(dict["system_prompt"]);
  return result;
}

// The answer replaces the context entirely, as it is read into a fresh AgentContext and nothing is
// carried over from the one shown. For the same reason None is not accepted here, unlike in
// parse_before_run_result: a callable with no changes must return the context itself.
AgentContext parse_agent_context(py::handle value) {
  py::dict dict = decision_dict(value);
  AgentContext context;
  if (dict.contains("system_prompt")) context.system_prompt = exact_text(dict["system_prompt"]);
  // A missing "messages" is passed on as a default Value, so the typed reader decides about it in
  // the same way as about a wrong one.
  const Value messages = dict.contains("messages") ? pyobject_to_value(dict["messages"]) : Value();
  context.messages = read_messages(messages, false, "");
  return context;
}

// Truthiness is not used: 1, "yes" or None raises, so a callable that forgets its return statement
// is not taken to have said False.
bool strict_bool(py::handle value) {
  if (!PyBool_Check(value.ptr())) throw cast_error(value, "bool");
  return value.ptr() == Py_True;
}

// A hook's call of its callable, waited for until the run that asks it gives the wait up
// (hook_wait_token): the callable then runs on to its end on its own and its answer is dropped.
template <typename Work>
auto call_hook(Work&& work) {
  // The token is fetched here, in the asking call, before the work is dispatched. What the work
  // returns becomes the outcome's value, and a failure arrives as a CallbackFailure.
  return dispatch_callback(std::forward<Work>(work), hook_wait_token());
}

// The hook classes: each holds its callback and nothing else.
class PyBeforeTurnHook final : public BeforeTurnHook {
 public:
  explicit PyBeforeTurnHook(CallbackPair callback) : callback_(std::move(callback)) {}
  void before_turn(const TurnSnapshot& snapshot, std::uint32_t turn_index) override {
    // Everything is captured by value, here and in the other hooks. A callable whose wait was
    // given up keeps running after this method has returned, when a reference to the snapshot
    // could already dangle.
    auto outcome = call_hook([callback = callback_, model = snapshot.model, prompt = snapshot.system_prompt,
                                      turn_index] {
      py::dict context;
      context["turn_index"] = turn_index;
      context["model"] = model;
      context["system_prompt"] = optional_str(prompt);
      call_callback_with_mode(callback, std::move(context));
      // The callable's own return value is dropped. The true only gives the outcome a value to
      // hold, so that its presence means success.
      return true;
    });
    if (!outcome) report_failure("BeforeTurnHook", outcome.error(), false);
  }

 private:
  CallbackPair callback_;
};

class PyAfterTurnHook final : public AfterTurnHook {
 public:
  explicit PyAfterTurnHook(CallbackPair callback) : callback_(std::move(callback)) {}
  void after_turn(const AfterTurnContext& given) override {
    // The messages are turned into JSON in the capture list, that is before the work is
    // dispatched. The work owns that copy and builds the Python objects from it.
    auto outcome = call_hook([callback = callback_, messages = messages_value(given.new_messages),
                                      turn_index = given.turn_index] {
      py::dict context;
      context["turn_index"] = turn_index;
      context["new_messages"] = value_to_pyobject(messages);
      call_callback_with_mode(callback, std::move(context));
      return true;
    });
    if (!outcome) report_failure("AfterTurnHook", outcome.error(), false);
  }

 private:
  CallbackPair callback_;
};

// Unlike the watching hooks, this one can stop the run: a failed callable is returned as an
// AgentError instead of being logged and passed over.
class PyBeforeRunHook final : public BeforeRunHook {
 public:
  explicit PyBeforeRunHook(CallbackPair callback) : callback_(std::move(callback)) {}
  std::expected<BeforeRunResult, AgentError> before_run(const BeforeRunContext& given) override {
    std::optional<std::string> prompt;
    // Builds an owned string from the context's optional, for the same reason that prompt_text is
    // copied into a std::string below.
    if (given.system_prompt) prompt.emplace(*given.system_prompt);
    auto outcome = call_hook([callback = callback_, text = std::string(given.prompt_text),
                                      messages = messages_value(given.initial_messages), prompt = std::move(prompt)] {
      py::dict context;
      context["prompt_text"] = text;
      context["initial_messages"] = value_to_pyobject(messages);
      context["system_prompt"] = optional_str(prompt);
      return parse_before_run_result(call_callback_with_mode(callback, std::move(context)));
    });
    if (outcome) return std::move(*outcome);
    return std::unexpected(failure_error("BeforeRunHook", outcome.error()));
  }

  // A hook given up for its run's end fails as that end does: the run is aborted, not broken.
  static AgentError failure_error(const std::string& hook, const CallbackFailure& failure) {
    if (failure.given_up) {
      report_failure(hook, failure, false);
      return AgentError::Aborted{};
    }
    // No log line is written on this path, because the error returned carries the text to the
    // caller. A failed join with text "x" reads "hook join failed: x". PyTransformContextHook and
    // PyPrepareNextTurnHook share this mapping.
    return AgentError::Internal{failure.join_failed ? "hook join failed: " + failure.text : failure.text};
  }

 private:
  CallbackPair callback_;
};

class PyAfterProviderResponseHook final : public AfterProviderResponseHook {
 public:
  explicit PyAfterProviderResponseHook(CallbackPair callback) : callback_(std::move(callback)) {}
  void after_response(const ProviderResponseInfo& info) override {
    // The whole info is copied, headers and usage included, so the work does not depend on the
    // caller's object.
    auto outcome = call_hook([callback = callback_, info] {
      py::dict context;
      context["status_code"] = optional_int(info.status_code);
      context["response_headers"] = header_list(info.response_headers);
      if (info.usage) {
        py::dict usage;
        usage["input_tokens"] = info.usage->input_tokens;
        usage["output_tokens"] = info.usage->output_tokens;
        usage["cache_read_tokens"] = info.usage->cache_read_tokens;
        usage["cache_creation_tokens"] = info.usage->cache_creation_tokens;
        usage["reasoning_tokens"] = info.usage->reasoning_tokens;
        context["usage"] = std::move(usage);
      } else {
        // The key is set even without usage, so a callable can read context["usage"] without a
        // KeyError and test it for None.
        context["usage"] = py::none();
      }
      context["latency_ms"] = info.latency_ms;
      context["model"] = optional_str(info.model);
      context["provider"] = optional_str(info.provider);
      call_callback_with_mode(callback, std::move(context));
      return true;
    });
    if (!outcome) report_failure("AfterProviderResponseHook", outcome.error(), false);
  }

 private:
  CallbackPair callback_;
};

// Only watches: the dict is built from a copy of the options and thrown away after the call, so
// changes the callable makes to it do not reach the request.
class PyBeforeProviderRequestHook final : public BeforeProviderRequestHook {
 public:
  explicit PyBeforeProviderRequestHook(CallbackPair callback) : callback_(std::move(callback)) {}
  void before_request(const StreamOptions& options) override {
    auto outcome = call_hook([callback = callback_, options] {
      py::dict context;
      context["timeout_ms"] = optional_int(options.timeout_ms);
      context["max_retries"] = optional_int(options.max_retries);
      context["max_retry_delay_ms"] = optional_int(options.max_retry_delay_ms);
      context["headers"] = header_list(options.headers);
      context["metadata"] = value_to_pyobject(options.metadata);
      context["cache_config"] = options.cache_config ? value_to_pyobject(*options.cache_config) : py::none();
      call_callback_with_mode(callback, std::move(context));
      return true;
    });
    if (!outcome) report_failure("BeforeProviderRequestHook", outcome.error(), false);
  }

 private:
  CallbackPair callback_;
};

// What both tool-call hooks show of the call.
struct CallCopy {
  // These are owned strings and JSON values, so that a CallCopy can move into work that outlives
  // the context it was made from.
  std::string tool_use_id;
  std::string tool_name;
  Value args;
  std::uint32_t turn_index;
  Value assistant_message;

  // This has to be const, because the lambdas that hold a CallCopy are not mutable and see their
  // captures as const. The callable gets its own Python objects: editing args in place changes
  // nothing, and only a returned "modify" does.
  void fill(py::dict& context) const {
    context["tool_use_id"] = tool_use_id;
    context["tool_name"] = tool_name;
    context["args"] = value_to_pyobject(args);
    context["turn_index"] = turn_index;
    context["assistant_message"] = value_to_pyobject(assistant_message);
  }
};

// Fails closed: whatever goes wrong, be it an exception, an unreadable answer or a wait given up,
// the tool call is denied with a short text for the model.
class PyBeforeToolCallHook final : public BeforeToolCallHook {
 public:
  explicit PyBeforeToolCallHook(CallbackPair callback) : callback_(std::move(callback)) {}
  BeforeToolCallDecision on_call(const BeforeToolCallContext& given) override {
    // The values follow the order of CallCopy's fields. The first two are both strings, so
    // swapping them would compile and show the callable the wrong id and name.
    CallCopy call{std::string(given.tool_use_id), std::string(given.tool_name), given.args, given.turn_index,
                  assistant_value(given.assistant_message)};
    auto outcome = call_hook([callback = callback_, call = std::move(call)] {
      py::dict context;
      call.fill(context);
      // Parsing belongs inside the work: it reads Python objects, and an error it throws then
      // takes the same path as one from the callable.
      return parse_before_tool_call_decision(call_callback_with_mode(callback, std::move(context)));
    });
    if (outcome) return std::move(*outcome);
    report_failure("BeforeToolCallHook", outcome.error(), true);
    return BeforeToolCallDecision::Deny{failed_approval_result()};
  }

 private:
  CallbackPair callback_;
};

// Fails open, the opposite of the approval hook: by now the tool has run, so a failed review
// passes its result on unchanged.
class PyAfterToolCallHook final : public AfterToolCallHook {
 public:
  explicit PyAfterToolCallHook(CallbackPair callback) : callback_(std::move(callback)) {}
  AfterToolCallDecision on_complete(const AfterToolCallContext& given) override {
    CallCopy call{std::string(given.tool_use_id), std::string(given.tool_name), given.args, given.turn_index,
                  assistant_value(given.assistant_message)};
    auto outcome = call_hook([callback = callback_, call = std::move(call), result = given.result] {
      py::dict context;
      call.fill(context);
      // Set together with "result", whose type depends on it: a dict when true and the error's
      // text when false.
      context["result_ok"] = py::bool_(result.has_value());
      context["result"] = outcome_result(result);
      return parse_after_tool_call_decision(call_callback_with_mode(callback, std::move(context)));
    });
    if (outcome) return std::move(*outcome);
    report_failure("AfterToolCallHook", outcome.error(), true);
    return AfterToolCallDecision::Passthrough{};
  }

 private:
  CallbackPair callback_;
};

// A failure counts as a request to stop, so a callable that keeps failing cannot keep the turns
// going.
class PyShouldStopHook final : public ShouldStopHook {
 public:
  explicit PyShouldStopHook(CallbackPair callback) : callback_(std::move(callback)) {}
  bool should_stop(const ShouldStopContext& given) override {
    auto outcome = call_hook([callback = callback_, turn_index = given.turn_index,
                                      reason = stop_reason_text(given.stop_reason),
                                      last = assistant_value(given.last_assistant)] {
      py::dict context;
      context["turn_index"] = turn_index;
      context["stop_reason"] = reason;
      context["last_assistant"] = value_to_pyobject(last);
      return strict_bool(call_callback_with_mode(callback, std::move(context)));
    });
    // This tests whether the callable answered, not what it answered. For a returned False the
    // outcome holds a value, and the dereference yields false.
    if (outcome) return *outcome;
    report_failure("ShouldStopHook", outcome.error(), true);
    return true;
  }

 private:
  // The switch has no default, which lets a compiler that checks enum switches point out a newly
  // added reason. Until it gets a case of its own, such a reason reads "other".
  static std::string stop_reason_text(StopReason reason) {
    switch (reason) {
      case StopReason::EndTurn: return "end_turn";
      case StopReason::MaxTokens: return "max_tokens";
      case StopReason::StopSequence: return "stop_sequence";
      case StopReason::ToolUse: return "tool_use";
      case StopReason::Other: break;
    }
    return "other";
  }

  CallbackPair callback_;
};

class PyBeforeCompactHook final : public BeforeCompactHook {
 public:
  explicit PyBeforeCompactHook(CallbackPair callback) : callback_(std::move(callback)) {}
  BeforeCompactDecision before_compact(const BeforeCompactContext& given) override {
    std::vector<std::string> ids;
    ids.reserve(given.entry_ids.size());
    // The ids travel as text because the callable has to hand one back as "first_kept_entry",
    // which the parser turns into an EntryId again.
    for (const auto& id : given.entry_ids) ids.push_back(id.to_string());
    auto outcome = call_hook([callback = callback_, messages = messages_value(given.messages),
                                      ids = std::move(ids), estimated = given.estimated_tokens,
                                      counted = given.counted_tokens, request = given.request_tokens,
                                      window = given.context_window, reserve = given.reserve_tokens,
                                      keep = given.keep_recent_tokens] {
      py::dict context;
      context["estimated_tokens"] = estimated;
      context["counted_tokens"] = counted;
      context["request_tokens"] = request;
      context["messages"] = value_to_pyobject(messages);
      py::list entry_ids;
      for (const auto& id : ids) entry_ids.append(py::str(id));
      context["entry_ids"] = std::move(entry_ids);
      context["context_window"] = window;
      context["reserve_tokens"] = reserve;
      context["keep_recent_tokens"] = keep;
      // The estimate is used twice: shown to the callable above and passed to the parser as the
      // default for an override's tokens_before.
      return parse_before_compact_decision(call_callback_with_mode(callback, std::move(context)), estimated);
    });
    if (outcome) return std::move(*outcome);
    report_failure("BeforeCompactHook", outcome.error(), true);
    return BeforeCompactDecision::Proceed{};
  }

 private:
  CallbackPair callback_;
};

class PyTransformContextHook final : public TransformContextHook {
 public:
  explicit PyTransformContextHook(CallbackPair callback) : callback_(std::move(callback)) {}
  std::expected<AgentContext, AgentError> transform(AgentContext given) override {
    // The context was taken by value, so the prompt can be moved into the work while the messages
    // are converted to JSON. Afterwards the given context is no longer whole, and a failure is
    // returned as an error rather than answered with the old context.
    auto outcome = call_hook([callback = callback_, messages = messages_value(given.messages),
                                      prompt = std::move(given.system_prompt)] {
      py::dict context;
      context["system_prompt"] = optional_str(prompt);
      context["messages"] = value_to_pyobject(messages);
      return parse_agent_context(call_callback_with_mode(callback, std::move(context)));
    });
    if (outcome) return std::move(*outcome);
    return std::unexpected(PyBeforeRunHook::failure_error("TransformContextHook", outcome.error()));
  }

 private:
  CallbackPair callback_;
};

class PyPrepareNextTurnHook final : public PrepareNextTurnHook {
 public:
  explicit PyPrepareNextTurnHook(CallbackPair callback) : callback_(std::move(callback)) {}
  std::expected<NextTurnDirective, AgentError> prepare(const PrepareNextTurnContext& given) override {
    auto outcome = call_hook([callback = callback_, turn_index = given.turn_index,
                                      last = assistant_value(given.last_message), results = given.last_tool_results] {
      py::dict context;
      context["turn_index"] = turn_index;
      context["last_message"] = value_to_pyobject(last);
      py::list tool_results;
      // Each entry holds either "result" or "error" and never both, so the callable can tell a
      // failed tool by which key is there.
      for (const auto& call : results) {
        py::dict entry;
        entry["tool_use_id"] = call.tool_use_id;
        if (call.outcome) entry["result"] = tool_result_to_dict(*call.outcome);
        else entry["error"] = call.outcome.error().to_string();
        tool_results.append(std::move(entry));
      }
      context["last_tool_results"] = std::move(tool_results);
      return parse_next_turn_directive(call_callback_with_mode(callback, std::move(context)));
    });
    if (outcome) return std::move(*outcome);
    return std::unexpected(PyBeforeRunHook::failure_error("PrepareNextTurnHook", outcome.error()));
  }

 private:
  CallbackPair callback_;
};

}  // namespace

// The table is indexed by the variant's position, so its order must be that of HookKind's
// alternatives, with one name for each. A new alternative needs its name at the same place, and
// the kind passed in must hold a hook.
const char* hook_kind_name(const HookKind& kind) {
  static constexpr const char* kNames[] = {"BeforeTurn",     "AfterTurn",       "BeforeRun",
                                           "AfterProviderResponse", "BeforeProviderRequest", "BeforeToolCall",
                                           "AfterToolCall",  "ShouldStop",      "BeforeCompact",
                                           "TransformContext", "PrepareNextTurn"};
  return kNames[kind.index()];
}

// True only while the wrapper's own shared_ptr is the single one: another copy raises the count to
// 2 or more, and an empty pointer counts 0, so both answer false. The count is a snapshot and says
// nothing about copies made later.
bool PyHookWrapper::sole_holder() const {
  return std::visit([](const auto& hook) { return hook.use_count() == 1; }, kind);
}

// Adds the hook to exactly one list, chosen at compile time from the interface type its variant
// alternative holds. The concrete class plays no part, so any implementation of an interface is
// filed in the same way.
void PyHookWrapper::push_into(tessel_agent::HarnessHooks& hooks, py::handle self, HeldRefs& into) const {
  std::visit(
      [&](const auto& own) {
        // The pointer that goes into the list is the one hand_over returns, not the wrapper's own,
        // so self and the caller's HeldRefs have to be passed along with it.
        const auto hook = hand_over(own, self, into);
        using Interface = typename std::decay_t<decltype(hook)>::element_type;
        // The chain ends in a plain else that stands for PrepareNextTurnHook. A new hook kind
        // needs its own branch before it, or it would be pushed into the wrong list.
        if constexpr (std::is_same_v<Interface, BeforeTurnHook>) hooks.before_turn.push_back(hook);
        else if constexpr (std::is_same_v<Interface, AfterTurnHook>) hooks.after_turn.push_back(hook);
        else if constexpr (std::is_same_v<Interface, BeforeRunHook>) hooks.before_run.push_back(hook);
        else if constexpr (std::is_same_v<Interface, AfterProviderResponseHook>) hooks.after_provider_response.push_back(hook);
        else if constexpr (std::is_same_v<Interface, BeforeProviderRequestHook>) hooks.before_provider_request.push_back(hook);
        else if constexpr (std::is_same_v<Interface, BeforeToolCallHook>) hooks.before_tool_call.push_back(hook);
        else if constexpr (std::is_same_v<Interface, AfterToolCallHook>) hooks.after_tool_call.push_back(hook);
        else if constexpr (std::is_same_v<Interface, ShouldStopHook>) hooks.should_stop.push_back(hook);
        else if constexpr (std::is_same_v<Interface, BeforeCompactHook>) hooks.before_compact.push_back(hook);
        else if constexpr (std::is_same_v<Interface, TransformContextHook>) hooks.transform_context.push_back(hook);
        else hooks.prepare_next_turn.push_back(hook);
      },
      kind);
}

// For callers that take one particular kind rather than any hook. Passing a ShouldStop hook raises
// the TypeError "expected an AfterTurn hook, got ShouldStop".
std::shared_ptr<AfterTurnHook> PyHookWrapper::as_after_turn_hook(py::handle self, HeldRefs& into) const {
  if (auto* hook = std::get_if<std::shared_ptr<AfterTurnHook>>(&kind)) return hand_over(*hook, self, into);
  throw py::type_error(std::string("expected an AfterTurn hook, got ") + hook_kind_name(kind));
}

// The counterpart for stop hooks, with the same hand-over and the same kind of error.
std::shared_ptr<ShouldStopHook> PyHookWrapper::as_should_stop_hook(py::handle self, HeldRefs& into) const {
  if (auto* hook = std::get_if<std::shared_ptr<ShouldStopHook>>(&kind)) return hand_over(*hook, self, into);
  throw py::type_error(std::string("expected a ShouldStop hook, got ") + hook_kind_name(kind));
}

py::object make_hook_class(py::module_& module) {
  return opaque_class<PyHookWrapper>(
      module, "Hook",
      "A hook made by one of the create_*_hook factories or by create_rule_approval_hook; hand it to "
      "HarnessBuilder.hooks.",
      "they are made by the create_*_hook functions and create_rule_approval_hook()");
}

namespace {

// The factories in the kinds' order: the hook class, the function's name and its documentation.
template <std::size_t Kind>
struct Factory;
// The general template is only declared, so a number without a specialization does not compile.
// The number selects the class, name and text; the place in HookKind comes from the hook's
// interface type.
template <>
struct Factory<0> {
  using Hook = PyBeforeTurnHook;
  static constexpr const char* kName = "create_before_turn_hook";
  // The opening line followed by "--" and a blank line is the form CPython reads as a text
  // signature. The name in it has to match kName for the signature to be recognised.
  static constexpr const char* kDoc =
      "create_before_turn_hook(callback)\n--\n\n" "Watch each turn start: callback({\"turn_index\", \"model\", " "\"system_prompt\"}); the return value is ignored.";
};
template <>
struct Factory<1> {
  using Hook = PyAfterTurnHook;
  static constexpr const char* kName = "create_after_turn_hook";
  static constexpr const char* kDoc =
      "create_after_turn_hook(callback)\n--\n\n" "Watch each turn end: callback({\"turn_index\", \"new_messages\"}); the " "return value is ignored.";
};
template <>
struct Factory<2> {
  using Hook = PyBeforeRunHook;
  static constexpr const char* kName = "create_before_run_hook";
  static constexpr const char* kDoc =
      "create_before_run_hook(callback)\n--\n\n" "Called when a prompt starts with {\"prompt_text\", \"initial_messages\", " "\"system_prompt\"}; returns None or {\"additional_messages\": [...], " "\"system_prompt\": str}. An exception fails the run.";
};
template <>
struct Factory<3> {
  using Hook = PyAfterProviderResponseHook;
  static constexpr const char* kName = "create_after_provider_response_hook";
  static constexpr const char* kDoc =
      "create_after_provider_response_hook(callback)\n--\n\n"
      "Watch each provider response, those of summary calls (compaction, branch summary) too: "
      "callback({\"status_code\", \"response_headers\", \"usage\", \"latency_ms\", \"model\", \"provider\"}), "
      "status_code None for a summary call; the return value is ignored.";
};
template <>
struct Factory<4> {
  using Hook = PyBeforeProviderRequestHook;
  static constexpr const char* kName = "create_before_provider_request_hook";
  static constexpr const char* kDoc =
      "create_before_provider_request_hook(callback)\n--\n\n" "Watch each provider request's options: callback({\"timeout_ms\", \"max_retries\", \"max_retry_delay_ms\", " "\"headers\", \"metadata\", \"cache_config\"}); the return value is ignored.";
};
template <>
struct Factory<5> {
  using Hook = PyBeforeToolCallHook;
  static constexpr const char* kName = "create_before_tool_call_hook";
  // The bare "deny" and the dict form with "result" listed here are the two denials that
  // parse_before_tool_call_decision tells apart.
  static constexpr const char* kDoc =
      "create_before_tool_call_hook(callback)\n--\n\n" "Approve each tool call: callback({\"tool_use_id\", \"tool_name\", \"args\", \"turn_index\", " "\"assistant_message\"}) returns \"allow\", \"deny\", {\"action\": \"modify\", \"args\": ...} or " "{\"action\": \"deny\", \"result\": {...}}. A failing callback denies the call.";
};
template <>
struct Factory<6> {
  using Hook = PyAfterToolCallHook;
  static constexpr const char* kName = "create_after_tool_call_hook";
  // The dots stand for the five entries that CallCopy::fill sets, the same ones the approval hook
  // shows.
  static constexpr const char* kDoc =
      "create_after_tool_call_hook(callback)\n--\n\n" "Review each tool result: callback({..., \"result_ok\", \"result\"}) returns \"passthrough\" or " "{\"action\": \"patch\", \"content\", \"details\", \"terminate\"}. A failing callback passes the result " "through.";
};
template <>
struct Factory<7> {
  using Hook = PyShouldStopHook;
  static constexpr const char* kName = "create_should_stop_hook";
  // "Anything else" covers truthy values too, since strict_bool raises for them and should_stop
  // answers a failure with true.
  static constexpr const char* kDoc =
      "create_should_stop_hook(callback)\n--\n\n" "Decide after an answer without tool calls: callback({\"turn_index\", " "\"stop_reason\", \"last_assistant\"}) returns True to stop, False for " "another turn. Anything else, or an exception, stops.";
};
template <>
struct Factory<8> {
  using Hook = PyBeforeCompactHook;
  static constexpr const char* kName = "create_before_compact_hook";
  // In an override, "summary" and "first_kept_entry" are required, while the two token counts may
  // be left out.
  static constexpr const char* kDoc =
      "create_before_compact_hook(callback)\n--\n\n"
      "Decide before a compaction: callback({\"estimated_tokens\", \"counted_tokens\", \"request_tokens\", "
      "\"messages\", \"entry_ids\", \"context_window\", \"reserve_tokens\", \"keep_recent_tokens\"}) returns "
      "\"proceed\", \"skip\", \"compact\" or {\"action\": \"override\", \"summary\", \"first_kept_entry\", "
      "\"tokens_before\", \"tokens_after\"}. counted_tokens is the history as the service is judged to count "
      "it, request_tokens what the prompt's request is judged to need with the margin, to compare with "
      "context_window; estimated_tokens is the plain estimate. "
      "A failing callback proceeds.";
};
template <>
struct Factory<9> {
  using Hook = PyTransformContextHook;
  static constexpr const char* kName = "create_transform_context_hook";
  static constexpr const char* kDoc =
      "create_transform_context_hook(callback)\n--\n\n" "Rewrite the context of each model call: callback({\"system_prompt\", \"messages\"}) returns the new " "{\"system_prompt\", \"messages\"} (a missing system prompt removes it). An exception fails the run.";
};
template <>
struct Factory<10> {
  using Hook = PyPrepareNextTurnHook;
  static constexpr const char* kName = "create_prepare_next_turn_hook";
  static constexpr const char* kDoc =
      "create_prepare_next_turn_hook(callback)\n--\n\n" "Adjust the next turn after tool results: callback({\"turn_index\", \"last_message\", " "\"last_tool_results\"}) returns None or {\"model\", \"thinking_level\", \"temperature\", " "\"active_tools\"}. An exception fails the run.";
};

}  // namespace

// Registers one factory function. The lambda captures nothing, because the kind is fixed by the
// template argument and the callback arrives with each call.
template <std::size_t Kind>
py::object make_create_hook(py::module_& module) {
  using Hook = typename Factory<Kind>::Hook;
  return make_function(
      module, Factory<Kind>::kName,
      [](py::object callback) {
        CallbackPair pair = CallbackPair::wrap(std::move(callback));
        PyHookWrapper wrapper;
        // The callback is recorded in the wrapper before the pair is moved into the hook on the
        // next line; after the move, pair.callback could no longer be relied on.
        wrapper.held.add(pair.callback, true);
        // The shared_ptr to the concrete class converts to the one HookKind alternative whose
        // interface it derives from, which is how the variant's index gets set.
        wrapper.kind = HookKind(std::make_shared<Hook>(std::move(pair)));
        return py::cast(std::move(wrapper));
      },
      Factory<Kind>::kDoc, py::arg("callback"));
}

// The template's body is visible only in this source file, so other files can link only against
// the instances named here. They run from 0 to 10, one for each Factory, and a new kind needs its
// own line.
template py::object make_create_hook<0>(py::module_&);
template py::object make_create_hook<1>(py::module_&);
template py::object make_create_hook<2>(py::module_&);
template py::object make_create_hook<3>(py::module_&);
template py::object make_create_hook<4>(py::module_&);
template py::object make_create_hook<5>(py::module_&);
template py::object make_create_hook<6>(py::module_&);
template py::object make_create_hook<7>(py::module_&);
template py::object make_create_hook<8>(py::module_&);
template py::object make_create_hook<9>(py::module_&);
template py::object make_create_hook<10>(py::module_&);

}  // namespace bindings
