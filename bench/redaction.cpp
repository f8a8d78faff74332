// Redaction speed: a refused request's body up to the size limit of a body read whole (64 MiB),
// with the API key and the content type repeated in it (plain, JSON-escaped, percent-encoded),
// redacted against the secrets the OpenAI-compatible adapter's request gives ("Bearer <key>" and
// the key). The time must grow in step with the size: one pass, whatever the hits. For scale, a
// body without a hit and one in which every byte may start a spelling (backslashes and percent
// signs). Then a credential holding 32 backslashes, which a doubly escaped text spells in 1, 2
// or 4 bytes each: echoed doubly escaped over and over, and a body of backslashes only, where
// for a credential led by its backslashes every byte starts a spelling that runs on through all
// of them.
//
//   bench_redaction [megabytes...]      (default 16 32 64; fractions too, such as 0.25)
//
// Prints one line per measurement: "name<TAB>megabytes<TAB>seconds<TAB>MB/s" (best of 3). The two
// slowest bodies are measured at a sixteenth of each size.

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
  std::vector<std::string> secrets;
  std::size_t unit = 1 << 20;  // the bytes of one "megabyte" of the command line
};

std::string doubly_escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) escaped += c == '\\' ? std::string(4, '\\') : std::string(1, c);
  return escaped;
}

volatile std::size_t sink;

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtod(argv[i], nullptr));
  if (sizes.empty()) sizes = {16, 32, 64};
  const std::vector<std::string> secrets = {"Bearer " + kKey, kKey};
  const std::string backslashes = "key-" + std::string(32, '\\') + "-end";
  const std::string leading_backslashes = std::string(32, '\\') + "-end-key";
  const std::vector<Body> bodies = {
      {"key and content type", R"({"error":{"message":"key )" + kKey + R"( refused","type":"application/json"}},)", secrets},
      {"escaped key and content type",
       R"({"key":"sk-proj-Qm9\/Zm9vYmFy\u002BaGVsbG8\/d29ybGQ=Zx9Kp2Lm7Nq4","url":"?k=sk-proj-Qm9%2FZm9vYmFy%2baGVsbG8%2Fd29ybGQ%3DZx9Kp2Lm7Nq4","type":"application\/json"},)",
       secrets},
      {"content type only", R"({"type":"application/json","note":"nothing secret here"},)", secrets},
      {"every byte a candidate", R"(\\%\u%2\\u00%%5C\)", secrets},
      // Slow enough to be measured on a sixteenth of the size.
      {"backslash key doubly escaped", doubly_escaped(backslashes) + ",", {backslashes}, 1 << 16},
      {"backslashes only, backslash key", std::string(64, '\\'), {backslashes}},
      {"backslashes only, key led by backslashes", std::string(64, '\\'), {leading_backslashes}, 1 << 16},
  };
  for (const Body& body : bodies) {
    for (const double megabytes : sizes) {
      const std::string text = repeated(body.piece, static_cast<std::size_t>(megabytes * static_cast<double>(body.unit)));
      double best = 1e9;
      for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const std::string redacted = platform::http::redact_secrets(text, body.secrets);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        sink = redacted.size();
      }
      std::printf("%s\t%g\t%.3f\t%.2f\n", body.name, static_cast<double>(text.size()) / (1 << 20), best,
                  static_cast<double>(text.size()) / 1e6 / best);
      std::fflush(stdout);
    }
  }
  return 0;
}
