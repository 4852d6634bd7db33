"""What a load run reads of the program: its processes, threads, descriptors and memory."""

import os
import re


def children_of(pid):
    """Every descendant of `pid` (WebKit's web and network processes)."""
    parents = {}
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/stat") as f:
                # The command name may hold spaces and parentheses: the fields follow the last ')'.
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            parents.setdefault(ppid, []).append(int(p))
        except (OSError, IndexError, ValueError):
            continue
    out, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


ON_DEMAND_THREADS = ("pool-", "HeapHelper", "ollector Thread")
WEBKIT_FILES = ("/memfd:", "/proc/", "/sys/")


def network_sockets():
    """Inodes of every TCP and UDP socket on the machine."""
    inodes = set()
    for table in ("tcp", "tcp6", "udp", "udp6"):
        try:
            with open(f"/proc/net/{table}") as f:
                next(f)
                inodes.update(line.split()[9] for line in f)
        except OSError:
            pass
    return inodes


def sample(pid):
    """(our threads, our descriptors, other descriptors, RSS in kB of all the processes).

    Ours: network sockets and files, and the threads the program starts. Not counted as ours:
    threads started and reaped on demand (GLib's worker pool, "pool-*"; the JavaScript heap's
    collector, "HeapHelper" and "Heap Collector Thread" shown as its last 15 characters), and
    WebKit's own descriptors in our process (shared memory and unix sockets, which come and go
    with what the page draws; the memory-pressure monitor's /proc and cgroup files, opened once
    at some point).
    """
    rss = 0
    for p in [pid, *children_of(pid)]:
        try:
            rss += status_field(p, "VmRSS")
        except OSError:
            pass  # a helper process that just ended
    threads = sum(1 for name in thread_names(pid) if not name.startswith(ON_DEMAND_THREADS))
    net = network_sockets()
    ours = others = 0
    for target in open_files(pid):
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if (m and m.group(1) in net) or (target.startswith("/") and not
                                          target.startswith(WEBKIT_FILES)):
            ours += 1
        else:
            others += 1
    return threads, ours, others, rss


def rss_by_process(pid):
    """RSS in kB of the program and of each of its descendants, keyed by process name."""
    out = {}
    for p in [pid, *children_of(pid)]:
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            out[name] = out.get(name, 0) + status_field(p, "VmRSS")
        except OSError:
            pass  # a helper process that just ended
    return out


def cpu_seconds(pid):
    """CPU time (user + system) used so far by the program and its descendants."""
    ticks = 0
    for p in [pid, *children_of(pid)]:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def open_files(pid):
    """What each open descriptor of `pid` refers to, as a sorted list."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return sorted(out)


def thread_names(pid):
    """The names of `pid`'s threads, as a sorted list."""
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return sorted(out)
