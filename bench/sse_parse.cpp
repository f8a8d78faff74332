// Event-stream parsing speed: bodies of many small events (as a streamed answer sends them) and of
// one event of growing size, fed in 16 KB chunks and one byte per chunk. The rate must stay flat
// as one event grows (nothing buffered is scanned again). For scale, the same bytes copied with
// memcpy and split into lines with memchr.
//
//   bench_sse_parse [megabytes]      (default 32)
//
// Prints one line per measurement: "name<TAB>MB/s" (best of 3), read by scripts/bench.py.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sse.hpp"

namespace {

std::string many_events(std::size_t size) {
  std::string body;
  const std::string event =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\" the answer goes on h\xC3\xA9re\"}}\n\n";
  while (body.size() < size) body += event;
  return body;
}

std::string one_event(std::size_t size) {
  std::string body = "data: ";
  while (body.size() < size) body += "\xE2\x82\xAC abcdefgh ";
  return body + "\n\n";
}

template <class Run>
double best_megabytes_per_second(std::size_t bytes, Run run) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / 1e6 / seconds);
  }
  return best;
}

double parse_rate(const std::string& body, std::size_t chunk_size) {
  return best_megabytes_per_second(body.size(), [&] {
    platform::SseParser parser(SIZE_MAX);  // one event here may pass the default limit
    std::vector<platform::SseEvent> events;
    std::size_t seen = 0;
    for (std::size_t at = 0; at < body.size(); at += chunk_size) {
      if (!parser.feed(std::string_view(body).substr(at, chunk_size), events)) std::abort();
      seen += events.size();
      events.clear();
    }
    if (!parser.finish(events)) std::abort();
    seen += events.size();
    if (seen == 0) std::abort();
  });
}

volatile std::size_t sink;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  const std::string body = many_events(megabytes << 20);
  std::printf("sse 16KB chunks\t%.0f\n", parse_rate(body, 16384));
  std::printf("sse 1-byte chunks\t%.0f\n", parse_rate(body, 1));
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{8} << 20, std::size_t{32} << 20}) {
    std::printf("sse one %zu MB event, 16KB chunks\t%.0f\n", size >> 20, parse_rate(one_event(size), 16384));
  }
  std::string copy(body.size(), '\0');
  std::printf("memcpy\t%.0f\n", best_megabytes_per_second(body.size(), [&] {
                std::memcpy(copy.data(), body.data(), body.size());
                sink = static_cast<unsigned char>(copy[body.size() / 2]);
              }));
  std::printf("memchr line split\t%.0f\n", best_megabytes_per_second(body.size(), [&] {
                std::size_t lines = 0;
                for (const char* p = body.data(); const void* found = std::memchr(p, '\n', body.data() + body.size() - p);
                     p = static_cast<const char*>(found) + 1) {
                  ++lines;
                }
                sink = lines;
              }));
  return 0;
}
