/*
 * Checks how log directives decide which records pass, how field values turn into text, and what a
 * capture collects. The filter table runs through one parameterized test that parses the
 * directives and asks about a single level and target. The remaining tests cover malformed
 * directives in strict and lenient parsing, the text of each value type, and a record logged while
 * a capture is alive.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/case_names.hpp"

namespace platform::log {
namespace {

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool admitted;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, MostSpecificDirectiveDecides) {
  const auto& c = GetParam();
  auto filter = Filter::parse(c.directives);
  // Stops here on a parse failure, since the next line dereferences the filter.
  ASSERT_TRUE(filter) << filter.error();
  EXPECT_EQ(filter->enabled(c.level, c.target), c.admitted) << c.directives << " " << c.target;
}

// The longest matching target wins over the bare level, in both directions: with "info,vantor=off"
// even an Error from vantor::anthropic is refused, though info alone would admit it. Empty
// directives refuse even Error, and a target without a level admits Trace.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    ::testing::Values(FilterCase{"debug", Level::Debug, "a::b", true}, FilterCase{"debug", Level::Trace, "a::b", false},
                      FilterCase{"", Level::Error, "a", false},
                      FilterCase{"warn,tessel_agent=debug", Level::Debug, "tessel_agent::harness", true},
                      FilterCase{"warn,tessel_agent=debug", Level::Debug, "vantor", false},
                      FilterCase{"info,vantor=off", Level::Error, "vantor::anthropic", false},
                      FilterCase{"vantor=error,vantor::anthropic=trace", Level::Trace, "vantor::anthropic::stream", true},
                      FilterCase{"vantor=error,vantor::anthropic=trace", Level::Warn, "vantor::openai", false},
                      FilterCase{"tessel_loop", Level::Trace, "tessel_loop::dispatch", true},
                      FilterCase{"INFO", Level::Info, "x", true}, FilterCase{"off", Level::Error, "x", false}),
    korvo_testing::label_by(&FilterCase::directives));

TEST(Filter, InvalidDirectivesAreRefusedOrSkipped) {
  EXPECT_FALSE(Filter::parse("info,a=loud"));
  EXPECT_FALSE(Filter::parse("a[span]=info"));
  std::vector<std::string> reported;
  // Only the malformed a=loud reaches the callback; b=info after it still applies, to b::c as
  // well.
  auto lenient = Filter::lenient("debug,a=loud,b=info", Level::Warn,
                                 [&](std::string_view directive, std::string_view) { reported.emplace_back(directive); });
  EXPECT_EQ(reported, std::vector<std::string>{"a=loud"});
  EXPECT_FALSE(lenient.enabled(Level::Debug, "x"));  // the bare level gives way to warn
  EXPECT_TRUE(lenient.enabled(Level::Warn, "x"));
  EXPECT_TRUE(lenient.enabled(Level::Info, "b::c"));
}

TEST(RenderValue, FollowsTheRecordTextForms) {
  EXPECT_EQ(render_value(std::string("plain \"text\"")), "plain \"text\"");
  EXPECT_EQ(render_value(std::int64_t{-3}), "-3");
  // The largest unsigned 64-bit value, which a signed conversion would print as -1.
  EXPECT_EQ(render_value(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(render_value(1.0), "1.0");
  EXPECT_EQ(render_value(0.1), "0.1");
  EXPECT_EQ(render_value(1e16), "1e16");
  EXPECT_EQ(render_value(1.5e-5), "1.5e-5");
  EXPECT_EQ(render_value(std::nan("")), "NaN");
  EXPECT_EQ(render_value(-INFINITY), "-inf");
  EXPECT_EQ(render_value(true), "true");
  EXPECT_EQ(render_value(Bytes{{0x0a, 0xff}}), "[0a ff]");
  EXPECT_EQ(render_value(ErrorText{"boom"}), "boom");
}

TEST(Capture, SeesRecordsWhateverTheFilter) {
  Capture capture;
  KORVO_LOG_DEBUG("platform::test", "hello", {"count", 3});
  auto records = capture.records();
  // Must hold before records[0] is read.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message(), "hello");
  EXPECT_EQ(records[0].target, "platform::test");
  // The call passes only count, yet the record holds two fields.
  EXPECT_EQ(records[0].fields.size(), 2u);
}

}  // namespace
}  // namespace platform::log
