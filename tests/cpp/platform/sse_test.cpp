/*
 * Checks an event stream parser by feeding it bodies cut into chunks and comparing the resulting
 * events and error offset with fixed expectations. Most tests go through one helper, which gives
 * the chunks to a fresh parser in order, stops at the first failure and otherwise finishes the
 * parse. The table of bodies is run at all two-way splits and byte by byte, so a result that
 * depends on chunk borders fails. Further tests sweep a character or fault across line positions,
 * push very long lines, and drive the parser directly to check its messages, its state after a
 * failure and a recorded body.
 */
#include "platform/sse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace platform {
namespace {

using namespace std::string_literals;

// Fills in what a block without event or retry fields yields: the name "message" and an empty
// retry.
SseEvent message(std::string data, std::string id = "") { return SseEvent{"message", std::move(data), std::move(id), {}}; }

// With error_offset set, events holds what must still be delivered ahead of the fault. Offsets
// count from the start of the whole body, not of a chunk: in InvalidByte, 10 bytes of first block
// plus the 6 of "data: " give 16.
struct SseCase {
  const char* name;
  std::string body;
  std::vector<SseEvent> events;
  std::optional<std::uint64_t> error_offset = {};  // set when the body must fail
  std::size_t limit = kMaxSseEventBytes;
};

struct Parsed {
  std::vector<SseEvent> events;
  std::optional<std::uint64_t> error_offset;
};

// The parser appends to the same vector on each feed, so events completed before a failure stay in
// the result. After a failed feed, finish is not called and the offset is that of the first error.
Parsed parse_chunks(const std::vector<std::string_view>& chunks, std::size_t limit) {
  SseParser parser(limit);
  Parsed parsed;
  for (auto chunk : chunks) {
    if (auto fed = parser.feed(chunk, parsed.events); !fed) {
      parsed.error_offset = fed.error().offset();
      return parsed;
    }
  }
  if (auto finished = parser.finish(parsed.events); !finished) parsed.error_offset = finished.error().offset();
  return parsed;
}

class SseSplitTest : public ::testing::TestWithParam<SseCase> {};

TEST_P(SseSplitTest, SameEventsWhereverTheBodyIsSplit) {
  const auto& c = GetParam();
  const std::string_view body = c.body;
  // The bound includes body.size(), so the first or the second chunk may be empty; an empty body
  // still gets one run, with two empty chunks.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    auto parsed = parse_chunks({body.substr(0, split), body.substr(split)}, c.limit);
    EXPECT_EQ(parsed.events, c.events) << "split at " << split;
    EXPECT_EQ(parsed.error_offset, c.error_offset) << "split at " << split;
  }
  // Two chunks cut a sequence only once. Single bytes cut all of them, so a CR LF pair or a
  // three-byte mark has to be recognised from state held between feeds.
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  auto parsed = parse_chunks(bytes, c.limit);
  EXPECT_EQ(parsed.events, c.events) << "one byte per chunk";
  EXPECT_EQ(parsed.error_offset, c.error_offset) << "one byte per chunk";
}

// Size faults are reported at the start of the offending line. In EventDataOverTheLimit the first
// block takes 11 bytes and "data: 123456" with its line end 13, so the offset is 24; both lines
// are exactly 12 bytes and fit, but the joined data would be 6 + 1 + 6 = 13. The s suffix in
// IdPersistsAndEmptyIdResets keeps the literal going past its NUL, and the id holding that NUL is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SseSplitTest,
    ::testing::Values(
        SseCase{"SingleData", "data: hello\n\n", {message("hello")}},
        SseCase{"MultiLineDataJoinedWithNewline", "data: a\ndata:\ndata: b\n\n", {message("a\n\nb")}},
        SseCase{"AllFields",
                "event: ping\nid: 7\nretry: 1500\ndata: {}\n\n",
                {SseEvent{"ping", "{}", "7", 1500}}},
        SseCase{"CrLfLineEnds", "event: x\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n", {SseEvent{"x", "1", "", {}}, message("2")}},
        SseCase{"CrLineEnds", "data: 1\r\rdata: 2\r\r", {message("1"), message("2")}},
        SseCase{"MixedLineEnds", "data: 1\r\n\ndata: 2\n\r\ndata: 3\r\n\r", {message("1"), message("2"), message("3")}},
        SseCase{"CommentsAreSkipped", ": keep-alive\n\ndata: x\n: inside\n\n", {message("x")}},
        SseCase{"OnlyOneSpaceAfterColonIsDropped", "data:x\n\ndata:  y\n\n", {message("x"), message(" y")}},
        SseCase{"FieldWithoutColon", "data\n\ndata\ndata\n\n", {message(""), message("\n")}},
        SseCase{"UnknownFieldsIgnored", "foo: bar\ndata: y\nDATA: z\n\n", {message("y")}},
        SseCase{"IdPersistsAndEmptyIdResets",
                "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\nid: x\0y\ndata: d\n\n"s,
                {message("a", "1"), message("b", "1"), message("c"), message("d")}},
        SseCase{"RetryMustBeDigits", "retry: 12a\ndata: a\n\nretry: -1\ndata: b\n\nretry: 99999999999999999999\ndata: c\n\n",
                {message("a"), message("b"), message("c")}},
        SseCase{"RetryBelongsToItsBlock", "retry: 5\ndata: a\n\ndata: b\n\n", {SseEvent{"message", "a", "", 5}, message("b")}},
        SseCase{"BlockWithoutDataIsNotDispatched", "event: ping\n\nevent:\ndata: a\n\n", {message("a")}},
        SseCase{"LeadingByteOrderMarkSkippedOnce", "\xEF\xBB\xBF" "data: b\n\n\xEF\xBB\xBF" "data: c\n\n", {message("b")}},
        SseCase{"MultiByteCharacters", "data: h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n\n", {message("h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")}},
        SseCase{"UnterminatedLastLineIsDispatched", "data: a\n\ndata: last", {message("a"), message("last")}},
        SseCase{"EventWithoutClosingBlankLineIsDispatched", "event: stop\ndata: x\n", {SseEvent{"stop", "x", "", {}}}},
        SseCase{"EmptyBody", "", {}},
        SseCase{"InvalidByte", "data: ok\n\ndata: \xFF\n\n", {message("ok")}, 16},
        SseCase{"TruncatedCharacterBeforeLineEnd", "data: \xC3\n\n", {}, 6},
        SseCase{"TruncatedCharacterAtEnd", "data: \xE2\x82", {}, 6},
        SseCase{"Surrogate", "data: \xED\xA0\x80\n\n", {}, 6},
        SseCase{"OverlongForm", "data: \xC0\xAF\n\n", {}, 6},
        SseCase{"AboveLastCodePoint", "data: \xF4\x90\x80\x80\n\n", {}, 6},
        SseCase{"PartialByteOrderMark", "\xEF\xBB" "data: a\n\n", {}, 0},
        SseCase{"LineOverTheLimit", "data: ok\n\ndata: 0123456789\n\n", {message("ok")}, 10, 12},
        SseCase{"LineWithoutEndOverTheLimit", "data: 0123456789", {}, 0, 12},
        SseCase{"EventDataOverTheLimit", "data: abc\n\ndata: 123456\ndata: 789012\n\n", {message("abc")}, 24, 12},
        SseCase{"LineAndEventAtTheLimit", "data: 123456\ndata: 7890\n\n", {message("123456\n7890")}, {}, 12}),
    [](const auto& info) { return std::string(info.param.name); });

// The views point into body, which must outlive them. The last chunk may be shorter, an empty body
// gives no chunks, and size must not be zero or the loop would not advance.
std::vector<std::string_view> chunks_of(std::string_view body, std::size_t size) {
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < body.size(); at += size) chunks.push_back(body.substr(at, size));
  return chunks;
}

// Lines are searched sixteen bytes at a time, and their ASCII part is known from that search: a
// character or a fault at any place in a line or just past its end, whatever the chunks.
TEST(SseParser, CharactersAndFaultsAtEveryPlaceOfALine) {
  // After the 6 bytes of "data: ", the tested byte lands at line offsets 6 to 45, crossing the
  // sixteen-byte borders at 16 and 32.
  for (std::size_t before = 0; before < 40; ++before) {
    for (const std::string end : {"\n", "\r", "\r\n"}) {
      const std::string head = "data: " + std::string(before, 'a');
      const std::string good = head + "\xC3\xA9" + std::string(20, 'b') + end + end + "data: \xE2\x82\xAC" + end + end;
      const std::string bad = head + "\xFF" + std::string(20, 'b') + end + end;
      // Puts the fault in the second block, so the first event must come out before the error is
      // reported.
      const std::string bad_next = head + end + end + "data: " + std::string(before % 7, 'c') + "\xC0\xAF" + end + end;
      // 16 keeps chunks in step with the search width, 7 and 17 drift against it, and 4096 holds
      // the whole body in one chunk.
      for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{17}, std::size_t{4096}}) {
        auto parsed = parse_chunks(chunks_of(good, size), kMaxSseEventBytes);
        ASSERT_FALSE(parsed.error_offset) << before << " " << size;
        EXPECT_EQ(parsed.events, (std::vector<SseEvent>{message(std::string(before, 'a') + "\xC3\xA9" + std::string(20, 'b')),
                                                        message("\xE2\x82\xAC")}));
        EXPECT_EQ(parse_chunks(chunks_of(bad, size), kMaxSseEventBytes).error_offset, head.size()) << before << " " << size;
        parsed = parse_chunks(chunks_of(bad_next, size), kMaxSseEventBytes);
        EXPECT_EQ(parsed.events, std::vector<SseEvent>{message(std::string(before, 'a'))});
        // Head, two line ends, "data: " and the filler precede the fault. With before = 10 and CR
        // LF that is 16 + 4 + 6 + 3 = 29.
        EXPECT_EQ(parsed.error_offset, head.size() + 2 * end.size() + 6 + before % 7) << before << " " << size;
      }
    }
  }
}

// Lines longer than a chunk, and lines past the size where the held line grows by a leap and data
// is taken over as it lies: the same events, and the parser goes on as before.
TEST(SseParser, LongLinesAcrossManyChunks) {
  // The running number makes the text differ along its length, so lost, repeated or swapped pieces
  // show up in the comparison. The spare 1000 bytes let the longer cut below get its full length.
  std::string pattern;
  for (int i = 0; pattern.size() < SseParser::kLargeLine + 1000; ++i) pattern += "\xE2\x82\xAC line " + std::to_string(i) + " ";
  for (const std::size_t length : {std::size_t{70000}, SseParser::kLargeLine + 100}) {
    // Cut at a character's end.
    std::string text = pattern.substr(0, length);
    // Drops continuation and lead bytes until an ASCII byte is last. This also removes a complete
    // multi-byte character at the end, which is harmless as the expected events use the same text.
    while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(text.back()) >= 0xC0) {
      text.pop_back();
    }
    // Places the long text as the first data line, as a later data line without a space after the
    // colon, in a comment that must yield nothing, and after an event field. The short last event
    // shows that parsing carries on afterwards.
    const std::string body = "data: " + text + "\ndata: after\n\n" + "data: before\ndata:" + text + "\n\n" + ": " + text +
                             "\nevent: e\ndata: " + text + "\n\ndata: last\n\n";
    const std::vector<SseEvent> expected = {message(text + "\nafter"), message("before\n" + text),
                                            SseEvent{"e", text, "", {}}, message("last")};
    for (const std::size_t size : {std::size_t{16384}, std::size_t{65536} + 1}) {
      // SIZE_MAX keeps the size limit from ending the parse of these long lines.
      const auto parsed = parse_chunks(chunks_of(body, size), SIZE_MAX);
      ASSERT_FALSE(parsed.error_offset) << length << " " << size;
      EXPECT_EQ(parsed.events, expected) << length << " " << size;
    }
  }
}

TEST(SseParser, LimitIsNamedInTheFailure) {
  SseParser parser;
  std::vector<SseEvent> events;
  ASSERT_TRUE(parser.feed("data: x\n\n", events));
  const std::string endless(1 << 20, 'x');
  std::expected<void, SseError> fed;
  // A default-constructed fed counts as success, which starts the loop. Chunks of 1 MiB without a
  // line end go on until the parser refuses; with the 16 MiB limit, the 17th feed must pass it, so
  // the loop ends even if no error comes.
  for (std::size_t sent = 0; fed && sent <= kMaxSseEventBytes; sent += endless.size()) fed = parser.feed(endless, events);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind(), SseError::Kind::TooLarge);
  // Byte 9 is where the endless line starts, right after the 9 bytes of the first event, not where
  // the limit was crossed.
  EXPECT_EQ(fed.error().message(), "event stream line or event exceeds the limit of 16777216 bytes at byte 9");
}

TEST(SseParser, FailureIsSticky) {
  SseParser parser;
  std::vector<SseEvent> events;
  ASSERT_FALSE(parser.feed("data: \xFF\n", events));
  // This input is valid by itself, so an event or a success here would mean the parser had
  // resumed. The first error must come back with its old offset, from finish as well.
  auto again = parser.feed("data: fine\n\n", events);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid UTF-8 in event stream at byte 6");
  EXPECT_FALSE(parser.finish(events));
  EXPECT_TRUE(events.empty());
}

// Recorded bodies end without the closing blank line; the last event says the answer is complete.
TEST(SseParser, RecordedBodyKeepsItsLastEvent) {
  // Binary mode keeps line ends as recorded on platforms that would translate them.
  std::ifstream file(std::string(KORVO_SOURCE_DIR) + "/tests/fixtures/recorded-streams/anthropic-messages/basic.sse",
                     std::ios::binary);
  ASSERT_TRUE(file);
  std::stringstream body;
  body << file.rdbuf();
  SseParser parser;
  std::vector<SseEvent> events;
  ASSERT_TRUE(parser.feed(body.str(), events));
  // Without the closing blank line, finish is what delivers the last event, so it has to run
  // before events.back() is checked.
  ASSERT_TRUE(parser.finish(events));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "message_start");
  EXPECT_EQ(events.back().event, "message_stop");
  EXPECT_EQ(events.back().data, R"({"type":"message_stop"})");
}

}  // namespace
}  // namespace platform
