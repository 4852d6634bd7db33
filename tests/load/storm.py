"""Reconnect storm: the relay dies and comes back at awkward moments, many times in a row.

Against the real program (a Release build) in a window under Xvfb, for one transport:
- CYCLES times the relay simulator is killed and restarted on the same port, at a moment picked
  at random from: mid-stream, during the snapshot that follows a subscribe, during the handshake
  of the next attempt, and during the reconnect wait. Each time the page must be `live` again
  within the transport's reconnect delay plus one second of the relay's return.
- Afterwards the program's threads and open descriptors equal their count after the first
  reconnect, and the resident memory of all its processes is within 20 MB of it.
- Then 50 symbol changes faster than connects complete and 20 LULD toggles: the program ends on
  the last symbol with exactly one connection open at the relay.

Prints one line per cycle and a summary; exits non-zero on the first breach.
"""

import argparse
import os
import random
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "ladderline_gui", "tests", "e2e"))
sys.path.insert(0, HERE)

from harness import Run, fail, program_pid, step, wait_for  # noqa: E402
from feed_e2e import Relays, make_certificate  # noqa: E402
from procs import open_files, rss_by_process, sample, thread_names  # noqa: E402

RECONNECT_DELAY_S = {"ws": 5.0, "quic": 3.0}
# How long the program may take to notice that the relay is gone. A closed TCP connection is
# seen at once; QUIC has no keep-alive, so a relay that vanishes without a word is noticed only
# when the connection's 30 s idle timeout ends it (the page shows it stale after 10 s).
NOTICE_S = {"ws": 3.0, "quic": 33.0}
BACK_SLACK_S = 1.0
RSS_SLACK_KB = 20 * 1024
MOMENTS = ("mid-stream", "snapshot", "handshake", "reconnect-wait")


# ---- the page --------------------------------------------------------------------------------


def feed(app):
    return app.driver.execute_script("return document.body.dataset.feed || ''")


def wait_live(app, since, limit, what):
    """Seconds from `since` until the page is live; fails beyond `limit`."""
    deadline = since + limit + 5  # look a little longer to report how late it was
    while time.monotonic() < deadline:
        if feed(app) == "live":
            took = time.monotonic() - since
            if took > limit:
                fail(f"{what}: live again after {took:.1f} s (limit {limit:.1f} s)")
            return took
        time.sleep(0.05)
    fail(f"{what}: not live again within {limit + 5:.1f} s (feed {feed(app)!r})")


# ---- the relay -------------------------------------------------------------------------------


class Relay:
    """The simulator on fixed ports, killed and started again at will."""

    def __init__(self, relays, protocol, work):
        self.relays, self.protocol = relays, protocol
        self.extra = ["--seed", "7", "--rate", "100"]
        if protocol == "quic":
            cert, key = make_certificate(work, "storm")
            os.environ["SSL_CERT_FILE"] = cert
            self.extra += ["--quic-port", "0", "--tls-cert", cert, "--tls-key", key]
        self.current = relays.start(*self.extra, quic=protocol == "quic")
        self.ws_port, self.quic_port = self.current.ws_port, self.current.quic_port
        if protocol == "quic":
            self.extra[self.extra.index("--quic-port") + 1] = str(self.quic_port)

    def url_args(self):
        return ["--remote", f"ws://127.0.0.1:{self.ws_port}/api/ws/l2", "--protocol",
                self.protocol, "--quic-url", f"quic://127.0.0.1:{self.quic_port or 9}"]

    def kill(self):
        self.current.stop()

    def start(self):
        """Starts it again; returns the monotonic time it is listening."""
        for _ in range(50):  # the port can take a moment to be free after a kill
            try:
                self.current = self.relays.start(*self.extra, ws_port=self.ws_port,
                                                 quic=self.protocol == "quic")
                return time.monotonic()
            except AssertionError:
                time.sleep(0.1)
        fail("the relay could not listen on its port again")

    def count(self, pattern):
        return len(re.findall(pattern, self.current.log_text(), re.M))

    def wait_logged(self, pattern, already, timeout):
        """Waits until `pattern` has been logged more than `already` times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(pattern) > already:
                return True
            time.sleep(0.005)
        return False

    def open_connections(self):
        """Connections the relay holds open: opened minus ended, by connection name."""
        text = self.current.log_text()
        if self.protocol == "quic":
            name = r"(quic conn \d+) from \S+"
            opened = set(re.findall(name + r": open", text))
            ended = set(re.findall(name + r": (?:closed by the client|ended|the client has been"
                                   r" quiet)", text))
        else:
            name = r"\b(conn \d+)(?: \(\S+\))?"
            opened = set(re.findall(name + r": WebSocket connection up", text))
            ended = set(re.findall(name + r": (?:connection ended|closed by the simulator|"
                                   r"dropping the TCP connection|write failed)", text))
        return opened - ended


# ---- the storm -------------------------------------------------------------------------------


def describe(s, pid):
    by_process = ", ".join(f"{name} {kb / 1024:.1f}"
                           for name, kb in sorted(rss_by_process(pid).items()))
    return (f"threads {s[0]}, network sockets and files {s[1]} (WebKit's own {s[2]}), "
            f"RSS {s[3] / 1024:.1f} MB ({by_process})")


def difference(before, after):
    """What came and went between two sorted lists, as text."""
    gone, came = list(before), []
    for item in after:
        if item in gone:
            gone.remove(item)
        else:
            came.append(item)
    return f"gone {gone}, new {came}"


def wait_noticed(app, what, protocol):
    """Waits until the page says it is reconnecting: the loss has been noticed."""
    limit = NOTICE_S[protocol]
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if feed(app) == "reconnecting":
            return
        time.sleep(0.02)
    fail(f"{what}: the page is {feed(app)!r}, not reconnecting, {limit:.0f} s after the relay "
         f"was killed")


def one_cycle(app, relay, moment, rng, delay):
    """Kills the relay at `moment` and brings it back; returns the seconds until live again.

    Every kill waits until the page shows it noticed: the next step is then timed from the
    program's reconnect wait, whichever transport.
    """
    protocol = relay.protocol

    def kill():
        relay.kill()
        wait_noticed(app, moment, protocol)

    if moment == "mid-stream":
        time.sleep(rng.uniform(0.1, 1.5))
        kill()
    elif moment == "snapshot":
        # Killed right after the subscribe, while the snapshot is on its way.
        kill()
        relay.start()
        if not relay.wait_logged(r"subscribed to ", 0, delay + 3):
            fail("the program did not subscribe again")
        kill()
    elif moment == "handshake":
        # Down until the next attempt is due, then up just long enough to take the handshake.
        kill()
        time.sleep(delay - 0.3 + rng.uniform(0, 0.3))
        relay.start()
        time.sleep(rng.uniform(0.05, 0.4))
        kill()
    else:  # reconnect-wait: back while the program waits for its next attempt
        kill()
        time.sleep(rng.uniform(0.2, delay - 0.5))
    return wait_live(app, relay.start(), delay + BACK_SLACK_S, moment)


def storm(args):
    rng = random.Random(args.seed)
    delay = RECONNECT_DELAY_S[args.protocol]
    with Run(work_prefix="ladderline-storm-") as run:
        relays = Relays(args.sim, run)
        relay = Relay(relays, args.protocol, run.work)
        app = run.start_app(args.binary, args=["ABAT", *relay.url_args()])
        wait_for("the page live", lambda: feed(app) == "live", timeout=20)
        pid = program_pid(args.binary) or fail("no program process found")

        # The baseline: after a first reconnect, once everything a connection needs exists.
        relay.kill()
        wait_noticed(app, "first reconnect", args.protocol)
        wait_live(app, relay.start(), delay + BACK_SLACK_S, "first reconnect")
        time.sleep(1)
        base = sample(pid)
        base_files, base_threads = open_files(pid), thread_names(pid)
        step(f"baseline after the first reconnect: {describe(base, pid)}")

        times = {m: [] for m in MOMENTS}
        for i in range(args.cycles):
            moment = rng.choice(MOMENTS)
            took = one_cycle(app, relay, moment, rng, delay)
            times[moment].append(took)
            print(f"cycle {i + 1:3d} {moment:15s} live again after {took:4.2f} s", flush=True)
            if (i + 1) % 10 == 0:
                step(f"after {i + 1} cycles: {describe(sample(pid), pid)}")

        time.sleep(2)  # let finished attempts wind down
        after = sample(pid)
        step(f"after the storm: {describe(after, pid)}")
        for what, moment_times in times.items():
            if moment_times:
                step(f"{what}: {len(moment_times)} cycles, live again after "
                     f"{min(moment_times):.2f}–{max(moment_times):.2f} s")
        if after[:2] != base[:2]:
            step(f"threads {difference(base_threads, thread_names(pid))}")
            step(f"descriptors {difference(base_files, open_files(pid))}")
        if after[0] != base[0]:
            fail(f"threads went from {base[0]} to {after[0]}")
        if after[1] != base[1]:
            fail(f"open descriptors went from {base[1]} to {after[1]}")
        if abs(after[3] - base[3]) > RSS_SLACK_KB:
            fail(f"RSS went from {base[3] / 1024:.1f} MB to {after[3] / 1024:.1f} MB")

        # Symbol changes faster than connects complete, then LULD toggles.
        symbols = [f"S{i:03d}" for i in range(50)]
        app.driver.execute_script(
            "for (const s of arguments[0]) window.ladderline.invoke('connect', {symbol: s, depth: 15})"
            "  .catch(() => {});", symbols)
        app.driver.execute_script(
            "for (let i = 0; i < 20; i++)"
            "  window.ladderline.invoke('set_luld_enabled', {enabled: i % 2 === 0}).catch(() => {});")

        last = []

        def settled():
            state = app.invoke("get_state")
            last[:] = [state, feed(app), sorted(relay.open_connections())]
            return (state[0] == "ok" and state[1]["symbol"] == symbols[-1]
                    and state[1]["connected"] and last[1] == "live" and len(last[2]) == 1)
        try:
            wait_for(f"one live connection on {symbols[-1]}", settled, timeout=30, interval=0.2)
        except AssertionError:
            step(f"state, feed and the relay's open connections: {last}")
            raise
        time.sleep(2)  # a late connect would show up now
        still = relay.open_connections()
        if len(still) != 1:
            fail(f"the relay holds {len(still)} connections after the symbol changes: {still}")
        step(f"50 symbol changes and 20 LULD toggles: one connection on {symbols[-1]}")
        app.close_window()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the ladderline program (Release)")
    parser.add_argument("--sim", required=True, help="ladderline-relay-sim")
    parser.add_argument("--protocol", choices=sorted(RECONNECT_DELAY_S), default="ws")
    parser.add_argument("--cycles", type=int, default=50)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    step(f"storm over {args.protocol}: {args.cycles} cycles, seed {args.seed}")
    storm(args)


if __name__ == "__main__":
    main()
