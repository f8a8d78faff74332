#pragma once
// SHA-256 digests.
//
//   auto digest = platform::sha256("abc");        // 32 bytes: ba 78 16 bf ...
//   std::string hex = platform::to_hex(digest);    // "ba7816bf..."

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace platform
