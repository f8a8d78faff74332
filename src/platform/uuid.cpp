/*
 * Makes random and time-ordered 128-bit ids, reads them from text and writes them back. Both kinds
 * draw random bits from the kernel; time-ordered ids also take a millisecond and counter pair from
 * one generator shared by the process, whose mutex keeps each pair above the one before. Parsing
 * first rejects foreign characters and then checks lengths and groups, so the final conversion
 * meets only hex digits.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/ascii.hpp"
#include "platform/fork.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"

namespace platform {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 42;

// Masks a full 64-bit draw down to its low `count` bits; 64 is handled apart because shifting a
// 64-bit value by 64 is undefined.
std::uint64_t random_bits(int count) {
  std::uint64_t value = 0;
  secure_random_bytes(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
  return count >= 64 ? value : value & ((std::uint64_t{1} << count) - 1);
}

// The generator's state for the whole process: the last millisecond used and its counter.
struct V7Generator {
  std::mutex mutex;
  std::uint64_t millis = 0;
  std::uint64_t counter = 0;

  // The clock is read before the lock, so a thread may arrive with a time older than `millis`.
  // That case, like a clock set back, keeps the stored millisecond and steps the counter.
  std::pair<std::uint64_t, std::uint64_t> next() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::uint64_t now_millis = now.count() < 0 ? 0 : static_cast<std::uint64_t>(now.count());
    std::lock_guard lock(mutex);
    if (now_millis > millis) {
      millis = now_millis;
      // 41 bits leave the top bit of the 42-bit counter clear, so at least 2^41 further steps fit
      // below the limit.
      counter = random_bits(41);
    } else if (++counter >= kCounterLimit) {
      // With the counter used up, the stored millisecond runs ahead of the clock, and later calls
      // count within it until the clock passes it.
      ++millis;
      counter = random_bits(41);
    }
    return {millis, counter};
  }
};

V7Generator& v7_generator() {
  static V7Generator* made = [] {
    auto* made = new V7Generator();  // never destroyed: ids may be made during exit
    hold_across_fork(made->mutex);
    return made;
  }();
  return *made;
}

// Made as the program loads, not by the first id: a child forked while another thread made it
// would wait for ever at its own first id.
[[maybe_unused]] const V7Generator& kV7GeneratorMadeAtLoad = v7_generator();

}  // namespace

// Straight from the kernel: the crypto library's generator is freed by its exit handler while
// worker threads may still be making ids, so it is not used here.
void secure_random_bytes(std::uint8_t* out, std::size_t count) {
  std::size_t filled = 0;
  // The kernel may hand over fewer bytes than asked or be interrupted by a signal, so the loop
  // goes on from `filled`; other errors end it.
  while (filled < count) {
    const ssize_t got = ::getrandom(out + filled, count - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == count) return;
  // The system's generator failed (it practically never does); stay unpredictable anyway.
  thread_local std::mt19937_64 fallback{std::random_device{}()};
  for (std::size_t i = filled; i < count; ++i) out[i] = static_cast<std::uint8_t>(fallback());
}

Uuid Uuid::v4() {
  Uuid id;
  secure_random_bytes(id.bytes.data(), id.bytes.size());
  // Sets version 4 and the variant bits 10: bytes of 0xFF become 0x4F here and 0xBF below, leaving
  // 122 random bits.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

Uuid Uuid::v7() {
  auto [millis, counter] = v7_generator().next();
  std::uint64_t tail = random_bits(32);
  Uuid id;
  // Most significant byte first, so comparing ids byte by byte follows the time and then the
  // counter.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
  // The 42 counter bits are split around version and variant: 4 here, 8 in byte 7, 6 in byte 8 and
  // 24 in bytes 9 to 11.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  id.bytes[7] = static_cast<std::uint8_t>(counter >> 30);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  id.bytes[9] = static_cast<std::uint8_t>(counter >> 16);
  id.bytes[10] = static_cast<std::uint8_t>(counter >> 8);
  id.bytes[11] = static_cast<std::uint8_t>(counter);
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(tail >> (24 - 8 * i));
  return id;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  auto invalid_length = [](std::size_t length) {
    return std::unexpected("invalid length: found " + std::to_string(length));
  };
  // 45 is the longest accepted form: the 9-character prefix and 36 characters of hyphenated text.
  if (text.empty() || text.size() > 45) return invalid_length(text.size());

  // The part that must hold only digits and hyphens, and where its positions are counted from.
  std::string_view inner = text;
  std::size_t position_base = 0;
  bool wrapped = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    // At the full length of 38, reported positions count from inside the braces, otherwise from
    // the start of `text`: a bad first inner character is at 0 or at 1.
    position_base = text.size() == 38 ? 0 : 1;
    wrapped = true;
  } else if (text.starts_with(kUrnPrefix)) {
    inner = text.substr(kUrnPrefix.size());
    position_base = text.size() == 45 ? 0 : kUrnPrefix.size();
    wrapped = true;
  }
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '-' || hex_digit_value(inner[i]) >= 0) continue;
    // Everything before `i` is ASCII, so `i` starts a character and the message can quote it
    // whole.
    auto decoded = decode_utf8(inner, i);
    std::string character;
    append_utf8(character, decoded.valid ? decoded.code_point : kReplacementCharacter);
    return std::unexpected("invalid character: found `" + character + "` at " + std::to_string(position_base + i));
  }

  std::size_t hyphens = static_cast<std::size_t>(std::count(inner.begin(), inner.end(), '-'));
  std::string digits;
  if (hyphens == 0 && !wrapped) {
    // 36 characters without a hyphen pass here, leave `digits` empty and fail below as one group
    // instead of five.
    if (inner.size() != 32 && inner.size() != 36) return invalid_length(text.size());
    if (inner.size() == 32) digits = inner;
  }
  if (digits.empty()) {
    if (hyphens + 1 != 5) {
      return std::unexpected("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
    }
    std::size_t group_start = 0;
    for (std::size_t group = 0; group < 5; ++group) {
      // Exactly four hyphens are present, so `find` succeeds for groups 0 to 3 and the last group
      // holds none.
      std::size_t group_end = group == 4 ? inner.size() : inner.find('-', group_start);
      std::size_t length = group_end - group_start;
      if (length != kGroupLengths[group]) {
        return std::unexpected("invalid group length in group " + std::to_string(group) + ": expected " +
                               std::to_string(kGroupLengths[group]) + ", found " + std::to_string(length));
      }
      digits.append(inner.substr(group_start, length));
      group_start = group_end + 1;
    }
  }
  Uuid id;
  for (std::size_t i = 0; i < 16; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) * 16 + hex_digit_value(digits[2 * i + 1]));
  }
  return id;
}

std::string Uuid::to_string() const {
  std::span<const std::uint8_t> all(bytes);
  return to_hex(all.subspan(0, 4)) + '-' + to_hex(all.subspan(4, 2)) + '-' + to_hex(all.subspan(6, 2)) + '-' +
         to_hex(all.subspan(8, 2)) + '-' + to_hex(all.subspan(10, 6));
}

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  // The halves are read in the machine's byte order, so hashes can differ between platforms.
  std::uint64_t high, low;
  std::memcpy(&high, id.bytes.data(), 8);
  std::memcpy(&low, id.bytes.data() + 8, 8);
  return static_cast<std::size_t>(high * 0x9E3779B97F4A7C15ULL ^ low);
}

}  // namespace platform
