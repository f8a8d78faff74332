// The JSON reader in each of its read modes, on any bytes:
// - skipping a document and parsing it accept the same inputs (and so does capturing it);
// - a captured value replayed, and a parsed value read again as a document, equal the parse;
// - a parsed value written (compact and pretty) reads back equal, number kinds included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/json/json.hpp"

namespace json = platform::json;
using korvo_fuzz::violated;

namespace {

std::string outcome(const std::expected<json::Value, json::Error>& parsed) {
  return parsed ? "read " + json::to_text(*parsed) : parsed.error().message();
}

void expect_same(const json::Value& found, const json::Value& parsed, std::string_view invariant) {
  if (!json::same(found, parsed)) violated(invariant, json::to_text(found), json::to_text(parsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = json::parse(text);

  json::TextInput skipping(text);
  const bool skipped = skipping.skip() && skipping.finish();
  if (skipped != parsed.has_value()) {
    violated("skip and parse accept the same inputs", skipped ? "skip accepts" : skipping.error().message(),
             outcome(parsed));
  }

  json::TextInput capturing(text);
  json::Buffered captured;
  const bool capture_read = capturing.capture(captured) && capturing.finish();
  if (capture_read != parsed.has_value()) {
    violated("capture and parse accept the same inputs", capture_read ? "capture accepts" : capturing.error().message(),
             outcome(parsed));
  }
  if (!parsed) return 0;

  json::TapeInput replay(captured);
  json::Value replayed;
  if (!replay.read_value(replayed)) violated("a captured value replays", replay.error().message());
  expect_same(replayed, *parsed, "a captured replay equals the parse");

  const auto reread = json::from_value<json::Value>(*parsed);
  if (!reread) violated("a parsed value reads as a document", reread.error().message());
  expect_same(*reread, *parsed, "a parsed value read as a document equals the parse");

  for (const std::string& written : {json::to_text(*parsed), json::to_pretty_text(*parsed)}) {
    const auto back = json::parse(written);
    if (!back) violated("written values read back", written, back.error().message());
    expect_same(*back, *parsed, "written values read back equal");
  }
  return 0;
}
