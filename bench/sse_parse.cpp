// Feeds event-stream bodies of growing size to the parser one byte per chunk, and whole, and
// prints the time per byte: it must stay flat as the body grows (no rescanning of what was
// buffered). Streams of many small events and one stream holding a single 10 MB event are fed.
#include "platform/sse.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string many_events(std::size_t size) {
  std::string body;
  const std::string event =
      "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"h\xC3\xA9llo\"}}\r\n\r\n";
  while (body.size() < size) body += event;
  return body;
}

std::string one_event(std::size_t size) {
  std::string body = "data: ";
  while (body.size() < size) body += "\xE2\x82\xAC abcdefgh ";
  return body + "\n\n";
}

double nanos_per_byte(const std::string& body, std::size_t chunk_size, std::size_t& events_seen) {
  platform::SseParser parser;
  std::vector<platform::SseEvent> events;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    if (!parser.feed(std::string_view(body).substr(at, chunk_size), events)) return -1;
    events_seen += events.size();
    events.clear();
  }
  if (!parser.finish(events)) return -1;
  events_seen += events.size();
  const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return elapsed / static_cast<double>(body.size());
}

}  // namespace

int main() {
  std::printf("%-12s %10s %10s %14s %10s\n", "shape", "bytes", "chunk", "ns per byte", "events");
  for (auto make : {&many_events, &one_event}) {
    const char* shape = make == &many_events ? "many events" : "one event";
    for (std::size_t size : {std::size_t{100'000}, std::size_t{1'000'000}, std::size_t{10'000'000}}) {
      const auto body = make(size);
      for (std::size_t chunk : {std::size_t{1}, body.size()}) {
        std::size_t events = 0;
        const double cost = nanos_per_byte(body, chunk, events);
        std::printf("%-12s %10zu %10zu %14.2f %10zu\n", shape, body.size(), chunk, cost, events);
      }
    }
  }
  return 0;
}
