#pragma once
// The bridge from the logging facility to Python's `logging`: every record that passes the filter
// becomes one `logging.getLogger("korvo").log(level, text)` call on the emitting thread.

#include <string>

#include "platform/log.hpp"

namespace bindings {

// The filter variable of the logging facility itself, consulted when KORVO_LOG is unset or invalid.
inline constexpr const char* kFacilityFilterVariable = "KLOG_FILTER";

// Installs the bridge once per process; later calls print a one-line notice to standard error.
// Never fails.
void init_logging();

// The text Python receives for a record: its message, or its fields as name=value pairs, behind
// "[target] " unless the target is empty or "korvo".
std::string record_text(const platform::log::Record& record);

// The Python level number for a record level.
int python_level(platform::log::Level level);

}  // namespace bindings
