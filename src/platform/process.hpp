#pragma once
// Child processes: start a program with piped standard output and standard error, read both
// concurrently on the calling thread, and wait for its exit under an optional deadline and an
// interrupt that any thread may raise.
//
// The child runs as the leader of a session of its own (its process group has the same id), with
// standard input on /dev/null and no controlling terminal: a command that reads the terminal
// (/dev/tty) fails at once instead of stopping for good. When the run ends early (interrupt,
// deadline, read or wait failure, or an exception out of a chunk handler) every process of the
// session is killed, in whichever process group (a backgrounded time-out makes one of its own),
// and the child is reaped before the call returns, so nothing it started keeps the pipes open or
// keeps running, unless it started a session of its own. A child that exits on its own leaves
// whatever it started in the background alone. The child is reaped only as the call returns
// (unless the process table hides processes, see process_session.hpp): until then its pid, the
// id of its session and group, stays its own however long the program is held up (stopped, in a
// debugger), so no process that takes the pid later is signalled as the command's.
//
// The output is read to its end: to the end of file, which waits for the background children
// left in the child's session too, or, once the child has exited and nothing is left running in
// its session, to what the pipes hold then. The session is looked at only when the output stays
// open for a short while after the exit (and no spawn of this program that may hold copies of
// the pipes is under way): a command whose output ends with its exit costs no look, however many
// processes the machine runs. So a process forked by another thread of the host
// while the pipes were being made, which holds copies of them for as long as it lives, keeps no
// run waiting; nor does one the command started outside its session (a daemon in a session of
// its own), however long it goes on writing. A member of the session that has exited counts as
// gone while it waits to be reaped; if it is this program's own child (this program runs as
// PID 1, or is a subreaper) the run reaps it, and no other child (see process_session.hpp).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <expected>

#include "platform/cancellation.hpp"
#include "platform/fd.hpp"

namespace platform::process {

// A one-shot wake-up for the run loop: `raise` from any thread (a cancellation callback, say)
// makes a running `run_child` stop at its next wake-up, which comes at once.
class Interrupt {
 public:
  Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  void raise() const noexcept;
  bool raised() const noexcept;

  // The descriptor a poll loop waits on; -1 when it could not be made (then `error()` says why).
  int fd() const noexcept { return fd_.get(); }
  std::error_code error() const noexcept { return error_; }

 private:
  UniqueFd fd_;
  std::error_code error_;
};

struct ChildCommand {
  // argv[0] is looked up on the search path.
  std::vector<std::string> argv;
  // Working directory of the child, used as given; absent keeps the host's.
  std::optional<std::string> cwd;
  // Set on top of the host's environment, in order; a pair replaces an inherited variable (or an
  // earlier pair) of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // A directory held open for the child to run in, in place of `cwd`: the very one its holder
  // looked at, whatever the path names by the time the child starts. -1: none.
  int cwd_directory = -1;
};

// Receives the bytes of one read (at most kReadChunkBytes) as they arrive.
using ChunkHandler = std::function<void(std::string_view bytes)>;

inline constexpr std::size_t kReadChunkBytes = 4096;

struct RunOptions {
  // Measured from the moment the child has started; a time-out too large to add to the clock
  // means no deadline.
  std::optional<std::chrono::nanoseconds> timeout;
  const Interrupt* interrupt = nullptr;
  ChunkHandler on_stdout;
  ChunkHandler on_stderr;
};

enum class RunEnd { Exited, Interrupted, TimedOut };

struct RunOutcome {
  RunEnd end;
  // The raw wait status (for waitpid's macros) when the child exited; 0 otherwise.
  int wait_status = 0;
};

// Why a run failed: an operating-system error (`code` alone), or a refused argument (`code` is
// invalid_argument and `detail` says what was wrong).
struct ProcessError {
  std::error_code code;
  std::string detail;
};

// Runs the child to its end. Priority at each wake-up: the interrupt first, then the child's
// work (its exit, and both streams read to their end), then the deadline, so a child that ends
// at the same wake-up as the deadline counts as exited. Reading what the pipes hold after the
// exit is a wake-up per read, however slow the chunk handlers are.
// Fails with `ProcessError` when the child cannot be started (also for an argument, working
// directory or environment text holding a NUL character, refused before anything starts), when
// reading a pipe fails (standard output's error first) or when waiting for the exit fails.
std::expected<RunOutcome, ProcessError> run_child(const ChildCommand& command, const RunOptions& options);

// For an orderly exit of the program: stops every run under way as its interrupt does (the
// command's session killed, the child reaped) and refuses the runs that would start from now on
// (each ends as interrupted, starting nothing); waits until the runs have returned or `deadline`
// passes. True when none is left. Once called, runs stay refused for the life of the process.
bool end_children(Deadline deadline);

// The exit code that a wait status stands for: the code (0 to 255) when the child exited, -1 when
// a signal ended it.
int exit_code_of(int wait_status) noexcept;

}  // namespace platform::process
