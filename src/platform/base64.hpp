#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
//
//   std::string text = platform::base64_encode("\x00\xff");   // "AP8="
//   auto bytes = platform::base64_decode("AP8=");             // std::optional<std::string>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string base64_encode(std::string_view bytes);

// Nothing unless `text` is canonical padded base64: a multiple of four characters from the
// alphabet, "=" only as one or two final padding characters, and zero unused bits.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace platform
