// The event-stream parser fed the same body whole, in pieces of random sizes and one byte at a
// time: each way gives the same events and the same failure at the same offset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/sse.hpp"

namespace {

struct Outcome {
  std::vector<platform::SseEvent> events;
  std::optional<std::string> failure;  // the message, which names the offset

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string describe(const Outcome& outcome) {
  std::string text = std::to_string(outcome.events.size()) + " events";
  for (const auto& event : outcome.events) {
    text += "\n    [" + event.event + "] id=" + event.id + " data=" + event.data;
    if (event.retry) text += " retry=" + std::to_string(*event.retry);
  }
  return text + "\n    " + outcome.failure.value_or("no failure");
}

// Pieces are cut by a generator seeded from the body, so one input always gives the same cuts.
class Cutter {
 public:
  explicit Cutter(std::string_view body) {
    for (const char c : body) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  std::size_t next_size() {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Mostly short pieces, which end inside line ends, characters and the byte-order mark.
    return 1 + static_cast<std::size_t>(z % ((z >> 32) % 4 == 0 ? 512 : 5));
  }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

template <class NextSize>
Outcome parse_in_pieces(std::string_view body, NextSize next_size) {
  platform::SseParser parser;
  Outcome outcome;
  while (!body.empty()) {
    const auto piece = body.substr(0, next_size());
    body.remove_prefix(piece.size());
    if (auto fed = parser.feed(piece, outcome.events); !fed) {
      outcome.failure = fed.error().message();
      return outcome;
    }
  }
  if (auto finished = parser.finish(outcome.events); !finished) outcome.failure = finished.error().message();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome whole = parse_in_pieces(body, [&] { return body.size(); });
  Cutter cutter(body);
  const Outcome pieces = parse_in_pieces(body, [&] { return cutter.next_size(); });
  if (pieces != whole) korvo_fuzz::violated("pieces give what the whole body gives", describe(pieces), describe(whole));
  const Outcome bytes = parse_in_pieces(body, [] { return std::size_t{1}; });
  if (bytes != whole) korvo_fuzz::violated("single bytes give what the whole body gives", describe(bytes), describe(whole));
  return 0;
}
