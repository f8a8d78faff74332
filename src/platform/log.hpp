#pragma once
// Structured logging: records with a level, a target (the emitting module's path, such as
// "tessel_agent::harness") and named fields, passed through a filter of directives to one
// process-wide subscriber.
//
// Rule for every caller: never emit a record while holding a lock that another thread may wait
// for while it holds the Python interpreter lock. The subscriber that forwards records to Python
// takes the interpreter lock on the emitting thread, so logging under such a lock can deadlock.
// Copy what the record needs, unlock, then log.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);

struct Bytes {
  std::vector<std::uint8_t> data;
};

// An error value is rendered by its display text only.
struct ErrorText {
  std::string text;
};

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Bytes, ErrorText>;

struct Field {
  std::string name;
  FieldValue value;

  Field(std::string field_name, std::string text) : name(std::move(field_name)), value(std::move(text)) {}
  Field(std::string field_name, std::string_view text) : name(std::move(field_name)), value(std::string(text)) {}
  Field(std::string field_name, const char* text) : name(std::move(field_name)), value(std::string(text)) {}
  Field(std::string field_name, bool flag) : name(std::move(field_name)), value(flag) {}
  Field(std::string field_name, double number) : name(std::move(field_name)), value(number) {}
  Field(std::string field_name, Bytes bytes) : name(std::move(field_name)), value(std::move(bytes)) {}
  Field(std::string field_name, ErrorText error) : name(std::move(field_name)), value(std::move(error)) {}
  template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  Field(std::string field_name, Int number) : name(std::move(field_name)) {
    if constexpr (std::is_signed_v<Int>) {
      value = static_cast<std::int64_t>(number);
    } else {
      value = static_cast<std::uint64_t>(number);
    }
  }
};

// Renders a field value as the record text shows it: text as is, numbers in decimal, floats in
// their shortest round-trip form with ".0" for integral values, bytes as "[0a ff]".
std::string render_value(const FieldValue& value);

struct Record {
  Level level;
  std::string_view target;
  // In declaration order; a message, when the record has one, is the field named "message".
  const std::vector<Field>& fields;
};

// A set of filter directives: comma-separated, each a bare level or "target=level" (a bare
// target admits every level for it). Levels: trace, debug, info, warn, error, off. The directive
// with the longest matching target prefix decides; a record no directive matches is dropped.
class Filter {
 public:
  // Every directive must parse; the error text names the first one that does not.
  static std::expected<Filter, std::string> parse(std::string_view directives);
  // Starts from `default_level` and adds each target directive that parses; a bare level gives way
  // to the default. Each directive that does not parse is reported through `on_invalid`.
  static Filter lenient(std::string_view directives, Level default_level,
                        const std::function<void(std::string_view directive, std::string_view error)>& on_invalid);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive admits, or nullopt when nothing passes.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;              // empty for the default directive
    std::optional<Level> admits_up;  // least severe level admitted; nullopt means off
  };
  std::vector<Directive> directives_;  // longest target first
  void add(Directive directive);
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_record(const Record& record) = 0;
};

// Installs the process-wide subscriber once. Returns false, and keeps the first one, when a
// subscriber is already installed.
bool install(Filter filter, std::shared_ptr<Subscriber> subscriber);
bool installed();

// Cheap check before a record is built: a disabled record costs an atomic load and, rarely, a
// directive lookup.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::vector<Field> fields);

// Tests: every record emitted while a capture lives is copied into it, whatever the filter says.
struct CapturedRecord {
  Level level;
  std::string target;
  std::vector<Field> fields;
  std::string message() const;  // the "message" field's rendered text, or ""
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<CapturedRecord> records() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::log

// KORVO_LOG(Level::Warn, "tessel_agent::session", "message text", {{"path", path}})
// The message and fields are only built when the record passes the filter.
#define KORVO_LOG(level, target, message, ...)                                                  \
  do {                                                                                          \
    if (::platform::log::enabled((level), (target))) {                                          \
      std::vector<::platform::log::Field> korvo_log_fields{__VA_ARGS__};                        \
      korvo_log_fields.insert(korvo_log_fields.begin(), ::platform::log::Field("message", (message))); \
      ::platform::log::emit((level), (target), std::move(korvo_log_fields));                    \
    }                                                                                           \
  } while (0)

#define KORVO_LOG_TRACE(target, message, ...) KORVO_LOG(::platform::log::Level::Trace, target, message, __VA_ARGS__)
#define KORVO_LOG_DEBUG(target, message, ...) KORVO_LOG(::platform::log::Level::Debug, target, message, __VA_ARGS__)
#define KORVO_LOG_INFO(target, message, ...) KORVO_LOG(::platform::log::Level::Info, target, message, __VA_ARGS__)
#define KORVO_LOG_WARN(target, message, ...) KORVO_LOG(::platform::log::Level::Warn, target, message, __VA_ARGS__)
#define KORVO_LOG_ERROR(target, message, ...) KORVO_LOG(::platform::log::Level::Error, target, message, __VA_ARGS__)
