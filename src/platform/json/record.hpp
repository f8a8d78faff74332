#pragma once
// Records declared once, as data, and read and written by the codecs of this layer.
//
// A type is declared by a function `json_record(platform::json::Tag<T>)` in the type's own
// namespace (found by argument-dependent lookup), returning one of the descriptions below. Every
// declared type then has a `Codec` and works with to_text, to_value, from_text and from_value
// (json.hpp), and as a field, list element or alternative of other declared types.
//
// Worked example:
//
//   namespace tessel_types {
//   struct TokenUsage { std::uint32_t input_tokens = 0; std::uint32_t output_tokens = 0; };
//   struct Text { std::string text; };
//   struct Thinking { std::string thinking; std::optional<std::string> signature; };
//   using ContentBlock = std::variant<Text, Thinking>;
//   enum class StopReason { EndTurn, Other };
//   struct Change { std::string to; std::optional<std::string> provider; std::uint64_t index = 0; };
//
//   inline auto json_record(platform::json::Tag<TokenUsage>) {
//     namespace json = platform::json;
//     return json::record<TokenUsage>("TokenUsage",  // "struct TokenUsage" in failures
//         json::field("input_tokens", &TokenUsage::input_tokens),
//         json::field("output_tokens", &TokenUsage::output_tokens));
//   }
//   inline auto json_record(platform::json::Tag<ContentBlock>) {
//     namespace json = platform::json;
//     return json::tagged<ContentBlock>("ContentBlock", "type",  // tag key, anywhere when read
//         json::alternative<Text>("text", "Text", json::field("text", &Text::text)),
//         json::alternative<Thinking>("thinking", "Thinking",
//             json::field("thinking", &Thinking::thinking),
//             json::field("signature", &Thinking::signature)));  // optional: omitted when absent
//   }
//   inline auto json_record(platform::json::Tag<StopReason>) {
//     return platform::json::enumeration<StopReason>("StopReason",
//         {{StopReason::EndTurn, "EndTurn"}, {StopReason::Other, "Other"}});
//   }
//   inline auto json_record(platform::json::Tag<Change>) {
//     namespace json = platform::json;
//     return json::record<Change>("Change",
//         json::field("to", &Change::to).or_default(),            // missing: "" (may end an array early)
//         json::field("provider", &Change::provider).null_when_absent(),  // written as null
//         json::field("index", &Change::index).named("usize").alias("idx"));
//   }
//   }  // namespace tessel_types
//
//   std::string line = platform::json::to_text(usage);                    // declaration order
//   auto usage = platform::json::from_text<TokenUsage>(line);              // expected<TokenUsage, Error>
//
// Fields: a plain member is required (a missing key fails with "missing field `key`"); a
// std::optional member may be missing or null (absent), and is omitted when absent unless
// `null_when_absent()`; `or_default(v)` fills a missing key (and lets an array form end early);
// `null_as_missing()` reads a null value as a missing key, in an object (services write null for
// a field they leave out); `alias(k)` accepts another key for the same field; `fallback(k)` accepts another key that is
// used only when the field's own key is missing (with both present, the other key's value is
// skipped unread); `named("usize")` renames an integer type in failures; `read_with(f)` reads the
// field by a function of its own instead of its type's codec (a record whose rules differ in one
// place); `omit_when_empty()` leaves a list out of the written form while it is empty;
// `required_in_array()` keeps a defaulted field's position required in the array form.
// `flatten(&R::inner)` merges the fields of another declared record into this one.
// `transparent(&R::inner)` declares a record of one member that is written and read as that
// member alone (the value of a newtype variant, say). `record<R>(...).refuse_unknown_keys()` fails
// an object holding a key that no field names ("unknown field `k`, expected ...") instead of
// skipping it.
//
// A record may hold its own type, through a std::vector or a platform::Indirect (a tree whose
// node owns its children): declare it as a struct around the variant (`value`), as above. Its
// readers recurse once per level of the tree; the JSON text reader's limit on nesting (kMaxDepth)
// bounds how deep a tree read from text can go.
//
// Tagged records (`tagged`): a std::variant (or a struct whose `value` member is one) whose
// alternatives are listed in the variant's order: `alternative<A>(tag, name, fields...)` for fields
// of their own, `newtype<A>(tag, name)` for a declared record or tagged record whose members stand
// beside the tag, `unit<A>(tag, name)` for an alternative without fields; `.other()` on a unit
// alternative makes it take every unknown tag. Untagged alternatives (`untagged`): each alternative
// of the std::variant is tried in order by its own codec.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/codec.hpp"

namespace platform::json {

template <class T>
concept Declared = requires { json_record(Tag<T>{}); };

template <class T>
struct Codec<T, std::enable_if_t<Declared<T>>> {
  using Description = decltype(json_record(Tag<T>{}));
  static const Description& description() {
    // Never destroyed: threads that still run while the process exits (runtime threads, a host's
    // threads inside a call) go on reading and writing records after exit() has destroyed statics.
    static const Description& declared = *new Description(json_record(Tag<T>{}));
    static_cast<void>(&kMadeAtLoad);
    return declared;
  }
  [[gnu::noinline]] static bool make_at_load() {
    description();
    return true;
  }
  // Made as the program loads, not by the first record read or written: a child forked while
  // another thread made it would wait for ever at its own first record of the type.
  static inline const bool kMadeAtLoad = make_at_load();
  static bool read(Input& in, T& value) { return description().read(in, value); }
  template <class Out>
  static void write(Out& out, const T& value) { description().write(out, value); }
  template <class Out>
  static void write_members(Out& out, const T& value) { description().write_members(out, value); }
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class V>
auto& variant_of(V& value) {
  if constexpr (IsVariant<std::remove_const_t<V>>::value) {
    return value;
  } else {
    return value.value;
  }
}

template <class V>
using VariantOf = std::remove_cvref_t<decltype(variant_of(std::declval<V&>()))>;

std::string with_elements(std::string_view expecting, std::size_t count);

}  // namespace detail

enum class Presence : std::uint8_t {
  Required,   // a missing key fails
  Optional,   // a missing key or null reads as absent; an array form must still hold it
  Defaulted,  // a missing key takes the default; an array form may end before it
};

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;

  std::string_view key;
  QuotedText key_text;  // `key` as it is written
  T R::*member;
  std::array<std::string_view, 4> aliases{};
  std::uint8_t alias_count = 0;
  bool write_null = false;
  bool omit_empty = false;
  bool has_default = false;
  bool array_required = false;
  bool null_missing = false;
  T default_value{};
  std::string_view number_name;
  std::string_view fallback_key;
  bool (*reader)(Input&, T&) = nullptr;

  Field alias(std::string_view other) const {
    Field copy = *this;
    if (copy.alias_count == copy.aliases.size()) std::abort();
    copy.aliases[copy.alias_count++] = other;
    return copy;
  }
  // Without a value the default is T{}, which `default_value` holds until a value is given. (A
  // T{} made and dropped here, an empty optional of a JSON value, draws a false warning of a
  // value read before it is set from GCC wherever a record is built.)
  Field or_default() const {
    Field copy = *this;
    copy.has_default = true;
    return copy;
  }
  Field or_default(T value) const {
    Field copy = *this;
    copy.has_default = true;
    copy.default_value = std::move(value);
    return copy;
  }
  Field null_as_missing() const {
    Field copy = *this;
    copy.null_missing = true;
    return copy;
  }
  Field null_when_absent() const {
    static_assert(detail::IsOptional<T>::value, "only an optional field can be absent");
    Field copy = *this;
    copy.write_null = true;
    return copy;
  }
  Field named(std::string_view integer_type_name) const {
    Field copy = *this;
    copy.number_name = integer_type_name;
    return copy;
  }
  Field fallback(std::string_view other) const {
    Field copy = *this;
    copy.fallback_key = other;
    return copy;
  }
  Field read_with(bool (*read_field)(Input&, T&)) const {
    Field copy = *this;
    copy.reader = read_field;
    return copy;
  }
  Field omit_when_empty() const {
    Field copy = *this;
    copy.omit_empty = true;
    return copy;
  }
  Field required_in_array() const {
    Field copy = *this;
    copy.array_required = true;
    return copy;
  }

  Presence presence() const {
    if (has_default) return Presence::Defaulted;
    if constexpr (detail::IsOptional<T>::value) return Presence::Optional;
    return Presence::Required;
  }

  bool read(Input& in, R& record) const {
    T& target = record.*member;
    if (reader) return reader(in, target);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (!number_name.empty()) return read_integer(in, target, number_name);
    } else if constexpr (detail::IsOptional<T>::value) {
      using Inner = typename detail::IsOptional<T>::Inner;
      if constexpr (std::is_integral_v<Inner> && !std::is_same_v<Inner, bool>) {
        if (!number_name.empty()) {
          Kind kind;
          if (!in.peek(kind)) return false;
          if (kind == Kind::Null) {
            target.reset();
            return in.read_null();
          }
          return read_integer(in, target.emplace(), number_name);
        }
      }
    }
    return Codec<T>::read(in, target);
  }

  void fill_missing(R& record) const {
    if (has_default) {
      record.*member = default_value;
    } else if constexpr (detail::IsOptional<T>::value) {
      (record.*member).reset();
    }
  }

  template <class Out>
  void write(Out& out, const R& record) const {
    const T& value = record.*member;
    if constexpr (requires { value.empty(); }) {
      if (omit_empty && value.empty()) return;
    }
    if constexpr (detail::IsOptional<T>::value) {
      if (!value) {
        if (write_null) {
          out.key(key_text);
          out.null();
        }
        return;
      }
    }
    out.key(key_text);
    Codec<T>::write(out, value);
  }
};

template <class R, class T>
Field<R, T> field(std::string_view key, T R::*member) {
  Field<R, T> made;
  made.key = key;
  made.key_text = QuotedText(key);
  made.member = member;
  return made;
}

template <class R, class Inner>
struct Flatten {
  Inner R::*member;
};

template <class R, class Inner>
Flatten<R, Inner> flatten(Inner R::*member) {
  return Flatten<R, Inner>{member};
}

// One key of a record as the reader matches it; a flattened record contributes several.
struct Slot {
  std::string_view key;
  std::array<std::string_view, 4> aliases{};
  std::uint8_t alias_count = 0;
  std::string_view fallback;  // read only when no other key of the slot is present
  Presence presence = Presence::Required;
  bool array_required = false;  // a defaulted field whose array position is still required
  bool null_missing = false;    // a null value counts as a missing key
  std::uint16_t entry = 0;  // position among the declared entries
  std::uint16_t sub = 0;    // slot of a flattened record
};

inline constexpr std::size_t kMaxSlots = 64;

template <class R, class... Entries>
class Record {
 public:
  explicit Record(std::string_view name, Entries... entries) : entries_(std::move(entries)...) {
    set_expecting("struct " + std::string(name));
    add_slots(std::index_sequence_for<Entries...>{});
  }

  // Failures name "struct variant Enum::Alternative" for an alternative's own fields.
  void set_expecting(std::string expecting) {
    expecting_ = std::move(expecting);
    expecting_array_ = detail::with_elements(expecting_, slots_.empty() ? sizeof...(Entries) : slots_.size());
  }

  const std::vector<Slot>& slots() const { return slots_; }

  Record refuse_unknown_keys() const {
    Record copy = *this;
    copy.refuse_unknown_ = true;
    return copy;
  }

  bool read(Input& in, R& record) const {
    Kind kind;
    if (!in.peek(kind)) return false;
    if (kind == Kind::Object) return read_object(in, record);
    if (kind == Kind::Array) return read_array(in, record);
    return in.fail_invalid_type(expecting_);
  }

  template <class Out>
  void write(Out& out, const R& record) const {
    out.begin_object();
    write_members(out, record);
    out.end_object();
  }

  template <class Out>
  void write_members(Out& out, const R& record) const {
    std::apply([&](const auto&... entry) { (write_entry(entry, out, record), ...); }, entries_);
  }

  bool read_slot(std::size_t slot, Input& in, R& record) const {
    return kReaders[slots_[slot].entry](*this, slots_[slot].sub, in, record);
  }

  void fill_missing_slot(std::size_t slot, R& record) const {
    kFillers[slots_[slot].entry](*this, slots_[slot].sub, record);
  }

 private:
  template <std::size_t... I>
  void add_slots(std::index_sequence<I...>) {
    (add_entry_slots(std::get<I>(entries_), static_cast<std::uint16_t>(I)), ...);
    if (slots_.size() > kMaxSlots) std::abort();
    expecting_array_ = detail::with_elements(expecting_, slots_.size());
  }

  template <class T>
  void add_entry_slots(const Field<R, T>& entry, std::uint16_t index) {
    Slot slot;
    slot.key = entry.key;
    slot.aliases = entry.aliases;
    slot.alias_count = entry.alias_count;
    slot.fallback = entry.fallback_key;
    slot.presence = entry.presence();
    slot.array_required = entry.array_required;
    slot.null_missing = entry.null_missing;
    slot.entry = index;
    slots_.push_back(slot);
  }

  template <class Inner>
  void add_entry_slots(const Flatten<R, Inner>&, std::uint16_t index) {
    const auto& inner = Codec<Inner>::description().slots();
    for (std::size_t i = 0; i < inner.size(); ++i) {
      Slot slot = inner[i];
      slot.entry = index;
      slot.sub = static_cast<std::uint16_t>(i);
      slots_.push_back(slot);
    }
  }

  template <class T, class Out>
  static void write_entry(const Field<R, T>& entry, Out& out, const R& record) {
    entry.write(out, record);
  }

  template <class Inner, class Out>
  static void write_entry(const Flatten<R, Inner>& entry, Out& out, const R& record) {
    Codec<Inner>::write_members(out, record.*(entry.member));
  }

  template <std::size_t I>
  static bool read_entry(const Record& self, std::uint16_t sub, Input& in, R& record) {
    const auto& entry = std::get<I>(self.entries_);
    if constexpr (requires { entry.key; }) {
      return entry.read(in, record);
    } else {
      return Codec<std::remove_cvref_t<decltype(record.*(entry.member))>>::description().read_slot(
          sub, in, record.*(entry.member));
    }
  }

  template <std::size_t I>
  static void fill_entry(const Record& self, std::uint16_t sub, R& record) {
    const auto& entry = std::get<I>(self.entries_);
    if constexpr (requires { entry.key; }) {
      entry.fill_missing(record);
    } else {
      Codec<std::remove_cvref_t<decltype(record.*(entry.member))>>::description().fill_missing_slot(
          sub, record.*(entry.member));
    }
  }

  using Reader = bool (*)(const Record&, std::uint16_t, Input&, R&);
  using Filler = void (*)(const Record&, std::uint16_t, R&);
  template <std::size_t... I>
  static constexpr std::array<Reader, sizeof...(I)> readers(std::index_sequence<I...>) {
    return {&read_entry<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<Filler, sizeof...(I)> fillers(std::index_sequence<I...>) {
    return {&fill_entry<I>...};
  }
  static constexpr auto kReaders = readers(std::index_sequence_for<Entries...>{});
  static constexpr auto kFillers = fillers(std::index_sequence_for<Entries...>{});

  int find(std::string_view key, bool& by_fallback) const {
    by_fallback = false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return static_cast<int>(i);
      for (std::uint8_t a = 0; a < slot.alias_count; ++a) {
        if (slot.aliases[a] == key) return static_cast<int>(i);
      }
      if (!slot.fallback.empty() && slot.fallback == key) {
        by_fallback = true;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  bool read_object(Input& in, R& record) const {
    if (!in.begin_object()) return false;
    std::array<bool, kMaxSlots> seen{};
    std::array<bool, kMaxSlots> nulled{};  // null where null counts as missing
    // A fallback key's value waits until the object has ended: the slot's own key may still
    // follow, and then wins.
    std::vector<std::pair<std::size_t, Buffered>> fallbacks;
    for (;;) {
      bool present;
      std::string_view key;
      if (!in.next_key(present, key)) return false;
      if (!present) break;
      bool by_fallback = false;
      const int slot = find(key, by_fallback);
      if (slot < 0) {
        if (refuse_unknown_) return fail_unknown_key(in, key);
        if (!in.skip()) return false;
        continue;
      }
      if (by_fallback) {
        for (const auto& waiting : fallbacks) {
          if (waiting.first == static_cast<std::size_t>(slot)) return in.fail_duplicate_field(slots_[slot].fallback);
        }
        if (!in.capture(fallbacks.emplace_back(static_cast<std::size_t>(slot), Buffered{}).second)) return false;
        continue;
      }
      if (seen[slot] || nulled[slot]) return in.fail_duplicate_field(slots_[slot].key);
      if (slots_[slot].null_missing) {
        Kind kind;
        if (!in.peek(kind)) return false;
        // Left unseen: the slot's fallback key, or else its default, stands in.
        if (kind == Kind::Null) {
          nulled[slot] = true;
          if (!in.read_null()) return false;
          continue;
        }
      }
      seen[slot] = true;
      if (!read_slot(static_cast<std::size_t>(slot), in, record)) return false;
    }
    if (!in.end_object()) return false;
    for (const auto& [slot, captured] : fallbacks) {
      if (seen[slot]) continue;
      seen[slot] = true;
      TapeInput value(captured);
      if (!read_slot(slot, value, record)) return in.adopt(value);
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (seen[i]) continue;
      if (slots_[i].presence == Presence::Required) return in.fail_missing_field(slots_[i].key);
      fill_missing_slot(i, record);
    }
    return true;
  }

  bool fail_unknown_key(Input& in, std::string_view key) const {
    std::vector<std::string_view> keys;
    for (const Slot& slot : slots_) keys.push_back(slot.key);
    return in.fail_unknown_field(key, keys);
  }

  bool read_array(Input& in, R& record) const {
    if (!in.begin_array()) return false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      bool present;
      if (!in.next_element(present)) return false;
      if (present) {
        if (!read_slot(i, in, record)) return false;
        continue;
      }
      if (slots_[i].presence != Presence::Defaulted || slots_[i].array_required) {
        if (!in.end_array()) return false;
        return in.fail_invalid_length(i, expecting_array_);
      }
      fill_missing_slot(i, record);
    }
    return in.end_array();
  }

  std::tuple<Entries...> entries_;
  std::vector<Slot> slots_;
  std::string expecting_;
  std::string expecting_array_;
  bool refuse_unknown_ = false;
};

template <class R, class... Entries>
Record<R, Entries...> record(std::string_view name, Entries... entries) {
  return Record<R, Entries...>(name, std::move(entries)...);
}

template <class R, class T>
struct Transparent {
  T R::*member;

  bool read(Input& in, R& record) const { return Codec<T>::read(in, record.*member); }
  template <class Out>
  void write(Out& out, const R& record) const { Codec<T>::write(out, record.*member); }
  template <class Out>
  void write_members(Out& out, const R& record) const { write(out, record); }
};

template <class R, class T>
Transparent<R, T> transparent(T R::*member) {
  return Transparent<R, T>{member};
}

// ---- Tagged records

template <class A, class... Entries>
struct StructAlternative {
  using Type = A;
  std::string_view tag;
  std::string_view name;
  Record<A, Entries...> fields;
};

template <class A>
struct NewtypeAlternative {
  using Type = A;
  std::string_view tag;
  std::string_view name;
};

template <class A>
struct UnitAlternative {
  using Type = A;
  std::string_view tag;
  std::string_view name;
  bool takes_unknown = false;

  UnitAlternative other() const {
    UnitAlternative copy = *this;
    copy.takes_unknown = true;
    return copy;
  }
};

template <class A, class... Entries>
StructAlternative<A, Entries...> alternative(std::string_view tag, std::string_view name, Entries... entries) {
  return StructAlternative<A, Entries...>{tag, name, Record<A, Entries...>(name, std::move(entries)...)};
}

template <class A>
NewtypeAlternative<A> newtype(std::string_view tag, std::string_view name) {
  return NewtypeAlternative<A>{tag, name};
}

template <class A>
UnitAlternative<A> unit(std::string_view tag, std::string_view name) {
  return UnitAlternative<A>{tag, name};
}

enum class VariantShape : std::uint8_t { Unit, Newtype, Struct };

namespace detail {

// The alternatives of a variant-holding type, in the variant's order, with what reads and writes
// each: the own fields of a struct alternative, the codec of a newtype's type, nothing for a unit.
template <class V, class... Alternatives>
class AlternativeSet {
 public:
  using Variant = VariantOf<V>;
  static_assert(std::variant_size_v<Variant> == sizeof...(Alternatives),
                "one alternative per type of the variant, in the variant's order");

  AlternativeSet(std::string_view name, Alternatives... alternatives) : alternatives_(std::move(alternatives)...) {
    std::apply([&](auto&... alternative) { (add(alternative, name), ...); }, alternatives_);
  }

  std::span<const std::string_view> names() const { return names_; }
  const QuotedText& quoted_name(std::size_t index) const { return quoted_names_[index]; }
  int takes_unknown() const { return takes_unknown_; }
  static VariantShape shape(std::size_t index) { return kShapes[index]; }

  // A unit alternative reads nothing.
  bool read(std::size_t index, Input& in, Variant& value) const { return kReaders[index](*this, in, value); }
  // The alternative's value, or with `members_only` the members of its object (beside a tag).
  template <class Out>
  void write(const Variant& value, Out& out, bool members_only) const {
    // A chain of index tests rather than a table of function pointers, so the writing inlines.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((value.index() == I && (write_at<I>(*this, out, value, members_only), true)) || ...);
    }(std::index_sequence_for<Alternatives...>{});
  }

 private:
  template <class A, class... Entries>
  void add(StructAlternative<A, Entries...>& alternative, std::string_view name) {
    alternative.fields.set_expecting("struct variant " + std::string(name) + "::" + std::string(alternative.name));
    names_.push_back(alternative.tag);
    quoted_names_.emplace_back(alternative.tag);
  }
  template <class A>
  void add(UnitAlternative<A>& alternative, std::string_view) {
    if (alternative.takes_unknown) takes_unknown_ = static_cast<int>(names_.size());
    names_.push_back(alternative.tag);
    quoted_names_.emplace_back(alternative.tag);
  }
  template <class A>
  void add(NewtypeAlternative<A>& alternative, std::string_view) {
    names_.push_back(alternative.tag);
    quoted_names_.emplace_back(alternative.tag);
  }

  template <std::size_t I>
  static constexpr VariantShape shape_at() {
    using Alternative = std::tuple_element_t<I, std::tuple<Alternatives...>>;
    if constexpr (requires(const Alternative& a) { a.takes_unknown; }) return VariantShape::Unit;
    else if constexpr (requires(const Alternative& a) { a.fields; }) return VariantShape::Struct;
    else return VariantShape::Newtype;
  }

  template <std::size_t I>
  static bool read_at(const AlternativeSet& self, Input& in, Variant& value) {
    const auto& alternative = std::get<I>(self.alternatives_);
    using A = typename std::remove_cvref_t<decltype(alternative)>::Type;
    A made{};
    if constexpr (shape_at<I>() == VariantShape::Struct) {
      if (!alternative.fields.read(in, made)) return false;
    } else if constexpr (shape_at<I>() == VariantShape::Newtype) {
      if (!Codec<A>::read(in, made)) return false;
    }
    value.template emplace<I>(std::move(made));
    return true;
  }

  template <std::size_t I, class Out>
  static void write_at(const AlternativeSet& self, Out& out, const Variant& value, bool members_only) {
    const auto& alternative = std::get<I>(self.alternatives_);
    using A = typename std::remove_cvref_t<decltype(alternative)>::Type;
    if constexpr (shape_at<I>() == VariantShape::Struct) {
      if (members_only) {
        alternative.fields.write_members(out, std::get<I>(value));
      } else {
        alternative.fields.write(out, std::get<I>(value));
      }
    } else if constexpr (shape_at<I>() == VariantShape::Newtype) {
      // Beside a tag stand only the members of a record; other types are never written so.
      if constexpr (requires(Out& o, const A& a) { Codec<A>::write_members(o, a); }) {
        if (members_only) {
          Codec<A>::write_members(out, std::get<I>(value));
          return;
        }
      }
      Codec<A>::write(out, std::get<I>(value));
    }
  }

  using Reader = bool (*)(const AlternativeSet&, Input&, Variant&);
  template <std::size_t... I>
  static constexpr std::array<Reader, sizeof...(I)> readers(std::index_sequence<I...>) {
    return {&read_at<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<VariantShape, sizeof...(I)> shapes(std::index_sequence<I...>) {
    return {shape_at<I>()...};
  }
  static constexpr auto kReaders = readers(std::index_sequence_for<Alternatives...>{});
  static constexpr auto kShapes = shapes(std::index_sequence_for<Alternatives...>{});

  std::tuple<Alternatives...> alternatives_;
  std::vector<std::string_view> names_;
  std::vector<QuotedText> quoted_names_;
  int takes_unknown_ = -1;
};

}  // namespace detail

namespace detail {
// An array with no elements left passes; so does an object, whatever its members.
bool read_no_elements(Input& in);
}  // namespace detail

template <class V, class... Alternatives>
class Tagged {
  using Set = detail::AlternativeSet<V, Alternatives...>;

 public:
  Tagged(std::string_view name, std::string_view tag_key, Alternatives... alternatives)
      : set_(name, std::move(alternatives)...),
        tag_key_(tag_key),
        quoted_tag_key_(tag_key),
        expecting_("internally tagged enum " + std::string(name)) {}

  bool read(Input& in, V& value) const {
    const TagSpec spec{tag_key_, expecting_, set_.names(), set_.takes_unknown()};
    std::size_t index = 0;
    Buffered rest;
    if (!in.read_tagged(spec, index, rest)) return false;
    TapeInput content(rest);
    // A known alternative without fields takes no elements after the tag in the array form, as
    // a struct alternative takes no more than its fields; the catch-all takes anything.
    const bool no_elements = Set::shape(index) == VariantShape::Unit && static_cast<int>(index) != set_.takes_unknown();
    if (no_elements && !detail::read_no_elements(content)) return in.adopt(content);
    if (!set_.read(index, content, detail::variant_of(value))) return in.adopt(content);
    return true;
  }

  template <class Out>
  void write(Out& out, const V& value) const {
    out.begin_object();
    write_members(out, value);
    out.end_object();
  }

  template <class Out>
  void write_members(Out& out, const V& value) const {
    const auto& held = detail::variant_of(value);
    out.key(quoted_tag_key_);
    out.string(set_.quoted_name(held.index()));
    set_.write(held, out, true);
  }

 private:
  Set set_;
  std::string_view tag_key_;
  QuotedText quoted_tag_key_;
  std::string expecting_;
};

template <class V, class... Alternatives>
Tagged<V, Alternatives...> tagged(std::string_view name, std::string_view tag_key, Alternatives... alternatives) {
  return Tagged<V, Alternatives...>(name, tag_key, std::move(alternatives)...);
}

// ---- Enums whose variants are named by a string, or by the single key of an object that holds
// the variant's value.

// Reads a variant name (`names` in variant order) in either form. `payload` reads the value under
// the key for variants that have one; `shape` tells what each variant holds.
struct ExternalVariants {
  std::span<const std::string_view> names;
  const void* context = nullptr;
  VariantShape (*shape)(std::size_t index) = nullptr;  // null: all units
  bool (*payload)(const void* context, Input& in, std::size_t index) = nullptr;
};
bool read_external(Input& in, const ExternalVariants& variants, std::size_t& index);

template <class E>
class Enumeration {
 public:
  Enumeration(std::string_view name, std::initializer_list<std::pair<E, std::string_view>> values)
      : name_(name), values_(values) {
    for (const auto& entry : values_) {
      names_.push_back(entry.second);
      quoted_names_.emplace_back(entry.second);
    }
  }
  Enumeration(const Enumeration& other)
      : name_(other.name_), values_(other.values_), names_(other.names_), quoted_names_(other.quoted_names_) {}

  bool read(Input& in, E& value) const {
    std::size_t index = 0;
    if (!read_external(in, ExternalVariants{names_}, index)) return false;
    value = values_[index].first;
    return true;
  }

  template <class Out>
  void write(Out& out, E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i].first == value) {
        out.string(quoted_names_[i]);
        return;
      }
    }
    out.string(std::string_view());
  }
  template <class Out>
  void write_members(Out& out, E value) const { write(out, value); }

  std::string_view name_of(E value) const {
    for (const auto& entry : values_) {
      if (entry.first == value) return entry.second;
    }
    return {};
  }

 private:
  std::string_view name_;
  std::vector<std::pair<E, std::string_view>> values_;
  std::vector<std::string_view> names_;
  std::vector<QuotedText> quoted_names_;
};

template <class E>
Enumeration<E> enumeration(std::string_view name, std::initializer_list<std::pair<E, std::string_view>> values) {
  return Enumeration<E>(name, values);
}

// A std::variant (or a struct whose `value` member is one) written as the variant's name for a
// unit alternative and as {"Name": value} otherwise. Alternatives, in the variant's order:
// unit<A>(name, name), newtype<A>(name, name) or alternative<A>(name, name, fields...).
template <class V, class... Alternatives>
class ExternallyTagged {
  using Set = detail::AlternativeSet<V, Alternatives...>;

 public:
  ExternallyTagged(std::string_view name, Alternatives... alternatives) : set_(name, std::move(alternatives)...) {}

  bool read(Input& in, V& value) const {
    Target target{&set_, &detail::variant_of(value)};
    std::size_t index = 0;
    if (!read_external(in, ExternalVariants{set_.names(), &target, &Set::shape, &read_payload}, index)) return false;
    if (Set::shape(index) == VariantShape::Unit) return set_.read(index, in, *target.value);
    return true;
  }

  template <class Out>
  void write(Out& out, const V& value) const {
    const auto& held = detail::variant_of(value);
    const QuotedText& name = set_.quoted_name(held.index());
    if (Set::shape(held.index()) == VariantShape::Unit) {
      out.string(name);
      return;
    }
    out.begin_object();
    out.key(name);
    set_.write(held, out, false);
    out.end_object();
  }
  template <class Out>
  void write_members(Out& out, const V& value) const { write(out, value); }

 private:
  struct Target {
    const Set* set;
    typename Set::Variant* value;
  };
  static bool read_payload(const void* context, Input& in, std::size_t index) {
    const auto* target = static_cast<const Target*>(context);
    return target->set->read(index, in, *target->value);
  }

  Set set_;
};

template <class V, class... Alternatives>
ExternallyTagged<V, Alternatives...> externally_tagged(std::string_view name, Alternatives... alternatives) {
  return ExternallyTagged<V, Alternatives...>(name, std::move(alternatives)...);
}

// ---- Untagged alternatives: the first alternative of the variant, in order, that reads.

template <class V>
class Untagged {
  using Variant = detail::VariantOf<V>;

 public:
  explicit Untagged(std::string_view name)
      : failure_("data did not match any variant of untagged enum " + std::string(name)) {}

  bool read(Input& in, V& value) const {
    Buffered captured;
    if (!in.capture(captured)) return false;
    if (try_from<0>(captured, detail::variant_of(value))) return true;
    TapeInput at_capture(captured);
    at_capture.fail(failure_);
    return in.adopt(at_capture);
  }

  template <class Out>
  void write(Out& out, const V& value) const {
    std::visit([&](const auto& held) { Codec<std::remove_cvref_t<decltype(held)>>::write(out, held); },
               detail::variant_of(value));
  }
  template <class Out>
  void write_members(Out& out, const V& value) const {
    std::visit(
        [&](const auto& held) { Codec<std::remove_cvref_t<decltype(held)>>::write_members(out, held); },
        detail::variant_of(value));
  }

 private:
  template <std::size_t I>
  bool try_from(const Buffered& captured, Variant& value) const {
    if constexpr (I == std::variant_size_v<Variant>) {
      return false;
    } else {
      using A = std::variant_alternative_t<I, Variant>;
      TapeInput attempt(captured);
      A made{};
      if (Codec<A>::read(attempt, made)) {
        value.template emplace<I>(std::move(made));
        return true;
      }
      return try_from<I + 1>(captured, value);
    }
  }

  std::string failure_;
};

template <class V>
Untagged<V> untagged(std::string_view name) {
  return Untagged<V>(name);
}

}  // namespace platform::json
