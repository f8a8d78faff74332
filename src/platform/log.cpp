/*
 * Turns a comma-separated directive string into a filter and routes log records through it to one
 * process-wide subscriber and to any live test captures. Parsed directives are kept longest target
 * first, so a lookup can stop at the first matching prefix. Installation fills the shared global
 * state once and then publishes it through an atomic flag, which readers check before they touch
 * the filter or subscriber. A record normally passes `enabled` first and then `emit`, which
 * applies the filter again because a live capture makes `enabled` accept everything.
 */
#include "platform/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace platform::log {
namespace {

// A level name as a filter threshold: the least severe level admitted, or kOff.
constexpr int kOff = 5;
// Lies outside the 0 to 5 that `parse_level` gives for real names, so callers must test for it
// before calling `threshold`, which casts without a check.
constexpr int kInvalid = -1;

// Matches without regard to case and returns the index in `kNames`, so "WARN" gives 3. That index
// is later cast to `Level`, so the names must stay in the enum's order, with "off" last at `kOff`.
// Inner blanks are not trimmed: the level in "a= info" is " info", which is invalid.
int parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i <= kOff; ++i) {
    if (lower == kNames[i]) return i;
  }
  return kInvalid;
}

std::optional<Level> threshold(int parsed) {
  return parsed == kOff ? std::nullopt : std::optional<Level>(static_cast<Level>(parsed));
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

struct ParsedDirective {
  std::string target;
  std::optional<Level> admits_up;
};

// Splits at the first '=', so "a=b=info" fails with the level "b=info". Without '=', a level name
// becomes the default directive (empty target), and any other word is taken as a target admitting
// everything from Trace up. A misspelled bare level such as "inof" is therefore accepted as a
// target.
std::expected<ParsedDirective, std::string> parse_directive(std::string_view text) {
  auto eq = text.find('=');
  std::string_view target = eq == std::string_view::npos ? text : text.substr(0, eq);
  if (target.find_first_of("[]{}\" \t") != std::string_view::npos) {
    return std::unexpected("span and field conditions are not supported");
  }
  if (eq == std::string_view::npos) {
    if (int level = parse_level(text); level != kInvalid) return ParsedDirective{"", threshold(level)};
    return ParsedDirective{std::string(text), Level::Trace};
  }
  if (target.empty()) return std::unexpected("missing target before '='");
  int level = parse_level(text.substr(eq + 1));
  if (level == kInvalid) return std::unexpected("invalid level '" + std::string(text.substr(eq + 1)) + "'");
  return ParsedDirective{std::string(target), threshold(level)};
}

// Calls `each` with trimmed views into `directives`, left to right. Blank pieces are skipped, so
// "a=info,,b" gives two calls and an empty string none.
template <typename Each>
void for_each_directive(std::string_view directives, Each&& each) {
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto piece = trim(directives.substr(0, comma));
    if (!piece.empty()) each(piece);
    // Must come before the `remove_prefix` below: `npos + 1` wraps to 0, which would remove
    // nothing and loop forever.
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
}

// `filter` and `subscriber` are written once, before `installed` becomes true, and read without a
// lock after that. `capture_mutex` guards `captures`, while `capture_count` lets the logging path
// skip that lock when no capture lives.
struct Global {
  std::once_flag once;
  std::atomic<bool> installed{false};
  // Most verbose level any directive admits, as an int; 5 means nothing passes.
  std::atomic<int> max_level{kOff};
  Filter filter = Filter::parse("").value();
  std::shared_ptr<Subscriber> subscriber;

  std::mutex capture_mutex;
  std::atomic<int> capture_count{0};
  std::vector<std::weak_ptr<void>> captures;
};

Global& global() {
  static Global* g = new Global();  // never destroyed: records may arrive during process exit
  return *g;
}

}  // namespace

// Held by shared pointer, so an `emit` already under way can still append after its `Capture` is
// gone.
struct Capture::State {
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

std::string render_value(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(std::uint64_t number) const { return std::to_string(number); }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(const ErrorText& error) const { return error.text; }
    std::string operator()(const Bytes& bytes) const {
      std::string out = "[";
      char buffer[4];
      for (std::size_t i = 0; i < bytes.data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", bytes.data[i]);
        if (i) out += ' ';
        out += buffer;
      }
      return out + "]";
    }
    std::string operator()(double number) const {
      if (std::isnan(number)) return "NaN";
      if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
      double magnitude = std::fabs(number);
      char buffer[64];
      // Plain notation covers magnitudes from 1e-4 up to, but not including, 1e16. Zero is
      // excluded explicitly, as it would otherwise fall below the lower bound.
      bool exponent_form = magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16);
      auto result = std::to_chars(buffer, buffer + sizeof buffer, number,
                                  exponent_form ? std::chars_format::scientific : std::chars_format::fixed);
      std::string text(buffer, result.ptr);
      if (exponent_form) {
        // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
        auto e = text.find('e');
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        bool negative = exponent[0] == '-';
        exponent.erase(0, (exponent[0] == '-' || exponent[0] == '+') ? 1 : 0);
        // Strips leading zeros but keeps at least one digit: "05" becomes "5" and "16" stays.
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        return mantissa + "e" + (negative ? "-" : "") + exponent;
      }
      if (text.find('.') == std::string::npos) text += ".0";
      return text;
    }
  };
  return std::visit(Visitor{}, value);
}

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter filter;
  std::optional<std::string> error;
  for_each_directive(directives, [&](std::string_view piece) {
    // The iteration cannot be stopped from here, so later pieces are skipped to keep the first
    // error.
    if (error) return;
    auto parsed = parse_directive(piece);
    if (!parsed) {
      error = "invalid filter directive '" + std::string(piece) + "': " + parsed.error();
      return;
    }
    filter.add({std::move(parsed->target), parsed->admits_up});
  });
  if (error) return std::unexpected(*error);
  return filter;
}

Filter Filter::lenient(std::string_view directives, Level default_level,
                       const std::function<void(std::string_view, std::string_view)>& on_invalid) {
  Filter filter;
  filter.add({"", default_level});
  for_each_directive(directives, [&](std::string_view piece) {
    auto parsed = parse_directive(piece);
    if (!parsed) {
      on_invalid(piece, parsed.error());
      return;
    }
    if (parsed->target.empty()) return;  // the default level stands
    filter.add({std::move(parsed->target), parsed->admits_up});
  });
  return filter;
}

// Keeps one directive per target, ordered by falling target length, which `enabled` relies on.
// With "a::b" and "" present, "a" goes between them. Ties need no order, since two different
// targets of equal length cannot both be prefixes of one string.
void Filter::add(Directive directive) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  auto at = std::ranges::find_if(directives_, [&](const Directive& d) { return d.target.size() < directive.target.size(); });
  directives_.insert(at, std::move(directive));
}

// The first match is the longest and decides alone, even when it is off. With "a=warn,a::b=debug",
// a Debug record passes for "a::b::c" but not for "a::x". Prefixes are compared as plain text, so
// "app" also matches "apple".
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& directive : directives_) {
    if (target.starts_with(directive.target)) {
      return directive.admits_up && level >= *directive.admits_up;
    }
  }
  return false;
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> most_verbose;
  for (const auto& directive : directives_) {
    if (directive.admits_up && (!most_verbose || *directive.admits_up < *most_verbose)) {
      most_verbose = directive.admits_up;
    }
  }
  return most_verbose;
}

bool install(Filter filter, std::shared_ptr<Subscriber> subscriber) {
  auto& g = global();
  bool won = false;
  std::call_once(g.once, [&] {
    // Read before the filter is moved from on the next line.
    auto max = filter.max_level();
    g.filter = std::move(filter);
    g.subscriber = std::move(subscriber);
    g.max_level.store(max ? static_cast<int>(*max) : kOff, std::memory_order_relaxed);
    // Stored last with release order, so a thread that reads true with acquire also sees the
    // filter and subscriber.
    g.installed.store(true, std::memory_order_release);
    won = true;
  });
  return won;
}

bool installed() { return global().installed.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
  auto& g = global();
  // Comes first so that captures receive records even with no subscriber installed or below the
  // filter's level.
  if (g.capture_count.load(std::memory_order_relaxed) > 0) return true;
  if (static_cast<int>(level) < g.max_level.load(std::memory_order_relaxed)) return false;
  if (!g.installed.load(std::memory_order_acquire)) return false;
  return g.filter.enabled(level, target);
}

// Live captures are collected under `capture_mutex`, then filled under their own locks, and the
// subscriber runs with none of these locks held. The `Record` only refers to `target` and
// `fields`, so a subscriber must copy whatever it keeps beyond the call.
void emit(Level level, std::string_view target, std::vector<Field> fields) {
  auto& g = global();
  if (g.capture_count.load(std::memory_order_relaxed) > 0) {
    std::vector<std::shared_ptr<Capture::State>> live;
    {
      std::lock_guard lock(g.capture_mutex);
      for (auto& weak : g.captures) {
        if (auto state = std::static_pointer_cast<Capture::State>(weak.lock())) live.push_back(std::move(state));
      }
    }
    for (auto& state : live) {
      std::lock_guard lock(state->mutex);
      state->records.push_back({level, std::string(target), fields});
    }
  }
  if (g.installed.load(std::memory_order_acquire) && g.filter.enabled(level, target)) {
    g.subscriber->on_record(Record{level, target, fields});
  }
}

std::string CapturedRecord::message() const {
  // The first match wins; `KORVO_LOG` inserts its message at the front, ahead of any caller field
  // of the same name.
  for (const auto& field : fields) {
    if (field.name == "message") return render_value(field.value);
  }
  return "";
}

Capture::Capture() : state_(std::make_shared<State>()) {
  auto& g = global();
  std::lock_guard lock(g.capture_mutex);
  g.captures.push_back(std::static_pointer_cast<void>(state_));
  g.capture_count.fetch_add(1, std::memory_order_relaxed);
}

Capture::~Capture() {
  auto& g = global();
  std::lock_guard lock(g.capture_mutex);
  // Compares by owned state to remove this capture alone, leaving other live ones, and also drops
  // expired entries.
  std::erase_if(g.captures, [&](const std::weak_ptr<void>& weak) {
    auto locked = weak.lock();
    return !locked || locked == state_;
  });
  g.capture_count.fetch_sub(1, std::memory_order_relaxed);
}

// Returns a copy taken under the lock; recording goes on, and later records do not appear in it.
std::vector<CapturedRecord> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

}  // namespace platform::log
