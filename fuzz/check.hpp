#pragma once
// What every harness does when an invariant fails: it says which, shows the texts involved, and
// aborts, so that the fuzzer keeps the input that broke it as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace korvo_fuzz {

[[noreturn]] inline void violated(std::string_view invariant, std::string_view first, std::string_view second = {}) {
  std::fprintf(stderr, "invariant violated: %.*s\n  first:  %.*s\n  second: %.*s\n", static_cast<int>(invariant.size()),
               invariant.data(), static_cast<int>(first.size()), first.data(), static_cast<int>(second.size()),
               second.data());
  std::abort();
}

// What a record reader accepts, written, must read back and write the same text again. `read`
// takes text and returns std::expected<Record, platform::json::Error>; `write` takes the record and
// returns its text.
template <class Read, class Write>
void check_writes_back(std::string_view text, Read read, Write write) {
  const auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  const auto again = read(written);
  if (!again) violated("what it writes reads back", written, again.error().message());
  const std::string rewritten = write(*again);
  if (rewritten != written) violated("what it writes reads back and writes the same", written, rewritten);
}

// The same for a record declared to the JSON layer, read and written by its own codec.
template <class Record>
void check_record_writes_back(const std::uint8_t* data, std::size_t size) {
  check_writes_back(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](std::string_view text) { return platform::json::from_text<Record>(text); },
      [](const Record& record) { return platform::json::to_text(record); });
}

}  // namespace korvo_fuzz
