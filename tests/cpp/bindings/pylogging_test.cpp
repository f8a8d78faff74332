// The bridge chooses its filter once per process, so each case runs in a child process that
// embeds the interpreter, installs the bridge and prints what Python's logger received.
#include "bindings/pylogging.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdlib>

namespace py = pybind11;

namespace bindings {
namespace {

void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// Emits the probe records and prints "level|text" per record that reached Python.
void run_probe(const char* korvo_log, const char* facility_filter) {
  set_env("KORVO_LOG", korvo_log);
  set_env(kFacilityFilterVariable, facility_filter);
  py::scoped_interpreter interpreter;
  init_logging();
  py::exec(R"(
import logging, sys
class Show(logging.Handler):
    def emit(self, record):
        sys.stderr.write(f"<{record.levelno}|{record.getMessage()}>\n")
logger = logging.getLogger("korvo")
logger.setLevel(1)
logger.addHandler(Show())
)");
  {
    py::gil_scoped_release released;  // records arrive from threads without the interpreter lock
    KORVO_LOG_TRACE("tessel_agent::harness", "trace message");
    KORVO_LOG_DEBUG("tessel_agent::harness", "debug message");
    KORVO_LOG_INFO("korvo", "info message");
    KORVO_LOG_WARN("", "warn message");
    platform::log::emit(platform::log::Level::Error, "vantor::anthropic", {{"count", 3}, {"name", "x"}});
  }
  std::exit(0);
}

TEST(PyLoggingDeathTest, KorvoLogDebugAdmitsDebugWithTarget) {
  EXPECT_EXIT(run_probe("debug", nullptr), ::testing::ExitedWithCode(0),
              "<10\\|\\[tessel_agent::harness\\] debug message>\n<20\\|info message>\n<30\\|warn message>\n"
              "<40\\|\\[vantor::anthropic\\] count=3 name=x>");
}

TEST(PyLoggingDeathTest, DefaultIsWarn) {
  EXPECT_EXIT(run_probe(nullptr, nullptr), ::testing::ExitedWithCode(0),
              "^<30\\|warn message>\n<40\\|\\[vantor::anthropic\\] count=3 name=x>\n$");
}

TEST(PyLoggingDeathTest, EmptyKorvoLogSilencesEverything) {
  EXPECT_EXIT(run_probe("", "trace"), ::testing::ExitedWithCode(0), "^$");
}

TEST(PyLoggingDeathTest, InvalidKorvoLogFallsBackToFacilityVariable) {
  EXPECT_EXIT(run_probe("tessel_agent=loud", "info"), ::testing::ExitedWithCode(0),
              "^<20\\|info message>\n<30\\|warn message>\n<40\\|");
}

TEST(PyLoggingDeathTest, TraceArrivesAtTen) {
  EXPECT_EXIT(run_probe("trace", nullptr), ::testing::ExitedWithCode(0),
              "^<10\\|\\[tessel_agent::harness\\] trace message>\n<10\\|");
}

TEST(PyLoggingDeathTest, InvalidFacilityDirectivesAreReportedAndTargetsKept) {
  EXPECT_EXIT(run_probe(nullptr, "debug,bogus=loud,korvo=info"), ::testing::ExitedWithCode(0),
              "ignoring invalid log filter directive 'bogus=loud'.*\n<20\\|info message>\n<30\\|warn message>");
}

}  // namespace
}  // namespace bindings
