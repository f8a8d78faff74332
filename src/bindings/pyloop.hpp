#pragma once
// The event-loop registry: Python's `set_event_loop`, and the running of the coroutine that an
// `async def` callback returns.

#include <pybind11/pybind11.h>

namespace bindings {

// The `set_event_loop` function of module `module` (a registration row).
pybind11::object make_set_event_loop(pybind11::module_& module);

// Stores `loop_obj` (any object) as the registered loop, replacing the previous one. Needs the
// interpreter lock.
void set_event_loop(pybind11::object loop_obj);

// Runs `coro` to completion and returns its result: on the registered loop when that loop is
// running (through asyncio.run_coroutine_threadsafe, waiting for the result), otherwise with
// asyncio.run on the calling thread. Called with the interpreter lock held on a blocking-pool
// thread; throws pybind11::error_already_set with whatever the coroutine or the scheduling raised.
pybind11::object run_coro(pybind11::object coro);

}  // namespace bindings
