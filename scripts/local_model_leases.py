"""The leases on the local model server of scripts/local-model.sh: who is using it.

A lease belongs to the caller of the script: the nearest ancestor of the script's process that
is not merely running the script for it. Passed over on the way up are
  - a copy of its parent that runs no program of its own: a shell's subshell, such as the one of
    `url=$(local-model.sh start 2>/dev/null)` or of a pipeline `$(local-model.sh start | tail -1)`,
    which counts as the shell it was forked from;
  - a process whose command line, or whose command given with -c, ends with the script's own
    command: `timeout 300 local-model.sh start`, `sh -c 'local-model.sh start'` (Python's
    shell=True);
each of which ends as soon as the script does, while the caller goes on using the server. A
`stop` gives back the lease of the very process it runs in when that one holds a lease (a shell
whose last command is the `stop` runs it in its own place), else its caller's.

A caller that has ended before the lease is taken (the script ran in the background of a process
that has exited, or under `setsid -f`) gives none: the script's parent is then PID 1, or a
subreaper, that adopted it. PID 1 is never taken for the caller of a script outside its session;
a subreaper cannot be told from a caller, and takes the lease.

A lease is the file <leases>/<pid>, holding the start time of that process, so that a later
process given the pid of a holder that died holds no lease of its, and how many leases the
process took. Leases change only under the cache's lock.

    python local_model_leases.py take DIRECTORY SCRIPT_PID SCRIPT_PARENT COMMAND...
    python local_model_leases.py release DIRECTORY SCRIPT_PID SCRIPT_PARENT COMMAND...
    python local_model_leases.py held DIRECTORY      exit status 0 while a live process holds one

SCRIPT_PID is the script's process, SCRIPT_PARENT the parent it was started by ($PPID) and
COMMAND the words it was run with ("$0" "$@"). Run by local-model.sh; the server imports it to
watch the leases.
"""

import os
import re
import shlex
import sys
from pathlib import Path

# A redirection of a shell command, its target in the same word (`2>/dev/null`) or the next (`> url`).
REDIRECTION = re.compile(r"\d*(>>?|<|>&|<&|&>)")
SHELL_COMMAND_OPTION = re.compile(r"-[a-z]*c[a-z]*")


def stat(pid):
    """The fields of /proc/<pid>/stat after the command name, or None."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name, in parentheses, may hold spaces and parentheses itself.
    return text.rsplit(")", 1)[1].split()


def started(pid):
    """The start time of process `pid` in clock ticks after boot, or None when no such process
    runs (an exited one that is not yet reaped included)."""
    fields = stat(pid)
    return None if fields is None or fields[0] in ("Z", "X") else fields[19]


def parent(pid):
    fields = stat(pid)
    return int(fields[1]) if fields else 0


def session(pid):
    fields = stat(pid)
    return int(fields[3]) if fields else None


def program(pid):
    """(executable, command line words) of a process, or None."""
    try:
        return os.readlink(f"/proc/{pid}/exe"), Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    except OSError:
        return None


def runs_only(words, command):
    """Whether a command line given as `words` ends with `command` (the script's own words, its
    path compared by file name), redirections after it aside."""
    while True:
        if words and REDIRECTION.match(words[-1]) and not REDIRECTION.fullmatch(words[-1]):
            words = words[:-1]
        elif len(words) > 1 and REDIRECTION.fullmatch(words[-2]):
            words = words[:-2]
        else:
            break
    if len(words) < len(command):
        return False
    tail = words[len(words) - len(command):]
    return os.path.basename(tail[0]) == os.path.basename(command[0]) and tail[1:] == command[1:]


def intermediary(pid, command):
    """Whether process `pid` is only running the script for its own parent (see above)."""
    own = program(pid)
    if own is None:
        return False
    if own == program(parent(pid)):
        return True
    words = [os.fsdecode(word) for word in own[1]]
    if runs_only(words, command):
        return True
    # A shell given its command with -c (or -lc and the like): the word after that option.
    option = next((i for i, word in enumerate(words[1:-1], 1) if SHELL_COMMAND_OPTION.fullmatch(word)), None)
    if option is None:
        return False
    try:
        return runs_only(shlex.split(words[option + 1]), command)
    except ValueError:
        return False


def caller(script):
    """The pid of the script's caller, or None when the process that started the script has
    ended (the script's parent is another by now)."""
    script_pid, script_parent, command = script
    pid = parent(script_pid)
    if pid != script_parent:
        return None
    while pid > 1 and intermediary(pid, command):
        pid = parent(pid)
    # PID 1 adopts the orphans of every session: a script whose caller had ended before it looked
    # (`setsid -f`, a background job of a shell or program that has exited) finds PID 1 above it,
    # which never ends and never gives a lease back. It is the caller only of a script in its session.
    if pid == 1 and session(1) != session(script_pid):
        return None
    # An ancestor started before the script: a later process is one that took the pid of an
    # ancestor that ended meanwhile.
    start, script_start = started(pid), started(script_pid)
    return pid if start and script_start and int(start) <= int(script_start) else None


def read(path):
    """(start time, count) of a lease file, or None."""
    try:
        start, count = path.read_text().split()
        return start, int(count)
    except (OSError, ValueError):
        return None


def write(path, start, count):
    new = path.with_name(f".{path.name}.new")
    new.write_text(f"{start} {count}\n")
    os.replace(new, path)


def holds(directory, pid):
    lease = read(directory / str(pid))
    return lease is not None and lease[0] == started(pid)


def take(directory, script):
    pid = caller(script)
    start = started(pid) if pid else None
    if start is None:
        sys.exit("local-model: the process that ran this script has ended: no lease taken "
                 "(run start from the process that goes on using the server)")
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / str(pid)
    lease = read(path)
    write(path, start, lease[1] + 1 if lease and lease[0] == start else 1)


def release(directory, script):
    pid = script[0] if holds(directory, script[0]) else caller(script)
    if pid is None:
        return
    path = directory / str(pid)
    lease = read(path)
    if lease and lease[0] == started(pid) and lease[1] > 1:
        write(path, lease[0], lease[1] - 1)
    else:
        path.unlink(missing_ok=True)


def live(directory):
    """{pid: start time} of the live processes that hold a lease; removes every other file, the
    leases of processes that are gone among them."""
    found = {}
    for path in directory.iterdir() if directory.is_dir() else ():
        lease = read(path)
        if path.name.isdigit() and lease and lease[0] == started(int(path.name)):
            found[int(path.name)] = lease[0]
        else:
            path.unlink(missing_ok=True)
    return found


def main(argv):
    command, directory = argv[1], Path(argv[2])
    if command == "held":
        return 0 if live(directory) else 1
    script = int(argv[3]), int(argv[4]), argv[5:]
    {"take": take, "release": release}[command](directory, script)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
