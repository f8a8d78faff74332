#include "platform/http_redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace platform::http {
namespace {

// One character of a secret: a UTF-8 sequence with its code point, or one byte of an invalid one
// (which only its plain and percent-encoded spellings can show).
struct SecretChar {
  std::string_view bytes;
  char32_t code_point = 0;
  bool valid = false;
};

using SecretChars = std::vector<SecretChar>;

// How deep a JSON escape may be escaped again: a JSON text quoted in a JSON string ("\\/").
constexpr int kEscapeLevels = 2;

constexpr SecretChar kBackslash{"\\", U'\\', true};
constexpr SecretChar kLetterU{"u", U'u', true};

// A set of offsets in the text where spellings end. The spellings of one character that start
// at one offset end at a few offsets only, and those sets stay in place; the ends of a secret's
// first characters spread wider (a backslash takes 1, 2 or 4 bytes of a doubly escaped text, so
// after k of them the ends lie anywhere over 3k offsets), and past `kInPlace` they move to the
// heap, where repeats are dropped by `settle` rather than by a search at every `add`. No end is
// ever dropped. Left unfilled past the count: one is made for every character tried at every
// position.
class Ends {
 public:
  Ends() {}  // the offsets are written before they are read
  void add(std::size_t end) {
    if (count_ < kInPlace && spilled_.empty()) {
      if (std::find(in_place_, in_place_ + count_, end) == in_place_ + count_) in_place_[count_++] = end;
      return;
    }
    spill(end);
  }
  // Drops the repeats of ends added once the set had moved to the heap (until then there are
  // none); a set with repeats still holds every end, only more than once.
  void settle() {
    if (spilled_.empty()) return;
    std::ranges::sort(spilled_);
    spilled_.erase(std::unique(spilled_.begin(), spilled_.end()), spilled_.end());
    count_ = spilled_.size();
  }
  const std::size_t* begin() const { return spilled_.empty() ? in_place_ : spilled_.data(); }
  const std::size_t* end() const { return begin() + count_; }
  bool empty() const { return count_ == 0; }
  template <typename Predicate>
  void erase_if(Predicate predicate) {
    if (spilled_.empty()) {
      count_ = static_cast<std::size_t>(std::remove_if(in_place_, in_place_ + count_, predicate) - in_place_);
    } else {
      std::erase_if(spilled_, predicate);
      count_ = spilled_.size();
    }
  }
  void clear() {
    count_ = 0;
    spilled_.clear();
  }

 private:
  static constexpr std::size_t kInPlace = 16;

  [[gnu::cold, gnu::noinline]] void spill(std::size_t end) {
    if (spilled_.empty()) spilled_.assign(in_place_, in_place_ + count_);
    spilled_.push_back(end);
    count_ = spilled_.size();
  }

  std::size_t in_place_[kInPlace];
  std::size_t count_ = 0;
  std::vector<std::size_t> spilled_;
};

// The value of `digits` hex digits (either case) at `at`, if they are there.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
  if (at > text.size() || text.size() - at < digits) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = hex_digit_value(static_cast<unsigned char>(text[at + i]));
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The letter of the two-character JSON escape of a code point, or 0 when it has none.
char short_escape(char32_t code_point) {
  switch (code_point) {
    case U'"': return '"';
    case U'\\': return '\\';
    case U'/': return '/';
    case U'\b': return 'b';
    case U'\f': return 'f';
    case U'\n': return 'n';
    case U'\r': return 'r';
    case U'\t': return 't';
    default: return 0;
  }
}

void spelling_ends(std::string_view text, std::size_t at, const SecretChar& c, int levels, Ends& ends);

// The ends of "\u" and four hex digits equal to `unit`, the backslash (and the "u") in any
// spelling of the level below.
void unicode_escape_ends(std::string_view text, std::size_t at, std::uint32_t unit, int levels, Ends& ends) {
  Ends slashes;
  spelling_ends(text, at, kBackslash, levels - 1, slashes);
  for (const std::size_t slash : slashes) {
    Ends letters;
    spelling_ends(text, slash, kLetterU, levels - 1, letters);
    for (const std::size_t letter : letters) {
      if (hex_at(text, letter, 4) == unit) ends.add(letter + 4);
    }
  }
}

// Adds to `ends` the end of each spelling of `c` that starts at `at`. `levels` is how many JSON
// escapes may still nest: the backslash and letter of an escape are spelt at the level below.
void spelling_ends(std::string_view text, std::size_t at, const SecretChar& c, int levels, Ends& ends) {
  if (at >= text.size()) return;
  const char first = text[at];
  if (first == c.bytes.front() && text.substr(at).starts_with(c.bytes)) ends.add(at + c.bytes.size());
  if (first == '%') {
    std::size_t end = at;
    for (const char byte : c.bytes) {
      if (end >= text.size() || text[end] != '%' || hex_at(text, end + 1, 2) != static_cast<unsigned char>(byte)) {
        end = std::string_view::npos;
        break;
      }
      end += 3;
    }
    if (end != std::string_view::npos) ends.add(end);
  }
  // Every escape starts with a backslash: plain, or percent-encoded at the levels below.
  const bool backslash = first == '\\' || (first == '%' && hex_at(text, at + 1, 2) == '\\');
  if (levels == 0 || !c.valid || !backslash) return;
  if (const char letter = short_escape(c.code_point)) {
    Ends slashes;
    spelling_ends(text, at, kBackslash, levels - 1, slashes);
    const SecretChar escaped{std::string_view(&letter, 1), static_cast<char32_t>(letter), true};
    for (const std::size_t slash : slashes) spelling_ends(text, slash, escaped, levels - 1, ends);
  }
  if (c.code_point < 0x10000) {
    unicode_escape_ends(text, at, c.code_point, levels, ends);
    return;
  }
  // Beyond the first plane JSON writes a surrogate pair.
  const std::uint32_t offset = c.code_point - 0x10000;
  Ends highs;
  unicode_escape_ends(text, at, 0xD800 + (offset >> 10), levels, highs);
  for (const std::size_t high : highs) unicode_escape_ends(text, high, 0xDC00 + (offset & 0x3FF), levels, ends);
}

SecretChars chars_of(std::string_view secret) {
  SecretChars chars;
  for (std::size_t at = 0; at < secret.size();) {
    const DecodedChar decoded = decode_utf8(secret, at);
    const std::size_t length = decoded.valid ? decoded.length : 1;
    chars.push_back({secret.substr(at, length), decoded.code_point, decoded.valid});
    at += length;
  }
  return chars;
}

// The search for the longest spelling of a secret at one offset, with the sets of ends it reaches
// kept from one search to the next.
class Frontier {
 public:
  // The length of the longest spelling of `secret` that starts at `at`, 0 when none does.
  std::size_t longest_spelling_at(std::string_view text, std::size_t at, const SecretChars& secret) {
    const char first = text[at];
    if (first != secret.front().bytes.front() && first != '%' && first != '\\') return 0;
    Ends* reached = &buffers_[0];
    Ends* next = &buffers_[1];
    reached->clear();
    reached->add(at);
    tried_.clear();
    for (std::size_t step = 1; step <= secret.size(); ++step) {
      const SecretChar& c = secret[step - 1];
      next->clear();
      // Once the ends have spread, they may narrow again and spread anew.
      const bool spread = !tried_.empty();
      for (const std::size_t from : *reached) {
        // A spelling may end where the text does: nothing of the secret's rest follows there.
        if (from >= text.size()) continue;
        if (spread && (text[from] == '\\' || text[from] == '%')) {
          remembered_spelling_ends(text, from, c, *next);
        } else {
          spelling_ends(text, from, c, kEscapeLevels, *next);
        }
      }
      next->settle();
      if (next->end() - next->begin() > 1) {
        next->erase_if([&](std::size_t end) { return is_dead_end(end, step, secret); });
        for (const std::size_t end : *next) tried_.emplace_back(end, step);
      }
      if (next->empty()) {
        for (const auto& [end, tried_step] : tried_) mark_dead_end(end, tried_step, secret);
        return 0;
      }
      std::swap(reached, next);
    }
    return *std::max_element(reached->begin(), reached->end()) - at;
  }

 private:
  // The ends of one character's spellings at one offset, as last found there. Where the ends
  // spread (a run of escapes read in several ways), the same offsets are tried for the same
  // character at step after step and start after start, and an escape is the dearest spelling to
  // follow: it is followed once and then looked up. A slot is overwritten by the next offset that
  // maps to it, and a set too large for one is not kept: both are only found again.
  struct Slot {
    std::size_t from = std::string_view::npos;
    std::uint32_t character = 0;
    std::uint32_t count = 0;
    std::size_t ends[8];
  };
  static constexpr std::size_t kSlots = 1024;

  void remembered_spelling_ends(std::string_view text, std::size_t from, const SecretChar& c, Ends& ends) {
    const std::uint32_t character = c.valid ? static_cast<std::uint32_t>(c.code_point)
                                            : 0x200000u | static_cast<unsigned char>(c.bytes.front());
    if (slots_.empty()) slots_.resize(kSlots);
    Slot& slot = slots_[(from * 31 + character) % kSlots];
    if (slot.from != from || slot.character != character) {
      Ends found;
      spelling_ends(text, from, c, kEscapeLevels, found);
      const auto count = static_cast<std::size_t>(found.end() - found.begin());
      if (count > std::size(slot.ends)) {
        for (const std::size_t end : found) ends.add(end);
        return;
      }
      slot.from = from;
      slot.character = character;
      slot.count = static_cast<std::uint32_t>(count);
      std::copy(found.begin(), found.end(), slot.ends);
    }
    for (std::uint32_t i = 0; i < slot.count; ++i) ends.add(slot.ends[i]);
  }

  // States (an offset reached after so many of a secret's characters) from which no spelling of
  // the rest of the secret goes on: those of a search whose ends had spread and then all ran out.
  // The next starts in a run of escapes reach mostly the same states, and drop them at once, so
  // that each start follows a few new states rather than all of them again. A slot is
  // overwritten by the next state that maps to it, which is then only followed again.
  struct DeadEnd {
    std::size_t at = std::string_view::npos;
    std::size_t step = 0;
    const SecretChars* secret = nullptr;
  };
  static constexpr std::size_t kDeadEnds = 1 << 14;

  static std::size_t dead_end_slot(std::size_t at, std::size_t step) { return (at * 131 + step) % kDeadEnds; }

  bool is_dead_end(std::size_t at, std::size_t step, const SecretChars& secret) const {
    if (dead_ends_.empty()) return false;
    const DeadEnd& dead = dead_ends_[dead_end_slot(at, step)];
    return dead.at == at && dead.step == step && dead.secret == &secret;
  }

  void mark_dead_end(std::size_t at, std::size_t step, const SecretChars& secret) {
    if (dead_ends_.empty()) dead_ends_.resize(kDeadEnds);
    dead_ends_[dead_end_slot(at, step)] = {at, step, &secret};
  }

  Ends buffers_[2];
  std::vector<Slot> slots_;
  std::vector<DeadEnd> dead_ends_;
  std::vector<std::pair<std::size_t, std::size_t>> tried_;  // the states of this search, once spread
};

}  // namespace

bool is_searched_secret(std::string_view secret) { return chars_of(secret).size() >= kShortestSecret; }

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> kept;
  for (const auto& secret : secrets) kept.push_back(secret);
  std::ranges::sort(kept);
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<SecretChars> searched;
  // Bytes a spelling may start with: a secret's first byte, a percent sign or a backslash.
  std::array<bool, 256> may_start{};
  for (const std::string_view secret : kept) {
    SecretChars chars = chars_of(secret);
    if (chars.size() < kShortestSecret) continue;
    may_start[static_cast<unsigned char>(secret.front())] = true;
    searched.push_back(std::move(chars));
  }
  if (searched.empty()) return std::string(text);
  may_start['%'] = may_start['\\'] = true;

  Frontier frontier;
  const auto may_start_at = [&](std::size_t at) { return may_start[static_cast<unsigned char>(text[at])]; };
  const auto longest_at = [&](std::size_t at) {
    std::size_t longest = 0;
    for (const SecretChars& secret : searched) longest = std::max(longest, frontier.longest_spelling_at(text, at, secret));
    return longest;
  };

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = may_start_at(at) ? longest_at(at) : 0;
    if (length == 0) {
      ++at;
      continue;
    }
    // A hit starting inside this one (a secret overlapping another) widens it, so that no part
    // of either shows beside the marker.
    std::size_t end = at + length;
    for (std::size_t inner = at + 1; inner < end; ++inner) {
      if (may_start_at(inner)) end = std::max(end, inner + longest_at(inner));
    }
    out.append(text, copied, at - copied);
    out += kRedactionMarker;
    copied = at = end;
  }
  out.append(text, copied);
  return out;
}

}  // namespace platform::http
