/*
 * Encodes and decodes base64 through OpenSSL's block functions, correcting the lengths around
 * them. Decoding checks the text first, because OpenSSL accepts more than the canonical form.
 */
#include "platform/base64.hpp"

#include <openssl/evp.h>

namespace platform {
namespace {

int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 8.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return text;
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // An "=" before the final padding has no index and is refused here.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (alphabet_index(text[i]) < 0) return std::nullopt;
  }
  // The bits that padding leaves unused must be zero, so every byte string has one text.
  int last = alphabet_index(text[text.size() - padding - 1]);
  // In "AP8=" the 8 is 60, whose low two bits are zero; "AP9=" ends in 61 and is refused.
  if ((padding == 1 && (last & 0x03) != 0) || (padding == 2 && (last & 0x0F) != 0)) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // OpenSSL counts padding as zero bytes: "AP8=" decodes to 3, less 1 leaves 2.
  bytes.resize(static_cast<std::size_t>(decoded) - padding);
  return bytes;
}

}  // namespace platform
