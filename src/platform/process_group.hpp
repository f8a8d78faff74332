#pragma once
// Whether anything still runs in the process group that a child process leads, once the child
// has exited: the background children of a shell, left in its group.
//
// A member that has exited counts as gone even while it waits to be reaped: its parent may reap
// late (the system's init does so in its own time) or never (a process that holds the group's
// orphan and never waits, or this program as PID 1 or a subreaper, which inherits every orphan).
// Exited members that are this program's own children are reaped by the look, and only those:
// no other child's exit status is taken from whoever waits for it.
//
// The look reads the system's process table (/proc). Where that cannot be read, or shows another
// pid namespace than this program's, any member the group still has, exited or not, counts as
// running.

#include <sys/types.h>

namespace platform::process {

class GroupWatch {
 public:
  explicit GroupWatch(pid_t group) : group_(group) {}

  // Whether a member of the group still runs.
  bool anyone_runs();

 private:
  pid_t group_;
  // The member last found running, looked at first, so that a long-running background child
  // costs one read per look instead of a walk over every process.
  pid_t running_member_ = 0;
};

}  // namespace platform::process
