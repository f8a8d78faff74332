/*
 * Forwards the process's log records to the Python logger "korvo". init_logging installs the
 * subscriber with a filter chosen from environment variables; each record delivered to it is then
 * turned into text and a numeric level, and is logged under the interpreter lock. The logger is
 * looked up on first use and cached for all threads.
 */
#include "bindings/pylogging.hpp"

#include <Python.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bindings/python_thread.hpp"

namespace bindings {
namespace {

using platform::log::Filter;
using platform::log::Level;

// Owns one reference once set, and stays null until a lookup succeeds. As a plain pointer it has
// no destructor that would touch Python at process exit.
std::atomic<PyObject*> py_logger{nullptr};

// Needs the interpreter lock. The caller must not release the result, which belongs to the cache;
// null means that a Python error is set, and the next call tries again.
PyObject* logger() {
  if (PyObject* known = py_logger.load(std::memory_order_acquire)) return known;
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) return nullptr;
  PyObject* found = PyObject_CallMethod(logging, "getLogger", "s", "korvo");
  Py_DECREF(logging);
  if (found == nullptr) return nullptr;
  PyObject* expected = nullptr;
  // The import can let other threads run, so two may arrive here. The loser drops its own
  // reference and returns the winner's, which the failed exchange has stored in `expected`.
  if (!py_logger.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) {
    Py_DECREF(found);
    return expected;
  }
  return found;
}

class PythonLoggingLayer final : public platform::log::Subscriber {
 public:
  void on_record(const platform::log::Record& record) override {
    // Compose before taking the interpreter lock, so the lock is held as briefly as possible.
    std::string text = record_text(record);
    int level = python_level(record.level);
    // Through the guarded entrance: records emitted by runtime threads while the interpreter
    // shuts down are dropped instead of touching it.
    with_python([&] {
      PyObject *kind, *value, *traceback;
      PyErr_Fetch(&kind, &value, &traceback);  // a pending error of the emitting code must survive
      if (PyObject* target = logger()) {
        // "replace" keeps a record with malformed UTF-8 loggable instead of failing the decoding.
        if (PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")) {
          // The text is passed without arguments, so logging does no % formatting and a "%" in it
          // is harmless.
          PyObject* result = PyObject_CallMethod(target, "log", "iO", level, message);
          Py_XDECREF(result);
          Py_DECREF(message);
        }
      }
      // Errors raised by the logging itself are dropped here, before the emitting code's error is
      // put back.
      PyErr_Clear();
      PyErr_Restore(kind, value, traceback);
    });
  }
};

void report_invalid(std::string_view directive, std::string_view error) {
  // The views need not end in a null character, hence the explicit lengths.
  std::fprintf(stderr, "ignoring invalid log filter directive '%.*s': %.*s\n", static_cast<int>(directive.size()),
               directive.data(), static_cast<int>(error.size()), error.data());
}

// KORVO_LOG wins if it parses, then the facility variable. Otherwise the facility text is read
// again leniently, with its bad directives reported to stderr.
Filter choose_filter() {
  if (const char* korvo = std::getenv("KORVO_LOG")) {
    if (auto parsed = Filter::parse(korvo)) return *parsed;
  }
  const char* facility = std::getenv(kFacilityFilterVariable);
  if (facility != nullptr) {
    if (auto parsed = Filter::parse(facility)) return *parsed;
  }
  return Filter::lenient(facility ? facility : "", Level::Warn, report_invalid);
}

}  // namespace

int python_level(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug: return 10;
    case Level::Info: return 20;
    case Level::Warn: return 30;
    case Level::Error: return 40;
  }
  return 40;
}

// A "message" field is used alone and the other fields are left out. Without one, fields a and b
// that render as 1 and 2, with target "net", give "[net] a=1 b=2".
std::string record_text(const platform::log::Record& record) {
  std::string text;
  bool from_message = false;
  for (const auto& field : record.fields) {
    if (field.name == "message") {
      text = platform::log::render_value(field.value);
      from_message = true;
      break;
    }
  }
  if (!from_message) {
    for (const auto& field : record.fields) {
      if (!text.empty() || &field != &record.fields.front()) text += ' ';
      text += field.name;
      text += '=';
      text += platform::log::render_value(field.value);
    }
  }
  if (record.target.empty() || record.target == "korvo") return text;
  std::string prefixed = "[";
  prefixed += record.target;
  prefixed += "] ";
  return prefixed + text;
}

void init_logging() {
  // When a subscriber is already installed, no filter is chosen. install can still fail
  // afterwards; both cases print the notice and return normally.
  if (platform::log::installed() ||
      !platform::log::install(choose_filter(), std::make_shared<PythonLoggingLayer>())) {
    std::fputs(
        "korvo: the process-wide log subscriber is already initialized, Python logging bridge not installed: "
        "a global default trace dispatcher has already been set\n",
        stderr);
  }
}

}  // namespace bindings
