#pragma once
// The changes of files that this process has under way, which an orderly exit lets end rather
// than cutting them off: a file rewritten in place (one with several hard links) that the end of
// the process cut would keep the new head on the old tail. A hard kill is not waited for.
//
//   auto under_way = platform::ChangeUnderWay::begin();
//   if (!under_way) return refused();   // the process is exiting: a change begun now may be cut
//   ... read, change and write the file ...
//
//   // In the exit hook, before the threads that make changes are stopped with the process:
//   platform::finish_changes(platform::deadline_after(std::chrono::seconds(30)));

#include <optional>

#include "platform/cancellation.hpp"

namespace platform {

// Counts one change as under way for its lifetime.
class ChangeUnderWay {
 public:
  // Nothing once finish_changes has begun.
  static std::optional<ChangeUnderWay> begin();
  ChangeUnderWay(ChangeUnderWay&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }
  ChangeUnderWay& operator=(ChangeUnderWay&&) = delete;
  ChangeUnderWay(const ChangeUnderWay&) = delete;
  ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;
  ~ChangeUnderWay();

 private:
  ChangeUnderWay() = default;
  bool counted_ = true;
};

// From now on refuses every change, then waits until those under way have ended or `deadline`
// passes. True when none is left. Once called, changes stay refused for the life of the process.
bool finish_changes(Deadline deadline);

}  // namespace platform
