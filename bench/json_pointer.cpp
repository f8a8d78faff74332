// Resolving a JSON pointer whose one reference token is long: made of escapes ("~1" for each "/"
// of the key) or of plain characters, at growing sizes. The time should grow with the size alone.
//
//   bench_json_pointer [largest size in KB]      (default 3200)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/json/json.hpp"
#include "platform/json/pointer.hpp"

namespace {

namespace json = platform::json;

// Best of three, in seconds.
double seconds_to_resolve(const json::Value& document, const std::string& pointer) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const json::Value* found = json::resolve_pointer(document, pointer);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (found == nullptr) std::abort();
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest_kb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3200;
  std::printf("%-12s %-14s %-14s\n", "pointer KB", "escapes (s)", "plain (s)");
  for (std::size_t kb = 100; kb <= largest_kb; kb *= 2) {
    const std::size_t pairs = kb * 1024 / 2;
    json::Value document = json::Value::object();
    document[std::string(pairs, '/')] = 1;
    document[std::string(2 * pairs, 'k')] = 2;
    std::string escaped = "/";
    for (std::size_t i = 0; i < pairs; ++i) escaped += "~1";
    const std::string plain = "/" + std::string(2 * pairs, 'k');
    std::printf("%-12zu %-14.4f %-14.4f\n", kb, seconds_to_resolve(document, escaped),
                seconds_to_resolve(document, plain));
  }
  return 0;
}
