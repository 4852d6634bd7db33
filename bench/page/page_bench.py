#!/usr/bin/python3
"""Measures the page's ladder and tape rendering inside the real program.

Starts `ladderline` (nothing connected, default window size) under WebKitWebDriver, preloads
a deterministic workload into the page and feeds it through the shell's own delivery function
(`window.__ladderline_deliver`). Reports: mean time per ladder update for the page against a
full rebuild of the ladder body, in the per-venue and in the compact ladder; the CPU of all the
program's processes at 10 updates a second with paint, and at 10 updates and 10 trades a second
without and with the price chart; and the cost of one tape insertion at 200 rows.

With --idle-relay SIM it measures something else instead: the CPU of all the program's
processes while it sits connected to a quiet relay (the simulator playing one snapshot and one
trade, then only a Ping text every 5 s), the cost of what the program does by itself while
nothing happens.

Needs an X display (scripts/page-bench starts Xvfb when there is none). Exit status: 0 when the
benchmark ran (missed goals are reported, not failures), 1 when the page's ladder differs from
a fresh build of the same levels, 2 when the benchmark could not run.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "ladderline_gui", "tests", "e2e"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from harness import App, start_simulator, step, wait_for  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Goals: our update at most this share of a full rebuild (the compact ladder's own share: its
# rebuild of one row per price is cheap beside the fields every update writes); CPU at 10
# updates/s at most this share of one core (%); one tape insertion at most this many
# milliseconds.
GOAL_RATIO = (1, 8)
GOAL_COMPACT_RATIO = (1, 6)
GOAL_CPU_PERCENT = 15.0
GOAL_CHART_CPU_PERCENT = 25.0
GOAL_TAPE_MS = 0.3

# The quiet relay: a Ping text this often (the simulator's default in market mode) and for
# this long, then silence; the run is over well before.
IDLE_SYMBOL = "ACME"
IDLE_PING_MS = 5000
IDLE_PINGS = 120
IDLE_SETTLE_SECONDS = 5.0


class BenchError(Exception):
    """The benchmark could not run."""


# ---- processes ----------------------------------------------------------------------------

def read_stat(path):
    """(ppid, utime + stime in clock ticks, command name) from /proc/`path`/stat (a process or
    a thread), or None if it is gone."""
    try:
        with open(f"/proc/{path}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may itself contain spaces or parentheses.
    close = text.rfind(")")
    name = text[text.find("(") + 1:close]
    fields = text[close + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12]), name


def thread_ticks(pid):
    """utime + stime of a process's main thread in clock ticks (0 if it is gone)."""
    stat = read_stat(f"{pid}/task/{pid}")
    return stat[1] if stat is not None else 0


def process_table():
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_stat(entry)
            if stat is not None:
                table[int(entry)] = stat
    return table


def descendants(table, root):
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def find_program(driver_pid, binary):
    """The pid of `binary` among the driver's descendants (the harness runs it via a wrapper)."""
    target = os.path.realpath(binary)
    for pid in descendants(process_table(), driver_pid):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == target:
                return pid
        except OSError:
            continue
    return None


class CpuMeter:
    """CPU time of a process and all its descendants, sampled from /proc."""

    def __init__(self, root):
        self.root = root

    def sample(self):
        table = process_table()
        return {pid: table[pid][1] for pid in descendants(table, self.root) if pid in table}

    def web_processes(self):
        table = process_table()
        return [pid for pid in descendants(table, self.root)
                if pid in table and table[pid][2].startswith("WebKitWebProces")]

    def names(self):
        table = process_table()
        return sorted(table[pid][2] for pid in descendants(table, self.root) if pid in table)

    def shares_over(self, seconds):
        """({pid: % of one core it used while sleeping `seconds`}, the wall time it took)."""
        before = self.sample()
        t0 = time.monotonic()
        time.sleep(seconds)
        after = self.sample()
        wall = time.monotonic() - t0
        # A process that started meanwhile counts from zero; one that ended is lost (its
        # time goes to a parent only once reaped), which can only understate.
        return {pid: 100.0 * (t - before.get(pid, 0)) / CLOCK_TICKS / wall
                for pid, t in after.items()}, wall

    def percent_over(self, seconds):
        """(% of one core used while sleeping `seconds`, the wall time it took)."""
        shares, wall = self.shares_over(seconds)
        return sum(shares.values()), wall


# ---- the run --------------------------------------------------------------------------------

def load_page_script(driver):
    """The page script exactly as the program serves it."""
    text = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('app.js').then((r) => r.ok ? r.text() : 'HTTP ' + r.status)"
        "  .then(done, (e) => done('fetch failed: ' + e));")
    if not isinstance(text, str) or "createLadderView" not in text:
        raise BenchError(f"could not read the page script from the program: {str(text)[:200]!r}")
    return text


def install(driver, args):
    page_script = load_page_script(driver)
    with open(os.path.join(HERE, "workload.js")) as f:
        workload = f.read()
    driver.execute_script(workload)
    # The page script is evaluated a second time for its exports only: with `window` hidden
    # it does not start a second page, and it shares nothing with the running one.
    with open(os.path.join(ROOT, "ladderline_gui", "page", "tests", "helpers.js")) as f:
        helpers = f.read()
    return driver.execute_script(
        "const pageModule = (function(window, module) {\n" + page_script +
        "\n;return module.exports;\n})(undefined, {exports: {}});\n"
        "const helpers = (function(module) {\n" + helpers +
        "\n;return module.exports;\n})({exports: {}});\n"
        "return window.__pagebench.setup(pageModule, helpers, arguments[0]);",
        {"seed": args.seed, "updates": args.updates, "depth": 50, "sizeChange": args.size_change,
         "shapeChange": 0.02, "shiftChance": 0.01, "trades": 1000})


def call(driver, method, *params):
    return driver.execute_script(f"return window.__pagebench.{method}(...arguments);", *params)


class Timer:
    """Runs one timed loop in the page. Besides the page's own wall-clock mean it takes the
    CPU time of the web processes' main threads, which leaves out time spent waiting while
    other programs ran (10 ms ticks: meaningful over a whole run, not per step)."""

    def __init__(self, driver, meter):
        self.driver = driver
        self.web = meter.web_processes()

    def run(self, steps, method, *params):
        before = sum(thread_ticks(pid) for pid in self.web)
        result = call(self.driver, method, *params)
        ticks = sum(thread_ticks(pid) for pid in self.web) - before
        return result, 1000.0 * ticks / CLOCK_TICKS / steps


def settle(meter, limit_percent=5.0, timeout=15.0):
    """Waits until the program is quiet: garbage collection after the DOM check's rebuilds
    would otherwise land in the idle baseline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if meter.percent_over(1.0)[0] <= limit_percent:
            return
    step(f"(the program did not settle below {limit_percent:g} % of a core)")


def verdict(ok):
    return "met" if ok else "NOT met"


def print_table(rows):
    header = ("figure", "value", "main-thread CPU", "goal", "result")
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    print()
    for row in [header] + rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    print(flush=True)


def measure(app, args):
    driver = app.driver
    # Every timed loop runs inside one script call; a rebuild round takes several seconds.
    driver.set_script_timeout(120)
    wait_for("the page and its event delivery", lambda: driver.execute_script(
        "return document.readyState === 'complete' &&"
        " typeof window.__ladderline_deliver === 'function' &&"
        " document.getElementById('book-body') !== null;"))
    # get_state answers shortly after load; let it land before the workload starts.
    wait_for("the page to show the start-up state",
             lambda: app.text("depth-value") not in (None, ""))

    driver_pid = driver.service.process.pid
    program = wait_for("the program's process", lambda: find_program(driver_pid, args.binary),
                       timeout=10)
    meter = CpuMeter(program)
    step(f"program pid {program}; its processes: {', '.join(meter.names())}")
    if not meter.web_processes():
        raise BenchError("the program has no WebKitWebProcess")

    info = install(driver, args)
    changed = 100 * info["changedFraction"]
    step(f"window {info['window'][0]}x{info['window'][1]}, {args.updates} updates preloaded, "
         f"{info['rows']} ladder rows, {changed:.1f} % of cells change per update")

    # Our page first, the way it runs for real: the full rebuild's discarded bodies (and the
    # DOM check's, which builds one per update) would otherwise grow the heap that our runs
    # allocate in and put collections into their timings. Hence also the waits for quiet.
    settle(meter)
    step(f"idle baseline for {args.idle_seconds:g} s")
    idle, _ = meter.percent_over(args.idle_seconds)

    def feed_cpu(what, trades_per_update):
        """(% of a core, depth updates/s) while a page timer feeds 10 updates/s."""
        call(driver, "startFeed", 10, trades_per_update)
        time.sleep(1.0)  # let the timer settle into its rhythm
        before = call(driver, "feedCount")
        busy, wall = meter.percent_over(args.cpu_seconds)
        delivered = call(driver, "feedCount") - before
        call(driver, "stopFeed")
        settle(meter)
        step(f"fed {what} for {args.cpu_seconds:g} s: {busy:.1f} % of a core")
        return busy, delivered / wall

    # This machine's speed drifts by a fifth within minutes: the three feeds take turns, round
    # after round, so that each is judged beside its peers, by the median of its rounds.
    feeds = [("10 updates/s", 0, False), ("10 updates and 10 trades/s, chart hidden", 1, False),
             ("10 updates and 10 trades/s, chart shown", 1, True)]
    cpu = {what: [] for what, _, _ in feeds}
    for _ in range(args.cpu_rounds):
        for what, trades_per_update, chart in feeds:
            if call(driver, "setChart", chart) != chart:
                raise BenchError(f"the price chart is not {'shown' if chart else 'hidden'} "
                                 f"after setting its box")
            cpu[what].append(feed_cpu(what, trades_per_update))
    call(driver, "setChart", False)

    def median_of(what):
        busy = statistics.median(b for b, _ in cpu[what])
        rate = statistics.median(r for _, r in cpu[what])
        return busy, rate, " ".join(f"{b:.1f}" for b, _ in cpu[what])

    (busy, rate, busy_rounds), (trades_busy, trades_rate, trades_rounds), \
        (chart_busy, chart_rate, chart_rounds) = (median_of(what) for what, _, _ in feeds)

    timer = Timer(driver, meter)
    steps = args.updates - 1
    rounds = {"ours": [], "ladder": [], "rebuild": [], "compact": [], "compact rebuild": []}

    def timed_rounds(name, *params):
        for r in range(args.rounds):
            settle(meter)
            rounds[name].append(timer.run(steps, *params))
            step(f"{name} round {r + 1}: {rounds[name][-1][0]:.2f} ms per update "
                 f"({rounds[name][-1][1]:.2f} main-thread CPU)")

    timed_rounds("ours", "runOurs", False)
    timed_rounds("ladder", "runOurs", True)

    rows = call(driver, "fillTape", 200)
    if rows != 200:
        raise BenchError(f"the tape holds {rows} rows after 200 trades")
    settle(meter)
    tape, tape_cpu = timer.run(args.tape_insertions, "runTape", args.tape_insertions)
    if tape["rows"] != 200:
        raise BenchError(f"the tape holds {tape['rows']} rows, not 200, after more trades")
    step(f"tape insertion at 200 rows: {tape['ms']:.3f} ms ({tape_cpu:.3f} CPU)")

    timed_rounds("rebuild", "runRebuild")

    def dom_check(ladder):
        step(f"checking the page's {ladder} ladder against a fresh build, update by update")
        check = call(driver, "checkDom")
        if check["mismatch"] is not None:
            print(f"DOM CHECK FAILED ({ladder} ladder): {check['mismatch']}", flush=True)
            return False
        step(f"DOM check passed: the page's ladder body equals a fresh build after each of "
             f"{check['checked']} updates (the workload, then changes of shape; size bars "
             f"compared in the rows in view)")
        scrolled = driver.execute_async_script(
            "window.__pagebench.checkScrolled(arguments[arguments.length - 1]);")
        if scrolled["mismatch"] is not None:
            print(f"DOM CHECK FAILED ({ladder} ladder): {scrolled['mismatch']}", flush=True)
            return False
        step(f"DOM check passed after scrolling the {ladder} ladder to its end and back")
        return True

    if not dom_check("per-venue"):
        return 1

    compact = call(driver, "setLadder", "compact")
    if compact["shown"] != "compact":
        raise BenchError(f"the page shows the {compact['shown']!r} ladder after ticking Compact")
    compact_changed = 100 * compact["changedFraction"]
    step(f"compact ladder: {compact['rows']} rows, {compact_changed:.1f} % of cells change "
         f"per update")
    timed_rounds("compact", "runOurs", False)
    timed_rounds("compact rebuild", "runRebuild")
    if not dom_check("compact"):
        return 1
    call(driver, "setLadder", "venues")

    # The machine is shared: the best round of each is the least disturbed one.
    best = {name: (min(r[0] for r in runs), min(r[1] for r in runs))
            for name, runs in rounds.items()}

    def ratio_row(label, name, base="rebuild", goal=GOAL_RATIO):
        wall, cpu = (best[name][i] / best[base][i] if best[base][i] > 0
                     else float("inf") for i in (0, 1))
        share = goal[0] / goal[1]
        return (label, f"{wall:.3f}", f"{cpu:.3f}", f"<= {share:.3f} ({goal[0]}/{goal[1]})",
                verdict(wall <= share))

    def ms_row(label, name):
        return (label, f"{best[name][0]:.2f} ms", f"{best[name][1]:.2f} ms", "", "")

    print_table([
        ("changed cells per update", f"{changed:.1f} %", "", "about 15 %", ""),
        ms_row("our page, whole update", "ours"),
        ms_row("our page, ladder alone", "ladder"),
        ms_row("full rebuild of the ladder", "rebuild"),
        ratio_row("whole update / rebuild", "ours"),
        ratio_row("ladder alone / rebuild", "ladder"),
        ("compact: changed cells per update", f"{compact_changed:.1f} %", "", "", ""),
        ms_row("compact: our page, whole update", "compact"),
        ms_row("compact: full rebuild", "compact rebuild"),
        ratio_row("compact: whole update / rebuild", "compact", "compact rebuild",
                  GOAL_COMPACT_RATIO),
        ("tape insertion at 200 rows", f"{tape['ms']:.3f} ms", f"{tape_cpu:.3f} ms",
         f"<= {GOAL_TAPE_MS:g} ms", verdict(tape["ms"] <= GOAL_TAPE_MS)),
        ("CPU idle baseline", f"{idle:.1f} % of a core", "", "", ""),
        (f"CPU at {rate:.1f} updates/s", f"{busy:.1f} % of a core", busy_rounds,
         f"<= {GOAL_CPU_PERCENT:g} %", verdict(busy <= GOAL_CPU_PERCENT)),
        (f"CPU at {trades_rate:.1f} updates + trades/s", f"{trades_busy:.1f} % of a core",
         trades_rounds, "", ""),
        (f"  the same with the chart ({chart_rate:.1f}/s)", f"{chart_busy:.1f} % of a core",
         chart_rounds, f"<= {GOAL_CHART_CPU_PERCENT:g} %",
         verdict(chart_busy <= GOAL_CHART_CPU_PERCENT)),
    ])
    print("value: wall clock in the page, best of the rounds. main-thread CPU: CPU time of the "
          "web process's\nmain thread per step, best of the rounds; it leaves out time spent "
          "waiting for a CPU while\nother programs ran. Goals are judged on the wall-clock "
          "value. CPU rows: all the program's\nprocesses, the median of the rounds (each "
          "round's figure in the third column; the\nfeeds take turns).", flush=True)
    return 0


# ---- idle while connected -------------------------------------------------------------------

def quiet_relay_script():
    """A connection that got its book and one trade and then only hears the relay's Pings: a
    thin symbol outside busy hours."""
    bids = [[i, "bid", round(10.50 - 0.01 * i, 2), 100 * (i + 1), "NSDQ"] for i in range(10)]
    asks = [[i, "ask", round(10.52 + 0.01 * i, 2), 100 * (i + 1), "ARCA"] for i in range(10)]
    lines = [{"expect": {"action": "subscribe", "symbol": IDLE_SYMBOL}, "timeout_ms": 60000},
             {"type": "snapshot", "symbol": IDLE_SYMBOL, "bids": bids, "asks": asks},
             {"type": "trade", "symbol": IDLE_SYMBOL, "time": "09:30:01", "price": 10.51,
              "size": 100, "exchange": "NSDQ"}]
    for _ in range(IDLE_PINGS):
        lines += [{"text": json.dumps({"type": "Ping"})}, {"sleep_ms": IDLE_PING_MS}]
    return "\n".join(json.dumps(line) for line in lines) + "\n"


def measure_idle(app, args):
    driver = app.driver
    # Connected from the page, not with a symbol on the command line: a program that connects
    # before its page listens can lose the book, and the figure is meant with the book shown.
    wait_for("the page to show the start-up state",
             lambda: app.text("depth-value") not in (None, ""), timeout=60)
    driver.find_element(By.ID, "symbol-input").send_keys(IDLE_SYMBOL + Keys.ENTER)
    wait_for("the connection to the relay", lambda: app.text("status-text") == "WebSocket",
             timeout=30)
    wait_for("the scripted book and trade", lambda: driver.execute_script(
        "return document.querySelectorAll('#book-body tr').length > 0 &&"
        " document.querySelectorAll('#tas-body tr').length > 0;"), timeout=30)
    driver_pid = driver.service.process.pid
    program = wait_for("the program's process", lambda: find_program(driver_pid, args.binary),
                       timeout=10)
    meter = CpuMeter(program)
    step(f"connected; program pid {program}; its processes: {', '.join(meter.names())}")
    time.sleep(IDLE_SETTLE_SECONDS)
    # Each event the backend pushes into the view costs both processes: count them.
    driver.execute_script("window.__benchEvents = 0;"
                          "window.ladderline.listen('feed-health', () => window.__benchEvents++);")
    step(f"measuring for {args.relay_idle_seconds:g} s")
    shares, wall = meter.shares_over(args.relay_idle_seconds)
    events = driver.execute_script("return window.__benchEvents;")
    # The badge state says whether the page saw the relay as quiet (Pings only) rather than
    # silent; a program without the badge has none.
    feed = driver.execute_script("return document.body.dataset.feed || null;")
    names = process_table()
    by_name = {}
    for pid, share in shares.items():
        name = names[pid][2] if pid in names else f"pid {pid}"
        by_name[name] = by_name.get(name, 0.0) + share
    print()
    print(f"CPU while connected to a quiet relay ({wall:.1f} s, feed state "
          f"{feed or 'not shown'}, {events} feed-health events): "
          f"{sum(shares.values()):.2f} % of a core")
    for name, share in sorted(by_name.items(), key=lambda item: -item[1]):
        print(f"  {name:<18} {share:6.2f} %")
    print(flush=True)
    return 0


def run_idle(args):
    work = tempfile.mkdtemp(prefix="ladderline-page-bench-")
    script = os.path.join(work, "quiet.jsonl")
    with open(script, "w") as f:
        f.write(quiet_relay_script())
    sim, port, _ = start_simulator(args.idle_relay, "--script", script)
    app = None
    try:
        app = App(args.binary, args=["--remote", f"ws://127.0.0.1:{port}/api/ws/l2"])
        return measure_idle(app, args)
    except Exception:
        if app is not None:
            tail = app.log_text().splitlines()[-30:]
            print("program and driver log (last lines):", *tail, sep="\n", file=sys.stderr)
        raise
    finally:
        if app is not None:
            app.quit()
        sim.terminate()
        sim.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def run(args):
    app = App(args.binary)
    try:
        return measure(app, args)
    except Exception:
        tail = app.log_text().splitlines()[-30:]
        print("program and driver log (last lines):", *tail, sep="\n", file=sys.stderr)
        raise
    finally:
        app.quit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the ladderline program")
    parser.add_argument("--updates", type=int, default=300, help="depth updates per run")
    parser.add_argument("--seed", type=int, default=20240617, help="workload seed")
    parser.add_argument("--size-change", type=float, default=0.5,
                        help="chance that an exchange's size changes in one update")
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds of each renderer")
    parser.add_argument("--idle-seconds", type=float, default=3.0, help="idle baseline length")
    parser.add_argument("--cpu-seconds", type=float, default=8.0,
                        help="length of one CPU measurement at 10 updates/s")
    parser.add_argument("--cpu-rounds", type=int, default=5,
                        help="rounds of the three CPU measurements, taking turns")
    parser.add_argument("--tape-insertions", type=int, default=2000,
                        help="timed insertions into the full tape")
    parser.add_argument("--idle-relay", metavar="SIM",
                        help="instead of the above: the CPU of the program's processes while "
                             "connected to a quiet relay run by this ladderline-relay-sim")
    parser.add_argument("--relay-idle-seconds", type=float, default=30.0,
                        help="length of the measurement with --idle-relay")
    args = parser.parse_args()
    if args.updates < 2 or args.rounds < 1 or args.tape_insertions < 1:
        parser.error("--updates must be at least 2, --rounds and --tape-insertions at least 1")
    for program in filter(None, (args.binary, args.idle_relay)):
        if not os.access(program, os.X_OK):
            print(f"page_bench: {program} is not an executable program", file=sys.stderr)
            return 2
    if not os.environ.get("DISPLAY"):
        print("page_bench: no X display (run it through scripts/page-bench or xvfb-run)",
              file=sys.stderr)
        return 2
    try:
        return run_idle(args) if args.idle_relay else run(args)
    except (BenchError, AssertionError) as e:
        print(f"page_bench: could not run: {e}", file=sys.stderr)
        return 2
    except Exception as e:  # WebDriver and JavaScript errors arrive as various types
        print(f"page_bench: could not run: {type(e).__name__}: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
