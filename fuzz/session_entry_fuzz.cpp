// The line of one session entry (a line of entries.jsonl): what it reads, written, reads back and
// writes the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "tessel_agent/session/json_forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace session = tessel_agent::session;
  korvo_fuzz::check_writes_back(std::string_view(reinterpret_cast<const char*>(data), size), session::entry_from_line,
                                session::entry_to_line);
  return 0;
}
