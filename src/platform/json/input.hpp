#pragma once
// What codecs read from: a pull interface over one JSON document, in one of three modes.
//
// - `TextInput` reads JSON text token by token (no tree is built); failures carry the line and
//   column the reader had reached.
// - `TapeInput` reads a value captured before: a JSON value (no position), or the members of a
//   record tagged by a key inside it, or an untagged alternative, which must be read whole before
//   they can be judged. Inside such a capture a tagged record also takes an unsigned integer as its
//   tag, and surplus array elements fail with "invalid length"; failures carry the position the
//   text reader had reached after the captured value.
//
// Every operation returns false after recording the failure; the caller returns false at once, so
// the first failure is the result. Strings handed out stay valid until the next operation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

// Arrays and objects nested this deep fail with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Type : std::uint8_t { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  Number() : u(0) {}
};

// The description of a value found, as failure texts give it: null, "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Number& number);
std::string describe_string(std::string_view text);

// A captured value: a flat array of nodes. Containers are followed by their subtree; an object's
// members are a key node followed by the value's nodes.
struct TapeNode {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint32_t size = 1;   // nodes in this subtree, itself included
  std::uint32_t count = 0;  // members or elements of a container
  Number number;
  std::string_view text;  // string values and keys
};

struct Tape {
  std::vector<TapeNode> nodes;
  std::forward_list<std::string> owned;  // strings that had escapes; list nodes stay in place

  std::string_view keep(std::string_view text) { return owned.emplace_front(text); }
};

// An empty tape, reusing the storage of tapes released earlier on this thread.
std::shared_ptr<Tape> make_tape();

// A handle on a captured value, with the members or elements of its root set aside by earlier
// readers (the tags of enclosing tagged records read from the same object).
struct Buffered {
  std::shared_ptr<Tape> owned;
  const Tape* tape = nullptr;
  std::uint32_t node = 0;
  std::array<std::uint32_t, 8> excluded{};
  std::uint8_t excluded_count = 0;
  bool from_value = false;  // a JSON value read as a document, before any tagged record
  // The text read and where the reader stood after the value; null when read from a JSON value.
  const char* text = nullptr;
  std::size_t offset = 0;
};

// What a record tagged by a key inside it needs of the reader.
struct TagSpec {
  std::string_view tag_key;                  // "type"
  std::string_view expecting;                // "internally tagged enum ContentBlock"
  std::span<const std::string_view> values;  // tag values in alternative order
  int other = -1;                            // the alternative that takes unknown tags
};

// Takes the parts of one value in document order, as `TextInput::read_into` finds them: for
// code that builds its own objects from JSON text with no tree in between. Text handed over lives
// until the next call; `ascii` tells it holds no byte above 0x7F.
class ValueVisitor {
 public:
  virtual ~ValueVisitor() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void number(const Number& number) = 0;
  virtual void string(std::string_view text, bool ascii) = 0;
  virtual void begin(Kind kind) = 0;  // an array or object; its elements or members follow
  virtual void key(std::string_view text, bool ascii) = 0;  // before the member's value
  virtual void end(Kind kind, std::uint32_t count) = 0;
};

class Input {
 public:
  virtual ~Input() = default;

  // Inside a captured tagged or untagged record: tags may be integers, and surplus array
  // elements fail with "invalid length".
  virtual bool buffered() const = 0;
  // Read straight from JSON text (not from a capture).
  virtual bool streaming() const = 0;

  [[nodiscard]] virtual bool peek(Kind& kind) = 0;
  [[nodiscard]] virtual bool read_null() = 0;
  [[nodiscard]] virtual bool read_bool(bool& value) = 0;
  [[nodiscard]] virtual bool read_number(Number& value) = 0;
  [[nodiscard]] virtual bool read_string(std::string_view& value) = 0;

  [[nodiscard]] virtual bool begin_array() = 0;
  // `present` is false at the end of the array, which is left for `end_array`.
  [[nodiscard]] virtual bool next_element(bool& present) = 0;
  // Closes the array; elements not read fail (text: "trailing characters").
  [[nodiscard]] virtual bool end_array() = 0;
  [[nodiscard]] virtual bool begin_object() = 0;
  [[nodiscard]] virtual bool next_key(bool& present, std::string_view& key) = 0;
  [[nodiscard]] virtual bool end_object() = 0;
  // Members of the object about to be read (captured inputs only).
  virtual std::size_t object_size() = 0;
  // Closes an object read as an enum's single key: text fails with "expected value" when another
  // member follows.
  [[nodiscard]] virtual bool end_single_key_object() = 0;

  [[nodiscard]] virtual bool skip() = 0;
  [[nodiscard]] virtual bool read_value(Value& value) = 0;
  [[nodiscard]] virtual bool capture(Buffered& out) = 0;
  // Reads an object holding the tag under `spec.tag_key` anywhere among its members, or an array
  // whose first element is the tag; resolves the tag to an alternative at once and captures the
  // rest.
  [[nodiscard]] virtual bool read_tagged(const TagSpec& spec, std::size_t& index, Buffered& rest) = 0;

  // Failures. Each records its text and returns false.
  bool fail(std::string description);
  bool fail_missing_field(std::string_view key);
  virtual bool fail_duplicate_field(std::string_view key);
  bool fail_unknown_variant(std::string_view found, std::span<const std::string_view> expected);
  bool fail_unknown_field(std::string_view found, std::span<const std::string_view> expected);
  // Describes the next value (consuming it when it is not an array or object).
  bool fail_invalid_type(std::string_view expected);
  bool fail_invalid_type(std::string_view found, std::string_view expected);
  bool fail_invalid_value(std::string_view found, std::string_view expected);
  bool fail_invalid_length(std::size_t count, std::string_view expected);
  // A reader-level failure at the next character (text: "expected value" and the like).
  virtual bool fail_syntax(std::string description) = 0;
  // Takes the failure of an input read inside this one.
  bool adopt(const Input& inner);

  // The first failure. Its line and column are worked out here, on the first call: a failure
  // that is thrown away (an untagged alternative that did not read) costs no scan of the text.
  // The text read must still be alive.
  const Error& error() const;
  bool failed() const { return failure_.has_value(); }

 protected:
  // A place in the text read, kept as an offset until the failure is reported.
  struct Location {
    const char* text;
    std::size_t offset;
  };
  virtual std::optional<Location> location_reached() const = 0;
  virtual bool describe_next(std::string& description) = 0;
  void set_error(std::string description, std::optional<Location> location);

 private:
  struct Failure {
    std::string description;
    std::optional<Location> location;
  };
  std::optional<Failure> failure_;
  mutable std::optional<Error> error_;
};

class TextInput final : public Input {
 public:
  explicit TextInput(std::string_view text);

  bool buffered() const override { return false; }
  bool streaming() const override { return true; }
  bool peek(Kind& kind) override;
  bool read_null() override;
  bool read_bool(bool& value) override;
  bool read_number(Number& value) override;
  bool read_string(std::string_view& value) override;
  bool begin_array() override;
  bool next_element(bool& present) override;
  bool end_array() override;
  bool begin_object() override;
  bool next_key(bool& present, std::string_view& key) override;
  bool end_object() override;
  std::size_t object_size() override { return 0; }
  bool end_single_key_object() override;
  bool skip() override;
  bool read_value(Value& value) override;
  bool capture(Buffered& out) override;
  bool read_tagged(const TagSpec& spec, std::size_t& index, Buffered& rest) override;
  bool fail_duplicate_field(std::string_view key) override;
  bool fail_syntax(std::string description) override;

  // After the document: only white space may follow.
  [[nodiscard]] bool finish();

  // Reads one value, handing its parts to `visitor`; on failure it has seen only a part.
  [[nodiscard]] bool read_into(ValueVisitor& visitor);

 protected:
  std::optional<Location> location_reached() const override;
  bool describe_next(std::string& description) override;

 private:
  Location location_of(const char* at) const { return Location{begin_, static_cast<std::size_t>(at - begin_)}; }
  bool prepare();  // takes a pending colon and white space; fails at the end of the text
  void skip_space();
  bool fail_at_next(std::string description);  // positioned on the next character
  bool parse_string(std::string_view& value);
  bool parse_escape();
  bool parse_number(Number& value);
  bool parse_literal(std::string_view rest);
  bool enter(char bracket);
  bool step(char close, const char* end_of_text, const char* expected, bool& present);
  bool capture_into(Tape& tape);
  template <class Sink>
  bool walk(Sink& sink);
  struct VisitorSink;

  const char* begin_;
  const char* cur_;
  const char* end_;
  int depth_ = 0;
  bool colon_pending_ = false;
  std::array<bool, kMaxDepth + 1> first_{};
  std::string scratch_;
  bool string_in_scratch_ = false;
  bool string_ascii_ = true;  // the last string read holds no byte above 0x7F
};

class TapeInput final : public Input {
 public:
  explicit TapeInput(const Buffered& source);
  // A JSON value read as a document: no position, integer tags refused.
  explicit TapeInput(const Value& value);

  bool buffered() const override { return !from_value_; }
  bool streaming() const override { return false; }
  bool peek(Kind& kind) override;
  bool read_null() override;
  bool read_bool(bool& value) override;
  bool read_number(Number& value) override;
  bool read_string(std::string_view& value) override;
  bool begin_array() override;
  bool next_element(bool& present) override;
  bool end_array() override;
  bool begin_object() override;
  bool next_key(bool& present, std::string_view& key) override;
  bool end_object() override;
  std::size_t object_size() override;
  bool end_single_key_object() override { return end_object(); }
  bool skip() override;
  bool read_value(Value& value) override;
  bool capture(Buffered& out) override;
  bool read_tagged(const TagSpec& spec, std::size_t& index, Buffered& rest) override;
  bool fail_syntax(std::string description) override;

 protected:
  std::optional<Location> location_reached() const override;
  bool describe_next(std::string& description) override;

 private:
  struct Frame {
    std::uint32_t container;
    std::uint32_t next;       // node of the next member or element
    std::uint32_t ordinal;    // of the next member or element
    std::uint32_t consumed;   // members or elements handed out
  };
  const TapeNode& node(std::uint32_t index) const { return tape_->nodes[index]; }
  bool excluded(const Frame& frame, std::uint32_t ordinal) const;
  std::uint32_t remaining(const Frame& frame) const;
  bool take(std::uint32_t& index);  // the node of the next value
  void build_value(std::uint32_t index, Value& value) const;
  void fill_excluded(std::uint32_t index, Buffered& out) const;

  std::shared_ptr<Tape> owned_;
  const Tape* tape_;
  std::uint32_t root_;
  std::array<std::uint32_t, 8> excluded_{};
  std::uint8_t excluded_count_ = 0;
  bool from_value_ = false;
  const char* text_ = nullptr;
  std::size_t offset_ = 0;
  std::uint32_t current_;  // node of the next value
  bool has_current_ = true;
  std::vector<Frame> frames_;
};

// Converts a JSON value into a tape whose strings refer to the value's own.
void tape_from_value(const Value& value, Tape& tape);

// Line and column of the byte at `at` within the text that starts at `begin`.
Position position_in(const char* begin, const char* at);

// Reads the tag value of a tagged record: its text, or (in a capture) its position.
bool read_variant_identifier(Input& in, const TagSpec& spec, std::size_t& index);

// Joins accepted values as failure texts give them: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string expected_values(std::span<const std::string_view> values);

}  // namespace platform::json
