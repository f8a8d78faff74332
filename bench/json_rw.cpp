// Reading and writing speed of the JSON layer on a JSON-lines file of session-like entries:
// compact writing of records (into a buffer that grows, and again into one whose room is made),
// reading them back from text (tagged payloads, nested tagged messages and content blocks), and
// parsing the same lines as JSON values.
//
//   bench_json_rw [entries] [file]      (default 100000; the lines are also written to `file`)

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace bench {

namespace json = platform::json;

struct Usage {
  std::uint32_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_creation_tokens = 0,
                reasoning_tokens = 0;
};
// The Tag argument is unnamed and unused: its type alone picks the overload. Keys are given as
// strings beside the member pointers, so renaming a member leaves the JSON as it was.
inline auto json_record(json::Tag<Usage>) {
  return json::record<Usage>("Usage", json::field("input_tokens", &Usage::input_tokens),
                             json::field("output_tokens", &Usage::output_tokens),
                             json::field("cache_read_tokens", &Usage::cache_read_tokens),
                             json::field("cache_creation_tokens", &Usage::cache_creation_tokens),
                             json::field("reasoning_tokens", &Usage::reasoning_tokens));
}

struct Text {
  std::string text;
};
struct Thinking {
  std::string thinking;
  std::optional<std::string> signature;
};
struct ToolUse {
  std::string id, name;
  // Kept as a plain JSON value, since the arguments of a call have no fixed shape.
  json::Value input;
};
using Block = std::variant<Text, Thinking, ToolUse>;
// The key "type" tells which alternative a block holds, so the tags must differ from each other:
// "tool_use" there means that id, name and input are read into a ToolUse.
inline auto json_record(json::Tag<Block>) {
  return json::tagged<Block>(
      "Block", "type", json::alternative<Text>("text", "Text", json::field("text", &Text::text)),
      json::alternative<Thinking>("thinking", "Thinking", json::field("thinking", &Thinking::thinking),
                                  json::field("signature", &Thinking::signature)),
      json::alternative<ToolUse>("tool_use", "ToolUse", json::field("id", &ToolUse::id),
                                 json::field("name", &ToolUse::name), json::field("input", &ToolUse::input)));
}

enum class Stop { EndTurn, ToolUse };
// These names are the spelling in the JSON, and unlike the tags of Block they are not in lower
// case.
inline auto json_record(json::Tag<Stop>) {
  return json::enumeration<Stop>("Stop", {{Stop::EndTurn, "EndTurn"}, {Stop::ToolUse, "ToolUse"}});
}

struct User {
  std::vector<Block> content;
  std::string timestamp;
};
struct Assistant {
  std::string message_id, turn_id;
  std::vector<Block> content;
  std::optional<Stop> stop_reason;
  std::string timestamp;
  std::optional<std::string> model;
  std::optional<Usage> usage;
};
using Message = std::variant<User, Assistant>;
// Works as for Block, but with "role" as the key that chooses. The content of both alternatives is
// a list of blocks, so reading a message leads on to the record of Block.
inline auto json_record(json::Tag<Message>) {
  return json::tagged<Message>(
      "Message", "role",
      json::alternative<User>("user", "User", json::field("content", &User::content),
                              json::field("timestamp", &User::timestamp)),
      json::alternative<Assistant>("assistant", "Assistant", json::field("message_id", &Assistant::message_id),
                                   json::field("turn_id", &Assistant::turn_id), json::field("content", &Assistant::content),
                                   json::field("stop_reason", &Assistant::stop_reason),
                                   json::field("timestamp", &Assistant::timestamp), json::field("model", &Assistant::model),
                                   json::field("usage", &Assistant::usage)));
}

struct Label {
  std::string name;
};
inline auto json_record(json::Tag<Label>) { return json::record<Label>("Label", json::field("name", &Label::name)); }
using Payload = std::variant<Message, Label>;
// A message is itself tagged, so reading an entry chooses up to three times: by "entry_type", then
// by "role", then by "type" for each content block.
inline auto json_record(json::Tag<Payload>) {
  return json::tagged<Payload>("Payload", "entry_type", json::newtype<Message>("message", "Message"),
                               json::newtype<Label>("label", "Label"));
}

struct Entry {
  std::string id;
  std::optional<std::string> parent_id;
  std::string timestamp;
  Payload payload;
};
// The first entry has no parent. Its parent_id is written as null rather than left out, which is
// what null_when_absent() asks for.
inline auto json_record(json::Tag<Entry>) {
  return json::record<Entry>("Entry", json::field("id", &Entry::id),
                             json::field("parent_id", &Entry::parent_id).null_when_absent(),
                             json::field("timestamp", &Entry::timestamp), json::field("payload", &Entry::payload));
}

// Depends on nothing but i, so every run with the same count measures the same text. The remainder
// of i by 3 chooses the kind: 0 a user message, 1 an assistant message, 2 a label. Of 100000
// entries, 33334 are user messages and 33333 each of the others.
Entry make_entry(std::size_t i) {
  Entry entry;
  // The large offset keeps the number at twelve digits, so the ids are equally long: entry 7 ends
  // in 100000000007.
  entry.id = "0194d1e0-5c2a-7a10-8f31-" + std::to_string(100000000000 + i);
  // Each entry names the one before it, which makes the file a single chain. Entry 0 has none
  // before it and keeps the optional empty.
  if (i > 0) entry.parent_id = "0194d1e0-5c2a-7a10-8f31-" + std::to_string(100000000000 + i - 1);
  entry.timestamp = "2026-01-15T09:30:00.125318042Z";
  if (i % 3 == 0) {
    // The quotes and the line feed make the writer escape and the reader unescape. The line feed
    // has to be escaped in the output, because main() splits the file at raw ones.
    entry.payload = Message{User{{Text{"List the files in src and tell me what \"main\" does.\n"}}, entry.timestamp}};
  } else if (i % 3 == 1) {
    Assistant answer;
    answer.message_id = entry.id;
    answer.turn_id = entry.id;
    // One block of each kind, with a nested object as the tool's input, so every alternative of
    // Block is written and read.
    answer.content = {Thinking{"The user wants a listing; I will call the tool.", "c2lnbmF0dXJl"}, Text{"Looking."},
                      ToolUse{"call_" + std::to_string(i), "bash",
                              json::Value{{"command", "ls -la src"}, {"timeout", 30}, {"env", {{"LANG", "C.UTF-8"}}}}}};
    answer.stop_reason = Stop::ToolUse;
    answer.timestamp = entry.timestamp;
    answer.model = "example-model-large";
    // The values follow the order of the members: 15321 input, 211 output, 14000 read from the
    // cache, 0 written to it and 64 for reasoning.
    answer.usage = Usage{15321, 211, 14000, 0, 64};
    entry.payload = Message{answer};
  } else {
    // The accented letter puts text outside ASCII through the writer and the reader.
    entry.payload = Label{"checkpoint é " + std::to_string(i)};
  }
  return entry;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  std::vector<Entry> entries;
  entries.reserve(count);
  // The entries are built before any clock starts, so making them is in none of the figures.
  for (std::size_t i = 0; i < count; ++i) entries.push_back(make_entry(i));

  // Into a buffer that starts empty and grows, best of 3.
  std::string file;
  auto start = std::chrono::steady_clock::now();
  double write_seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    // A clear() would keep the capacity, and the rounds after the first would no longer measure
    // growth.
    std::string().swap(file);  // its storage goes too
    start = std::chrono::steady_clock::now();
    for (const Entry& entry : entries) {
      json::append_text(file, entry);
      file.push_back('\n');
    }
    write_seconds = std::min(write_seconds, seconds_since(start));
  }
  // Every round writes the same text, so this one size, in units of a million bytes, serves for
  // all the rates below.
  const double megabytes = static_cast<double>(file.size()) / 1e6;
  // The same again into the buffer whose room is now made: the writer alone, without the growth
  // of one large buffer (as a writer that reuses its line buffer sees it). Best of 3.
  double rewrite_seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    std::string again;
    // Takes over the storage of the last pass; clear() then drops the text but keeps the capacity,
    // so the same text fits without a new allocation.
    again.swap(file);
    again.clear();
    start = std::chrono::steady_clock::now();
    for (const Entry& entry : entries) {
      json::append_text(again, entry);
      again.push_back('\n');
    }
    rewrite_seconds = std::min(rewrite_seconds, seconds_since(start));
    // Hands text and storage back, outside the timed part. The next round needs the storage, and
    // the steps after the loop need the text.
    file.swap(again);
  }
  // The floor under writing into storage that grows: memory the process maps anew is faulted in
  // page by page as it is first written, which a plain memset into a new mapping of the same size
  // shows (storage this large is such a mapping each time).
  double fill_seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    // Mapped anew in each round and unmapped at its end, since a second fill of the same pages
    // would no longer fault them in. The clock starts after the call, so only the fill is timed.
    void* fresh = mmap(nullptr, file.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) return 1;
    start = std::chrono::steady_clock::now();
    std::memset(fresh, ' ', file.size());
    fill_seconds = std::min(fill_seconds, seconds_since(start));
    munmap(fresh, file.size());
  }
  if (argc > 2) {
    std::FILE* out = std::fopen(argv[2], "wb");
    // The order matters: fwrite() must not see a null stream. The result of fclose() counts too,
    // because buffered bytes may reach the disk only then and fail there.
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
  }

  // The views point into the text of file, so it must not change or move until both reading passes
  // are done.
  std::vector<std::string_view> lines;
  // Relies on every entry ending in a line feed, the last one too, so find() always succeeds. For
  // "ab\ncd\n" the lines start at 0 and 3, and the next start, 6, equals the size and ends the
  // loop.
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t end = file.find('\n', at);
    lines.emplace_back(file.data() + at, end - at);
    at = end + 1;
  }

  start = std::chrono::steady_clock::now();
  std::size_t read = 0;
  for (std::string_view line : lines) {
    // Builds a whole Entry and drops it at the end of the turn, so the time includes allocating
    // and freeing its strings and lists. A line that fails ends the program, as a partial pass
    // would give a false rate.
    auto entry = json::from_text<Entry>(line);
    if (!entry) {
      std::fprintf(stderr, "read failed: %s\n", entry.error().message().c_str());
      return 1;
    }
    ++read;
  }
  const double read_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  for (std::string_view line : lines) {
    // The same lines without the mapping to records, so the gap between this rate and that of
    // reading records shows what the typed reading adds or saves.
    if (!json::parse(line)) return 1;
  }
  const double parse_seconds = seconds_since(start);

  std::printf("%zu entries, %.1f MB of JSON lines\n", read, megabytes);
  std::printf("write records   %8.1f MB/s\n", megabytes / write_seconds);
  std::printf("write records, reused buffer %8.1f MB/s\n", megabytes / rewrite_seconds);
  std::printf("fill new memory %8.1f MB/s\n", megabytes / fill_seconds);
  // This rate and the next come from a single pass, while those above are the best of three.
  std::printf("read records    %8.1f MB/s\n", megabytes / read_seconds);
  std::printf("parse values    %8.1f MB/s\n", megabytes / parse_seconds);
  return 0;
}
