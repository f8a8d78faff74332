#pragma once
// The error of the JSON reader: one message text, and the line and column that the reader had
// reached when it read JSON text (none when it read a JSON value).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

struct Position {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes read on that line

  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  Error() = default;
  Error(std::string description, std::optional<Position> position);

  // The text without the position, e.g. "missing field `id`".
  std::string_view description() const { return std::string_view(message_).substr(0, description_size_); }
  std::optional<Position> position() const { return position_; }
  // The whole text: the description, then " at line {} column {}" when a position is known.
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::size_t description_size_ = 0;
  std::optional<Position> position_;
};

}  // namespace platform::json
