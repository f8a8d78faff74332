#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fd.hpp"
#include "platform/fork.hpp"
#include "platform/process_session.hpp"

extern char** environ;

namespace platform::process {
namespace {

ProcessError os_error(int error_number) {
  return ProcessError{std::error_code(error_number, std::system_category()), {}};
}

ProcessError nul_refused(std::string_view what) {
  return ProcessError{std::make_error_code(std::errc::invalid_argument),
                      std::string(what) + " contains a NUL character"};
}

using Fd = UniqueFd;

// A descriptor below 3 would be one of the child's standard streams itself, and dup2 onto the
// same number keeps its close-on-exec flag; move ours above.
int above_standard_streams(int fd) {
  if (fd > 2) {
    return fd;
  }
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

std::expected<Pipe, ProcessError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(os_error(errno));
  }
  Pipe pipe;
  int read_fd = above_standard_streams(fds[0]);
  if (read_fd < 0) {
    int error_number = errno;
    ::close(fds[1]);
    return std::unexpected(os_error(error_number));
  }
  pipe.read_end = Fd(read_fd);
  int write_fd = above_standard_streams(fds[1]);
  if (write_fd < 0) {
    return std::unexpected(os_error(errno));
  }
  pipe.write_end = Fd(write_fd);
  if (::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected(os_error(errno));
  }
  return pipe;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::expected<void, ProcessError> check_command(const ChildCommand& command) {
  if (command.argv.empty()) {
    return std::unexpected(ProcessError{std::make_error_code(std::errc::invalid_argument), "no program given"});
  }
  for (const auto& argument : command.argv) {
    if (has_nul(argument)) {
      return std::unexpected(nul_refused("command"));
    }
  }
  if (command.cwd && has_nul(*command.cwd)) {
    return std::unexpected(nul_refused("working directory"));
  }
  for (const auto& [name, value] : command.env) {
    if (has_nul(name) || has_nul(value)) {
      return std::unexpected(nul_refused("environment variable"));
    }
    if (name.empty() || name.find('=') != std::string::npos) {
      return std::unexpected(ProcessError{std::make_error_code(std::errc::invalid_argument),
                                          "invalid environment variable name: " + name});
    }
  }
  return {};
}

std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// The started child. It is reaped only when the run ends (or, where the process table does not
// show every member of its session, before the session is looked at): until then its pid, which
// is the id of its session and of its process group, names nothing but the command's, however
// long the program is held up. Until it is reaped, leaving scope kills its whole session and
// reaps it.
class RunningChild {
 public:
  explicit RunningChild(pid_t pid) : pid_(pid) {}
  ~RunningChild() {
    if (!reaped_) {
      kill_session_and_reap();
    }
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  bool reaped() const { return reaped_; }
  // The wait status, once reaped.
  int wait_status() const { return status_; }

  // Once the child has been reaped and nothing is left in its session, the session's id (the
  // child's pid) may pass to another process, and must no longer be signalled.
  void session_ended() { session_ended_ = true; }

  void kill_session_and_reap() {
    // The session's id is the child's pid (it was made the leader at spawn); signalling the shell
    // alone would leave a pipeline, or a background child, running and holding the pipes.
    if (!session_ended_) kill_session(pid_);
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    [[maybe_unused]] auto reaped = reap();
  }

  // Non-blocking: whether the child has exited. The child is left to be reaped.
  std::expected<bool, ProcessError> has_exited() {
    if (reaped_) return true;
    siginfo_t info{};
    int done;
    do {
      done = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
      return std::unexpected(lost(errno));
    }
    return info.si_pid != 0;
  }

  // Waits for the child's exit and reaps it.
  std::expected<void, ProcessError> reap() {
    if (reaped_) return {};
    pid_t done;
    do {
      done = ::waitpid(pid_, &status_, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
      return std::unexpected(lost(errno));
    }
    reaped_ = true;
    return {};
  }

 private:
  // A wait that failed. When the child is no longer this program's to wait for (another waiter
  // of the host took it), its pid, and the session's id with it, may name another process.
  ProcessError lost(int error_number) {
    if (error_number == ECHILD) {
      reaped_ = true;
      session_ended_ = true;
    }
    return os_error(error_number);
  }

  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
  bool session_ended_ = false;
};

struct StreamReader {
  Fd fd;
  const ChunkHandler* handler;
  bool ended = false;
  std::optional<ProcessError> error;

  // What is still to be read once no writer that matters is left: the bytes the pipe held then.
  std::size_t left_to_drain = 0;

  // One read of at most `limit` bytes; ends the stream at end of file or on an error. The count
  // of bytes read (0 at the end or after an interruption); none when nothing was there yet.
  std::optional<std::size_t> read_once(std::size_t limit = kReadChunkBytes) {
    char buffer[kReadChunkBytes];
    ssize_t count = ::read(fd.get(), buffer, std::min(limit, sizeof buffer));
    if (count > 0) {
      if (*handler) {
        (*handler)(std::string_view(buffer, static_cast<std::size_t>(count)));
      }
      return static_cast<std::size_t>(count);
    }
    if (count == 0) {
      end();
      return 0;
    }
    if (errno == EINTR) {
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::nullopt;
    }
    error = os_error(errno);
    end();
    return 0;
  }

  // From now on the stream ends once what the pipe holds now is read, without waiting for its
  // end of file: a writer outside the session that goes on writing is not waited for.
  void start_drain() {
    int held = 0;
    left_to_drain = ::ioctl(fd.get(), FIONREAD, &held) == 0 ? static_cast<std::size_t>(std::max(held, 0))
                                                            : std::numeric_limits<std::size_t>::max();
  }

  // One read of what is left to drain. Reads go one at a time so that the run looks at its
  // interrupt and deadline between them, whatever the handler takes.
  void drain_once() {
    if (ended) return;
    auto count = left_to_drain == 0 ? std::nullopt : read_once(std::min(left_to_drain, kReadChunkBytes));
    if (!count) {
      end();
      return;
    }
    left_to_drain -= *count;
    if (left_to_drain == 0) end();
  }

  void end() {
    ended = true;
    fd.reset();
  }
};

// How often the run looks whether the child's session has emptied while the output stays open
// after the child's exit, the first time that long after the exit: a command's output mostly ends
// with its exit, and is read to its end in that time without a look.
constexpr auto kSessionPoll = std::chrono::milliseconds(20);

// How long a spawn's child may take, after the spawn has returned, to close what it holds of
// other runs' pipes: it does so as soon as it runs again, which under load may take a while.
constexpr auto kSpawnSettles = std::chrono::milliseconds(100);

// The spawns of this program under way. The child that a spawn makes holds a copy of every
// descriptor of the program until it has started its program, and closes those marked
// close-on-exec only just after the spawn has returned, when it next runs: the write ends of other
// runs' pipes made meanwhile are among them. Such a copy keeps a pipe open past its command's exit
// for as long as that takes, which under load is often longer than the first look waits. A run
// does not look for members of its session while a spawn that may hold its pipes is under way,
// or has not settled since it returned.
class SpawnsUnderWay {
 public:
  static SpawnsUnderWay& of_this_program() {
    static SpawnsUnderWay* made = [] {
      auto* made = new SpawnsUnderWay();  // never destroyed: a fork may come during exit
      // The spawns under way in the parent are none of a forked child's.
      platform::hold_across_fork(made->lock_, [made] { made->spawns_.clear(); });
      return made;
    }();
    return *made;
  }

  // Numbers the spawn about to start; `end` it once the spawn has returned.
  std::uint64_t begin() {
    std::lock_guard held(lock_);
    forget_settled(std::chrono::steady_clock::now());
    spawns_.emplace(next_, std::nullopt);
    return next_++;
  }
  // The number the next spawn will have.
  std::uint64_t end(std::uint64_t spawn) {
    std::lock_guard held(lock_);
    if (auto found = spawns_.find(spawn); found != spawns_.end()) found->second = std::chrono::steady_clock::now();
    return next_;
  }
  // Whether a spawn numbered below `bound`, other than `own` (whose child has exited), is under
  // way or has not settled yet.
  bool any_other_before(std::uint64_t bound, std::uint64_t own) {
    std::lock_guard held(lock_);
    const auto now = std::chrono::steady_clock::now();
    forget_settled(now);
    for (const auto& [spawn, returned] : spawns_) {
      if (spawn >= bound) break;
      if (spawn != own && (!returned || now - *returned < kSpawnSettles)) return true;
    }
    return false;
  }

 private:
  // Forgets the oldest spawns for as long as they have settled.
  void forget_settled(std::chrono::steady_clock::time_point now) {
    while (!spawns_.empty() && spawns_.begin()->second && now - *spawns_.begin()->second >= kSpawnSettles) {
      spawns_.erase(spawns_.begin());
    }
  }

  std::mutex lock_;
  std::uint64_t next_ = 0;
  // By number, with the time each returned; none while under way.
  std::map<std::uint64_t, std::optional<std::chrono::steady_clock::time_point>> spawns_;
};

// Set up as the program loads, before any spawn: set up by the first spawn, a fork that another
// thread made meanwhile would leave its child waiting for ever on the half-made record (or on
// its lock, taken before the fork handler was registered) at its own first command.
[[maybe_unused]] const SpawnsUnderWay& kSpawnsSetUpAtLoad = SpawnsUnderWay::of_this_program();


// The runs of this program under way, each by the interrupt that stops it, which an orderly exit
// raises: a command must not outlive the program that started it as an agent's work.
struct RunsUnderWay {
  std::mutex mutex;
  std::condition_variable ended;
  std::multimap<const Interrupt*, std::thread::id> runs;
  bool ending = false;

  static RunsUnderWay& of_this_program() {
    static RunsUnderWay* made = [] {
      auto* made = new RunsUnderWay();  // never destroyed: runs may end during exit
      // Only the forking thread lives on in a child, and with it only a run it is inside.
      platform::hold_across_fork(made->mutex, [made] {
        std::erase_if(made->runs, [](const auto& run) { return run.second != std::this_thread::get_id(); });
      });
      return made;
    }();
    return *made;
  }
};

// Set up as the program loads, for the reason SpawnsUnderWay is.
[[maybe_unused]] const RunsUnderWay& kRunsSetUpAtLoad = RunsUnderWay::of_this_program();

// Counts one run as under way for its lifetime; refused once the program is ending its children.
class RunUnderWay {
 public:
  explicit RunUnderWay(const Interrupt& interrupt) : interrupt_(&interrupt) {
    RunsUnderWay& all = RunsUnderWay::of_this_program();
    std::lock_guard lock(all.mutex);
    if (all.ending) {
      interrupt_ = nullptr;
      return;
    }
    entry_ = all.runs.emplace(interrupt_, std::this_thread::get_id());
  }
  RunUnderWay(const RunUnderWay&) = delete;
  RunUnderWay& operator=(const RunUnderWay&) = delete;
  ~RunUnderWay() {
    if (interrupt_ == nullptr) return;
    RunsUnderWay& all = RunsUnderWay::of_this_program();
    {
      std::lock_guard lock(all.mutex);
      all.runs.erase(entry_);
    }
    all.ended.notify_all();
  }
  explicit operator bool() const { return interrupt_ != nullptr; }

 private:
  const Interrupt* interrupt_;
  std::multimap<const Interrupt*, std::thread::id>::iterator entry_;
};

int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline, int cap_ms) {
  if (!deadline) {
    return cap_ms;
  }
  auto remaining = *deadline - std::chrono::steady_clock::now();
  if (remaining <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  ms = std::min<long long>(ms, INT_MAX);
  return cap_ms < 0 ? static_cast<int>(ms) : std::min(static_cast<int>(ms), cap_ms);
}

}  // namespace

Interrupt::Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_.get() < 0) {
    error_ = std::error_code(errno, std::system_category());
  }
}

void Interrupt::raise() const noexcept {
  if (fd_.get() >= 0) {
    std::uint64_t one = 1;
    // The counter cannot overflow from these increments; a failed write leaves it readable anyway.
    [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof one);
  }
}

bool Interrupt::raised() const noexcept {
  if (fd_.get() < 0) {
    return false;
  }
  pollfd probe{fd_.get(), POLLIN, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLIN) != 0;
}

int exit_code_of(int wait_status) noexcept {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  return -1;
}

std::expected<RunOutcome, ProcessError> run_child(const ChildCommand& command, const RunOptions& options) {
  if (auto checked = check_command(command); !checked) {
    return std::unexpected(checked.error());
  }
  // Every run has an interrupt, so that an orderly exit can stop it.
  std::optional<Interrupt> own_interrupt;
  const Interrupt* interrupt = options.interrupt;
  if (interrupt == nullptr) interrupt = &own_interrupt.emplace();
  if (interrupt->fd() < 0) {
    return std::unexpected(ProcessError{interrupt->error(), {}});
  }
  // Destroyed after the child: the exit that waits for the run waits until the child is gone.
  const RunUnderWay under_way(*interrupt);
  if (!under_way) return RunOutcome{RunEnd::Interrupted};

  auto out_pipe = make_pipe();
  if (!out_pipe) {
    return std::unexpected(out_pipe.error());
  }
  auto err_pipe = make_pipe();
  if (!err_pipe) {
    return std::unexpected(err_pipe.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  struct SpawnSettings {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attributes;
    ~SpawnSettings() {
      ::posix_spawn_file_actions_destroy(actions);
      ::posix_spawnattr_destroy(attributes);
    }
  } spawn_settings{&actions, &attributes};

  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe->write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe->write_end.get(), STDERR_FILENO);
  if (command.cwd_directory >= 0) {
    ::posix_spawn_file_actions_addfchdir_np(&actions, command.cwd_directory);
  } else if (command.cwd) {
    ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  }
  // A host (Python, for one) that ignores SIGPIPE would otherwise pass that on, and `yes | head`
  // would fail with write errors instead of ending quietly. The signal mask is reset for the same
  // reason: threads of the host may block signals the command relies on.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGXFSZ);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  ::posix_spawnattr_setsigdefault(&attributes, &default_signals);
  ::posix_spawnattr_setsigmask(&attributes, &empty_mask);
  // A session of its own (with the process group of the same id) holds whatever the command
  // starts, in whichever group, and nothing else (see process_session.hpp).
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> arguments = command.argv;
  std::vector<std::string> environment = child_environment(command);
  std::vector<char*> argument_pointers = pointers_to(arguments);
  std::vector<char*> environment_pointers = pointers_to(environment);

  pid_t pid = 0;
  SpawnsUnderWay& spawns = SpawnsUnderWay::of_this_program();
  const std::uint64_t spawn = spawns.begin();
  int spawned = ::posix_spawnp(&pid, arguments[0].c_str(), &actions, &attributes, argument_pointers.data(),
                               environment_pointers.data());
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();
  // Spawns numbered from here on start after the write ends were closed, and hold no copy.
  const std::uint64_t spawns_that_may_hold_the_pipes = spawns.end(spawn);
  if (spawned != 0) {
    return std::unexpected(os_error(spawned));
  }
  RunningChild child(pid);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) {
    auto now = std::chrono::steady_clock::now();
    auto room = std::chrono::steady_clock::time_point::max() - now;
    if (*options.timeout < room) {
      deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*options.timeout);
    }
  }

  // Waiting for the exit through a process descriptor lets poll wake at once; without one the
  // loop looks every few milliseconds.
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  StreamReader readers[2] = {{std::move(out_pipe->read_end), &options.on_stdout},
                             {std::move(err_pipe->read_end), &options.on_stderr}};
  const int interrupt_fd = interrupt->fd();

  // The first read error, standard output's before standard error's.
  auto read_error = [&readers]() -> std::optional<ProcessError> {
    for (auto& reader : readers) {
      if (reader.error) {
        return reader.error;
      }
    }
    return std::nullopt;
  };
  bool exited = false;
  // When the run next looks for members of the child's session, once the child has exited.
  std::chrono::steady_clock::time_point next_look;
  SessionWatch session(pid);
  bool draining = false;
  for (;;) {
    if (interrupt->raised()) {
      child.kill_session_and_reap();
      return RunOutcome{RunEnd::Interrupted};
    }

    if (!exited) {
      auto seen = child.has_exited();
      if (!seen) {
        child.kill_session_and_reap();
        return std::unexpected(read_error().value_or(seen.error()));
      }
      if (*seen) {
        exited = true;
        next_look = std::chrono::steady_clock::now() + kSessionPoll;
      }
    }
    // The output mostly ends with the child's exit. If it stays open past a short wait, the run
    // looks for what is left running in the child's session; once nothing is, whoever still
    // holds a write end is a stranger: a process forked by another thread of the host while the
    // pipes were being made keeps copies of them, and may never close them. All that the command
    // wrote is in the pipes by now, so that much is read without waiting for the end of file.
    if (exited && !draining && !(readers[0].ended && readers[1].ended) &&
        std::chrono::steady_clock::now() >= next_look) {
      if (!child.reaped() && !session.table_shows_every_member()) {
        // Then only the leader's process group can be asked for members left, and the leader
        // itself would answer while unreaped.
        if (auto reaped = child.reap(); !reaped) {
          child.kill_session_and_reap();
          return std::unexpected(read_error().value_or(reaped.error()));
        }
      }
      if (spawns.any_other_before(spawns_that_may_hold_the_pipes, spawn) || session.anyone_runs(child.reaped())) {
        next_look = std::chrono::steady_clock::now() + kSessionPoll;
      } else {
        child.session_ended();
        for (auto& reader : readers) {
          reader.start_drain();
        }
        draining = true;
      }
    }
    if (draining) {
      for (auto& reader : readers) {
        reader.drain_once();
      }
    }
    bool streams_ended = readers[0].ended && readers[1].ended;
    if (streams_ended) {
      if (auto failed = read_error()) {
        child.kill_session_and_reap();
        return std::unexpected(std::move(*failed));
      }
      if (exited) {
        if (auto reaped = child.reap(); !reaped) {
          return std::unexpected(reaped.error());
        }
        return RunOutcome{RunEnd::Exited, child.wait_status()};
      }
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      child.kill_session_and_reap();
      return RunOutcome{RunEnd::TimedOut};
    }
    if (draining) {
      continue;  // what is left is there to read, without a wait
    }

    pollfd waits[4];
    int stream_slot[2] = {-1, -1};
    nfds_t count = 0;
    for (int index = 0; index < 2; ++index) {
      if (!readers[index].ended) {
        stream_slot[index] = static_cast<int>(count);
        waits[count++] = pollfd{readers[index].fd.get(), POLLIN, 0};
      }
    }
    if (interrupt_fd >= 0) {
      waits[count++] = pollfd{interrupt_fd, POLLIN, 0};
    }
    int cap_ms = -1;
    if (exited) {
      auto until_look = std::chrono::ceil<std::chrono::milliseconds>(next_look - std::chrono::steady_clock::now());
      cap_ms = static_cast<int>(std::clamp<long long>(until_look.count(), 0, kSessionPoll.count()));
    } else if (exit_fd.get() >= 0) {
      waits[count++] = pollfd{exit_fd.get(), POLLIN, 0};
    } else {
      cap_ms = 10;
    }
    int ready = ::poll(waits, count, poll_timeout_ms(deadline, cap_ms));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      int error_number = errno;
      child.kill_session_and_reap();
      return std::unexpected(os_error(error_number));
    }
    if (interrupt->raised()) {
      continue;  // the top of the loop gives the interrupt its priority
    }
    for (int index = 0; index < 2; ++index) {
      if (stream_slot[index] >= 0 && waits[stream_slot[index]].revents != 0) {
        readers[index].read_once();
      }
    }
  }
}

bool end_children(Deadline deadline) {
  RunsUnderWay& all = RunsUnderWay::of_this_program();
  std::unique_lock lock(all.mutex);
  all.ending = true;
  // Raised under the lock: a run takes its interrupt away only after leaving the list.
  for (const auto& run : all.runs) run.first->raise();
  if (deadline == kNoDeadline) {
    all.ended.wait(lock, [&] { return all.runs.empty(); });
    return true;
  }
  return all.ended.wait_until(lock, deadline, [&] { return all.runs.empty(); });
}

}  // namespace platform::process
