#include "tessel_runtime_sandbox_os/shell_stream.hpp"

#include <optional>
#include <string>

#include "platform/utf8.hpp"

namespace tessel_runtime_sandbox_os {

std::size_t utf8_split_point(std::string_view bytes) {
  const std::size_t size = bytes.size();
  // An incomplete character has at most three bytes; its lead is among the last three.
  const std::size_t lowest = size >= 3 ? size - 3 : 0;
  for (std::size_t index = size; index > lowest; --index) {
    auto byte = static_cast<unsigned char>(bytes[index - 1]);
    if ((byte & 0xC0) == 0x80) continue;
    // Held back only when the bytes from this lead on can still become one valid character.
    const platform::DecodedChar decoded = platform::decode_utf8(bytes, index - 1);
    const bool incomplete = !decoded.valid && index - 1 + decoded.length == size && byte >= 0xC2 && byte <= 0xF4;
    return incomplete ? index - 1 : size;
  }
  return size;
}

void ShellStream::take(std::string_view bytes) {
  std::size_t room = kMaxKeptBytes - kept_.size();
  if (bytes.size() <= room) {
    kept_.append(bytes);
  } else {
    kept_.append(bytes.substr(0, room));
    dropped_ += bytes.size() - room;
  }
  if (callback_ != nullptr) {
    pending_.append(bytes);
    std::size_t split = utf8_split_point(pending_);
    (*callback_)(platform::utf8_lossy(std::string_view(pending_).substr(0, split)));
    pending_.erase(0, split);
  }
}

void ShellStream::finish() {
  if (callback_ != nullptr && !pending_.empty()) {
    (*callback_)(platform::utf8_lossy(pending_));
    pending_.clear();
  }
}

namespace {

// The bytes behind `text`, their decoding, where it is not the bytes themselves.
std::optional<std::string> bytes_behind(std::string_view text, std::string_view bytes) {
  if (text == bytes) return std::nullopt;
  return std::string(bytes);
}

}  // namespace

ShellStream::Output ShellStream::output() const {
  if (dropped_ == 0) {
    std::string text = platform::utf8_lossy(kept_);
    auto bytes = bytes_behind(text, kept_);
    return {std::move(text), std::nullopt, std::move(bytes)};
  }
  // Cut at a character boundary, so the cut shows no replacement character of its own.
  std::string_view whole = std::string_view(kept_).substr(0, utf8_split_point(kept_));
  std::uint64_t dropped = dropped_ + (kept_.size() - whole.size());
  std::string text = platform::utf8_lossy(whole);
  auto bytes = bytes_behind(text, whole);
  const tessel_types::OutputCut cut{text.size(), dropped};
  text += "\n[output truncated: the first " + std::to_string(whole.size()) + " bytes are shown, " +
          std::to_string(dropped) + " more bytes were dropped]";
  return {std::move(text), cut, std::move(bytes)};
}

tessel_types::ShellOutput shell_output(const ShellStream& out, const ShellStream& err) {
  ShellStream::Output out_text = out.output();
  ShellStream::Output err_text = err.output();
  return tessel_types::ShellOutput{std::move(out_text.text), std::move(err_text.text), 0,
                                   out_text.cut,              err_text.cut,              std::move(out_text.bytes),
                                   std::move(err_text.bytes)};
}

}  // namespace tessel_runtime_sandbox_os
