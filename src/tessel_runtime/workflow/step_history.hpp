#pragma once
// The run's step history: the records of decided steps, oldest first, to which the run loop
// appends one record per step. A run copies its history for every judge decision, every executor
// step and every save, so copies must not cost more as the run grows: a copy shares the records
// of the history it was taken from, and the records, once appended, are never changed in place.
//
// Records live in one block with room to spare. Appending to the newest history of a block writes
// into the room (a copy that was taken earlier keeps seeing its own, shorter, part); appending to
// any other history, or past the room, first makes a block of its own for it (the records copied,
// room doubled), as does `edit`, the one way to change a record. So a record's address stays
// valid while a history that holds it lives, and a copy can be read on another thread while the
// original grows, with no lock.
//
// The block also keeps the compact JSON text of its records as they were first written, so a
// state saved again and again writes only its newest records anew.
//
//   StepHistory history;
//   history.push_back(record);
//   const StepHistory seen = history;   // shares the record; later appends do not show in `seen`
//   std::span<const StepRecord> records = seen;

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/json/codec.hpp"
#include "platform/json/output.hpp"
#include "tessel_runtime/workflow/step_record.hpp"

namespace tessel_runtime::workflow {

class StepHistory {
 public:
  using value_type = StepRecord;
  using const_iterator = const StepRecord*;
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  StepHistory() = default;
  StepHistory(std::vector<StepRecord> records);
  StepHistory(std::initializer_list<StepRecord> records);
  StepHistory(const StepHistory&) = default;
  StepHistory& operator=(const StepHistory&) = default;
  // The history moved from is left empty.
  StepHistory(StepHistory&& other) noexcept;
  StepHistory& operator=(StepHistory&& other) noexcept;
  ~StepHistory() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const StepRecord& operator[](std::size_t index) const { return data_[index]; }
  const StepRecord& front() const { return data_[0]; }
  const StepRecord& back() const { return data_[size_ - 1]; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  std::span<const StepRecord> records() const { return {data_, size_}; }
  operator std::span<const StepRecord>() const { return records(); }

  void push_back(StepRecord record);
  // The record at `index`, to change: this history first takes records of its own.
  StepRecord& edit(std::size_t index);
  // Keeps the first `count` records (all when there are fewer).
  void truncate(std::size_t count);
  // Keeps the first `count` records, or appends default records up to `count`.
  void resize(std::size_t count);
  void clear();

  // The records as compact JSON elements of the array `out` has open; texts written for this
  // block before are reused.
  void write_elements(platform::json::TextOutput& out) const;

  friend bool operator==(const StepHistory& left, const StepHistory& right);

 private:
  class Block;

  // Gives this history a block of its own with room for `capacity` records, holding copies of
  // its records.
  void take_own_block(std::size_t capacity, bool keep_text);

  std::shared_ptr<Block> block_;
  const StepRecord* data_ = nullptr;  // the block's records
  std::size_t size_ = 0;
};

}  // namespace tessel_runtime::workflow

namespace platform::json {

template <>
struct Codec<tessel_runtime::workflow::StepHistory> {
  using History = tessel_runtime::workflow::StepHistory;
  using Record = tessel_runtime::workflow::StepRecord;

  static bool read(Input& in, History& out) {
    std::vector<Record> records;
    if (!Codec<std::vector<Record>>::read(in, records)) return false;
    out = History(std::move(records));
    return true;
  }
  template <class Out>
  static void write(Out& out, const History& history) {
    if constexpr (std::is_same_v<Out, TextOutput>) {
      if (!out.pretty()) {
        out.begin_array();
        history.write_elements(out);
        out.end_array();
        return;
      }
    }
    out.begin_array();
    for (const Record& record : history) Codec<Record>::write(out, record);
    out.end_array();
  }
};

}  // namespace platform::json
