#pragma once
// Checks of the JSON forms: both writers with a read back, and reading a message in the two ways
// messages reach the system: as a JSON value (from Python) and as JSON text (session files). A
// read gives one outcome text: "read " and what the caller shows of the message, or the failure.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"
#include "tessel_types/messages.hpp"

namespace tessel_types::testing_support {

namespace json = platform::json;

template <class Show>
std::string outcome(const std::expected<AgentMessage, json::Error>& read, Show&& show) {
  return read ? "read " + show(*read) : read.error().message();
}

// Checks the outcome of both readers. A failure read from text carries the position the reader
// had reached: the end of the message, which is read whole before its fields are looked at, or
// `column` for a fault of the tag itself, which is judged where it stands.
template <class Show>
void expect_message_reads(const std::string& text, const std::string& expected, Show&& show, std::size_t column = 0) {
  auto value = json::parse(text);
  ASSERT_TRUE(value) << text << ": " << value.error().message();
  EXPECT_EQ(outcome(json::from_value<AgentMessage>(*value), show), expected) << text;
  const std::string positioned =
      expected.starts_with("read ") ? expected : expected + " at line 1 column " + std::to_string(column ? column : text.size());
  EXPECT_EQ(outcome(json::from_text<AgentMessage>(text), show), positioned) << text;
}

// Checks both writers (compact text in declaration order; the JSON value, whose objects sort their
// keys) and that each form reads back equal.
template <class T>
void expect_written(const T& record, const std::string& text, const std::string& value_text) {
  EXPECT_EQ(json::to_text(record), text);
  EXPECT_EQ(json::to_text(json::to_value(record)), value_text);
  auto from_text = json::from_text<T>(text);
  ASSERT_TRUE(from_text) << from_text.error().message();
  EXPECT_EQ(*from_text, record) << text;
  auto from_value = json::from_value<T>(json::to_value(record));
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, record) << text;
}

inline std::string whole_message(const AgentMessage& message) { return json::to_text(message); }

}  // namespace tessel_types::testing_support
