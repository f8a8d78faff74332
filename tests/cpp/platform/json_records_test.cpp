// Records declared as data: the three reading modes, their failure texts and the writers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"
#include "support/case_names.hpp"

namespace sample {

namespace json = platform::json;

// Neither field has a default in the record below, so the zero initialisers never stand in for a
// missing member: {"input_tokens":1} fails for output_tokens at its closing brace, column 18.
struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};
// The overload lives in the namespace of its type so that lookup through the Tag argument finds
// it. The order of the fields is a rule of its own: it is the order of writing, and the order in
// which an array such as [1,2] fills them.
inline auto json_record(json::Tag<Usage>) {
  return json::record<Usage>("Usage", json::field("input_tokens", &Usage::input_tokens),
                             json::field("output_tokens", &Usage::output_tokens));
}

struct Source {
  std::string media_type;
  std::string data;
};
using ImageSource = std::variant<Source>;
// A variant with a single alternative still needs its tag. The first string of an alternative is
// the name in the JSON, the second the name used in failure texts. With one alternative an unknown
// tag is answered with "expected `base64`", without "one of".
inline auto json_record(json::Tag<ImageSource>) {
  return json::tagged<ImageSource>("ImageSource", "type",
                                   json::alternative<Source>("base64", "Base64", json::field("media_type", &Source::media_type),
                                                             json::field("data", &Source::data)));
}

struct Text {
  std::string text;
};
// The signature may be missing on reading and is left out on writing when it holds nothing, while
// an empty string is written as "". In the array form it still counts as an element, so
// ["thinking","a"] is too short.
struct Thinking {
  std::string thinking;
  std::optional<std::string> signature;
};
struct Image {
  ImageSource source;
};
// The input takes JSON of whatever shape, null included, but the key itself must be there:
// "input":null reads, and leaving it out gives "missing field `input`".
struct ToolUse {
  std::string id;
  std::string name;
  json::Value input;
};
using Block = std::variant<Text, Thinking, Image, ToolUse>;
// The order of alternatives matters twice. It is the order of names in the "expected one of" text,
// and it gives the index that an integer tag selects inside an enclosing tagged record: 1 is
// Thinking, and 4 is out of range. Moving an alternative changes both.
inline auto json_record(json::Tag<Block>) {
  return json::tagged<Block>(
      "Block", "type", json::alternative<Text>("text", "Text", json::field("text", &Text::text)),
      json::alternative<Thinking>("thinking", "Thinking", json::field("thinking", &Thinking::thinking),
                                  json::field("signature", &Thinking::signature)),
      json::alternative<Image>("image", "Image", json::field("source", &Image::source)),
      json::alternative<ToolUse>("tool_use", "ToolUse", json::field("id", &ToolUse::id),
                                 json::field("name", &ToolUse::name), json::field("input", &ToolUse::input)));
}

enum class Stop { EndTurn, MaxTokens, Other };
// The strings are the exact spelling read and written, and their order is the order in which the
// failure text lists them.
inline auto json_record(json::Tag<Stop>) {
  return json::enumeration<Stop>("Stop", {{Stop::EndTurn, "EndTurn"}, {Stop::MaxTokens, "MaxTokens"}, {Stop::Other, "Other"}});
}
// The names in the JSON differ from the enumerators here, so "Progress" is refused where
// "progress" reads. With two names the failure text joins them with "or".
enum class Phase { Progress, FinalAnswer };
inline auto json_record(json::Tag<Phase>) {
  return json::enumeration<Phase>("Phase", {{Phase::Progress, "progress"}, {Phase::FinalAnswer, "final_answer"}});
}

// Only content has to be given. A missing phase becomes FinalAnswer through or_default in the
// record, not through the initialiser alone, and the two optionals may simply be absent. A null
// phase is not an absent one and fails.
struct Said {
  std::vector<Block> content;
  Phase phase = Phase::FinalAnswer;
  std::optional<Stop> stop;
  std::optional<Usage> usage;
};
struct Note {
  std::string summary;
};
using Message = std::variant<Said, Note>;
inline auto json_record(json::Tag<Message>) {
  return json::tagged<Message>(
      "Message", "role",
      json::alternative<Said>("said", "Said", json::field("content", &Said::content),
                              json::field("phase", &Said::phase).or_default(Phase::FinalAnswer),
                              json::field("stop", &Said::stop), json::field("usage", &Said::usage)),
      json::alternative<Note>("note", "Note", json::field("summary", &Note::summary)));
}

// Unlike the optionals of Said, the provider is marked null_when_absent: when empty it is written
// as "provider":null instead of being left out. On reading the key may still be missing.
struct Rename {
  std::string to;
  std::optional<std::string> provider;
};
inline auto json_record(json::Tag<Rename>) {
  return json::record<Rename>("Rename", json::field("to", &Rename::to),
                              json::field("provider", &Rename::provider).null_when_absent());
}
// Takes the place of a payload whose tag matches no other alternative. It has no members, so
// neither the tag that was read nor the members beside it survive: such a payload is written back
// with the tag "unknown".
struct Unknown {};
using Payload = std::variant<Message, Rename, Unknown>;
// A newtype alternative puts the members of the inner type beside the outer tag, so a message
// payload carries entry_type and role in the same object. That works only while the keys of the
// inner type differ from entry_type. The call to other() makes the last alternative catch unknown
// tags instead of failing.
inline auto json_record(json::Tag<Payload>) {
  return json::tagged<Payload>("Payload", "entry_type", json::newtype<Message>("message", "Message"),
                               json::newtype<Rename>("rename", "Rename"),
                               json::unit<Unknown>("unknown", "Unknown").other());
}

struct Entry {
  std::string id;
  std::optional<std::string> parent_id;
  Payload payload;
};
// The id and payload are required. A missing parent_id reads as empty and comes back as null, so a
// line read without that key is written with it.
inline auto json_record(json::Tag<Entry>) {
  return json::record<Entry>("Entry", json::field("id", &Entry::id),
                             json::field("parent_id", &Entry::parent_id).null_when_absent(),
                             json::field("payload", &Entry::payload));
}

struct Delta {
  std::optional<std::string> content;
  std::vector<std::uint64_t> calls;
  std::optional<std::string> reasoning_content;
};
// With a default on each field even an empty array or object reads. A default covers only a
// missing key: "calls":null still fails as a non-sequence. The alias gives a second key for the
// same field, so using both keys in one object counts as a duplicate.
inline auto json_record(json::Tag<Delta>) {
  return json::record<Delta>("Delta", json::field("content", &Delta::content).or_default(),
                             json::field("calls", &Delta::calls).or_default(),
                             json::field("reasoning_content", &Delta::reasoning_content).alias("reasoning").or_default());
}
struct Call {
  std::uint64_t index = 0;
  std::optional<std::string> id;
};
// The call to named changes the type name that failure texts give for the index, to usize. The
// index stays required, while the id may be left out, even as the last element of the array form.
inline auto json_record(json::Tag<Call>) {
  return json::record<Call>("Call", json::field("index", &Call::index).named("usize"),
                            json::field("id", &Call::id).or_default());
}

struct Step {
  std::string to;
};
struct Wait {
  std::uint64_t seconds = 0;
};
using Condition = std::variant<Step, Wait, std::string>;
inline auto json_record(json::Tag<Step>) { return json::record<Step>("Step", json::field("to", &Step::to)); }
inline auto json_record(json::Tag<Wait>) { return json::record<Wait>("Wait", json::field("seconds", &Wait::seconds)); }
// There is no tag to choose by, so alternatives are tried in the order of the variant. The three
// shapes do not overlap (an object with "to", an object with "seconds", a string), which keeps the
// outcome clear; a new alternative that accepts one of these shapes has to be placed with care.
inline auto json_record(json::Tag<Condition>) { return json::untagged<Condition>("Condition"); }

struct Header {
  std::string id;
};
inline auto json_record(json::Tag<Header>) { return json::record<Header>("Header", json::field("id", &Header::id)); }
struct Framed {
  Header header;
  std::uint32_t size = 0;
};
// Flattening puts the members of the header at the level of size, with no "header" key in the
// JSON. The header comes first in the declaration, so its id is written before size.
inline auto json_record(json::Tag<Framed>) {
  return json::record<Framed>("Framed", json::flatten(&Framed::header), json::field("size", &Framed::size));
}

// Declares one key only, so that a text holding "a" as well shows unknown members being passed
// over while a repeated "b" is still noticed.
struct OnlyB {
  std::uint64_t b = 0;
};
inline auto json_record(json::Tag<OnlyB>) { return json::record<OnlyB>("OnlyB", json::field("b", &OnlyB::b)); }

struct Off {};
using Level = std::variant<Off, std::uint32_t>;
// The variant name itself carries the choice: a unit is written as the bare string "Off", an
// alternative with content as an object with one key, such as {"Budget":8000}.
inline auto json_record(json::Tag<Level>) {
  return json::externally_tagged<Level>("Level", json::unit<Off>("Off", "Off"),
                                        json::newtype<std::uint32_t>("Budget", "Budget"));
}
struct Retry {};
struct Fail {
  std::string reason;
};
using Transition = std::variant<std::string, Retry, Fail>;
// Covers the three kinds of alternative in one variant: a single value, a unit and a struct with
// named fields. Failure texts use the second name together with the type, as in Transition::Fail,
// while the JSON key is "fail".
inline auto json_record(json::Tag<Transition>) {
  return json::externally_tagged<Transition>("Transition", json::newtype<std::string>("to", "To"),
                                             json::unit<Retry>("retry", "Retry"),
                                             json::alternative<Fail>("fail", "Fail", json::field("reason", &Fail::reason)));
}

struct Hex {
  unsigned value = 0;
};

// Names longer than a block of sixteen bytes, and names that need escaping.
enum class Mood { Calm, Stormy };
// The second name is 29 bytes in UTF-8, so it spans more than one block, and it holds both quotes
// that must be escaped and a two-byte letter that must not be.
inline auto json_record(json::Tag<Mood>) {
  return json::enumeration<Mood>("Mood", {{Mood::Calm, "calm"}, {Mood::Stormy, "stormy \"weather\" ahead, très"}});
}
struct Weather {
  Mood mood = Mood::Calm;
  std::optional<int> rain;
};
struct Quiet {};
using Forecast = std::variant<Weather, Quiet>;
// The tag key holds a tab and a field key a line feed, so keys as well as enumeration names go
// through escaping. Quiet has no fields and leaves an object with nothing but the tag.
inline auto json_record(json::Tag<Forecast>) {
  return json::tagged<Forecast>(
      "Forecast", "kind of the forecast\tgiven",
      json::alternative<Weather>("weather of the coming days", "Weather",
                                 json::field("mood of the\nsky", &Weather::mood),
                                 json::field("rain", &Weather::rain).null_when_absent()),
      json::unit<Quiet>("q", "Quiet"));
}

}  // namespace sample

// Hex has no json_record; it is read and written as a JSON string through this specialisation.
// StringForm takes the codec itself as its second argument, which is how the base can reach parse
// and format below. The string in a failed parse becomes the failure text, to which reading from
// text adds the position.
template <>
struct platform::json::Codec<sample::Hex> : platform::json::StringForm<sample::Hex, platform::json::Codec<sample::Hex>> {
  static std::expected<sample::Hex, std::string> parse(std::string_view text) {
    // These checks keep std::stoul from throwing. An empty text has to be refused by name, because
    // find_first_not_of finds nothing wrong with it. The digit set also shuts out signs, spaces
    // and a 0x prefix, which stoul would accept, and four digits give at most ffff, or 65535.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return std::unexpected("invalid hex text: " + std::string(text));
    }
    return sample::Hex{static_cast<unsigned>(std::stoul(std::string(text), nullptr, 16))};
  }
  static std::string format(const sample::Hex& hex) {
    char buffer[8];
    // Writes lower-case digits without leading zeros, the form that parse accepts: 255 becomes ff
    // and 1 becomes 1. Upper-case digits would not read back.
    std::snprintf(buffer, sizeof buffer, "%x", hex.value);
    return buffer;
  }
};

namespace {

namespace json = platform::json;
using namespace sample;

// Reads straight from text, where failures end with a line and column. Success gives the word
// "read", so one string comparison covers both outcomes; the value that was read is not looked at
// here.
template <class T>
std::string text_failure(std::string_view text) {
  auto read = json::from_text<T>(text);
  return read ? std::string("read") : read.error().message();
}

template <class T>
std::string value_failure(std::string_view text) {
  // The value is built first and then converted. By then positions are gone and repeated keys have
  // collapsed, so the same text can give a different outcome than in text_failure. The prefix
  // marks failures of the first step, which do still carry a position.
  auto value = json::parse(text);
  if (!value) return "not JSON: " + value.error().message();
  auto read = json::from_value<T>(*value);
  return read ? std::string("read") : read.error().message();
}

struct Case {
  std::string text;
  std::string from_text;   // "read" or the failure with its position
  std::string from_value;  // "read" or the failure without position
};

// Test output shows a parameter through this function, which googletest finds by its name and the
// type of its argument.
void PrintTo(const Case& c, std::ostream* out) { *out << c.text; }

class UsageReading : public testing::TestWithParam<Case> {};
TEST_P(UsageReading, GivesTheTextOfEachMode) {
  EXPECT_EQ(text_failure<Usage>(GetParam().text), GetParam().from_text);
  EXPECT_EQ(value_failure<Usage>(GetParam().text), GetParam().from_value);
}
// Columns count from 1 and point at the last byte taken. The repeated key ends at column 32, and
// 4294967296, one more than a u32 holds, ends at column 26. A sequence in the wrong place is
// reported before its bracket is taken, hence column 16. The value mode keeps the last of two
// equal keys, so it meets the null instead of the duplicate. For [1,2,3] the text mode stops at
// the third element, while the value mode knows the whole length.
INSTANTIATE_TEST_SUITE_P(
    Records, UsageReading,
    testing::Values(
        Case{R"({"output_tokens":2,"input_tokens":1,"extra":[1,{"x":null}]})", "read", "read"},
        Case{R"({"input_tokens":1})", "missing field `output_tokens` at line 1 column 18", "missing field `output_tokens`"},
        Case{R"({"input_tokens":1,"input_tokens":null})", "duplicate field `input_tokens` at line 1 column 32",
             "invalid type: null, expected u32"},
        Case{R"({"input_tokens":4294967296,"output_tokens":0})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 26",
             "invalid value: integer `4294967296`, expected u32"},
        Case{R"({"input_tokens":-1,"output_tokens":0})", "invalid value: integer `-1`, expected u32 at line 1 column 18",
             "invalid value: integer `-1`, expected u32"},
        Case{R"({"input_tokens":1.0,"output_tokens":0})",
             "invalid type: floating point `1.0`, expected u32 at line 1 column 19",
             "invalid type: floating point `1.0`, expected u32"},
        Case{R"({"input_tokens":[1],"output_tokens":0})", "invalid type: sequence, expected u32 at line 1 column 16",
             "invalid type: sequence, expected u32"},
        Case{R"([1,2])", "read", "read"},
        Case{R"([1])", "invalid length 1, expected struct Usage with 2 elements at line 1 column 3",
             "invalid length 1, expected struct Usage with 2 elements"},
        Case{R"([1,2,3])", "trailing characters at line 1 column 6", "invalid length 3, expected fewer elements in array"},
        Case{R"("usage")", "invalid type: string \"usage\", expected struct Usage at line 1 column 7",
             "invalid type: string \"usage\", expected struct Usage"},
        Case{"{\"input_tokens\":1,\n \"output_tokens\":2} 3", "trailing characters at line 2 column 21", "not JSON: trailing characters at line 2 column 21"}),
    korvo_testing::label_by(&Case::text));

class BlockReading : public testing::TestWithParam<Case> {};
TEST_P(BlockReading, GivesTheTextOfEachMode) {
  EXPECT_EQ(text_failure<Block>(GetParam().text), GetParam().from_text);
  EXPECT_EQ(value_failure<Block>(GetParam().text), GetParam().from_value);
}
// The tag may stand after other members, so they are held until it is known. A bad tag is
// therefore reported where it stands ("video" ends at column 15), but a bad member at the end of
// the record: the 5 is at column 23 and the failure at 24. The outermost tag must be a string,
// while the nested source also takes index 0. In the array form the tag comes first and is not
// counted, so ["text","a","b"] has length 2.
INSTANTIATE_TEST_SUITE_P(
    TaggedRecords, BlockReading,
    testing::Values(
        Case{R"({"text":"hi","type":"text"})", "read", "read"},
        Case{R"({"type":"video"})",
             "unknown variant `video`, expected one of `text`, `thinking`, `image`, `tool_use` at line 1 column 15",
             "unknown variant `video`, expected one of `text`, `thinking`, `image`, `tool_use`"},
        Case{R"({"type":"text","type":"text","text":"a"})", "duplicate field `type` at line 1 column 21", "read"},
        Case{R"({"text":"a"})", "missing field `type` at line 1 column 12", "missing field `type`"},
        Case{R"({"type":1,"thinking":"x"})", "invalid type: integer `1`, expected variant identifier at line 1 column 9",
             "invalid type: integer `1`, expected variant identifier"},
        Case{R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string at line 1 column 24",
             "invalid type: integer `5`, expected a string"},
        Case{R"({"type":"tool_use","input":null})", "missing field `id` at line 1 column 32", "missing field `id`"},
        Case{R"({"type":"tool_use","id":"1","name":"n"})", "missing field `input` at line 1 column 39", "missing field `input`"},
        Case{R"({"type":"tool_use","id":"1","name":"n","input":null})", "read", "read"},
        Case{R"({"type":"image","source":{"type":"png"}})",
             "unknown variant `png`, expected `base64` at line 1 column 40", "unknown variant `png`, expected `base64`"},
        Case{R"({"type":"image","source":{"type":1,"media_type":"a","data":"b"}})",
             "invalid value: integer `1`, expected variant index 0 <= i < 1 at line 1 column 64",
             "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        Case{R"({"type":"image","source":{"type":0,"media_type":"a","data":"b"}})", "read", "read"},
        Case{R"(null)", "invalid type: null, expected internally tagged enum Block at line 1 column 4",
             "invalid type: null, expected internally tagged enum Block"},
        Case{R"(["text","a"])", "read", "read"},
        Case{R"(["thinking","a"])",
             "invalid length 1, expected struct variant Block::Thinking with 2 elements at line 1 column 16",
             "invalid length 1, expected struct variant Block::Thinking with 2 elements"},
        Case{R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 16",
             "invalid length 2, expected 1 element in sequence"},
        Case{R"([])", "missing field `type` at line 1 column 2", "missing field `type`"}),
    korvo_testing::label_by(&Case::text));

TEST(Records, RefuseAKeyThatAValueCollapses) {
  const std::string text = R"({"b":1,"a":2,"b":3})";
  EXPECT_EQ(json::to_text(*json::parse(text)), R"({"a":2,"b":3})");
  // The second "b" ends at column 16. Reading from text sees it there, before the collapse that
  // the line above shows.
  EXPECT_EQ(text_failure<OnlyB>(text), "duplicate field `b` at line 1 column 16");
  // Parsing has already dropped the first "b", so the conversion sees one key with the later
  // value.
  EXPECT_EQ(json::from_value<OnlyB>(*json::parse(text))->b, 3u);
}

// An integer tag is an index into the alternatives, accepted only when the record lies inside
// another tagged record. The role on the outside must be a string, while the blocks within content
// may say 1 for Thinking.
TEST(TaggedRecords, TakeAnIntegerTagOnlyInsideAnEnclosingTaggedRecord) {
  const std::string inside = R"({"role":"said","content":[{"type":1,"thinking":"t"}]})";
  auto read = json::from_text<Message>(inside);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::get<Thinking>(std::get<Said>(*read).content[0]).thinking, "t");
  EXPECT_EQ(value_failure<Message>(inside), "read");
  // Indexes run from 0 to 3 for the four alternatives of Block. The failure comes at column 38,
  // the end of the whole message, because content was held back until the record was complete.
  EXPECT_EQ(text_failure<Message>(R"({"role":"said","content":[{"type":4}]})"),
            "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 38");
  // A negative number is not an index out of range but the wrong type of tag, so the text differs
  // from that for 4.
  EXPECT_EQ(text_failure<Message>(R"({"role":"said","content":[{"type":-1}]})"),
            "invalid type: integer `-1`, expected variant identifier at line 1 column 39");
  EXPECT_EQ(text_failure<Message>(R"({"role":1,"content":[]})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  // The value mode keeps the second content and drops the first without a failure.
  EXPECT_EQ(value_failure<Message>(R"({"role":"said","content":[{"type":"text","text":"a"}],"content":[]})"), "read");
  // The repeated key ends at column 37, but the failure is reported at 41, the closing brace:
  // beside a tag, members are collected first and matched to fields afterwards. Usage, which has
  // no tag, reports a duplicate at the key itself.
  EXPECT_EQ(text_failure<Message>(R"({"role":"said","content":[],"content":[]})"),
            "duplicate field `content` at line 1 column 41");
}

TEST(TaggedRecords, ReadNewtypeMembersBesideTheTagAndTakeUnknownTags) {
  // The members stand in declaration order and the optional ones are given as they would be
  // written, with parent_id as null and usage left out, so the text must come back unchanged.
  const std::string line =
      R"({"id":"e1","parent_id":null,"payload":{"entry_type":"message","role":"said","content":[],"phase":"progress","stop":"EndTurn"}})";
  auto entry = json::from_text<Entry>(line);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(json::to_text(*entry), line);
  // A value sorts its keys, so the tag loses its first place and content comes before entry_type.
  EXPECT_EQ(json::to_text(json::to_value(entry->payload)),
            R"({"content":[],"entry_type":"message","phase":"progress","role":"said","stop":"EndTurn"})");

  // Both the outer members and the tag come out of order here. The result is in declaration order,
  // with the two missing optionals added as null.
  auto moved = json::from_text<Entry>(R"({"payload":{"to":"m","entry_type":"rename"},"id":"e2"})");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(json::to_text(*moved), R"({"id":"e2","parent_id":null,"payload":{"entry_type":"rename","to":"m","provider":null}})");

  // The tag "summary" belongs to no alternative, so the payload becomes Unknown and its member x
  // is dropped.
  auto unknown = json::from_text<Entry>(R"({"id":"e3","payload":{"entry_type":"summary","x":[1]}})");
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(json::to_text(unknown->payload), R"({"entry_type":"unknown"})");

  // Column 58 is the closing brace of the payload, not the end of the text at 59: the inner
  // message is read once the payload is complete.
  EXPECT_EQ(text_failure<Entry>(R"({"id":"e","payload":{"entry_type":"message","role":"boss"}})"),
            "unknown variant `boss`, expected `said` or `note` at line 1 column 58");
  // Having a summary does not make this a Note; without a role the alternative is not guessed from
  // the members present.
  EXPECT_EQ(text_failure<Entry>(R"({"id":"e","payload":{"entry_type":"message","summary":"s"}})"),
            "missing field `role` at line 1 column 58");
}

TEST(Enumerations, ReadStringsOrSingleKeyMapsByMode) {
  struct EnumCase {
    std::string message;  // a Said message whose "stop" member is given
    std::string expected;
  };
  // A unit variant may be given as its name or as an object with that one key. Inside a tagged
  // record the content may be null or an empty object, and anything else fails. A second key is
  // refused even when both names are known.
  for (const EnumCase& c : std::vector<EnumCase>{
           {R"("ToolUse")", "unknown variant `ToolUse`, expected one of `EndTurn`, `MaxTokens`, `Other`"},
           {R"({"MaxTokens":null})", "read"},
           {R"({"MaxTokens":{}})", "read"},
           {R"({"MaxTokens":1})", "invalid type: integer `1`, expected unit"},
           {R"({"MaxTokens":null,"Other":null})", "invalid value: map, expected map with a single key"},
           {R"(3)", "invalid type: integer `3`, expected string or map"},
       }) {
    const std::string text = R"({"role":"said","content":[],"stop":)" + c.message + "}";
    const std::string read = value_failure<Message>(text);
    EXPECT_EQ(read, c.expected) << text;
  }
  // The default of phase stands in for a missing key only, so null reaches the enumeration and
  // fails there.
  EXPECT_EQ(value_failure<Message>(R"({"role":"said","content":[],"phase":null})"),
            "invalid type: null, expected string or map");
  EXPECT_EQ(value_failure<Message>(R"({"role":"said","content":[],"phase":"Progress"})"),
            "unknown variant `Progress`, expected `progress` or `final_answer`");
  // Read straight from text, outside any tagged record.
  EXPECT_EQ(text_failure<Stop>(R"({"Other":null})"), "read");
  EXPECT_EQ(text_failure<Stop>(R"({})"), "expected value at line 1 column 2");
  EXPECT_EQ(text_failure<Stop>(R"(null)"), "expected value at line 1 column 1");
  // After the first entry, which ends at column 13, the reader wants the closing brace. The second
  // key is never looked at, so the failure does not mention it.
  EXPECT_EQ(text_failure<Stop>(R"({"Other":null,"EndTurn":null})"), "expected value at line 1 column 13");
  // Read straight from text, an empty object does not pass for a unit, unlike the {"MaxTokens":{}}
  // above, which was read inside a record.
  EXPECT_EQ(text_failure<Stop>(R"({"Other":{}})"), "invalid type: map, expected unit at line 1 column 9");
}

TEST(ExternallyTagged, NamesTheVariantOrKeysItsValue) {
  EXPECT_EQ(json::to_text(Level{Off{}}), R"("Off")");
  EXPECT_EQ(json::to_text(Level{8000u}), R"({"Budget":8000})");
  EXPECT_EQ(json::to_text(Transition{Fail{"x"}}), R"({"fail":{"reason":"x"}})");
  EXPECT_EQ(json::to_text(Transition{Retry{}}), R"("retry")");
  EXPECT_EQ(std::get<std::uint32_t>(*json::from_text<Level>(R"( {"Budget" : 7} )")), 7u);
  // The object form of a unit reads too, though a unit is written as a bare string.
  EXPECT_EQ(json::from_text<Level>(R"({"Off":null})")->index(), 0u);
  struct LevelCase {
    std::string text, from_text, from_value;
  };
  // The two modes part ways on form. From text, a 5 or a second key is only "expected value",
  // while a value is described by its type or by its number of keys. A bare "Budget" names a known
  // variant but lacks its content, so it fails as a unit variant.
  for (const LevelCase& c : std::vector<LevelCase>{
           {R"("Budget")", "invalid type: unit variant, expected newtype variant at line 1 column 8",
            "invalid type: unit variant, expected newtype variant"},
           {R"({"Budget":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12",
            "invalid value: integer `-1`, expected u32"},
           {R"({"High":1})", "unknown variant `High`, expected `Off` or `Budget` at line 1 column 7",
            "unknown variant `High`, expected `Off` or `Budget`"},
           {R"({"Budget":1,"Off":null})", "expected value at line 1 column 11",
            "invalid value: map, expected map with a single key"},
           {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
       }) {
    EXPECT_EQ(text_failure<Level>(c.text), c.from_text);
    EXPECT_EQ(value_failure<Level>(c.text), c.from_value);
  }
  // The content of a struct variant may be an object or an array. An empty one fails in the terms
  // of its form: by the missing field for {}, by the length for [].
  EXPECT_EQ(text_failure<Transition>(R"({"fail":{}})"), "missing field `reason` at line 1 column 10");
  EXPECT_EQ(text_failure<Transition>(R"({"fail":[]})"),
            "invalid length 0, expected struct variant Transition::Fail with 1 element at line 1 column 10");
  EXPECT_EQ(text_failure<Transition>(R"("fail")"), "invalid type: unit variant, expected struct variant at line 1 column 6");
}

TEST(StringForms, ParseAndFailWithTheirOwnText) {
  // Both texts pass through parse above, so ff must come out as 255.
  EXPECT_EQ(json::from_text<std::vector<sample::Hex>>(R"(["ff","1"])")->at(0).value, 255u);
  EXPECT_EQ(json::to_text(std::vector<sample::Hex>{{255}, {1}}), R"(["ff","1"])");
  // The reader adds the position to the text from parse; column 11 is the closing quote of "xyz".
  EXPECT_EQ(text_failure<std::vector<sample::Hex>>(R"(["ff","xyz"])"), "invalid hex text: xyz at line 1 column 11");
  // The digit 1 would be good hex text, but as a JSON number it is refused before parse gets to
  // see it.
  EXPECT_EQ(value_failure<sample::Hex>("1"), "invalid type: integer `1`, expected a string");
}

TEST(Records, DefaultsAliasesAndNamedIntegers) {
  auto empty = json::from_text<Delta>("[]");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->content);
  // The null under the alias already counts as the field being given, so the second key is a
  // duplicate. The failure names the field by its main key, whichever came first.
  EXPECT_EQ(text_failure<Delta>(R"({"reasoning":null,"reasoning_content":"x"})"),
            "duplicate field `reasoning_content` at line 1 column 37");
  auto aliased = json::from_text<Delta>(R"({"reasoning":"r","content":""})");
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->reasoning_content, "r");
  // An empty string is a value and not an absence; content holds "" here and nothing in the case
  // read from [].
  EXPECT_EQ(aliased->content, "");
  EXPECT_EQ(text_failure<Delta>(R"({"calls":null})"), "invalid type: null, expected a sequence at line 1 column 13");
  EXPECT_EQ(text_failure<Call>(R"({"index":-1})"), "invalid value: integer `-1`, expected usize at line 1 column 11");
  EXPECT_EQ(text_failure<Call>(R"({"index":"0"})"), "invalid type: string \"0\", expected usize at line 1 column 12");
  EXPECT_EQ(text_failure<Call>(R"({"id":"c"})"), "missing field `index` at line 1 column 10");
  // The greatest 64-bit unsigned number fits the index, and the array may stop there because the
  // id has a default.
  EXPECT_EQ(text_failure<Call>("[18446744073709551615]"), "read");
}

TEST(Records, FlattenedFieldsStandBesideTheirOwn) {
  auto framed = json::from_text<Framed>(R"({"size":3,"id":"x"})");
  ASSERT_TRUE(framed) << framed.error().message();
  EXPECT_EQ(framed->header.id, "x");
  // Reading takes the members in whatever order they come; writing returns to the declared one,
  // with the flattened id first.
  EXPECT_EQ(json::to_text(*framed), R"({"id":"x","size":3})");
  EXPECT_EQ(text_failure<Framed>(R"({"size":3})"), "missing field `id` at line 1 column 10");
}

TEST(Untagged, TriesEachAlternativeInOrder) {
  EXPECT_EQ(std::get<Step>(*json::from_text<Condition>(R"({"to":"a"})")).to, "a");
  EXPECT_EQ(std::get<Wait>(*json::from_text<Condition>(R"({"seconds":3})")).seconds, 3u);
  EXPECT_EQ(std::get<std::string>(*json::from_text<Condition>(R"("always")")), "always");
  // The Wait alternative fails on the negative number, but its reason is lost: once the last
  // alternative has failed, one general text is given, at the end of the input.
  EXPECT_EQ(text_failure<Condition>(R"({"seconds":-3})"),
            "data did not match any variant of untagged enum Condition at line 1 column 14");
  EXPECT_EQ(value_failure<Condition>(R"(7)"), "data did not match any variant of untagged enum Condition");
  EXPECT_EQ(json::to_text(Condition{Wait{5}}), R"({"seconds":5})");
}

// Keys, tags and names are written from a form made once: the same text in both layouts as
// a key given at the time would make.
TEST(Writers, NamesMadeOnceAreWrittenAsGiven) {
  // The rain is left empty on purpose: its key must still appear, with null.
  const Forecast stormy = Weather{Mood::Stormy, std::nullopt};
  EXPECT_EQ(json::to_text(stormy),
            R"({"kind of the forecast\tgiven":"weather of the coming days",)"
            R"("mood of the\nsky":"stormy \"weather\" ahead, très","rain":null})");
  EXPECT_EQ(json::to_pretty_text(stormy),
            "{\n  \"kind of the forecast\\tgiven\": \"weather of the coming days\",\n"
            "  \"mood of the\\nsky\": \"stormy \\\"weather\\\" ahead, très\",\n  \"rain\": null\n}");
  // Two ways to a value, directly from the record and by parsing its text, must agree. Both sides
  // sort their keys, so the order of declaration plays no part.
  EXPECT_EQ(json::to_text(json::to_value(stormy)), json::to_text(json::parse(json::to_text(stormy)).value()));
  EXPECT_EQ(json::to_text(std::vector<Forecast>{Quiet{}, Weather{Mood::Calm, 3}}),
            R"([{"kind of the forecast\tgiven":"q"},)"
            R"({"kind of the forecast\tgiven":"weather of the coming days","mood of the\nsky":"calm","rain":3}])");
  auto back = json::from_text<Forecast>(json::to_text(stormy));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Weather>(*back).mood, Mood::Stormy);
}

TEST(Writers, RecordsInDeclarationOrderValuesSorted) {
  // The two Thinking blocks differ only in the signature, absent in one and empty in the other,
  // and the written text has to keep them apart.
  Said said{{Text{"a"}, Thinking{"t", std::nullopt}, Thinking{"t", ""}}, Phase::Progress, Stop::Other, Usage{1, 2}};
  const std::string text = json::to_text(Message{said});
  EXPECT_EQ(text,
            R"({"role":"said","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},)"
            R"({"type":"thinking","thinking":"t","signature":""}],"phase":"progress","stop":"Other",)"
            R"("usage":{"input_tokens":1,"output_tokens":2}})");
  auto back = json::from_text<Message>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(json::to_text(*back), text);
  // The first twelve characters are enough to show that content now precedes role.
  EXPECT_EQ(json::to_text(json::to_value(Message{said})).substr(0, 12), R"({"content":[)");
  EXPECT_EQ(json::to_pretty_text(Rename{"m", std::nullopt}), "{\n  \"to\": \"m\",\n  \"provider\": null\n}");
}

}  // namespace
