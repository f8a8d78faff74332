#pragma once
// A thread ended from outside its code (thread exit, cancellation; the Python interpreter ends
// threads that try to run Python after it has shut down) unwinds with libstdc++'s forced-unwind
// exception, which a handler must let through:
//
//   KORVO_LETS_FORCED_UNWIND_THROUGH void run() {
//     try { ... }
//   #if defined(__GLIBCXX__)
//     catch (abi::__forced_unwind&) { throw; }
//   #endif
//     catch (...) { ... }
//   }
//
// That handler's reference is bound to an exception that has no C++ object (a null pointer), as the
// C++ runtime intends; the undefined-behaviour sanitizer's null check would stop the program there,
// so the function holding the handler is exempt from that check (below).

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

// g++ does not carry no_sanitize("null") into the instances of a template, so there the function
// is exempt from the undefined-behaviour checks as a whole; g++ also never inlines code with other
// checks into it, so the work it calls keeps them.
#if defined(__clang__)
#define KORVO_LETS_FORCED_UNWIND_THROUGH __attribute__((no_sanitize("null")))
#else
#define KORVO_LETS_FORCED_UNWIND_THROUGH __attribute__((no_sanitize_undefined))
#endif
