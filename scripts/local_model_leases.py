"""The leases on the local model server of scripts/local-model.sh: who is using it.

Every process that starts the server, or finds it running, takes a lease; its stop releases it,
and the server stops once no live process holds one. A lease is the file <leases>/<pid>, holding
the start time of that process, so that a later process given the pid of a user that died holds
no lease of its, and how many leases the process took. Leases change only under the cache's lock.

    python local_model_leases.py take DIRECTORY PID
    python local_model_leases.py release DIRECTORY PID
    python local_model_leases.py held DIRECTORY      exit status 0 while a live process holds one

Run by local-model.sh; the server imports it to watch the leases.
"""

import os
import sys
from pathlib import Path


def started(pid):
    """The start time of process `pid` in clock ticks after boot, or None when no such process
    runs (an exited one that is not yet reaped included)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name, in parentheses, may hold spaces and parentheses itself.
    fields = stat.rsplit(")", 1)[1].split()
    return None if fields[0] in ("Z", "X") else fields[19]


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


def take(directory, pid):
    start = started(pid)
    if start is None:
        sys.exit(f"no process {pid} to take a lease for")
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / str(pid)
    lease = read(path)
    write(path, start, lease[1] + 1 if lease and lease[0] == start else 1)


def release(directory, pid):
    path = directory / str(pid)
    lease = read(path)
    if lease and lease[0] == started(pid) and lease[1] > 1:
        write(path, lease[0], lease[1] - 1)
    else:
        path.unlink(missing_ok=True)


def held(directory):
    """Whether a live process holds a lease; removes every other file, the leases of processes
    that are gone among them."""
    live = False
    for path in directory.iterdir() if directory.is_dir() else ():
        lease = read(path)
        if path.name.isdigit() and lease and lease[0] == started(int(path.name)):
            live = True
        else:
            path.unlink(missing_ok=True)
    return live


def main(argv):
    command, directory = argv[1], Path(argv[2])
    if command == "held":
        return 0 if held(directory) else 1
    {"take": take, "release": release}[command](directory, int(argv[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
