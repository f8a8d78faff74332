/*
 * Reads values back from a tape, a flat array of nodes in which a container's contents directly
 * follow it. A node's `size` counts the nodes it spans, itself included, so adding it steps over a
 * whole child; an object member is a key node and then its value. `current_` names the value to
 * read, and open containers sit on `frames_`, which begin, next and end calls push, advance and
 * pop in that order. Children of the root listed in `excluded_` are passed over, so a tag can be
 * hidden without copying the tape.
 */
#include <algorithm>

#include "platform/json/input.hpp"

namespace platform::json {

// Copying the owner together with the raw tape pointer keeps the nodes alive after `source` is
// gone.
TapeInput::TapeInput(const Buffered& source)
    : owned_(source.owned),
      tape_(source.tape),
      root_(source.node),
      excluded_(source.excluded),
      excluded_count_(source.excluded_count),
      from_value_(source.from_value),
      text_(source.text),
      offset_(source.offset),
      current_(source.node) {}

TapeInput::TapeInput(const Value& value) : owned_(make_tape()), root_(0), from_value_(true), current_(0) {
  tape_from_value(value, *owned_);
  tape_ = owned_.get();
}

std::optional<Input::Location> TapeInput::location_reached() const {
  // A replayed value reports the one position stored with it, whichever inner node is being read.
  if (text_ == nullptr) return std::nullopt;
  return Location{text_, offset_};
}

bool TapeInput::fail_syntax(std::string description) { return fail(std::move(description)); }

bool TapeInput::excluded(const Frame& frame, std::uint32_t ordinal) const {
  // Ordinals count children of the root. Without this check a nested container would lose its own
  // child at the same position.
  if (frame.container != root_) return false;
  return std::find(excluded_.begin(), excluded_.begin() + excluded_count_, ordinal) != excluded_.begin() + excluded_count_;
}

std::uint32_t TapeInput::remaining(const Frame& frame) const {
  std::uint32_t count = 0;
  // With 4 children in the root, `ordinal` at 1 and child 2 excluded, children 1 and 3 are left,
  // so the result is 2.
  for (std::uint32_t ordinal = frame.ordinal; ordinal < node(frame.container).count; ++ordinal) {
    if (!excluded(frame, ordinal)) ++count;
  }
  return count;
}

bool TapeInput::take(std::uint32_t& index) {
  index = current_;
  has_current_ = false;
  return true;
}

bool TapeInput::peek(Kind& kind) {
  kind = node(current_).kind;
  return true;
}

bool TapeInput::describe_next(std::string& description) {
  // Naming a value also consumes it. Containers are named by kind alone, without looking inside.
  const TapeNode& next = node(current_);
  has_current_ = false;
  switch (next.kind) {
    case Kind::Null: description = "null"; break;
    case Kind::Bool: description = next.boolean ? "boolean `true`" : "boolean `false`"; break;
    case Kind::Number: description = describe(next.number); break;
    case Kind::String: description = describe_string(next.text); break;
    case Kind::Array: description = "sequence"; break;
    case Kind::Object: description = "map"; break;
  }
  return true;
}

bool TapeInput::read_null() {
  if (node(current_).kind != Kind::Null) return fail_invalid_type("null");
  has_current_ = false;
  return true;
}

bool TapeInput::read_bool(bool& value) {
  if (node(current_).kind != Kind::Bool) return fail_invalid_type("a boolean");
  value = node(current_).boolean;
  has_current_ = false;
  return true;
}

bool TapeInput::read_number(Number& value) {
  if (node(current_).kind != Kind::Number) return fail_invalid_type("a number");
  value = node(current_).number;
  has_current_ = false;
  return true;
}

bool TapeInput::read_string(std::string_view& value) {
  if (node(current_).kind != Kind::String) return fail_invalid_type("a string");
  // The view refers to the node's text, so it is good only while the bytes behind that node are.
  value = node(current_).text;
  has_current_ = false;
  return true;
}

bool TapeInput::begin_array() {
  if (node(current_).kind != Kind::Array) return fail_invalid_type("a sequence");
  // The first child is the node right after the container. For an empty container that index is
  // not a child, but a count of 0 ends iteration before it is read.
  frames_.push_back(Frame{current_, current_ + 1, 0, 0});
  has_current_ = false;
  return true;
}

bool TapeInput::begin_object() {
  if (node(current_).kind != Kind::Object) return fail_invalid_type("a map");
  frames_.push_back(Frame{current_, current_ + 1, 0, 0});
  has_current_ = false;
  return true;
}

bool TapeInput::next_element(bool& present) {
  Frame& frame = frames_.back();
  const std::uint32_t count = node(frame.container).count;
  // Excluded children still occupy nodes, so `next` and `ordinal` have to move past them together.
  while (frame.ordinal < count && excluded(frame, frame.ordinal)) {
    frame.next += node(frame.next).size;
    ++frame.ordinal;
  }
  if (frame.ordinal == count) {
    present = false;
    return true;
  }
  current_ = frame.next;
  has_current_ = true;
  // The frame moves on before the child is read, so the caller may read, skip or enter the child
  // without disturbing the next one. A child at node 2 with size 3 puts `next` at 5.
  frame.next += node(frame.next).size;
  ++frame.ordinal;
  ++frame.consumed;
  present = true;
  return true;
}

bool TapeInput::next_key(bool& present, std::string_view& key) {
  Frame& frame = frames_.back();
  const std::uint32_t count = node(frame.container).count;
  while (frame.ordinal < count && excluded(frame, frame.ordinal)) {
    // A member takes one key node plus its value's nodes: a key at 1 with a value of size 3 puts
    // the next key at 5.
    frame.next += 1 + node(frame.next + 1).size;
    ++frame.ordinal;
  }
  if (frame.ordinal == count) {
    present = false;
    return true;
  }
  key = node(frame.next).text;
  current_ = frame.next + 1;
  has_current_ = true;
  frame.next += 1 + node(frame.next + 1).size;
  ++frame.ordinal;
  ++frame.consumed;
  present = true;
  return true;
}

bool TapeInput::end_array() {
  // Copied because the frame is popped before `remaining` looks at it.
  const Frame frame = frames_.back();
  frames_.pop_back();
  // Unread elements are an error. After 2 of 5, the reported length is 2 + 3 = 5 and the
  // expectation says "2 elements in sequence"; excluded elements are in neither number.
  const std::uint32_t left = remaining(frame);
  if (left == 0) return true;
  if (from_value_) return fail_invalid_length(frame.consumed + left, "fewer elements in array");
  return fail_invalid_length(frame.consumed + left, frame.consumed == 1
                                                        ? std::string("1 element in sequence")
                                                        : std::to_string(frame.consumed) + " elements in sequence");
}

bool TapeInput::end_object() {
  // Unread members are dropped without an error, unlike the leftovers in end_array.
  frames_.pop_back();
  return true;
}

std::size_t TapeInput::object_size() {
  const TapeNode& object = node(current_);
  // Exclusions belong to the root, so other objects give their full count. A root of 3 members
  // with one excluded gives 2.
  if (current_ != root_) return object.count;
  return object.count - excluded_count_;
}

bool TapeInput::skip() {
  has_current_ = false;
  return true;
}

// Copies the subtree at `index`, recursing into each child. Strings are copied too, so the result
// does not depend on the tape.
void TapeInput::build_value(std::uint32_t index, Value& value) const {
  const TapeNode& from = node(index);
  switch (from.kind) {
    case Kind::Null: value = nullptr; return;
    case Kind::Bool: value = from.boolean; return;
    case Kind::Number:
      switch (from.number.type) {
        case Number::Type::Unsigned: value = from.number.u; return;
        case Number::Type::Signed: value = from.number.i; return;
        case Number::Type::Float: value = from.number.f; return;
      }
      return;
    case Kind::String: value = std::string(from.text); return;
    case Kind::Array: {
      value = Value::array();
      auto& elements = value.get_ref<Value::array_t&>();
      std::uint32_t next = index + 1;
      for (std::uint32_t ordinal = 0; ordinal < from.count; ++ordinal) {
        const bool skipped = index == root_ && std::find(excluded_.begin(), excluded_.begin() + excluded_count_,
                                                         ordinal) != excluded_.begin() + excluded_count_;
        if (!skipped) {
          elements.emplace_back();
          build_value(next, elements.back());
        }
        // Skipped children are stepped over as well, since `next` follows the nodes and not the
        // output.
        next += node(next).size;
      }
      return;
    }
    case Kind::Object: {
      value = Value::object();
      auto& members = value.get_ref<Value::object_t&>();
      std::uint32_t next = index + 1;
      for (std::uint32_t ordinal = 0; ordinal < from.count; ++ordinal) {
        const bool skipped = index == root_ && std::find(excluded_.begin(), excluded_.begin() + excluded_count_,
                                                         ordinal) != excluded_.begin() + excluded_count_;
        // A repeated key finds the same member again and overwrites it, so the last value wins.
        if (!skipped) build_value(next + 1, members[std::string(node(next).text)]);
        next += 1 + node(next + 1).size;
      }
      return;
    }
  }
}

bool TapeInput::read_value(Value& value) {
  build_value(current_, value);
  has_current_ = false;
  return true;
}

void TapeInput::fill_excluded(std::uint32_t index, Buffered& out) const {
  if (index == root_) {
    out.excluded = excluded_;
    out.excluded_count = excluded_count_;
  }
}

bool TapeInput::capture(Buffered& out) {
  out = Buffered{};
  // No nodes are copied: the result is a start index into the same tape, kept alive by the same
  // owner.
  out.owned = owned_;
  out.tape = tape_;
  out.node = current_;
  fill_excluded(current_, out);
  out.text = text_;
  out.offset = offset_;
  has_current_ = false;
  return true;
}

// Points `current_` at the tag's value so that read_variant_identifier can read it, then returns
// the same container with the tag's ordinal excluded. The local frame is not pushed, so open
// containers are unaffected.
bool TapeInput::read_tagged(const TagSpec& spec, std::size_t& index, Buffered& rest) {
  const std::uint32_t container = current_;
  const TapeNode& tagged = node(container);
  if (tagged.kind != Kind::Object && tagged.kind != Kind::Array) return fail_invalid_type(spec.expecting);
  const bool is_object = tagged.kind == Kind::Object;
  Frame frame{container, container + 1, 0, 0};
  bool found = false;
  std::uint32_t tag_ordinal = 0;
  for (; frame.ordinal < tagged.count; ++frame.ordinal) {
    const std::uint32_t value_node = is_object ? frame.next + 1 : frame.next;
    const std::uint32_t next = value_node + node(value_node).size;
    // An array whose ordinal 0 was already excluded as an outer tag takes its own tag from ordinal
    // 1.
    if (!excluded(frame, frame.ordinal)) {
      if (!is_object || node(frame.next).text == spec.tag_key) {
        // An object is scanned to its end even after a match, so that a second tag key is caught
        // here.
        if (found) return fail_duplicate_field(spec.tag_key);
        found = true;
        tag_ordinal = frame.ordinal;
        current_ = value_node;
        has_current_ = true;
        if (!read_variant_identifier(*this, spec, index)) return false;
        if (!is_object) break;  // an array's tag is its first element
      }
    }
    frame.next = next;
  }
  has_current_ = false;
  if (!found) return fail_missing_field(spec.tag_key);
  rest = Buffered{};
  rest.owned = owned_;
  rest.tape = tape_;
  rest.node = container;
  fill_excluded(container, rest);
  if (rest.excluded_count < rest.excluded.size()) rest.excluded[rest.excluded_count++] = tag_ordinal;
  rest.text = text_;
  rest.offset = offset_;
  return true;
}

}  // namespace platform::json
