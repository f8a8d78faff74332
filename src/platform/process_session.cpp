#include "platform/process_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

namespace platform::process {
namespace {

std::atomic<std::uint64_t> table_walks{0};

// What the process table says of one process.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  long threads = 0;

  // Exited and waiting to be reaped. A process whose first thread has ended shows the same state
  // while its other threads run on; the count of threads tells the two apart.
  bool exited() const { return (state == 'Z' || state == 'X' || state == 'x') && threads <= 1; }
};

void skip_spaces(std::string_view& fields) {
  while (!fields.empty() && fields.front() == ' ') fields.remove_prefix(1);
}

// Takes the next field as a number.
std::optional<long> number_at(std::string_view& fields) {
  skip_spaces(fields);
  long value = 0;
  auto [end, error] = std::from_chars(fields.data(), fields.data() + fields.size(), value);
  if (error != std::errc{}) return std::nullopt;
  fields.remove_prefix(static_cast<std::size_t>(end - fields.data()));
  return value;
}

// Why a process's entry gave no stat: it has gone, or it could not be read (the table may hide
// other users' processes; then nothing can be told of it).
enum class NoStat { Gone, Unreadable };

NoStat no_stat_for(int error_number) {
  return error_number == ENOENT || error_number == ESRCH ? NoStat::Gone : NoStat::Unreadable;
}

std::expected<ProcessStat, NoStat> stat_of(pid_t pid) {
  char path[32] = "/proc/";
  auto [path_end, path_error] = std::to_chars(path + 6, path + sizeof path - 6, pid);
  if (path_error != std::errc{}) return std::unexpected(NoStat::Unreadable);
  std::strcpy(path_end, "/stat");
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(no_stat_for(errno));
  // The fields looked at come well within this, whatever the name and the numbers before them.
  char text[1024];
  ssize_t count;
  do {
    count = ::read(file.get(), text, sizeof text);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return std::unexpected(no_stat_for(errno));
  if (count == 0) return std::unexpected(NoStat::Gone);
  // The name in parentheses may hold anything, a parenthesis or a space too: the fields begin
  // after the last closing one.
  std::string_view line(text, static_cast<std::size_t>(count));
  auto name_end = line.rfind(')');
  if (name_end == std::string_view::npos || name_end + 3 > line.size()) return std::unexpected(NoStat::Unreadable);
  ProcessStat stat;
  stat.state = line[name_end + 2];
  std::string_view fields = line.substr(name_end + 3);
  // Fields 4 to 6 of the table (parent, group, session), then 7 to 19 skipped, then 20 (threads).
  auto parent = number_at(fields);
  auto group = number_at(fields);
  auto session = number_at(fields);
  if (!parent || !group || !session) return std::unexpected(NoStat::Unreadable);
  stat.parent = static_cast<pid_t>(*parent);
  stat.group = static_cast<pid_t>(*group);
  stat.session = static_cast<pid_t>(*session);
  for (int field = 7; field < 20; ++field) {
    skip_spaces(fields);
    auto field_end = fields.find(' ');
    if (field_end == std::string_view::npos) return std::unexpected(NoStat::Unreadable);
    fields.remove_prefix(field_end);
  }
  auto threads = number_at(fields);
  if (!threads) return std::unexpected(NoStat::Unreadable);
  stat.threads = *threads;
  return stat;
}

// Whether /proc shows this program's own pid namespace: one mounted from another (a container's
// host, say) names other processes by the same numbers.
bool process_table_is_ours() {
  char link[32];
  ssize_t length = ::readlink("/proc/self", link, sizeof link);
  pid_t named = 0;
  return length > 0 && std::from_chars(link, link + length, named).ec == std::errc{} && named == ::getpid();
}

// Whether a process is in the session, asked of the system: unlike the process's entry in the
// table, this is answered for other users' processes too. Unknown where a security policy
// refuses the question.
enum class Membership { Member, Other, Unknown };

Membership membership_of(pid_t pid, pid_t session) {
  pid_t asked = ::getsid(pid);
  if (asked == session) return Membership::Member;
  return asked >= 0 || errno == ESRCH ? Membership::Other : Membership::Unknown;
}

// Calls `each(pid, membership)` for every process in the table that is, or may be, a member of
// the session, until it returns false. False when the table cannot be listed, or names the
// processes of another pid namespace.
template <typename Each>
bool for_each_member(pid_t session, Each&& each) {
  if (!process_table_is_ours()) return false;
  DIR* table = ::opendir("/proc");
  if (table == nullptr) return false;
  table_walks.fetch_add(1, std::memory_order_relaxed);
  while (const dirent* entry = ::readdir(table)) {
    pid_t pid = 0;
    std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    auto membership = membership_of(pid, session);
    if (membership != Membership::Other && !each(pid, membership)) break;
  }
  ::closedir(table);
  return true;
}

// A handle on the process that has `pid` now, whatever later takes the pid; -1 once it has gone.
UniqueFd process_handle(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Reaps `pid` if it is still this program's exited child in `session`. The descriptor names the
// process that had the pid when it was made; if that one has not been reaped by the second look,
// the look is at it, and the wait through the descriptor can take no other process's status.
void reap_exited_member(pid_t pid, pid_t session) {
  UniqueFd handle = process_handle(pid);
  if (handle.get() < 0) return;
  auto again = stat_of(pid);
  if (!again || again->session != session || again->parent != ::getpid() || !again->exited()) return;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(handle.get()), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
  }
}

// Whether the process table hides other users' processes from this program: /proc mounted with
// hidepid=2 or 4 (shown by name as "invisible" and "ptraceable"). The last mount on /proc is the
// one seen; unreadable mount information counts as hiding.
bool table_hides_processes() {
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return true;
  bool hides = false;
  for (std::string line; std::getline(mounts, line);) {
    // "<id> <parent> <device> <root> <mount point> <options> [<optional fields>] - <type> <source>
    // <options of the file system>"
    std::istringstream fields(line);
    std::string field, mount_point;
    for (int at = 0; at < 5 && fields >> field; ++at) mount_point = field;
    if (mount_point != "/proc") continue;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    if (!(fields >> type >> source >> options) || type != "proc") continue;
    hides = false;
    for (std::string_view rest = options; !rest.empty();) {
      auto comma = rest.find(',');
      std::string_view option = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (option == "hidepid=2" || option == "hidepid=invisible" || option == "hidepid=4" ||
          option == "hidepid=ptraceable") {
        hides = true;
      }
    }
  }
  return hides;
}

bool group_has_members(pid_t group) {
  // EPERM: members this program may not signal, nor then look at, which count as running.
  return ::kill(-group, 0) == 0 || errno != ESRCH;
}

}  // namespace

bool SessionWatch::table_shows_every_member() {
  if (!table_shows_every_member_) {
    table_shows_every_member_ = process_table_is_ours() && !table_hides_processes();
  }
  return *table_shows_every_member_;
}

bool SessionWatch::anyone_runs(bool leader_reaped) {
  if (running_member_ != 0) {
    if (membership_of(running_member_, session_) == Membership::Member) {
      auto member = stat_of(running_member_);
      if (member ? !member->exited() : member.error() == NoStat::Unreadable) return true;
    }
    running_member_ = 0;
  }
  const pid_t self = ::getpid();
  bool seen_in_leaders_group = false;
  bool unsure = false;
  const bool listed = for_each_member(session_, [&](pid_t pid, Membership membership) {
    if (pid == session_ && !leader_reaped) return true;  // the leader, exited
    if (membership == Membership::Unknown) {
      unsure = true;  // may be a running member
      return false;
    }
    auto member = stat_of(pid);
    if (!member) {
      // A member that cannot be looked at counts as running.
      if (member.error() == NoStat::Unreadable) running_member_ = pid;
      return running_member_ == 0;
    }
    if (member->session != session_) return true;  // the pid has passed to another process meanwhile
    seen_in_leaders_group = seen_in_leaders_group || member->group == session_;
    if (!member->exited()) {
      running_member_ = pid;
      return false;
    }
    if (member->parent == self) reap_exited_member(pid, session_);
    return true;
  });
  // The leader's group answers for the leader too while it is unreaped: nothing can then be told.
  if (!listed) return !leader_reaped || group_has_members(session_);
  if (running_member_ != 0 || unsure) return true;
  // None seen in the leader's group although it has members: they were reaped meanwhile, or the
  // table hides them from this program, and then they count as running.
  return leader_reaped && !seen_in_leaders_group && group_has_members(session_);
}

void kill_session(pid_t session) {
  // The leader's group in one call: most of what a command starts, found without a walk.
  ::kill(-session, SIGKILL);
  // A member killed while it forked leaves the child it made; each pass finds the children of
  // the one before, and a process killed cannot fork again. The bound only guards the loop.
  constexpr int kMaxPasses = 16;
  std::vector<pid_t> killed;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool found_another = false;
    const bool listed = for_each_member(session, [&](pid_t pid, Membership membership) {
      // The leader, signalled with its group, is looked at no further: it may wait to be reaped.
      if (pid == session || membership != Membership::Member || std::ranges::find(killed, pid) != killed.end()) {
        return true;
      }
      UniqueFd handle = process_handle(pid);
      // Asked again after the handle was made: a member now is the process the handle names,
      // unless that one has been reaped meanwhile, and then the signal reaches nobody.
      if (handle.get() < 0 || membership_of(pid, session) != Membership::Member) return true;
      if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) == 0) {
        killed.push_back(pid);
        found_another = true;
      }
      return true;
    });
    if (!listed || !found_another) return;
  }
}

std::uint64_t process_table_walks() noexcept { return table_walks.load(std::memory_order_relaxed); }

}  // namespace platform::process
