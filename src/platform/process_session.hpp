#pragma once
// What a command started, told apart from every other process by its session. The command's
// child is started as the leader of a session of its own, and whatever it starts stays in that
// session, whichever process group it moves to (a backgrounded time-out makes a group of its own),
// until it starts a session of its own (setsid, a daemon). A process that this program forks
// (another thread of the host, while the child's pipes were being made) was never in it.
//
// SessionWatch tells whether anything still runs in the session once its leader has exited. A
// member that has exited counts as gone even while it waits to be reaped: its parent may reap
// late (the system's init does so in its own time) or never (a process that holds the session's
// orphan and never waits, or this program as PID 1 or a subreaper, which inherits every orphan).
// Exited members that are this program's own children are reaped by the look, and only those
// (never the leader): no other child's exit status is taken from whoever waits for it.
//
// The session's id is its leader's pid, which may pass to another process once the leader is
// reaped and the session has emptied. The leader is therefore left unreaped while the session is
// looked at and signalled: then every process the system names a member is the command's.
//
// The look lists the system's process table (/proc) and asks the system for each process's
// session, which needs no access to the process's entry (a table may hide other users' entries).
// A member whose entry cannot be read counts as running. Where the table cannot be listed, shows
// another pid namespace than this program's, or hides other users' processes, the leader's
// process group is asked besides: the leader is reaped first (it would answer for the group
// itself), and then any member the group still has, exited or not, counts as running, and
// members in other groups that the table does not show are not seen.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform::process {

class SessionWatch {
 public:
  explicit SessionWatch(pid_t session) : session_(session) {}

  // Whether the process table shows every member of the session; when it does not, the leader
  // must be reaped before the session is looked at.
  bool table_shows_every_member();

  // Whether a member of the session other than the leader, which has exited, still runs.
  bool anyone_runs(bool leader_reaped);

 private:
  pid_t session_;
  std::optional<bool> table_shows_every_member_;
  // The member last found running (or that could not be looked at), looked at first, so that a
  // long-running background child costs one look per call instead of a walk over every process.
  pid_t running_member_ = 0;
};

// Kills every process of the session: the leader's process group at once, then each member in
// another group (through a process descriptor, so that a pid that has meanwhile passed to a
// process outside the session is not signalled), over again while members forked before their
// parent died turn up. The session's id must still be its own, which holds while a member is left
// (the unreaped leader is one).
void kill_session(pid_t session);

// How many times this program has listed the process table to find a session's members, so far.
std::uint64_t process_table_walks() noexcept;

}  // namespace platform::process
