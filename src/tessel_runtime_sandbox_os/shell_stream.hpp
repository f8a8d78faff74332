#pragma once
// One output stream of a shell command while it runs: the bytes kept for the result (bounded)
// and, when the caller streams it, the bytes read but not yet handed on because they end inside
// a UTF-8 character.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessel_types/env.hpp"

namespace tessel_runtime_sandbox_os {

// Where `bytes` may be cut so that only the start of one UTF-8 character that is not yet
// complete, but could still become valid, stays behind: at most three bytes. Everything else,
// invalid bytes included, lies before the cut.
std::size_t utf8_split_point(std::string_view bytes);

class ShellStream {
 public:
  // Output kept per stream: enough for any reasonable command, small enough that `yes` cannot
  // exhaust the host's memory before its time-out.
  static constexpr std::size_t kMaxKeptBytes = 16 * 1024 * 1024;

  // `callback` may be null; it must outlive the stream.
  explicit ShellStream(const tessel_types::OutputChunkCallback* callback) : callback_(callback) {}

  // The bytes of one read. With a callback, every whole character read so far goes to it, as
  // text with invalid sequences replaced by U+FFFD; the call is made after every read, even when
  // that text is empty.
  void take(std::string_view bytes);
  // End of the stream: bytes still held back go to the callback as they are, decoded the same way.
  void finish();
  struct Output {
    std::string text;
    std::optional<tessel_types::OutputCut> cut;
    // The bytes the text shows, where decoding changed them.
    std::optional<std::string> bytes;
  };
  // Everything kept, decoded the same way; when the limit cut the output, it ends with a note
  // saying how much was dropped, and `cut` says where that note starts and counts the dropped
  // bytes (a character cut by the limit among them) in 64 bits. Where invalid UTF-8 was replaced,
  // `bytes` holds the bytes read that the text before the note shows.
  Output output() const;
  std::string text() const { return output().text; }

 private:
  const tessel_types::OutputChunkCallback* callback_;
  std::string kept_;
  std::uint64_t dropped_ = 0;
  std::string pending_;
};

// What a command that exited with status 0 wrote, each stream with its cut.
tessel_types::ShellOutput shell_output(const ShellStream& out, const ShellStream& err);

}  // namespace tessel_runtime_sandbox_os
