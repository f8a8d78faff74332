/*
 * Computes SHA-256 digests through OpenSSL's one-shot EVP call and writes byte spans as hex text;
 * a digest that fails goes to panic, not back to the caller as an error.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include "platform/crypto_section.hpp"
#include "platform/panic.hpp"

namespace platform {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  bool made;
  {
    // The inner scope destroys the section before panic can be called.
    CryptoSection section;
    made = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1;
  }
  if (!made || length != digest.size()) {
    panic("SHA-256 digest failed");
  }
  return digest;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace platform
