"""Start-up and memory of the real window against the local relay simulator.

Start-up (default): each program is launched --launches times, the programs taking turns
(A B A B ...) after one launch each that is not counted (it fills the file cache). Each launch
gets a fresh HOME and LADDERLINE_STARTUP_MARKS=1, which makes the program log when its window is
mapped, its page has loaded and its first ladder has been painted; the figures are those log
lines' timestamps less the moment the process was started. Printed per program: median and worst
of each figure beside its goal.

Memory (--memory): the programs run side by side, each on its own connection at --depth, for
--seconds; then the proportional set size (Pss of /proc/PID/smaps_rollup) and the private memory
of the program, its WebKit web process and its network process. Programs that run side by side
share their libraries' pages, so Pss there is lower than for a program alone; private memory is
not, and is what tells them apart. With --floor, first a blank WebKitGTK page in a window of the
same size and settings (bench/startup/webkit_floor.c) is measured alone: the least that any
program showing its page through this WebKit takes here, the peer of the figures above it.

Exit status: 0 when it ran (a missed goal is reported, not a failure), 2 when it could not run.
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "load"))
from procs import children_of  # noqa: E402

WINDOW_GOAL_S = 0.5
LADDER_GOAL_S = 1.0

LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z\s+\w+\s+(\S+): (.*)$")
# What each figure is read from: a log line's module and the start of its message.
MARKS = {
    "main": ("ladderline_gui", "Starting Ladderline GUI"),
    "window": ("ladderline_gui::shell", "Start-up: window mapped"),
    "page": ("ladderline_gui::shell", "Start-up: page loaded"),
    "connected": (None, "L2 WS connected"),
    "ladder": ("ladderline_gui::shell", "Start-up: first ladder painted"),
}
FIGURES = [("main", "run() entered", None), ("window", "window mapped", WINDOW_GOAL_S),
           ("page", "page loaded", None), ("connected", "relay connected", None),
           ("ladder", "first ladder painted", LADDER_GOAL_S)]


class Failure(Exception):
    pass


def stamp(text):
    return datetime.datetime.fromisoformat(text[:26]).replace(
        tzinfo=datetime.timezone.utc).timestamp()


def start_simulator(sim, rate, work):
    log = open(os.path.join(work, "sim.log"), "w+")
    proc = subprocess.Popen([sim, "--ws-port", "0", "--seed", "7", "--rate", str(rate)],
                            stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        log.seek(0)
        m = re.search(r"^ws_port=(\d+)", log.read(), re.M)
        if m:
            return proc, int(m.group(1))
        time.sleep(0.05)
    proc.kill()
    raise Failure("the relay simulator did not start")


class Launch:
    """One run of the program with its own HOME; its log is read as it comes."""

    def __init__(self, binary, port, work, depth):
        self.home = tempfile.mkdtemp(prefix="home-", dir=work)
        env = dict(os.environ, HOME=self.home, NO_COLOR="1", LADDERLINE_STARTUP_MARKS="1")
        self.marks = {}
        self.lines = []
        self.painted = threading.Event()
        self.started = time.time()
        self.proc = subprocess.Popen(
            [binary, "ABAT", "--luld-enabled", "--depth", str(depth), "--remote",
             f"ws://127.0.0.1:{port}/api/ws/l2"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
            errors="replace")
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            m = LINE.match(line)
            if not m:
                continue
            for name, (module, text) in MARKS.items():
                if name not in self.marks and m.group(3).startswith(text) and (
                        module is None or m.group(2) == module):
                    self.marks[name] = stamp(m.group(1)) - self.started
                    if name == "ladder":
                        self.painted.set()

    def wait_painted(self, timeout):
        if not self.painted.wait(timeout):
            self.stop()
            raise Failure("no first ladder within %.0f s; the program's log:\n%s" %
                          (timeout, "".join(self.lines[-40:])))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        shutil.rmtree(self.home, ignore_errors=True)


def startup(args, names, port, work):
    for binary in args.binary:  # not counted: the first start reads everything from disk
        launch = Launch(binary, port, work, args.depth)
        launch.wait_painted(args.timeout)
        launch.stop()
    results = {binary: [] for binary in args.binary}
    for i in range(args.launches):
        for binary in args.binary:
            launch = Launch(binary, port, work, args.depth)
            launch.wait_painted(args.timeout)
            launch.stop()
            results[binary].append(launch.marks)
            time.sleep(args.pause)
    print(f"start-up, seconds from process start; {args.launches} launches each, taken in turns "
          f"(median / worst){'' if len(names) == 1 else '; ' + ', '.join(names.values())}")
    width = max(len(n) for n in names.values())
    for key, label, goal in FIGURES:
        cells = []
        for binary in args.binary:
            values = [r[key] for r in results[binary] if key in r]
            if not values:
                cells.append(f"{names[binary]:>{width}} --")
                continue
            cells.append(f"{names[binary]:>{width}} {statistics.median(values):5.3f} / "
                         f"{max(values):5.3f}")
        goal_text = f"goal <= {goal:.1f}" if goal is not None else ""
        verdict = ""
        if goal is not None:
            worst = [max(r[key] for r in results[b]) for b in args.binary]
            medians = [statistics.median(r[key] for r in results[b]) for b in args.binary]
            verdict = "  " + " ".join(
                "met" if m <= goal and w <= goal else ("median met" if m <= goal else "MISSED")
                for m, w in zip(medians, worst))
        print(f"  {label:<21} " + "   ".join(cells) + f"   {goal_text}{verdict}")


def memory_of(pid):
    """{role: (pss_kb, private_kb)} of the program and its WebKit processes."""
    out = {}
    for p in [pid, *children_of(pid)]:
        try:
            with open(f"/proc/{p}/comm") as f:
                comm = f.read().strip()
            fields = {}
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                        fields[parts[0][:-1]] = int(parts[1])
        except OSError:
            continue
        role = ("program" if p == pid else "web" if comm.startswith("WebKitWebProces")
                else "network" if comm.startswith("WebKitNetworkPr") else comm)
        pss, private = out.get(role, (0, 0))
        out[role] = (pss + fields.get("Pss", 0),
                     private + fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0))
    return out


def floor_memory(binary, seconds, work):
    """{role: (pss_kb, private_kb)} of the floor program (bench/startup/webkit_floor.c) alone,
    `seconds` after its start."""
    home = tempfile.mkdtemp(prefix="home-", dir=work)
    proc = subprocess.Popen([binary], env=dict(os.environ, HOME=home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(seconds)
        if proc.poll() is not None:
            raise Failure(f"the floor program ended with status {proc.returncode}")
        return memory_of(proc.pid)
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def memory_line(name, width, by_role, extra=""):
    roles = sorted(by_role, key=lambda r: ["program", "web", "network"].index(r)
                   if r in ("program", "web", "network") else 9)
    parts = "  ".join(f"{r} {by_role[r][0] / 1024:5.1f} ({by_role[r][1] / 1024:5.1f})"
                      for r in roles)
    total = sum(v[0] for v in by_role.values()) / 1024
    private = sum(v[1] for v in by_role.values()) / 1024
    return f"  {name:>{width}} total {total:6.1f} ({private:6.1f})  {parts}{extra}"


def memory(args, names, port, work):
    # The floor first, alone: no other WebKit process of ours shares its library pages yet.
    floor = floor_memory(args.floor, args.floor_seconds, work) if args.floor else None
    launches = []
    try:
        for binary in args.binary:
            launches.append(Launch(binary, port, work, args.depth))
        for launch in launches:
            launch.wait_painted(args.timeout)
        start = time.monotonic()
        samples = {binary: [] for binary in args.binary}
        while True:
            elapsed = time.monotonic() - start
            for binary, launch in zip(args.binary, launches):
                if launch.proc.poll() is not None:
                    raise Failure(f"{names[binary]} ended during the run")
                samples[binary].append((elapsed, memory_of(launch.proc.pid)))
            if elapsed >= args.seconds:
                break
            time.sleep(min(args.interval, args.seconds - elapsed))
    finally:
        for launch in launches:
            launch.stop()
    together = (f"{len(args.binary)} programs side by side" if len(args.binary) > 1 else
                "the program alone")
    print(f"memory after {args.seconds} s at depth {args.depth}, {args.rate} messages/s, "
          f"{together}; MB Pss (private)")
    width = max([len(n) for n in names.values()] + ([len("floor")] if floor else []))
    for binary in args.binary:
        first, last = samples[binary][0][1], samples[binary][-1][1]
        at_start = sum(v[0] for v in first.values()) / 1024
        print(memory_line(names[binary], width, last, f"  [Pss at first ladder {at_start:.1f}]"))
    if floor:
        print(memory_line("floor", width, floor,
                          f"  [a blank WebKitGTK page, alone, after {args.floor_seconds:.0f} s]"))
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("program,seconds,role,pss_kb,private_kb\n")
            for binary in args.binary:
                for elapsed, by_role in samples[binary]:
                    for role, (pss, private) in by_role.items():
                        f.write(f"{names[binary]},{elapsed:.0f},{role},{pss},{private}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", action="append", required=True,
                        help="a ladderline program (Release); give it again for another program "
                             "to compare, e.g. a build before a change")
    parser.add_argument("--name", action="append", default=[],
                        help="what to call each --binary in the output, in the same order")
    parser.add_argument("--sim", required=True, help="ladderline-relay-sim")
    parser.add_argument("--launches", type=int, default=10)
    parser.add_argument("--pause", type=float, default=0.5, help="seconds between launches")
    parser.add_argument("--depth", type=int, default=20)
    parser.add_argument("--rate", type=int, default=20, help="simulator messages per second")
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--memory", action="store_true", help="measure memory instead")
    parser.add_argument("--seconds", type=int, default=60, help="memory: how long to run")
    parser.add_argument("--interval", type=float, default=10, help="memory: seconds per sample")
    parser.add_argument("--csv", help="memory: every sample into this CSV file")
    parser.add_argument("--floor", help="memory: also measure this program (webkit_floor.c), "
                                        "alone, before the others")
    parser.add_argument("--floor-seconds", type=float, default=15,
                        help="memory: how long the floor program runs before it is measured")
    args = parser.parse_args()
    names = {b: (args.name[i] if i < len(args.name) else
                 os.path.relpath(b) if len(args.binary) > 1 else "")
             for i, b in enumerate(args.binary)}
    if len(set(args.binary)) != len(args.binary):
        parser.error("--binary: each program once")
    work = tempfile.mkdtemp(prefix="ladderline-startup-")
    sim = None
    try:
        sim, port = start_simulator(args.sim, args.rate, work)
        (memory if args.memory else startup)(args, names, port, work)
    except Failure as e:
        print(f"startup-bench: {e}", file=sys.stderr)
        return 2
    finally:
        if sim is not None:
            sim.terminate()
            sim.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
