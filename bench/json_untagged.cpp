// Reading untagged values: a document of many values whose first alternative does not read must
// cost about what the same document costs read as plain values (the failed attempts must not
// rescan the text before them). Prints both times and their ratio.
//
//   bench_json_untagged [values]      (default 32000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace bench {

namespace json = platform::json;

struct TextPart {
  std::string text;
};
struct ImagePart {
  std::string url;
};
using Part = std::variant<TextPart, ImagePart>;
inline auto json_record(json::Tag<Part>) {
  return json::tagged<Part>("Part", "type",
                            json::alternative<TextPart>("text", "Text", json::field("text", &TextPart::text)),
                            json::alternative<ImagePart>("image", "Image", json::field("url", &ImagePart::url)));
}

// A string first: every value here is a list of parts, so the first attempt always fails.
using Content = std::variant<std::string, std::vector<Part>>;
inline auto json_record(json::Tag<Content>) { return json::untagged<Content>("Content"); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class T>
double best_read_seconds(const std::string& document) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto read = json::from_text<std::vector<T>>(document);
    const double seconds = seconds_since(start);
    if (!read) {
      std::fprintf(stderr, "read failed: %s\n", read.error().message().c_str());
      std::exit(1);
    }
    best = std::min(best, seconds);
  }
  return best;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32000;
  std::string document = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) document += ",\n";
    document += R"([{"type":"text","text":"part )" + std::to_string(i) + R"( of the answer"}])";
  }
  document += "]";
  const double plain = best_read_seconds<std::vector<Part>>(document);
  const double untagged = best_read_seconds<Content>(document);
  std::printf("%zu values, %.2f MB\n", count, static_cast<double>(document.size()) / 1e6);
  std::printf("plain read      %10.4f s\n", plain);
  std::printf("untagged read   %10.4f s\n", untagged);
  std::printf("untagged/plain  %10.2f x\n", untagged / plain);
  return 0;
}
