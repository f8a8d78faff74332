/*
 * Holds what reading needs whatever the source: wording and recording failures, resolving a
 * record's tag to an alternative, flattening a JSON value into a tape, and recycling tapes. The
 * failure helpers build a text and pass it through `fail` to `set_error`, which keeps the first
 * one with its raw location. `error` later turns that location into a line and column. Tapes come
 * from a pool kept per thread and return to it when their last handle goes.
 */
#include "platform/json/input.hpp"

#include <charconv>

#include "platform/json/output.hpp"

namespace platform::json {

// `message_` is declared before `description_size_`, so the size is taken from the text already
// moved in and before the position is appended; `description()` relies on that to cut the suffix
// off.
Error::Error(std::string description, std::optional<Position> position)
    : message_(std::move(description)), description_size_(message_.size()), position_(position) {
  if (position_) {
    message_ += " at line ";
    message_ += std::to_string(position_->line);
    message_ += " column ";
    message_ += std::to_string(position_->column);
  }
}

std::string describe(const Number& number) {
  std::string text;
  char buffer[32];
  switch (number.type) {
    case Number::Type::Unsigned: {
      auto result = std::to_chars(buffer, buffer + sizeof buffer, number.u);
      text = "integer `" + std::string(buffer, result.ptr) + "`";
      break;
    }
    case Number::Type::Signed: {
      auto result = std::to_chars(buffer, buffer + sizeof buffer, number.i);
      text = "integer `" + std::string(buffer, result.ptr) + "`";
      break;
    }
    case Number::Type::Float:
      text = "floating point `";
      append_float64(text, number.f);
      text += "`";
      break;
  }
  return text;
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where `char` is signed: bytes of multi-byte UTF-8 would be negative
        // there, count as below 0x20 and be escaped instead of copied.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[(c >> 4) & 15];
          out += kHex[c & 15];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

std::string expected_values(std::span<const std::string_view> values) {
  std::string text;
  if (values.empty()) return "there are no variants";
  if (values.size() == 1) return "`" + std::string(values[0]) + "`";
  if (values.size() == 2) return "`" + std::string(values[0]) + "` or `" + std::string(values[1]) + "`";
  text = "one of ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`";
    text += values[i];
    text += "`";
  }
  return text;
}

Position position_in(const char* begin, const char* at) {
  Position position;
  const char* line_start = begin;
  for (const char* p = begin; p < at; ++p) {
    if (*p == '\n') {
      ++position.line;
      line_start = p + 1;
    }
  }
  position.column = static_cast<std::size_t>(at - line_start);
  return position;
}

// Later failures are dropped, so callers unwinding with false can't overwrite the cause with a
// vaguer text.
void Input::set_error(std::string description, std::optional<Location> location) {
  if (!failure_) failure_.emplace(Failure{std::move(description), location});
}

// Call only after a failure was recorded, since `failure_` is dereferenced untested. The result is
// cached, so the returned reference stays the same on later calls.
const Error& Input::error() const {
  if (!error_) {
    std::optional<Position> position;
    if (failure_->location) position = position_in(failure_->location->text, failure_->location->text + failure_->location->offset);
    error_.emplace(failure_->description, position);
  }
  return *error_;
}

bool Input::fail(std::string description) {
  set_error(std::move(description), location_reached());
  return false;
}

bool Input::fail_missing_field(std::string_view key) {
  return fail("missing field `" + std::string(key) + "`");
}

bool Input::fail_duplicate_field(std::string_view key) {
  return fail("duplicate field `" + std::string(key) + "`");
}

bool Input::fail_unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  return fail("unknown variant `" + std::string(found) + "`, expected " + expected_values(expected));
}

bool Input::fail_unknown_field(std::string_view found, std::span<const std::string_view> expected) {
  // The empty case is handled here because `expected_values` would speak of variants.
  const std::string fields = expected.empty() ? std::string("there are no fields") : expected_values(expected);
  return fail("unknown field `" + std::string(found) + "`, expected " + fields);
}

bool Input::fail_invalid_type(std::string_view expected) {
  std::string found;
  // If describing the value fails, that failure is already recorded and stands as the result.
  if (!describe_next(found)) return false;
  return fail_invalid_type(found, expected);
}

bool Input::fail_invalid_type(std::string_view found, std::string_view expected) {
  return fail("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

bool Input::fail_invalid_value(std::string_view found, std::string_view expected) {
  return fail("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

bool Input::fail_invalid_length(std::size_t count, std::string_view expected) {
  return fail("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

// Copies the inner failure with its location, which still points into the text read, so the
// position can be worked out later from this input. Returns false even when there was nothing to
// take.
bool Input::adopt(const Input& inner) {
  if (!failure_ && inner.failure_) {
    failure_ = inner.failure_;
    error_ = inner.error_;
  }
  return false;
}

// The index is the tag's place in `spec.values`. A tag that matches none goes to `spec.other` when
// that is not negative, and fails otherwise.
bool read_variant_identifier(Input& in, const TagSpec& spec, std::size_t& index) {
  Kind kind;
  if (!in.peek(kind)) return false;
  if (kind == Kind::String) {
    std::string_view text;
    if (!in.read_string(text)) return false;
    for (std::size_t i = 0; i < spec.values.size(); ++i) {
      if (spec.values[i] == text) {
        index = i;
        return true;
      }
    }
    if (spec.other >= 0) {
      index = static_cast<std::size_t>(spec.other);
      return true;
    }
    return in.fail_unknown_variant(text, spec.values);
  }
  if (kind == Kind::Number && in.buffered()) {
    Number number;
    if (!in.read_number(number)) return false;
    // The number is already consumed, so its description is passed in; `describe_next` would look
    // at whatever follows it.
    if (number.type != Number::Type::Unsigned) return in.fail_invalid_type(describe(number), "variant identifier");
    // With three values, 2 picks the last one, while 3 goes to `other` or fails with "variant
    // index 0 <= i < 3".
    if (number.u < spec.values.size()) {
      index = static_cast<std::size_t>(number.u);
      return true;
    }
    if (spec.other >= 0) {
      index = static_cast<std::size_t>(spec.other);
      return true;
    }
    return in.fail_invalid_value(describe(number),
                                 "variant index 0 <= i < " + std::to_string(spec.values.size()));
  }
  // Nothing has been consumed on this path, so the one-argument form can still describe the value
  // found.
  return in.fail_invalid_type("variant identifier");
}

namespace {

// Appends the value's subtree in document order, parent first. The node is reached by index each
// time because the recursion grows `tape.nodes`, which may move it and leave a reference dangling.
// Null needs no case: a new node already has that kind.
void append_from_value(const Value& value, Tape& tape) {
  const auto index = static_cast<std::uint32_t>(tape.nodes.size());
  tape.nodes.emplace_back();
  switch (value.type()) {
    case Value::value_t::boolean:
      tape.nodes[index].kind = Kind::Bool;
      tape.nodes[index].boolean = value.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      tape.nodes[index].kind = Kind::Number;
      tape.nodes[index].number.type = Number::Type::Unsigned;
      tape.nodes[index].number.u = value.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer: {
      const auto signed_value = value.get<std::int64_t>();
      tape.nodes[index].kind = Kind::Number;
      // Non-negative integers are stored as unsigned whichever way the value held them, so that
      // `read_variant_identifier`, which accepts only unsigned tags, takes them.
      if (signed_value >= 0) {
        tape.nodes[index].number.type = Number::Type::Unsigned;
        tape.nodes[index].number.u = static_cast<std::uint64_t>(signed_value);
      } else {
        tape.nodes[index].number.type = Number::Type::Signed;
        tape.nodes[index].number.i = signed_value;
      }
      break;
    }
    case Value::value_t::number_float:
      tape.nodes[index].kind = Kind::Number;
      tape.nodes[index].number.type = Number::Type::Float;
      tape.nodes[index].number.f = value.get<double>();
      break;
    case Value::value_t::string:
      tape.nodes[index].kind = Kind::String;
      // `get_ref` gives the value's own string; a copy would die here and leave the view dangling.
      // The value must therefore outlive the tape's use.
      tape.nodes[index].text = value.get_ref<const std::string&>();
      break;
    case Value::value_t::array: {
      const auto& elements = value.get_ref<const Value::array_t&>();
      for (const Value& element : elements) append_from_value(element, tape);
      tape.nodes[index].kind = Kind::Array;
      tape.nodes[index].count = static_cast<std::uint32_t>(elements.size());
      break;
    }
    case Value::value_t::object: {
      const auto& members = value.get_ref<const Value::object_t&>();
      for (const auto& [key, member] : members) {
        // The key node keeps the default size of 1, and the member's subtree follows directly.
        TapeNode key_node;
        key_node.kind = Kind::String;
        key_node.text = key;
        tape.nodes.push_back(key_node);
        append_from_value(member, tape);
      }
      tape.nodes[index].kind = Kind::Object;
      tape.nodes[index].count = static_cast<std::uint32_t>(members.size());
      break;
    }
    default:
      break;
  }
  // Known only once the children are in. For {"a":[1,2]} the nodes are object, key, array, 1, 2:
  // the array gets size 3 and count 2, the object size 5 and count 1.
  tape.nodes[index].size = static_cast<std::uint32_t>(tape.nodes.size()) - index;
}

}  // namespace

void tape_from_value(const Value& value, Tape& tape) { append_from_value(value, tape); }

namespace {

// Tapes released on this thread, kept for their node storage: one is needed for every tagged
// record read from text, and a session file holds many. `pool_closed` (trivial, so it outlives
// the pool) turns returns away once the thread's pool is gone.
thread_local bool pool_closed = false;
// The destructor body runs before `free` is destroyed, so the flag is set before the pooled tapes
// go.
struct TapePool {
  std::vector<std::unique_ptr<Tape>> free;
  ~TapePool() { pool_closed = true; }
};
thread_local TapePool tape_pool;

}  // namespace

std::shared_ptr<Tape> make_tape() {
  std::unique_ptr<Tape> tape;
  // `pool_closed` is tested first, here and in the deleter, so that a destroyed pool is never
  // touched.
  if (!pool_closed && !tape_pool.free.empty()) {
    tape = std::move(tape_pool.free.back());
    tape_pool.free.pop_back();
  } else {
    tape = std::make_unique<Tape>();
  }
  // The deleter runs on the thread that drops the last handle, so a tape may join another pool
  // than the one it came from.
  return std::shared_ptr<Tape>(tape.release(), [](Tape* released) {
    // At most 8 tapes of 8192 nodes (48 bytes each): an idle thread holds no more than 3 MB.
    // Larger tapes are rare and cost little to make again next to the work of filling them.
    constexpr std::size_t kKeptTapes = 8;
    constexpr std::size_t kKeptNodes = 1 << 13;
    // Capacity is tested, not size, because `clear` keeps the node storage and that is what the
    // pool would hold on to.
    if (!pool_closed && tape_pool.free.size() < kKeptTapes && released->nodes.capacity() <= kKeptNodes) {
      // Nodes may view strings in `owned`, so both are emptied together and the next user starts
      // with a blank tape.
      released->nodes.clear();
      released->owned.clear();
      tape_pool.free.emplace_back(released);
    } else {
      delete released;
    }
  });
}

}  // namespace platform::json
