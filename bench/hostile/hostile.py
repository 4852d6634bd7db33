#!/usr/bin/python3
"""Runs hostile-relay and hostile-file attacks against the real program and checks that it
survives them: memory stays bounded, the window still answers, and the log stays clean.

Each attack starts the program (under WebKitWebDriver, like the e2e tests) and a relay
simulator that attacks it; the relay then carries on calmly with trades at a marker price.
While it runs, the resident memory of the program and of every process below it
(WebKitWebProcess, WebKitNetworkProcess) is summed every 100 ms. An attack passes when
  - the summed RSS never rises more than its bound over the baseline taken before the attack,
  - it does not grow after the attack (the last seconds against the first after the marker),
  - a trade at the marker price shows at the top of the tape within the attack's time limit,
  - no line of the program's log holds a control character, and no log line was forged.
A run whose RSS passes --rss-limit-mb is stopped at once (the machine is shared).

Needs an X display (scripts/hostile starts Xvfb when there is none). Exit status: 0 when every
attack passed, 1 when any failed, 2 when the run could not start.
"""

import argparse
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "ladderline_gui", "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "page"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from feed_e2e import Page, Relay, make_certificate, script_file  # noqa: E402
from harness import App, step, wait_for  # noqa: E402
from page_bench import descendants, find_program, process_table  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

SYMBOL = "ACME"
MB = 1024 * 1024
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
SAMPLE_S = 0.1

# Every C0 control character but tab and line feed, and DEL: a line break inside a logged text
# splits its line, so forged lines are caught by their look instead (see check_log).
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
# The program's own log line: "2026-01-02T03:04:05.123456Z  INFO module: text".
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S+: ")
# Every forged text the attacks send holds this word (relay_sim/src/attacks.hpp).
FORGED = "FORGED"


class AttackFailed(Exception):
    """An attack's check failed; the text says which and by how much."""


class Stop(Exception):
    """A signal asked the run to stop."""


# ---- memory ---------------------------------------------------------------------------------

def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE_SIZE
    except (OSError, IndexError, ValueError):
        return 0


def high_water_bytes(pid):
    """VmHWM of one process: its peak RSS, even before anyone sampled it."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def zombie(pid):
    """Whether a process has ended (gone, or a zombie not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[-1][:1] == "Z"
    except OSError:
        return True


def with_home(home):
    """Live processes whose environment has HOME=`home` (none for no home)."""
    if not home:
        return []
    want = b"HOME=" + os.fsencode(home)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if want in f.read().split(b"\0") and not zombie(int(entry)):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def harness_dirs(pid):
    """The e2e harness's run directories that a process's command line names (its wrapper)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().decode(errors="replace").split("\0")
    except OSError:
        return set()
    tmp = tempfile.gettempdir()
    return {os.path.join(tmp, m.group(1)) for word in words
            for m in [re.search(re.escape(tmp) + r"/(ladderline-e2e-[^/]+)/", word)] if m}


class Sampler(threading.Thread):
    """Sums the RSS of a process and all its descendants every SAMPLE_S seconds."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.samples = []  # (monotonic time, bytes)
        self.pids = {root}
        self.names = set()
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            table = process_table()
            pids = [pid for pid in descendants(table, self.root) if pid in table]
            self.pids.update(pids)
            self.names.update(table[pid][2] for pid in pids)
            self.samples.append((time.monotonic(), sum(rss_bytes(pid) for pid in pids)))
            self.stopped.wait(SAMPLE_S)

    def stop(self):
        self.stopped.set()
        self.join(timeout=5)

    def latest(self):
        return self.samples[-1][1] if self.samples else 0

    def between(self, t0, t1=None):
        t1 = t1 if t1 is not None else float("inf")
        return [b for t, b in self.samples if t0 <= t <= t1]

    def median(self, t0, t1=None):
        values = sorted(self.between(t0, t1)) or [self.latest()]
        return values[len(values) // 2]

    def peak(self, t0=0.0):
        return max(self.between(t0), default=self.latest())


def mb(value):
    return value / MB


# ---- the page -------------------------------------------------------------------------------

class TapeWatcher(threading.Thread):
    """Reads the top tape row's price again and again from its own thread: while the page is
    swamped a WebDriver call can take very long, and the run must still watch memory and time.
    """

    def __init__(self, app):
        super().__init__(daemon=True)
        self.app = app
        self.top = None
        self.answered_at = None
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            try:
                self.top = self.app.driver.execute_script(
                    "const r = document.querySelector('#tas-body tr:not(.tas-separator)');"
                    "return r ? r.cells[1].textContent : null;")
                self.answered_at = time.monotonic()
            except Exception:  # the page is reloading, or the session is going
                pass
            self.stopped.wait(0.25)

    def stop(self):
        self.stopped.set()


def price_text(price):
    return f"{price:.2f}"


# ---- one run of the program ------------------------------------------------------------------

class Run:
    """The program under WebDriver with its sampler; everything it started goes in close()."""

    def __init__(self, args, app_args, home=None, env=None, start_timeout=60, spare=()):
        self.args = args
        self.spare = set(spare)  # our own processes that stay (the relays)
        self.home = home
        self.app = None
        self.sampler = None
        self.watcher = None
        self.driver_pid = None
        self.tree = set()
        box = {}

        def start():
            try:
                box["app"] = App(args.binary, args=app_args, home=home, env=env)
            except BaseException as e:  # noqa: B902 - reported below
                box["error"] = e

        # The window must open by itself: a start-up that blocks (on a FIFO, say) would hold
        # WebKitWebDriver's new-session call for ever.
        self.starter = threading.Thread(target=start, daemon=True)
        self.t_start = time.monotonic()
        self.starter.start()
        self.starter.join(start_timeout)
        if self.starter.is_alive():
            self.started = False
            return
        if "error" in box:
            raise AttackFailed(f"the program did not start: {box['error']}")
        self.started = True
        self.app = box["app"]
        self.driver_pid = self.app.driver.service.process.pid
        try:
            self.program = wait_for("the program's process",
                                    lambda: find_program(self.driver_pid, args.binary),
                                    timeout=10)
            # The wrapper that records the exit status is among them; it leaves the driver's
            # tree once the driver has gone, so it is remembered now.
            self.tree = set(descendants(process_table(), self.driver_pid))
            self.sampler = Sampler(self.program)
            self.sampler.start()
            wait_for("the page",
                     lambda: self.app.text("connect-btn") in ("Connect", "Disconnect"),
                     timeout=30)
        except BaseException:
            self.close()
            raise

    def baseline(self, settle_s):
        """The summed RSS once the freshly loaded page has settled."""
        time.sleep(settle_s)
        return self.sampler.median(time.monotonic() - 1.0)

    def watch(self):
        self.watcher = TapeWatcher(self.app)
        self.watcher.start()

    def wait_marker(self, price, timeout, t0, baseline):
        """Waits for a trade at `price` on top of the tape, watching memory meanwhile."""
        want = price_text(price)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.watcher.top == want:
                return time.monotonic()
            if self.sampler.latest() > self.args.rss_limit_mb * MB:
                raise AttackFailed(
                    f"summed RSS {mb(self.sampler.latest()):.0f} MB passed --rss-limit-mb "
                    f"{self.args.rss_limit_mb} (peak {mb(self.sampler.peak(t0) - baseline):+.0f} MB "
                    f"over baseline): stopped")
            if self.program_exited():
                raise AttackFailed(f"the program exited (status {self.exit_status()})")
            time.sleep(0.1)
        silent = (time.monotonic() - self.watcher.answered_at
                  if self.watcher.answered_at else time.monotonic() - t0)
        raise AttackFailed(
            f"no trade at {want} on the tape within {timeout:.0f} s (top row {self.watcher.top!r};"
            f" the page last answered {silent:.0f} s ago)")

    def program_exited(self):
        return zombie(self.program)

    def exit_status(self):
        try:
            with open(self.app.status_file) as f:
                return f.read().strip()
        except OSError:
            return "unknown"

    def log_text(self):
        return self.app.log_text() if self.app else ""

    def close(self):
        if self.watcher:
            self.watcher.stop()
        if self.sampler:
            self.sampler.stop()
        if self.app:
            # A program still swamped may not answer the session's end: give it a while, then
            # end it and everything below it by pid.
            def quit_session():
                try:
                    self.app.driver.quit()
                except Exception:  # the driver was ended below meanwhile
                    pass
            quitter = threading.Thread(target=quit_session, daemon=True)
            quitter.start()
            quitter.join(20)
            pids = set(self.tree) | (set(self.sampler.pids) if self.sampler else set())
            pids.update(descendants(process_table(), self.driver_pid))
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            quitter.join(5)
            # Nothing may write into the run's directory (the exit status) once it is removed.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not all(zombie(pid) for pid in pids):
                time.sleep(0.05)
            shutil.rmtree(self.app.dir, ignore_errors=True)
        else:
            # Stuck before the window (or failed there): end the driver we started and the
            # program, which WebKitWebDriver starts outside its own tree; both carry our HOME.
            run_dirs = set()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                pids = [pid for pid in descendants(process_table(), os.getpid())
                        if pid != os.getpid() and pid not in self.spare and not zombie(pid)]
                pids += [pid for pid in with_home(self.home) if pid not in pids]
                if not pids:
                    break
                for pid in pids:
                    run_dirs.update(harness_dirs(pid))
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                time.sleep(0.1)
            self.starter.join(10)
            for directory in run_dirs:
                shutil.rmtree(directory, ignore_errors=True)


# ---- checks ---------------------------------------------------------------------------------

def check_log(text):
    """Control characters in any line, and lines that a logged text forged."""
    for number, line in enumerate(text.split("\n"), 1):
        m = CONTROL.search(line)
        if m:
            raise AttackFailed(f"log line {number} holds control character "
                               f"{m.group(0)!r}: {line[:160]!r}")
        if FORGED in line and not LOG_LINE.match(line):
            raise AttackFailed(f"log line {number} was forged by relay text: {line[:160]!r}")


class Result:
    def __init__(self, name, transport):
        self.name, self.transport = name, transport
        self.baseline = self.peak = self.final = None
        self.wall = 0.0
        self.failure = None
        self.notes = []

    def row(self):
        def fig(value):
            return "-" if value is None else f"{mb(value):.0f}"
        verdict = "pass" if self.failure is None else f"FAIL: {self.failure}"
        return [self.name, self.transport, fig(self.baseline), fig(self.peak), fig(self.final),
                f"{self.wall:.0f}", verdict]


def judge_memory(result, sampler, baseline, t_attack, t_marker, args, limit_mb):
    """Peak over baseline within `limit_mb`; no growth over the --after window."""
    time.sleep(args.after)
    now = time.monotonic()
    result.baseline = baseline
    result.peak = sampler.peak(t_attack)
    result.final = sampler.median(now - 1.0)
    early = sampler.median(t_marker, t_marker + 2.0)
    late = sampler.median(now - 2.0)
    result.notes.append(f"RSS {mb(early):.0f} MB as the marker showed, {mb(late):.0f} MB "
                        f"{args.after:.0f} s later")
    over = mb(result.peak - baseline)
    if over > limit_mb:
        raise AttackFailed(f"peak {over:.0f} MB over the baseline (bound {limit_mb} MB)")
    if mb(late - early) > args.flat_mb:
        raise AttackFailed(f"RSS grew {mb(late - early):.0f} MB in the {args.after:.0f} s after "
                           f"the attack (bound {args.flat_mb} MB)")


# ---- the attacks ----------------------------------------------------------------------------

class Context:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="ladderline-hostile-")
        self.cert, self.key = make_certificate(self.work, "relay")
        self.relays = []
        self.reference = None  # (baseline, main-process high-water mark, settings) of a clean start

    def relay(self, *extra, quic=False, quic_port=0):
        quic_args = ("--quic-port", str(quic_port), "--tls-cert", self.cert,
                     "--tls-key", self.key) if quic else ()
        relay = Relay(self.args.sim, *extra, *quic_args, quic=quic)
        self.relays.append(relay)
        return relay

    def stop_relays(self):
        for relay in self.relays:
            relay.stop()
        self.relays = []

    def close(self):
        self.stop_relays()
        shutil.rmtree(self.work, ignore_errors=True)

    def env(self):
        return {"SSL_CERT_FILE": self.cert}


def connection_args(relay, transport):
    if transport == "quic":
        return ["--protocol", "quic", "--quic-url", relay.quic_url()]
    return ["--remote", relay.ws_url()]


def relay_attack(ctx, result, attack, extra, limit_mb, timeout, transport=None):
    """The program, idle, is told to connect to a relay that attacks at once."""
    args = ctx.args
    transport = transport or args.transport
    quic = transport == "quic"
    relay = ctx.relay("--attack", attack, *extra, "--attack-marker-price",
                      str(args.marker_price), quic=quic)
    run = None
    try:
        run = Run(args, connection_args(relay, transport), env=ctx.env())
        baseline = run.baseline(args.settle)
        run.watch()
        run.app.driver.find_element(By.ID, "symbol-input").send_keys(SYMBOL)
        t_attack = time.monotonic()
        run.app.driver.find_element(By.ID, "connect-btn").click()
        step(f"{result.name}: connected; baseline {mb(baseline):.0f} MB")
        try:
            t_marker = run.wait_marker(args.marker_price, timeout, t_attack, baseline)
        finally:
            result.baseline, result.peak = baseline, run.sampler.peak(t_attack)
            result.final = run.sampler.latest()
        step(f"{result.name}: marker shown {t_marker - t_attack:.1f} s after the connect")
        result.notes.extend(relay_notes(relay))
        judge_memory(result, run.sampler, baseline, t_attack, t_marker, args, limit_mb)
        check_log(run.log_text())
    except AttackFailed:
        dump_tail(run.log_text() if run else "", relay)
        raise
    finally:
        if run:
            if run.sampler:
                result.notes.append("processes: " + ", ".join(sorted(run.sampler.names)))
            run.close()
        ctx.stop_relays()


def relay_notes(relay):
    """What the relay says of the attack: how long its writes took, and how many connections
    the program made (more than one: it dropped the attacked connection and came back)."""
    text = relay.log_text()
    notes = [line.split(": ", 1)[-1].strip() for line in text.split("\n")
             if re.search(r": (attack \S+ done in |stream flood sent)", line)]
    connections = set(re.findall(r"\b(?:quic )?conn (\d+)\b", text))
    notes.append(f"the relay saw {len(connections)} connection(s)")
    return notes


def attack_trade_flood(ctx, result):
    relay_attack(ctx, result, "trade-flood", ["--attack-trades", str(ctx.args.trades)],
                 ctx.args.flood_mb, ctx.args.timeout or 240)


def attack_book_blowup(ctx, result):
    a = ctx.args
    relay_attack(ctx, result, "book-blowup",
                 ["--attack-inserts", str(a.inserts), "--attack-tick-for-ms",
                  str(int(a.tick_seconds * 1000))],
                 a.flood_mb, a.timeout or 120 + a.tick_seconds)


def attack_huge_text(ctx, result):
    a = ctx.args
    relay_attack(ctx, result, "huge-text",
                 ["--attack-text-bytes", str(int(a.text_mib * MB)), "--attack-texts", "3"],
                 a.big_mb, a.timeout or 90)


def attack_huge_snapshot(ctx, result):
    a = ctx.args
    relay_attack(ctx, result, "huge-snapshot",
                 ["--attack-snapshot-bytes", str(int(a.snapshot_mib * MB))],
                 a.snapshot_mb, a.timeout or 90)


def attack_log_injection(ctx, result):
    """Forged texts over WebSocket (status texts, close reason), then over QUIC (close reason,
    auth refusal). Each phase ends with a trade at its own marker price."""
    a = ctx.args
    result.transport = "ws+quic"
    markers = [a.marker_price + 1, a.marker_price + 2, a.marker_price + 3]
    ws = ctx.relay("--attack", "log-injection", "--attack-marker-price", str(markers[0]))
    quic = ctx.relay("--attack", "log-injection", "--attack-marker-price", str(markers[1]),
                     quic=True)
    # The auth reply is the one line before any data: raw control characters in it (a line
    # feed would end the line, a carriage return does not).
    refusal = ctx.relay("--script", script_file(ctx.work, "refuse.jsonl", [
        {"expect": {"action": "auth"}, "timeout_ms": 20000},
        {"text": '{"status":"error","message":"no\r2000-01-01T00:00:00.000000Z [info] '
                 f'{FORGED} auth\x1b[2J\x1b[31m red\x07"}}'},
    ]), quic=True)
    run = None
    try:
        run = Run(a, ["--log-level", "debug", "--remote", ws.ws_url()], env=ctx.env())
        baseline = run.baseline(a.settle)
        run.watch()
        page = Page(run.app)
        run.app.driver.find_element(By.ID, "symbol-input").send_keys(SYMBOL)
        t_attack = time.monotonic()
        run.app.driver.find_element(By.ID, "connect-btn").click()
        run.wait_marker(markers[0], 30, t_attack, baseline)
        step("log-injection: WebSocket texts and close reason taken, reconnected")

        page.connect_to("the QUIC relay that closes with a forged reason", remote=ws.ws_url(),
                        protocol="quic", quic_url=quic.quic_url())
        run.wait_marker(markers[1], 30, t_attack, baseline)
        step("log-injection: QUIC close reason taken, reconnected")

        page.connect_to("the QUIC relay whose auth refusal forges", remote=ws.ws_url(),
                        protocol="quic", quic_url=refusal.quic_url())
        # Its second refusal sent, not merely the second connection opened: the retry comes
        # exactly 3 s after the first refusal and this poll every 0.1 s, so a relay stopped at
        # "open" kept falling into the 2 ms before its answer, and the program then waited out
        # the reply's 30 s for nothing.
        wait_for("the refusal twice (a retry)",
                 lambda: re.search(r"quic conn 2 .*: script done", refusal.log_text()),
                 timeout=20)
        port = refusal.quic_port
        refusal.stop()
        ctx.relay("--attack", "none", "--attack-marker-price", str(markers[2]), quic=True,
                  quic_port=port)
        t_marker = run.wait_marker(markers[2], 30, t_attack, baseline)
        step("log-injection: QUIC auth refusal taken, a calm relay served after it")
        judge_memory(result, run.sampler, baseline, t_attack, t_marker, a, a.small_mb)
        log = run.log_text()
        check_log(log)
        logged = sum(FORGED in line for line in log.split("\n"))
        result.notes.append(f"{logged} log lines hold a forged text, escaped")
    except AttackFailed:
        dump_tail(run.log_text() if run else "")
        raise
    finally:
        if run:
            run.close()
        ctx.stop_relays()


def attack_quic_streams(ctx, result):
    """Server streams, each with one message, as many at once as the program allows and the
    later ones first, then a datagram: the calm trades must still come through."""
    a = ctx.args
    result.transport = "quic"
    relay_attack(ctx, result, "none", ["--quic-stream-flood", str(a.streams)], a.small_mb,
                 a.timeout or 60, transport="quic")


def settings_attack(ctx, result, make_file, why):
    """The settings path holds something hostile: the window must open at once, with the
    defaults, the log saying why, memory staying small; and the relay's trades must show."""
    a = ctx.args
    relay = ctx.relay("--attack", "none", "--attack-marker-price", str(a.marker_price))
    app_args = [SYMBOL, "--remote", relay.ws_url()]
    if ctx.reference is None:
        step("settings: a clean start first, for the defaults and the baseline")
        clean = None
        try:
            clean = Run(a, app_args, env=ctx.env())
            baseline = clean.baseline(a.settle)
            clean.watch()
            clean.wait_marker(a.marker_price, 30, clean.t_start, baseline)
            ctx.reference = (baseline, high_water_bytes(clean.program),
                             clean.app.invoke("get_settings"))
        finally:
            if clean:
                clean.close()
            if ctx.reference is None:
                ctx.stop_relays()
    baseline, reference_hwm, defaults = ctx.reference
    home = os.path.join(ctx.work, "home-" + result.name)
    directory = os.path.join(home, ".config", "tidewell")
    os.makedirs(directory)
    path = os.path.join(directory, "ladderline-gui.json")
    make_file(path)
    run = Run(a, app_args, home=home, env=ctx.env(), start_timeout=30,
              spare=[r.proc.pid for r in ctx.relays])
    result.baseline = baseline
    try:
        if not run.started:
            raise AttackFailed("the window did not open within 30 s: start-up blocks on the file")
        t_open = time.monotonic() - run.t_start
        run.watch()
        t_marker = run.wait_marker(a.marker_price, 30, run.t_start, baseline)
        # The remote comes from the command line, which names this attack's relay.
        got = run.app.invoke("get_settings")
        want = (defaults[0], dict(defaults[1], remote=relay.ws_url()))
        if got != want:
            raise AttackFailed(f"settings {got} (a clean start has {want})")
        log = run.log_text()
        said = [line for line in log.split("\n")
                if LOG_LINE.match(line) and "ladderline-gui.json" in line and why in line]
        if not said:
            raise AttackFailed(f"no log line says {why!r} about the settings file")
        result.notes.append(f"window open {t_open:.1f} s after the start; log: "
                            f"{said[0][LOG_LINE.match(said[0]).end():][:120]}")
        hwm = high_water_bytes(run.program)
        result.notes.append(f"main-process high-water mark {mb(hwm):.0f} MB "
                            f"(clean start {mb(reference_hwm):.0f} MB)")
        if mb(hwm - reference_hwm) > a.small_mb:
            raise AttackFailed(f"the program's own peak RSS was {mb(hwm - reference_hwm):.0f} MB "
                               f"over a clean start's (bound {a.small_mb} MB)")
        judge_memory(result, run.sampler, baseline, run.t_start, t_marker, a, a.small_mb)
        check_log(log)
    except AttackFailed:
        dump_tail(run.log_text())
        raise
    finally:
        if run.sampler:
            result.peak = max(run.sampler.peak(), result.peak or 0)
            result.final = result.final or run.sampler.latest()
        run.close()
        ctx.stop_relays()


def attack_settings_size(ctx, result):
    size = int(ctx.args.settings_mib * MB)

    def make(path):
        # Valid JSON if read whole: only a size bound keeps it out.
        with open(path, "w") as f:
            f.write('{"remote":"ws://127.0.0.1:9/api/ws/l2","api_key":"')
            f.write("k" * max(0, size - 80))
            f.write('","protocol":"ws","quic_url":"quic://127.0.0.1:9"}')
    settings_attack(ctx, result, make, "larger than")


def attack_settings_fifo(ctx, result):
    settings_attack(ctx, result, os.mkfifo, "not a regular file")


ATTACKS = {
    "trade-flood": (attack_trade_flood,
                    "--trades trade messages (~90 B each) as fast as the relay can write"),
    "book-blowup": (attack_book_blowup,
                    "--inserts bid inserts at distinct positions at one price, then one small "
                    "update every 100 ms for --tick-seconds"),
    "huge-text": (attack_huge_text, "three text messages of --text-mib MiB of \"[\""),
    "huge-snapshot": (attack_huge_snapshot,
                      "one snapshot of --snapshot-mib MiB in 5-byte rows (16 MiB: 3.3 M rows)"),
    "log-injection": (attack_log_injection,
                      "line breaks and terminal escapes in a depth_status message, a Status "
                      "text and a WebSocket close reason, then in a QUIC close reason and a "
                      "QUIC auth refusal (always both transports)"),
    "quic-streams": (attack_quic_streams,
                     "--streams QUIC server streams with one depth message each, opened as "
                     "many at once as allowed and written later ones first (always QUIC)"),
    "settings-size": (attack_settings_size,
                      "a --settings-mib MiB settings file (valid JSON if read whole)"),
    "settings-fifo": (attack_settings_fifo, "a FIFO at the settings path, no writer"),
}
RELAY_ATTACKS = {"trade-flood", "book-blowup", "huge-text", "huge-snapshot"}


def dump_tail(log, relay=None, lines=40):
    step(f"last {lines} lines of the program's log:")
    for line in log.split("\n")[-lines:]:
        print("    " + repr(line)[1:-1][:200])
    if relay:
        step("relay log (tail):")
        for line in relay.log[-10:]:
            print("    " + line.rstrip()[:200])
    sys.stdout.flush()


def print_table(results):
    header = ["attack", "transport", "baseline MB", "peak MB", "final MB", "wall s", "result"]
    rows = [r.row() for r in results]
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header) - 1)]
    print()
    for row in [header] + rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(row[:-1], widths)) + "  " + row[-1])
    print(flush=True)


def main():
    epilog = "Attacks:\n" + "\n".join(f"  {name:<15} {text}"
                                      for name, (_, text) in ATTACKS.items())
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], epilog=epilog,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("attacks", nargs="*", metavar="ATTACK",
                        help="attacks to run, by name (default: all, in the order listed)")
    parser.add_argument("--binary", required=True, help="the ladderline program")
    parser.add_argument("--sim", required=True, help="the ladderline-relay-sim program")
    parser.add_argument("--transport", choices=("ws", "quic"), default="ws",
                        help="transport of the relay attacks (default ws; QUIC carries no "
                        "message above 1,000,000 bytes, so the huge ones stop at the limit)")
    parser.add_argument("--trades", type=int, default=3_000_000)
    parser.add_argument("--inserts", type=int, default=200_000)
    parser.add_argument("--tick-seconds", type=float, default=20.0)
    parser.add_argument("--text-mib", type=float, default=16.0)
    parser.add_argument("--snapshot-mib", type=float, default=16.0)
    parser.add_argument("--streams", type=int, default=400)
    parser.add_argument("--settings-mib", type=float, default=20.0)
    parser.add_argument("--marker-price", type=float, default=42.42,
                        help="price of the calm trades after an attack (1 or more: the tape "
                        "shows such prices with two decimals)")
    parser.add_argument("--flood-mb", type=int, default=300,
                        help="bound of the peak over the baseline for the floods (MB)")
    parser.add_argument("--big-mb", type=int, default=300,
                        help="the same for the huge relay texts (MB)")
    parser.add_argument("--snapshot-mb", type=int, default=100,
                        help="the same for the huge snapshot (MB)")
    parser.add_argument("--small-mb", type=int, default=100,
                        help="the same for log injection and the settings files (MB)")
    parser.add_argument("--flat-mb", type=int, default=30,
                        help="growth allowed over the --after window (MB)")
    parser.add_argument("--after", type=float, default=10.0,
                        help="seconds watched after the marker shows")
    parser.add_argument("--settle", type=float, default=4.0,
                        help="seconds the fresh page settles before the baseline")
    parser.add_argument("--timeout", type=float, default=0,
                        help="seconds an attack may take until the marker shows "
                        "(default per attack: 240 for the trade flood, 120 + --tick-seconds "
                        "for the book, 90 otherwise)")
    parser.add_argument("--rss-limit-mb", type=int, default=3000,
                        help="summed RSS at which an attack is stopped at once")
    args = parser.parse_args()
    if args.marker_price < 1:
        parser.error("--marker-price must be 1 or more")
    unknown = [name for name in args.attacks if name not in ATTACKS]
    if unknown:
        parser.error(f"unknown attack(s) {', '.join(unknown)}; see --help")
    for path in (args.binary, args.sim):
        if not os.access(path, os.X_OK):
            print(f"hostile: no program at {path}", file=sys.stderr)
            return 2

    def on_signal(signum, _frame):
        raise Stop(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    os.environ["NO_COLOR"] = "1"  # plain relay logs, as the program's
    ctx = Context(args)
    results = []
    try:
        for name in args.attacks or list(ATTACKS):
            result = Result(name, args.transport if name in RELAY_ATTACKS else "ws")
            step(f"==== {name}")
            t0 = time.monotonic()
            try:
                ATTACKS[name][0](ctx, result)
            except (AttackFailed, AssertionError) as e:
                result.failure = str(e)
            result.wall = time.monotonic() - t0
            results.append(result)
            for note in result.notes:
                if note:
                    step(f"{name}: {note}")
            print_table([result])
    except Stop as e:
        step(f"stopped by {e}")
    finally:
        ctx.close()
    print("Summary (summed RSS of the program and its WebKit processes):")
    print_table(results)
    failed = [r.name for r in results if r.failure is not None]
    print(f"{len(results) - len(failed)} passed, {len(failed)} failed", flush=True)
    return 1 if failed or len(results) < len(args.attacks or ATTACKS) else 0


if __name__ == "__main__":
    sys.exit(main())
