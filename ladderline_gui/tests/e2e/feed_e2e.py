"""The window tells the truth about its WebSocket feed, against relays that fail on purpose.

One program runs throughout, started with a symbol and LULD against a lively synthetic relay;
later steps point it at other relays through the settings, the way a user would. In order: a
reload while streaming, the relay killed, back but hung, then restarted, a relay that goes
silent, relays that cannot be used at all (nothing listening, unknown host, untrusted
certificate, wrong key), sequence gaps, a locked and a crossed book, and settings the dialog
must refuse.

What the page shows about the feed is recorded inside the page at every change, with the
wall-clock time, so that "within 1 s" is measured from the change itself and not from a poll.
Screenshots of the reconnecting and stale states are left in the artifacts directory.
"""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import harness
from harness import Run, arguments, fail, step, wait_for

SYMBOL = "ACME"
TITLE = f"{SYMBOL} \u2014 Depthboard"
DEFAULT_SIZE = (760, 450)  # the window's own default, restored after the resized screenshots


def now_ms():
    return time.time() * 1000.0


# ---- relays ----------------------------------------------------------------------------------


class Relay:
    """One ladderline-relay-sim process; its output keeps being read so the pipe never fills."""

    def __init__(self, binary, *args, ws_port=0, quic=False):
        self.binary, self.args = binary, args
        step(f"starting a relay: --ws-port {ws_port} {' '.join(args)}")
        self.proc = subprocess.Popen([binary, "--ws-port", str(ws_port), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.log = []
        ports = {}
        want = {"ws_port", "quic_port"} if quic else {"ws_port"}
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not want <= ports.keys():
            line = self.proc.stdout.readline()
            if not line:
                break
            self.log.append(line)
            m = re.match(r"(ws_port|quic_port)=(\d+)", line)
            if m:
                ports[m.group(1)] = int(m.group(2))
        if not want <= ports.keys():
            self.stop()
            fail("the relay simulator did not print its port(s):\n" + "".join(self.log))
        self.ws_port = ports["ws_port"]
        self.quic_port = ports.get("quic_port")
        threading.Thread(target=lambda: self.log.extend(self.proc.stdout), daemon=True).start()

    def ws_url(self, scheme="ws"):
        return f"{scheme}://127.0.0.1:{self.ws_port}/api/ws/l2"

    def quic_url(self):
        return f"quic://127.0.0.1:{self.quic_port}"

    def log_text(self):
        return "".join(self.log)

    def logged_at(self, text, timeout=5):
        """The wall-clock time (ms) the relay stamped on its first log line holding `text`."""
        def find():
            for line in list(self.log):
                m = re.search(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})\d*Z", line)
                if m and text in line:
                    stamp = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f")
                    return stamp.replace(tzinfo=timezone.utc).timestamp() * 1000
            return None
        return wait_for(f"the relay to log {text!r}", find, timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Relays:
    """Every relay a test starts: stopped at the end of `run`, their logs shown if it fails."""

    def __init__(self, binary, run):
        self.binary = binary
        self.all = []
        run.on_failure(self.dump)
        run.cleanup(self.stop_all)

    def start(self, *args, **kwargs):
        relay = Relay(self.binary, *args, **kwargs)
        self.all.append(relay)
        return relay

    def dump(self):
        for i, relay in enumerate(self.all):
            step(f"relay {i} ({' '.join(relay.args)}) log follows")
            sys.stdout.write(relay.log_text())

    def stop_all(self):
        for relay in self.all:
            relay.stop()


def closed_port():
    """A loopback port with nothing listening on it (bound once, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(directory, name):
    """A throw-away self-signed certificate for 127.0.0.1: (cert path, key path)."""
    cert = os.path.join(directory, f"{name}-cert.pem")
    key = os.path.join(directory, f"{name}-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def script_file(directory, name, lines):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("".join(json.dumps(line) + "\n" for line in lines))
    return path


def subscribe_expectation():
    return {"expect": {"action": "subscribe", "symbol": SYMBOL}, "timeout_ms": 20000}


def snapshot(bid, ask, **extra):
    """A one-level book: bid and ask 100 shares each on NSDQ."""
    return {"type": "snapshot", "symbol": SYMBOL, **extra,
            "bids": [[0, "bid", bid, 100, "NSDQ"]], "asks": [[0, "ask", ask, 100, "NSDQ"]]}


def depth(bid, size, **extra):
    return {"type": "depth", "symbol": SYMBOL, **extra, "position": 0, "operation": 1,
            "side": "bid", "price": bid, "size": size, "exchange": "NSDQ"}


HOLD = {"sleep_ms": 600000}  # the connection stays open until the test stops the relay


# ---- the page --------------------------------------------------------------------------------

# Records, at every change of the feed state or of a watched element, the time and what the
# page shows. Installed again after a reload (the recording lives in the document).
RECORDER = """
if (!window.__feed) {
  window.__feed = [];
  const byId = (id) => document.getElementById(id);
  const shown = (id) => getComputedStyle(byId(id)).display !== 'none';
  const note = () => {
    const flag = byId('tob-flag');
    window.__feed.push({
      t: Date.now(),
      state: document.body.dataset.feed || '',
      reason: byId('feed-reason').textContent,
      banner: shown('feed-alert') ? byId('feed-banner').textContent : '',
      reconnect: shown('feed-alert') && shown('feed-reconnect'),
      gap: shown('gap-count') ? byId('gap-count').textContent : '',
      incomplete: shown('book-incomplete'),
      flag: shown('tob-flag') ? flag.textContent : '',
      flag_bg: getComputedStyle(flag).backgroundColor,
    });
  };
  const watch = {childList: true, characterData: true, subtree: true};
  new MutationObserver(note).observe(document.body,
                                     {attributes: true, attributeFilter: ['data-feed']});
  for (const id of ['feed-reason', 'feed-banner', 'gap-count', 'tob-flag'])
    new MutationObserver(note).observe(byId(id), watch);
  for (const id of ['feed-alert', 'feed-reconnect', 'book-incomplete'])
    new MutationObserver(note).observe(byId(id), {attributes: true});
  note();
}
"""


class Page(harness.Page):
    def __init__(self, app):
        super().__init__(app, TITLE)

    def record(self):
        self.js(RECORDER)

    def records(self, since=0.0):
        return [r for r in self.js("return window.__feed || []") if r["t"] >= since]

    def first(self, what, since, match, timeout):
        """The first record at or after `since` (ms) that `match`es; fails after `timeout` s."""
        return wait_for(what, lambda: next((r for r in self.records(since) if match(r)), None),
                        timeout=timeout)

    def feed(self):
        return self.js("return document.body.dataset.feed || ''")

    def opacity(self, element_id):
        return float(self.js("return getComputedStyle(document.getElementById(arguments[0]))"
                             ".opacity", element_id))

    def dimmed(self):
        """Whether every part that shows market data is visibly faded."""
        return all(self.opacity(i) < 1 for i in ("book-container", "book-fixed", "tas-panel"))

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return getComputedStyle(e).display !== 'none' && e.offsetHeight > 0;",
                       element_id)

    def tape(self):
        """The tape's rows, newest first: ('sep', text) or ('trade', time text)."""
        return [tuple(r) for r in self.js(
            "return [...document.querySelectorAll('#tas-body tr')].map((tr) =>"
            "  [tr.classList.contains('tas-separator') ? 'sep' : 'trade',"
            "   tr.cells[0].textContent]);")]

    def connect_to(self, what, remote=None, api_key="", protocol="ws", quic_url=""):
        """Stops the connection, saves new settings and connects with the toolbar's button.

        Returns the time of the click, from which the attempt's outcome is measured.
        """
        step(f"connecting to {what}")
        if self.app.text("connect-btn") == "Disconnect":
            self.driver.find_element(By.ID, "connect-btn").click()
            wait_for("Disconnected", lambda: self.app.text("status-text") == "Disconnected")
        settings = {"remote": remote or "ws://127.0.0.1:9/api/ws/l2", "apiKey": api_key,
                    "protocol": protocol, "quicUrl": quic_url or "quic://127.0.0.1:9"}
        if self.app.invoke("save_settings", settings) != ("ok", None):
            fail(f"save_settings {settings} failed")
        wait_for("the Connect button enabled", lambda: self.js(
            "const b = document.getElementById('connect-btn');"
            "return b.textContent === 'Connect' && !b.disabled;"))
        t = now_ms()
        self.driver.find_element(By.ID, "connect-btn").click()
        return t

    def screenshot(self, directory, name, size=None):
        if size:
            self.resize(*size)
        return super().screenshot(directory, name)


BANNER_RECONNECTING = re.compile(r"Reconnecting in (\d+) s \(attempt (\d+)\): (.+)")


# ---- the steps -------------------------------------------------------------------------------


def check_reload(page, app):
    """Everything the page shows comes back within a second of a reload while streaming."""
    wait_for("the feed live", lambda: page.feed() == "live")
    # Started with a symbol: the first band and LULD status came before the page listened.
    wait_for("the LULD band", lambda: page.visible("luld-bar")
             and re.fullmatch(r"\d+\.\d+", app.text("luld-up") or ""))
    # Well under the tape's 200 rows, so that none drops off before the reload is checked.
    wait_for("the tape", lambda: len(page.tape()) >= 5, timeout=30)
    wait_for("the company line", lambda: app.text("company-info"))

    def picture():
        return page.js("""
            const byId = (id) => document.getElementById(id);
            const shown = (id) => getComputedStyle(byId(id)).display !== 'none';
            return {
              elapsed_ms: performance.now(),
              tape: [...document.querySelectorAll('#tas-body tr')].map(
                  (tr) => [...tr.cells].map((td) => td.textContent).join(' ')),
              band: shown('luld-bar') ? [byId('luld-up').textContent,
                                         byId('luld-down').textContent] : null,
              luld_checked: byId('luld-checkbox').checked,
              luld_dot: byId('luld-dot').className,
              company: byId('company-info').textContent,
              feed: document.body.dataset.feed || '',
              badge: byId('feed-badge').textContent,
              age: byId('feed-age').textContent,
              ladder: document.querySelectorAll('#book-body tr').length,
            };""")

    def complete(p, tape_before):
        # The trades from before, in their order, under any that came since.
        return (p["tape"][len(p["tape"]) - len(tape_before):] == tape_before
                and p["band"] is not None
                and all(re.fullmatch(r"\d+\.\d+", v) for v in p["band"]) and p["luld_checked"]
                and p["luld_dot"] == "luld-dot connected" and p["company"] and p["feed"] == "live"
                and p["badge"] == "Live" and p["age"].endswith(" s") and p["ladder"] > 0)

    before = picture()
    if not before["tape"] or not complete(before, before["tape"]):
        fail(f"before the reload the picture is not complete: {before}")
    step(f"before the reload: {dict(before, tape=len(before['tape']))}")
    page.driver.refresh()
    # Measured in the new document: performance.now() counts from the start of its navigation.
    after = wait_for("the whole picture after the reload",
                     lambda: (lambda p: p if complete(p, before["tape"]) else None)(picture()),
                     timeout=10, interval=0.05)
    step(f"after the reload: {dict(after, tape=len(after['tape']))}")
    if after["elapsed_ms"] > 1000:
        fail(f"the picture took {after['elapsed_ms']:.0f} ms after the reload began")
    if after["company"] != before["company"]:
        fail(f"company line {after['company']!r} after the reload, {before['company']!r} before")
    page.record()


def check_kill_and_restart(page, relays, relay, shots):
    """Relay killed: reconnecting at once, dimmed, counting down; back but hung: still dimmed;
    restarted: live, the tape marked."""
    wait_for("trades on the tape", lambda: len(page.tape()) >= 5)
    if page.dimmed():
        fail("the live ladder is dimmed")
    t_kill = now_ms()
    relay.stop()
    step("relay killed")
    first = page.first("reconnecting with a reason", t_kill,
                       lambda r: r["state"] == "reconnecting" and r["reason"], timeout=5)
    delay = first["t"] - t_kill
    step(f"reconnecting after {delay:.0f} ms: {first['reason']!r}, banner {first['banner']!r}")
    if delay > 1000:
        fail(f"reconnecting shown {delay:.0f} ms after the relay was killed")
    m = BANNER_RECONNECTING.fullmatch(first["banner"])
    if not m or m.group(3) != first["reason"]:
        fail(f"banner {first['banner']!r} (want 'Reconnecting in N s (attempt K): reason')")
    attempt = int(m.group(2))
    if not page.dimmed():
        fail("the ladder is not dimmed while reconnecting")

    page.screenshot(shots, "feed_reconnecting.png")
    page.screenshot(shots, "feed_reconnecting_small.png", (520, 380))
    if not page.visible("feed-banner"):
        fail("the banner is not shown in the small window")
    cut = page.js("const b = document.getElementById('feed-banner');"
                  "return [b.scrollWidth, b.clientWidth];")
    if cut[0] > cut[1]:
        fail(f"the banner is cut in a 520 px window: {cut[0]} px of text in {cut[1]} px")
    page.screenshot(shots, "feed_reconnecting_large.png", (1200, 800))
    page.driver.set_window_rect(width=DEFAULT_SIZE[0], height=DEFAULT_SIZE[1])

    # The retry finds nothing listening: the next attempt, the new reason, the count restarted.
    retry = page.first("the failed retry", first["t"],
                       lambda r: r["reason"] == "connection refused", timeout=10)
    m = BANNER_RECONNECTING.fullmatch(retry["banner"])
    if not m or int(m.group(2)) != attempt + 1:
        fail(f"banner after the failed retry {retry['banner']!r} (want attempt {attempt + 1})")
    countdown = [int(BANNER_RECONNECTING.fullmatch(r["banner"]).group(1))
                 for r in page.records(first["t"]) if r["t"] < retry["t"]
                 and BANNER_RECONNECTING.fullmatch(r["banner"])]
    if countdown != sorted(countdown, reverse=True) or len(set(countdown)) < 3:
        fail(f"the seconds to the next attempt went {countdown}")
    step(f"retry refused: {retry['banner']!r}; counted down {countdown}")

    # Back, but hung: the next attempt's handshake gets no answer, for as long as it waits.
    hung = relays.start("--hang-connect", ws_port=relay.ws_port)
    hanging = page.first("the attempt to the hung relay", retry["t"],
                         lambda r: r["state"] == "connecting", timeout=10)
    time.sleep(1.5)
    shown = (page.feed(), page.dimmed(), page.app.text("feed-age"))
    step(f"attempt hangs: {shown}")
    if shown[0] != "connecting" or not shown[1]:
        fail(f"the old book shows undimmed while a reconnect attempt hangs: {shown}")
    hung.stop()
    page.first("reconnecting when the hung relay goes", hanging["t"],
               lambda r: r["state"] == "reconnecting", timeout=5)

    t_restart = now_ms()
    relays.start(*relay.args, ws_port=relay.ws_port)
    live = page.first("live again", t_restart, lambda r: r["state"] == "live", timeout=15)
    step(f"live again {live['t'] - t_restart:.0f} ms after the restart")
    wait_for("the ladder no longer dimmed", lambda: not page.dimmed(), timeout=2)
    if page.visible("feed-alert"):
        fail("the banner stays after the feed is live again")

    def marked_tape():
        rows = page.tape()
        seps = [i for i, (kind, _) in enumerate(rows) if kind == "sep"]
        return (len(seps) == 1 and seps[0] > 0 and any(k == "trade" for k, _ in rows[seps[0]:])
                and (rows, seps[0]))
    rows, at = wait_for("new trades above the separator", marked_tape, timeout=15)
    m = re.fullmatch(r"reconnected (\d\d):(\d\d):(\d\d)", rows[at][1])
    if not m:
        fail(f"separator text {rows[at][1]!r}")
    # The local time of the reconnect, as the tape's own times are.
    mark = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
    back = datetime.fromtimestamp(live["t"] / 1000)
    off = (mark - (back.hour * 3600 + back.minute * 60 + back.second)) % 86400
    if min(off, 86400 - off) > 3:
        fail(f"separator {rows[at][1]!r}, but live again at {back:%H:%M:%S}")
    step(f"tape: {at} new trades, then {rows[at][1]!r}, then {len(rows) - at - 1} old ones")


def check_silent(page, relays, shots):
    """A relay that stops sending without closing: stale after 10 s, reconnect with one click."""
    silent_after_ms = 1500
    relay = relays.start("--seed", "5", "--silent-after-ms", str(silent_after_ms))
    t0 = page.connect_to("a relay that goes silent", relay.ws_url())
    stale = page.first("stale", t0, lambda r: r["state"] == "stale", timeout=25)
    after = (stale["t"] - relay.logged_at("silent from now on")) / 1000
    step(f"stale {after:.2f} s after the relay went silent: banner {stale['banner']!r}")
    # Its last message came a moment before it logged the silence.
    if not 9.8 <= after <= 11:
        fail(f"stale {after:.2f} s after the silence began (want 10 to 11 s)")
    m = re.fullmatch(r"Relay silent for (\d+) s", stale["banner"])
    if not m or int(m.group(1)) < 10:
        fail(f"stale banner {stale['banner']!r}")
    if not stale["reconnect"] or not page.visible("feed-reconnect"):
        fail("no Reconnect button in the stale banner")
    if not page.dimmed():
        fail("the ladder is not dimmed while stale")
    time.sleep(1.2)  # the banner counts on
    later = page.records(stale["t"])[-1]["banner"]
    m2 = re.fullmatch(r"Relay silent for (\d+) s", later)
    if not m2 or int(m2.group(1)) <= int(m.group(1)):
        fail(f"the silent time does not count on: {stale['banner']!r}, then {later!r}")
    page.screenshot(shots, "feed_stale.png")

    t_click = now_ms()
    page.driver.find_element(By.ID, "feed-reconnect").click()
    left = page.first("the state to leave stale", t_click, lambda r: r["state"] != "stale",
                      timeout=3)
    page.first("live again", t_click, lambda r: r["state"] == "live", timeout=10)
    wait_for("the relay to see a second connection",
             lambda: "conn 2 " in relay.log_text(), timeout=5)
    step(f"Reconnect clicked: {left['state']} after {left['t'] - t_click:.0f} ms, then live")
    relay.stop()


def check_unusable_relays(page, relays, work):
    """Relays that cannot be used: the matching reason within 2 s of the attempt."""
    cert, key = make_certificate(work, "untrusted")
    tls = relays.start("--tls-cert", cert, "--tls-key", key)
    keyed = relays.start("--api-key", "right-key")
    wrong_key = "wrong-key-7f3a"
    cases = [  # what, settings, reason
        ("nothing listening", {"remote": f"ws://127.0.0.1:{closed_port()}/api/ws/l2"},
         "connection refused"),
        ("an unknown host", {"remote": "ws://nosuch.invalid:8765/api/ws/l2"}, "host not found"),
        ("an untrusted certificate", {"remote": tls.ws_url("wss")},
         "TLS certificate not trusted"),
        ("a wrong API key", {"remote": keyed.ws_url(), "api_key": wrong_key}, "API key rejected"),
    ]
    for what, settings, reason in cases:
        t0 = page.connect_to(what, **settings)
        got = page.first(f"reconnecting after {what}", t0,
                         lambda r: r["state"] == "reconnecting" and r["reason"], timeout=10)
        delay = got["t"] - t0
        step(f"{what}: {got['reason']!r} after {delay:.0f} ms, banner {got['banner']!r}")
        if got["reason"] != reason:
            fail(f"{what}: reason {got['reason']!r} (want {reason!r})")
        if delay > 2000:
            fail(f"{what}: the reason came {delay:.0f} ms after the attempt")
        if reason == "API key rejected":
            want = re.compile(r"API key rejected \u2014 retrying in \d+ s \(attempt \d+\)")
        else:
            want = re.compile(r"Reconnecting in \d+ s \(attempt \d+\): " + re.escape(reason))
        if not want.fullmatch(got["banner"]):
            fail(f"{what}: banner {got['banner']!r}")
    if wrong_key in page.js("return document.body.innerText"):
        fail("the API key is shown in the window")
    tls.stop()
    keyed.stop()


def check_gaps(page, relays, work):
    """Missed messages are counted in the footer and cleared by the next snapshot."""
    script = script_file(work, "gaps.jsonl", [
        subscribe_expectation(),
        snapshot(10.50, 10.52),       # seq 1
        depth(10.50, 200),            # seq 2
        {"sleep_ms": 700},
        depth(10.50, 300, seq=5),     # 3 and 4 missed
        {"sleep_ms": 700},
        depth(10.50, 400, seq=9),     # 6, 7 and 8 missed: five in all
        {"sleep_ms": 2500},
        snapshot(10.50, 10.52),       # seq 10: the book is whole again
        HOLD,
    ])
    relay = relays.start("--script", script)
    t0 = page.connect_to("a relay that skips sequence numbers", relay.ws_url())
    five = page.first("five missed", t0, lambda r: "5" in r["gap"], timeout=15)
    page.first("the count cleared by the snapshot", five["t"], lambda r: not r["gap"], timeout=10)
    time.sleep(0.5)
    seen = []
    for r in page.records(t0):
        shown = (r["gap"], r["incomplete"])
        if not seen or seen[-1] != shown:
            seen.append(shown)
    step(f"gap count and mark went {seen}")
    counts = [int(re.search(r"\d+", g).group()) if g else 0 for g, _ in seen]
    if counts != [0, 2, 5, 0] or any("missed" not in g.lower() for g, _ in seen if g):
        fail(f"the footer's missed count went {[g for g, _ in seen]} (want none, 2, 5, none)")
    if [inc for _, inc in seen] != [c > 0 for c in counts]:
        fail(f"the 'book may be incomplete' mark went {[inc for _, inc in seen]}")
    relay.stop()


def check_inside_flags(page, relays, work):
    """A locked and a crossed book are flagged in a colour of their own; a sound one is not."""
    steps = [  # bid, ask, flag
        (10.50, 10.52, ""),
        (10.52, 10.52, "LOCKED"),
        (10.55, 10.52, "CROSSED"),
        (10.50, 10.52, ""),
    ]
    lines = [subscribe_expectation()]
    for bid, ask, _ in steps:
        lines += [snapshot(bid, ask), {"sleep_ms": 800}]
    relay = relays.start("--script", script_file(work, "inside.jsonl", lines + [HOLD]))
    t0 = page.connect_to("a relay with a locked and a crossed book", relay.ws_url())
    crossed = page.first("the crossed book", t0, lambda r: r["flag"] == "CROSSED", timeout=15)
    page.first("the sound book again", crossed["t"], lambda r: not r["flag"], timeout=10)
    time.sleep(0.3)
    seen = []
    for r in page.records(t0):
        if not seen or seen[-1]["flag"] != r["flag"]:
            seen.append(r)
    flags = [r["flag"] for r in seen]
    step(f"inside-market flag went {flags}")
    if flags != [f for _, _, f in steps]:
        fail(f"the inside-market flag went {flags} (want {[f for _, _, f in steps]})")
    colours = {r["flag"]: r["flag_bg"] for r in seen if r["flag"]}
    for flag, colour in colours.items():
        if colour in ("", "transparent", "rgba(0, 0, 0, 0)"):
            fail(f"{flag} has no colour of its own ({colour!r})")
    if colours["LOCKED"] == colours["CROSSED"]:
        fail(f"LOCKED and CROSSED share the colour {colours['LOCKED']}")
    relay.stop()


def check_dialog_refusals(page, app):
    """Settings that cannot work are refused next to their field; the file keeps its bytes."""
    if app.text("connect-btn") == "Disconnect":
        page.driver.find_element(By.ID, "connect-btn").click()
        wait_for("Disconnected", lambda: app.text("status-text") == "Disconnected")
    path = os.path.join(app.home, ".config", "tidewell", "ladderline-gui.json")
    with open(path, "rb") as f:
        saved = f.read()
    stamp = os.stat(path).st_mtime_ns
    cases = [  # relay URL, protocol, QUIC URL, field, message
        ("http://127.0.0.1:8765/api/ws/l2", "ws", "quic://127.0.0.1:4433",
         "remote", "Must start with ws:// or wss://"),
        ("ws://:8765/api/ws/l2", "ws", "quic://127.0.0.1:4433", "remote", "Must include a host"),
        ("ws://127.0.0.1:8765/api/ws/l2", "quic", "quic://127.0.0.1",
         "quic-url", "Must be quic://host:port"),
        ("ws://127.0.0.1:8765/api/ws/l2", "quic", "https://127.0.0.1:4433",
         "quic-url", "Must be quic://host:port"),
    ]
    fields = {"remote": "settings-remote", "quic-url": "settings-quic-url"}
    for remote, protocol, quic_url, field, message in cases:
        page.driver.find_element(By.ID, "settings-btn").click()
        wait_for("the settings dialog", lambda: page.visible("settings-overlay"))
        wait_for("the dialog filled", lambda: app.text("settings-remote"))
        for element_id, value in (("settings-remote", remote), ("settings-quic-url", quic_url)):
            box = page.driver.find_element(By.ID, element_id)
            box.clear()
            box.send_keys(value)
        Select(page.driver.find_element(By.ID, "settings-protocol")).select_by_value(protocol)
        page.driver.find_element(By.ID, "settings-save").click()
        time.sleep(0.5)  # a save would have closed the dialog and written the file by now
        shown = page.js("""
            const box = document.getElementById(arguments[0]).getBoundingClientRect();
            const error = document.getElementById(arguments[1]);
            const at = error.getBoundingClientRect();
            return {text: error.textContent, height: at.height, gap: at.top - box.bottom,
                    other: document.getElementById(arguments[2]).textContent,
                    open: getComputedStyle(document.getElementById('settings-overlay'))
                          .display !== 'none'};""",
            fields[field], f"{field}-error",
            "quic-url-error" if field == "remote" else "remote-error")
        step(f"{field} {remote if field == 'remote' else quic_url!r}: {shown}")
        if not shown["open"]:
            fail(f"the dialog closed on {remote!r} / {quic_url!r}")
        if shown["text"] != message or shown["other"]:
            fail(f"{field}: message {shown['text']!r} (want {message!r}), other field "
                 f"{shown['other']!r}")
        if shown["height"] <= 0 or not 0 <= shown["gap"] <= 12:
            fail(f"{field}: the message is not shown right under its field: {shown}")
        with open(path, "rb") as f:
            if f.read() != saved or os.stat(path).st_mtime_ns != stamp:
                fail(f"the settings file changed on {remote!r} / {quic_url!r}")
        page.driver.find_element(By.ID, "settings-cancel").click()
        wait_for("the dialog closed", lambda: not page.visible("settings-overlay"))

    # The same dialog does save a usable setting: the refusals above were not a broken Save.
    page.driver.find_element(By.ID, "settings-btn").click()
    wait_for("the settings dialog", lambda: page.visible("settings-overlay"))
    box = page.driver.find_element(By.ID, "settings-remote")
    box.clear()
    box.send_keys("wss://relay.example:9443/api/ws/l2")
    Select(page.driver.find_element(By.ID, "settings-protocol")).select_by_value("ws")
    page.driver.find_element(By.ID, "settings-save").click()
    wait_for("the dialog closed", lambda: not page.visible("settings-overlay"))
    wait_for("the file written", lambda: json.load(open(path))["remote"]
             == "wss://relay.example:9443/api/ws/l2")
    step("invalid URLs refused in the dialog with the file unchanged; a valid one saved")


def main():
    args = arguments(artifacts=True)

    # The certificate test needs the system's trust store, not one a caller pointed at.
    os.environ.pop("SSL_CERT_FILE", None)
    with Run("ladderline-feed-e2e-") as run:
        work = run.work
        shots = args.artifacts or work
        os.makedirs(shots, exist_ok=True)
        relays = Relays(args.sim, run)
        market = relays.start("--seed", "11", "--rate", "40")
        app = run.start_app(args.binary, args=[SYMBOL.lower(), "--luld-enabled", "--depth", "10",
                                               "--remote", market.ws_url()])
        page = Page(app)
        wait_for("the window title", lambda: f'"{TITLE}"' in app.window_titles())

        check_reload(page, app)
        check_kill_and_restart(page, relays, market, shots)
        check_silent(page, relays, shots)
        check_unusable_relays(page, relays, work)
        check_gaps(page, relays, work)
        check_inside_flags(page, relays, work)
        check_dialog_refusals(page, app)


if __name__ == "__main__":
    sys.exit(main())
