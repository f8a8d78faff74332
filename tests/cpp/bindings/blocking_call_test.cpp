// Blocking calls from Python, driven from an embedded interpreter through a small probe module.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include "bindings/in_interpreter.hpp"
#include "bindings/pyerror.hpp"
#include "bindings/python_thread.hpp"
#include "platform/oneshot.hpp"
#include "platform/watch.hpp"

namespace py = pybind11;
using namespace std::chrono_literals;

namespace {

// A flag that Python code sets and core work waits for.
platform::WatchSender<bool>& flag() {
  static auto* made = new platform::WatchSender<bool>(platform::watch_channel<bool>(false).first);
  return *made;
}

std::string wait_for_flag(const platform::CancellationToken& token) {
  auto seen = flag().subscribe().wait_for([](bool set) { return set; }, token);
  return seen ? "set" : "cancelled";
}

// What the last signal-checked task ended with, for the test to look at after the wait was
// abandoned.
auto& last_task_outcome() {
  static auto* made = new auto(platform::oneshot_channel<std::string>());
  return *made;
}

[[noreturn]] void raise_kind(const std::string& kind) {
  if (kind == "text") platform::panic("queue_capacity must be > 0");
  throw 7;
}

// Runs `call` on a runtime task thread or a blocking-pool thread, entering Python there, and
// reports what the call raised ("ok" when nothing).
std::string call_from_pool(bool runtime_task, const std::string& function) {
  auto work = [function] {
    std::string outcome;
    bindings::with_python([&] {
      try {
        py::module_::import("probe").attr(function.c_str())();
        outcome = "ok";
      } catch (py::error_already_set& error) {
        outcome = std::string(py::str(error.type().attr("__name__"))) + ": " + std::string(py::str(error.value()));
      }
    });
    return outcome;
  };
  py::gil_scoped_release released;
  return runtime_task ? *platform::spawn(work).join() : *platform::spawn_blocking(work).join();
}

// Whether threads could enter Python right after a reference was made during interpreter exit.
std::optional<bool>& open_after_exit() {
  static auto* made = new std::optional<bool>();
  return *made;
}

}  // namespace

PYBIND11_EMBEDDED_MODULE(probe, m) {
  m.def("hold", [](py::object object) { bindings::PyRef held(std::move(object)); });
  m.def("hold_at_exit", [](py::object object) {
    bindings::PyRef held(std::move(object));
    open_after_exit() = bindings::python_available();
  });
  m.def("set_flag", [] { flag().send(true); });
  m.def("wait_for_flag", [] {
    return bindings::block_on_with_signal_check(
        [](const platform::CancellationToken& token) {
          std::string outcome = wait_for_flag(token);
          last_task_outcome().first.send(outcome);
          return outcome;
        },
        200ms);
  });
  m.def("task_outcome", [] {
    py::gil_scoped_release released;
    return *last_task_outcome().second.recv(platform::CancellationToken());
  });
  m.def("detach_wait_for_flag", [] {
    std::string outcome = bindings::detach_catch_panic([] { return wait_for_flag(platform::CancellationToken()); });
    last_task_outcome().first.send(outcome);
  });
  m.def("block_quick", [] { return bindings::block_on_with_signal_check([] { return 1; }, 200ms); });
  m.def("panic_in_block", [](std::string kind) { bindings::block_on_with_signal_check([kind] { raise_kind(kind); }, 200ms); });
  m.def("panic_in_detach", [](std::string kind) { bindings::detach_catch_panic([kind] { raise_kind(kind); }); });
  m.def("panic_in_closure", [](std::string kind) { bindings::detach_catch_panic_pyresult([kind] { raise_kind(kind); }); });
  m.def("result_value", [] {
    return bindings::detach_catch_panic_result([] { return std::expected<int, std::string>(5); });
  });
  m.def("result_error", [] {
    bindings::detach_catch_panic_result([] { return std::expected<void, std::string>(std::unexpected("branch not found")); });
  });
  m.def("call_from_runtime_task", [](std::string function) { return call_from_pool(true, function); });
  m.def("call_from_blocking_pool", [](std::string function) { return call_from_pool(false, function); });
  m.def("closure_checking_signals", [] {
    return bindings::detach_catch_panic_pyresult([] {
      while (!bindings::signal_raised()) std::this_thread::sleep_for(5ms);
      return std::string("left");
    });
  });
}

TEST(BlockingCall, ReleasesTheInterpreterLockForTheWholeWait) {
  korvo_test::in_interpreter(R"py(
import threading, time, probe
threading.Thread(target=lambda: (time.sleep(0.05), probe.set_flag())).start()
assert probe.wait_for_flag() == "set"
)py");
}

// The signal-checked wait abandons the wait and cancels the work; a closure that checks signals
// itself leaves with the handler's exception.
TEST(BlockingCall, SignalAbandonsTheWait) {
  korvo_test::in_interpreter(R"py(
import _thread, threading, time, probe
for call in (probe.wait_for_flag, probe.closure_checking_signals):
    threading.Thread(target=lambda: (time.sleep(0.05), _thread.interrupt_main())).start()
    try:
        call()
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError(f"the interrupt did not end {call.__name__}")
assert probe.task_outcome() == "cancelled"
)py");
}

TEST(BlockingCall, WaitWithoutSignalCheckRaisesThePendingSignalOnlyAfterReturning) {
  korvo_test::in_interpreter(R"py(
import _thread, threading, time, probe
def poke():
    time.sleep(0.05)
    _thread.interrupt_main()
    time.sleep(0.05)
    probe.set_flag()
threading.Thread(target=poke).start()
try:
    probe.detach_wait_for_flag()
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("the pending interrupt was lost")
assert probe.task_outcome() == "set", "the wait was abandoned"
)py");
}

TEST(BlockingCall, NativeFailuresAndErrorValuesBecomePythonExceptions) {
  korvo_test::in_interpreter(R"py(
import probe
cases = [
    (probe.panic_in_block, "text", "queue_capacity must be > 0"),
    (probe.panic_in_block, "int", "unknown panic (non-string panic payload)"),
    (probe.panic_in_detach, "text", "queue_capacity must be > 0"),
    (probe.panic_in_detach, "int", "unknown panic (non-string panic payload)"),
    (probe.panic_in_closure, "text", "queue_capacity must be > 0"),
]
for call, kind, text in cases:
    try:
        call(kind)
    except RuntimeError as error:
        assert type(error).__name__ == "NativePanicError", type(error)
        assert type(error).__module__ == "korvo"
        assert error.args == (text,), error.args
    else:
        raise AssertionError(f"{call.__name__}({kind}) did not raise")
assert probe.result_value() == 5
try:
    probe.result_error()
except RuntimeError as error:
    assert type(error) is RuntimeError
    assert error.args == ("branch not found",)
else:
    raise AssertionError("the error value did not raise")
)py");
}

TEST(BlockingCall, RefusedOnRuntimeThreadsButNotOnTheBlockingPool) {
  korvo_test::in_interpreter(R"py(
import probe
refused = probe.call_from_runtime_task("block_quick")
assert refused.startswith("NativePanicError: cannot block on the shared runtime"), refused
assert probe.call_from_blocking_pool("block_quick") == "ok"
)py");
}

// At exit: a daemon thread is parked in a signal-checked wait, a blocking-pool thread is inside
// Python, and a detached task drops the last reference to a Python object (one whose finaliser
// runs Python code) after the interpreter is gone. The process must end normally.
TEST(BlockingCall, InterpreterExitWithWorkStillRunningNeitherCrashesNorHangs) {
  static auto* dropped = new auto(platform::oneshot_channel<bool>());
  korvo_test::in_interpreter(
      [] {
        korvo_test::run_python(R"py(
import threading, probe
threading.Thread(target=probe.wait_for_flag, daemon=True).start()
class Finalised:
    def __del__(self):
        print("finalised")
    def pause(self):
        import time
        time.sleep(0.3)
)py");
        bindings::PyRef held(py::eval("Finalised()"));
        bindings::runtime();
        auto [started, started_receiver] = platform::oneshot_channel<bool>();
        platform::spawn_blocking([held, started = std::move(started)]() mutable {
          bindings::with_python([&] {
            started.send(true);
            held.get().attr("pause")();
          });
        });
        platform::spawn([held = std::move(held)]() mutable {
          std::this_thread::sleep_for(500ms);
          held = bindings::PyRef();
          dropped->first.send(true);
        });
        py::gil_scoped_release released;
        (void)started_receiver.recv(platform::CancellationToken());
        std::this_thread::sleep_for(100ms);  // let the daemon thread enter its wait
      },
      [] { EXPECT_EQ(dropped->second.recv(platform::CancellationToken()), true); });
}

// An exit handler that runs after the guard closed the entrance (registered before it, so run
// after it) and makes a reference must not open the entrance again.
TEST(BlockingCall, EntranceClosedAtExitStaysClosed) {
  korvo_test::in_interpreter(
      [] {
        korvo_test::run_python(R"py(
import atexit, probe
atexit.register(lambda: probe.hold_at_exit(object()))
probe.hold(object())  # arms the guard, whose exit handler therefore runs first
)py");
      },
      [] {
        ASSERT_TRUE(open_after_exit().has_value()) << "the exit handler did not run";
        EXPECT_FALSE(*open_after_exit());
      });
}
