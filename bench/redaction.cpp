// Redaction speed: a refused request's body up to the size limit of a body read whole (64 MiB),
// with the API key and the content type repeated in it (plain, JSON-escaped, percent-encoded),
// redacted against the secrets the OpenAI-compatible adapter's request gives ("Bearer <key>" and
// the key). The time must grow in step with the size: one pass, whatever the hits. For scale, a
// body without a hit and one in which every byte may start a spelling (backslashes and percent
// signs).
//
//   bench_redaction [megabytes...]      (default 16 32 64)
//
// Prints one line per measurement: "name<TAB>megabytes<TAB>seconds<TAB>MB/s" (best of 3).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http_redaction.hpp"

namespace {

const std::string kKey = "sk-proj-Qm9/Zm9vYmFy+aGVsbG8/d29ybGQ=Zx9Kp2Lm7Nq4";

std::string repeated(const std::string& piece, std::size_t size) {
  std::string body;
  body.reserve(size + piece.size());
  while (body.size() < size) body += piece;
  return body;
}

struct Body {
  const char* name;
  std::string piece;
};

volatile std::size_t sink;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {16, 32, 64};
  const std::vector<std::string> secrets = {"Bearer " + kKey, kKey};
  const std::vector<Body> bodies = {
      {"key and content type", R"({"error":{"message":"key )" + kKey + R"( refused","type":"application/json"}},)"},
      {"escaped key and content type",
       R"({"key":"sk-proj-Qm9\/Zm9vYmFy\u002BaGVsbG8\/d29ybGQ=Zx9Kp2Lm7Nq4","url":"?k=sk-proj-Qm9%2FZm9vYmFy%2baGVsbG8%2Fd29ybGQ%3DZx9Kp2Lm7Nq4","type":"application\/json"},)"},
      {"content type only", R"({"type":"application/json","note":"nothing secret here"},)"},
      {"every byte a candidate", R"(\\%\u%2\\u00%%5C\)"},
  };
  for (const Body& body : bodies) {
    for (const std::size_t megabytes : sizes) {
      const std::string text = repeated(body.piece, megabytes << 20);
      double best = 1e9;
      for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const std::string redacted = platform::http::redact_secrets(text, secrets);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        sink = redacted.size();
      }
      std::printf("%s\t%zu\t%.3f\t%.0f\n", body.name, megabytes, best, static_cast<double>(text.size()) / 1e6 / best);
    }
  }
  return 0;
}
