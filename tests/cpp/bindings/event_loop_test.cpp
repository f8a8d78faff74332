// Coroutine running and the loop registry, driven from an embedded interpreter: each coroutine
// runs the way a callback's does, on a thread of the runtime's blocking pool.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <utility>

#include "bindings/in_interpreter.hpp"
#include "bindings/pyagent.hpp"
#include "bindings/pyloop.hpp"
#include "bindings/python_thread.hpp"

namespace py = pybind11;

namespace {

// Calls `make_coro()` on a blocking-pool thread and runs the coroutine there with run_coro.
// Returns ("ok", result, thread id) or ("error", "Type: message", thread id).
py::tuple run_on_blocking_pool(py::object make_coro) {
  bindings::PyRef factory(std::move(make_coro));
  bindings::runtime();
  // Both results are declared outside the block below, so they outlive the job that fills them by
  // reference and are read only after the interpreter lock has been taken back.
  std::pair<std::string, bindings::PyRef> outcome;
  bindings::PyRef thread_id;
  {
    // The join below blocks this thread. If it kept the interpreter lock meanwhile, the pool
    // thread could never enter Python and both would wait forever.
    py::gil_scoped_release released;
    auto job = platform::spawn_blocking([&] {
      bindings::with_python([&] {
        // Taken before the coroutine runs, so the scripts can compare the calling thread with the
        // one the coroutine reports.
        thread_id = bindings::PyRef(py::module_::import("threading").attr("get_ident")());
        // The factory call is inside the try as well, so an exception raised while making the
        // coroutine is reported like one raised by running it.
        try {
          outcome = {"ok", bindings::PyRef(bindings::run_coro(factory.get()()))};
        } catch (py::error_already_set& error) {
          std::string text = std::string(py::str(error.type().attr("__name__"))) + ": " + std::string(py::str(error.value()));
          outcome = {"error", bindings::PyRef(py::str(text))};
        }
      });
    });
    (void)job.join();
  }
  return py::make_tuple(outcome.first, outcome.second.get(), thread_id.get());
}

}  // namespace

PYBIND11_EMBEDDED_MODULE(loop_probe, m) {
  m.def("run_on_blocking_pool", &run_on_blocking_pool);
  m.attr("set_event_loop") = bindings::make_set_event_loop(m);
}

// Prepended to each script. start_loop waits until the loop reports that it is running, since
// run_forever starts on another thread and a loop not yet running would be passed over. where()
// awaits once, so it goes through the loop before it answers.
constexpr const char* kHelpers = R"py(
import asyncio, threading, time
from loop_probe import run_on_blocking_pool, set_event_loop

async def where():
    await asyncio.sleep(0)
    return threading.get_ident(), asyncio.get_running_loop()

def start_loop():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    while not loop.is_running():
        time.sleep(0.001)
    return loop, thread
)py";

// The outcomes list keeps both loop objects alive, so their ids cannot coincide through memory
// reuse and two ids really mean two loops.
TEST(RunCoro, WithoutARegisteredLoopEachCoroutineGetsAFreshLoopOnItsThread) {
  korvo_test::in_interpreter(std::string(kHelpers) + R"py(
outcomes = []
threads = [threading.Thread(target=lambda: outcomes.append(run_on_blocking_pool(where))) for _ in range(2)]
for thread in threads: thread.start()
for thread in threads: thread.join()
loops = set()
for status, (ran_on, loop), caller in outcomes:
    assert status == "ok"
    assert ran_on == caller, "the coroutine runs on the calling blocking-pool thread"
    assert loop.is_closed(), "the throwaway loop is closed afterwards"
    loops.add(id(loop))
assert len(loops) == 2, "parallel calls run on loops of their own"
)py");
}

// The chained comparison demands both that the coroutine ran on the loop's thread and that this is
// not the calling thread. Stopping goes through call_soon_threadsafe because the loop runs
// elsewhere, and the join makes sure it has stopped before the last call, which finds it still
// registered.
TEST(RunCoro, ARegisteredRunningLoopRunsTheCoroutineOnItsThread) {
  korvo_test::in_interpreter(std::string(kHelpers) + R"py(
loop, loop_thread = start_loop()
set_event_loop(loop_obj=loop)
status, (ran_on, used), caller = run_on_blocking_pool(where)
assert status == "ok"
assert used is loop
assert ran_on == loop_thread.ident != caller

async def fails():
    raise ValueError("from the coroutine")
assert run_on_blocking_pool(fails)[:2] == ("error", "ValueError: from the coroutine")

loop.call_soon_threadsafe(loop.stop)
loop_thread.join()
status, (ran_on, used), caller = run_on_blocking_pool(where)
assert status == "ok" and used is not loop and ran_on == caller, "a stopped loop is passed over"
)py");
}

// Registering None does not clear the registry: the next coroutine fails when None is asked for
// is_running. The answer must be a real bool, so a truthy 1 is refused too. The last loop is valid
// but never started, so it is passed over, and the error then concerns the 5 that is not a
// coroutine.
TEST(RunCoro, ABrokenRegistrationFailsEveryCoroutine) {
  korvo_test::in_interpreter(std::string(kHelpers) + R"py(
set_event_loop(None)
assert run_on_blocking_pool(where)[:2] == ("error", "AttributeError: 'NoneType' object has no attribute 'is_running'")

class CountsAsRunning:
    def is_running(self):
        return 1
set_event_loop(CountsAsRunning())
assert run_on_blocking_pool(where)[:2] == ("error", "TypeError: 'int' object is not an instance of 'bool'")

def not_a_coroutine():
    return 5
set_event_loop(None)
set_event_loop(asyncio.new_event_loop())
status, text, _ = run_on_blocking_pool(not_a_coroutine)
assert status == "error" and text.startswith("ValueError: a coroutine was expected"), text
)py");
}

// The registry's lock is never held while Python code runs: a loop whose is_running lets other
// threads run (and one of them registers another loop meanwhile) must not deadlock.
TEST(RunCoro, RegisteringWhileAnotherThreadAsksTheLoopDoesNotDeadlock) {
  // The asking event holds the replacement back until is_running has been entered, and the sleep
  // lets the other thread run. The new registration, a plain object(), has no is_running, so the
  // "ok" also shows that the call went by the loop it had already fetched.
  korvo_test::in_interpreter(std::string(kHelpers) + R"py(
asking = threading.Event()
class SlowToAnswer:
    def is_running(self):
        asking.set()
        time.sleep(0.1)
        return False
set_event_loop(SlowToAnswer())
replacer = threading.Thread(target=lambda: (asking.wait(), set_event_loop(object())))
replacer.start()
status, (ran_on, _), caller = run_on_blocking_pool(where)
replacer.join()
assert status == "ok" and ran_on == caller
)py");
}
