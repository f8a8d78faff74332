/*
 * Lets workflow steps be performed by a Python callable, a shell command or an HTTP request. For a
 * callable, the step's data is first copied into native values, then a dispatched closure builds
 * the context dict, makes the call and reads the answer back into native values, which become the
 * step result. A failure during a step is returned as an executor failure with a text, while a bad
 * argument to one of the factories raises in Python at once. The three factories return the same
 * wrapper type, so the Python side sees one Executor class whatever runs behind it.
 */
#include "bindings/pyexecutor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "bindings/arguments.hpp"
#include "bindings/pycallback.hpp"
#include "bindings/registry.hpp"
#include "bindings/value_conv.hpp"
#include "tessel_runtime/workflow/executor/http_call_executor.hpp"
#include "tessel_runtime/workflow/executor/shell_executor.hpp"

namespace py = pybind11;

namespace bindings {

using tessel_runtime::workflow::StepResult;
using tessel_runtime::workflow::executor::ExecutorCtx;
using tessel_runtime::workflow::executor::ExecutorResult;
using tessel_runtime::workflow::executor::executor_failure;

namespace {

// What the callable answered, read under the interpreter lock.
struct Answer {
  // Held as native values, so the answer can leave the closure and be used where the interpreter
  // lock is not held.
  std::string output;
  // Empty both when the key is missing and when it is None; the step result does not tell these
  // apart.
  std::optional<platform::json::Value> structured;
};

// Checks the answer's shape and copies it out. A coroutine, from an async callable, is not a dict
// and stops at the first check. The items looked up are borrowed references, so the caller must
// keep the dict alive until this returns.
Answer read_answer(py::handle answer) {
  if (!PyDict_Check(answer.ptr())) throw cast_error(answer, "dict");
  PyObject* output = PyDict_GetItemString(answer.ptr(), "output");
  // PyDict_GetItemString gives null for a missing key without setting a Python error, so the
  // KeyError has to be made here.
  if (output == nullptr) throw py::key_error("missing 'output' key");
  if (!PyUnicode_Check(output)) throw cast_error(output, "str");
  // A str is required, with no conversion: {"output": 5} is refused and not turned into "5". The
  // text is copied because the Python string may be gone once the dict is released.
  Answer read{std::string(utf8_text(output)), std::nullopt};
  PyObject* structured = PyDict_GetItemString(answer.ptr(), "structured");
  if (structured != nullptr && structured != Py_None) read.structured = pyobject_to_value(structured);
  return read;
}

// Milliseconds past what a nanosecond count can hold are as good as no limit.
std::chrono::milliseconds capped_millis(std::uint64_t millis) {
  // With a 64-bit nanosecond count this is 9223372036854775807 / 1000000 = 9223372036854 ms, about
  // 292 years.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  // 30000 passes unchanged, while 18446744073709551615 becomes kMax. Uncapped, that value would
  // turn into -1 in the signed count, and other large ones would overflow when converted to
  // nanoseconds.
  return std::chrono::milliseconds(std::min(millis, kMax));
}

}  // namespace

// Performs one step by calling the Python callable, and reports what goes wrong as a returned
// failure. Python objects are touched only inside the dispatched closure; the code around it works
// on native values.
ExecutorResult<StepResult> PyExecutor::execute(const ExecutorCtx& ctx) const {
  // Everything the call needs is copied now: the callable's dict shows the variables as they were
  // when the call started, and changing it changes nothing in the engine.
  const platform::json::Value variables =
      ctx.context->with([](const tessel_runtime::workflow::WorkflowContext& context) { return context.variables; });
  // Null when the step has no config, which the callable sees as None under "config".
  const platform::json::Value* config = ctx.step_config();
  std::optional<platform::json::Value> config_copy = config ? std::optional(*config) : std::nullopt;
  // Empty when there is no previous result. A previous result with an empty output still gives "",
  // so the callable can tell the two cases apart.
  std::optional<std::string> prev_output =
      ctx.prev_result ? std::optional(ctx.prev_result->output) : std::nullopt;
  // The closure owns its captures and holds no reference into ctx or this frame, so the thread
  // that runs it does not depend on their lifetime. Keep it that way when adding a key to the
  // context dict.
  auto answer = dispatch_callback([callback = callback_, step_id = ctx.step.id(), step_name = ctx.step.name(),
                                   config = std::move(config_copy), prev_output = std::move(prev_output),
                                   variables]() -> Answer {
    // A new dict for each call, so whatever the callable does to it is not seen by a later step.
    py::dict context;
    context["step_id"] = step_id;
    context["step_name"] = step_name;
    context["config"] = config ? value_to_pyobject(*config) : py::none();
    context["prev_output"] = prev_output ? py::object(py::str(*prev_output)) : py::object(py::none());
    // The variables sit under their own "context" key, so a variable named "step_id" cannot hide
    // the step's own entry.
    context["context"] = value_to_pyobject(variables);
    // The returned object is a temporary that lives to the end of this statement, which keeps the
    // borrowed items in read_answer valid. The Answer leaves with no tie to it.
    return read_answer(callback.get()(std::move(context)));
  }, ctx.cancel);
  // Handled before the general failure, since an interpreter that has gone away says nothing about
  // the step itself. Should this wait return, the check below still ends the step with a failure.
  if (!answer && answer.error().interpreter_gone) wait_out_the_exit(ctx.cancel);
  if (!answer) {
    // The prefix tells a call that could not be joined from one that ran and went wrong. A dict
    // without "output" comes out as "executor callback error: " followed by the text of the
    // missing key error.
    return executor_failure((answer.error().join_failed ? "executor join failed: " : "executor callback error: ") +
                            answer.error().text);
  }
  // Only the output and the structured value come from the callable; anything else in the result
  // keeps its default.
  StepResult result;
  result.output = std::move(answer->output);
  result.structured = std::move(answer->structured);
  return result;
}

// One class serves the three factories, because the wrapper holds whichever executor they made.
py::object make_executor_class(py::module_& module) {
  return opaque_class<PyExecutorWrapper>(
      module, "Executor",
      "Performs the executor steps that name it; made by create_executor, create_shell_executor or "
      "create_http_executor and registered with WorkflowEngine.with_executor(name, executor).",
      "they are made by create_executor(), create_shell_executor() or create_http_executor()");
}

py::object make_create_executor(py::module_& module) {
  return make_function(
      module, "create_executor",
      [](py::object callback) {
        PyExecutorWrapper wrapper;
        // The callable goes through the wrapper's held member on its way to the executor, so the
        // wrapper has to exist first.
        wrapper.executor = std::make_shared<PyExecutor>(wrapper.held.callable(std::move(callback)));
        return wrapper;
      },
      "create_executor(callback)\n--\n\n"
      "An executor that calls `callback(context)` as a plain function on a worker thread. The context is a dict "
      "with \"step_id\", \"step_name\", \"config\" (the step's executor_config or None), \"prev_output\" (the "
      "previous record's output or None) and \"context\" (a copy of the context variables). It returns a dict "
      "with \"output\" (str) and optionally \"structured\" (JSON-convertible). An exception or any other answer "
      "(a coroutine included) fails the step with \"executor callback error: ...\".",
      py::arg("callback"));
}

// The parameters are taken as plain handles, so the argument helpers do the checking and are given
// each argument's name. They run before the executor is made, so a bad argument leaves nothing
// behind.
py::object make_create_shell_executor(py::module_& module) {
  return make_function(
      module, "create_shell_executor",
      [](py::handle commands, py::handle default_timeout_ms, py::handle max_output_bytes) {
        auto allowed = str_sequence_argument(commands, "commands");
        // Accepts the whole 64-bit range; values too large for a duration are brought down by
        // capped_millis below and not refused.
        const std::uint64_t timeout =
            unsigned_argument(default_timeout_ms, "default_timeout_ms", std::numeric_limits<std::uint64_t>::max());
        // The limit is what size_t can hold, so the cast below loses nothing, even where size_t is
        // narrower than 64 bits.
        const std::uint64_t cap =
            unsigned_argument(max_output_bytes, "max_output_bytes", std::numeric_limits<std::size_t>::max());
        auto executor = std::make_shared<tessel_runtime::workflow::executor::ShellExecutor>(allowed);
        executor->default_timeout = capped_millis(timeout);
        executor->max_output_bytes = static_cast<std::size_t>(cap);
        // Only the executor is given. The held member stays at its default, as no Python callable
        // is involved.
        return PyExecutorWrapper{std::move(executor)};
      },
      "create_shell_executor(commands, default_timeout_ms=30000, max_output_bytes=1048576)\n--\n\n"
      "An executor that runs the step's shell command, when its program is one of `commands`, in the engine's "
      "ExecutionEnv; each output stream is cut at `max_output_bytes`. The step's executor_config holds "
      "\"command\", the program alone (one word: {\"command\": \"echo hi\"} is refused as \"shell command "
      "contains unsafe characters\"), and optionally \"args\" (a list of str, each passed quoted), \"env\" "
      "(str values; PATH, IFS, ENV, BASH_ENV, SHELLOPTS, BASHOPTS, PS4, GCONV_PATH and LD_* are refused), "
      "\"cwd\" (a relative path below the working directory, by its real path: one that a link leads "
      "outside is refused), \"timeout_ms\" and \"output_truncation\" (\"head\", \"tail\" or \"head_tail\"); "
      "other keys are not read. Only the program word is checked: an allowed program whose arguments start "
      "others (find with -exec, env) runs them, so allow only programs whose arguments cannot. An exit "
      "status other than 0 fails the step; the structured output is {\"command\", \"args\", \"exit_code\", "
      "\"stdout\", \"stdout_truncated\", \"stderr\", \"stderr_truncated\"}. The environment keeps the first "
      "16 MiB of a stream; past that the cut applies to those, and the text ends with \"[output truncated: N "
      "more bytes were dropped]\", N counting every byte after the last one shown.",
      py::arg("commands"), py::arg("default_timeout_ms") = 30000, py::arg("max_output_bytes") = 1048576);
}

py::object make_create_http_executor(py::module_& module) {
  return make_function(
      module, "create_http_executor",
      [](py::handle allowed_hosts, py::handle allowed_schemes, py::handle max_timeout_ms,
         py::handle allow_private_ip_targets) {
        auto hosts = str_sequence_argument(allowed_hosts, "allowed_hosts");
        // The optional keeps None apart from an empty list: None leaves the policy's own schemes
        // in place, while [] replaces them with no scheme at all.
        std::optional<std::vector<std::string>> schemes;
        if (!allowed_schemes.is_none()) schemes = str_sequence_argument(allowed_schemes, "allowed_schemes");
        const std::uint64_t timeout =
            unsigned_argument(max_timeout_ms, "max_timeout_ms", std::numeric_limits<std::uint64_t>::max());
        const bool allow_private = bool_argument(allow_private_ip_targets, "allow_private_ip_targets");
        using tessel_runtime::workflow::executor::HttpCallPolicy;
        // Starts from the policy's defaults for these hosts; the lines below override only what
        // the Python arguments decide.
        HttpCallPolicy policy = HttpCallPolicy::create(hosts);
        policy.max_timeout = capped_millis(timeout);
        // The policy is moved into the call, so the returned one must be assigned back before the
        // next line writes to it.
        if (schemes) policy = std::move(policy).with_allowed_schemes(*schemes);
        policy.allow_private_ip_targets = allow_private;
        // The finished policy is moved into the executor, so later changes to the Python lists
        // passed in do not reach it.
        return PyExecutorWrapper{
            std::make_shared<tessel_runtime::workflow::executor::HttpCallExecutor>(std::move(policy))};
      },
      "create_http_executor(allowed_hosts, allowed_schemes=None, max_timeout_ms=30000, "
      "allow_private_ip_targets=False)\n--\n\n"
      "An executor that makes the step's HTTP request when its host is one of `allowed_hosts` and its scheme one "
      "of `allowed_schemes` (None: https only); private and local addresses are refused unless "
      "`allow_private_ip_targets`. The step's executor_config holds \"url\" and optionally \"method\" "
      "(\"GET\", the default, or \"POST\"), \"headers\" (str values), \"query\", \"body_json\" or "
      "\"body_text\", \"timeout_ms\" (at most `max_timeout_ms`), \"expect_status\" (a list of codes or "
      "{\"min\", \"max\"}; 200 to 299 by default) and \"response_format\" (\"auto\", \"json\", \"text\" "
      "or \"bytes_base64\"); other keys are not read. The structured output is {\"body\", \"body_truncated\", "
      "\"elapsed_ms\", \"headers\", \"method\", \"status\", \"url\"}.",
      py::arg("allowed_hosts"), py::arg("allowed_schemes") = py::none(), py::arg("max_timeout_ms") = 30000,
      py::arg("allow_private_ip_targets") = false);
}

}  // namespace bindings
