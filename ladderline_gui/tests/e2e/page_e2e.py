"""The page in the real window, driven by keyboard and mouse, against a scripted relay.

The simulator plays a fixed book, trades and company line to every connection, so each
ladder row, tape row and inside-market text has one right value. The steps run in the order a
user would take them: connect, read the book, move the depth, reload, change the settings,
close with Ctrl+W. A screenshot of the live window is saved as an artifact on the way.
"""

import json
import os
import re
import sys
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from harness import Run, arguments, fail, step, wait_for

SEP = "\u2502"
SYMBOL = "ACME"

# Bid level 0 is shared by three exchanges (one without a name); every other level has one.
BID_LEVEL0 = [("NSDQ", 300), ("ARCA", 200), (None, 100)]
BID_EXCH = ["EDGX", "IEX", "MEMX"]
ASK_EXCH = ["ARCA", "NSDQ", "BATS"]
LEVELS = 14


def bid_price(i):
    return round(10.50 - 0.01 * i, 2)


def ask_price(i):
    return round(10.52 + 0.01 * i, 2)


def bid_level(i):
    """(price, [(exchange shown, size)]) of bid level i once the script has run."""
    if i == 0:
        # The script's one depth message raises ARCA's size at level 0 to 250.
        return bid_price(0), [("NSDQ", 300), ("ARCA", 250), ("L1", 100)]
    return bid_price(i), [(BID_EXCH[i % 3], 100 * i)]


def ask_level(i):
    if i == 0:
        return ask_price(0), [("BATS", 400)]
    return ask_price(i), [(ASK_EXCH[i % 3], 10 * i + 5)]


def snapshot_message():
    bids, asks = [], []
    for name, size in BID_LEVEL0:
        entry = [len(bids), "bid", bid_price(0), size]
        if name is not None:
            entry.append(name)
        bids.append(entry)
    for i in range(1, LEVELS):
        bids.append([len(bids), "bid", bid_price(i), 100 * i, BID_EXCH[i % 3]])
    for i in range(LEVELS):
        price, [(name, size)] = ask_level(i)
        asks.append([i, "ask", price, size, name])
    return {"type": "snapshot", "symbol": SYMBOL, "bids": bids, "asks": asks}


# time, price, size, exchange; expected tick class and aggressor class in the tape. The book
# stands at 10.50 / 10.52 when they come.
TRADES = [
    ("09:30:01", 10.50, 100, "NSDQ", "tas-flat", "aggr-sell"),  # the first after a connect
    ("09:30:02", 10.52, 200, "ARCA", "tas-up", "aggr-buy"),
    ("09:30:03", 10.51, 50, "", "tas-down", "aggr-unknown"),   # inside the spread
    ("09:30:04", 10.51, 10, "IEX", "tas-flat", "aggr-unknown"),  # same price as the one before
]
# Volume at the inside's prices: lifted/hit. The trades inside the spread count nowhere.
INSIDE_VOLUME = ["0/100", "200/0"]


def script_lines():
    lines = [{"expect": {"action": "subscribe", "symbol": SYMBOL}, "timeout_ms": 20000},
             snapshot_message(),
             {"type": "contract_info", "symbol": SYMBOL, "long_name": "Acme Corp",
              "industry": "Tools", "category": "Anvils"},
             {"type": "depth_status", "symbol": SYMBOL, "message": "Depth delayed"}]
    for time_text, price, size, exchange, _, _ in TRADES:
        lines.append({"type": "trade", "symbol": SYMBOL, "time": time_text, "price": price,
                      "size": size, "exchange": exchange})
    lines.append({"type": "rt_volume", "symbol": SYMBOL, "total_volume": 1250000.0,
                  "vwap": 10.5})
    lines.append({"type": "depth", "symbol": SYMBOL, "position": 1, "operation": 1,
                  "side": "bid", "price": bid_price(0), "size": 250, "exchange": "ARCA"})
    # Hold the connection open; the test ends it by stopping the simulator.
    lines.append({"sleep_ms": 600000})
    return "\n".join(json.dumps(line) for line in lines) + "\n"


def price_text(value):
    return f"{value:.2f}" if value >= 1 else f"{value:.4f}"


def expected_rows(depth):
    """The ladder body's rows at `depth` levels per side: (class, seven cell texts)."""
    rows = []
    for i in range(depth):
        bp, bids = bid_level(i)
        ap, asks = ask_level(i)
        for s in range(max(len(bids), len(asks), 1)):
            b = bids[s] if s < len(bids) else None
            a = asks[s] if s < len(asks) else None
            rows.append((f"price-color-{i % 6}", [
                str(b[1]) if b else "", b[0] if b else "", price_text(bp) if s == 0 else "",
                SEP, price_text(ap) if s == 0 else "", a[0] if a else "", str(a[1]) if a else ""]))
    return rows


class Page:
    """Reads of the page's document, each one script round trip."""

    def __init__(self, app):
        self.app = app
        self.driver = app.driver

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def cls(self, element_id):
        return self.js("return document.getElementById(arguments[0]).className", element_id)

    def ladder(self):
        return [(r[0], r[1]) for r in self.js(
            "return [...document.querySelectorAll('#book-body tr')].map("
            "  (tr) => [tr.className, [...tr.cells].map((td) => td.textContent)]);")]

    def tape(self):
        return self.js(
            "return [...document.querySelectorAll('#tas-body tr')].map((tr) =>"
            "  [tr.className, [...tr.cells].map((td) => td.textContent),"
            "   [...tr.cells].map((td) => td.className)]);")

    def visible(self, element_id):
        return self.js("return getComputedStyle(document.getElementById(arguments[0]))"
                       ".display !== 'none'", element_id)

    def checked(self, element_id):
        return self.js("return document.getElementById(arguments[0]).checked", element_id)

    def key(self, *keys):
        ActionChains(self.driver).send_keys(*keys).perform()

    def ctrl(self, key):
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(key).key_up(Keys.CONTROL) \
            .perform()

    def watch_depth_updates(self):
        """From now on, the level counts of every depth-update reach `depth_update_sizes`."""
        self.js("if (!window.__seen) window.ladderline.listen('depth-update',"
                "  (p) => window.__seen.push([p.bids.length, p.asks.length]));"
                "window.__seen = [];")

    def depth_update_sizes(self):
        return self.js("return window.__seen")


def tape_times_split(rows):
    """The tape with each time cell's local milliseconds (" .123") taken off; a time without
    them is marked, so that it cannot pass."""
    out = []
    for cls, cells, cell_classes in rows:
        m = re.fullmatch(r"(.*) \.\d{3}", cells[0])
        time_text = m.group(1) if m else cells[0] + " (no milliseconds)"
        out.append([cls, [time_text] + cells[1:], cell_classes])
    return out


def canonical(rows):
    """Rows grouped per price level, each level's bid and ask entries sorted.

    The exchanges sharing a level come in the book's own order, which is deterministic but not
    defined; the prices must still be on the level's first row only.
    """
    levels = []
    for cls, cells in rows:
        if not levels or levels[-1][0] != cls:
            levels.append((cls, cells[2:5], [], []))
        elif cells[2:5] != ["", SEP, ""]:
            return None  # prices on a sub-row
        levels[-1][2].append(tuple(cells[0:2]))
        levels[-1][3].append(tuple(cells[5:7]))
    return [(cls, prices, sorted(bids), sorted(asks)) for cls, prices, bids, asks in levels]


def check_book(page, depth):
    want = expected_rows(depth)
    try:
        wait_for(f"the ladder at depth {depth}",
                 lambda: canonical(page.ladder()) == canonical(want))
    except AssertionError:
        got = page.ladder()
        for i in range(max(len(got), len(want))):
            g = got[i] if i < len(got) else None
            w = want[i] if i < len(want) else None
            step(f"row {i}: got {g} want {w}")
        raise
    step(f"ladder at depth {depth}: {len(want)} rows as expected")


def main():
    args = arguments(artifacts=True)

    with Run("ladderline-page-e2e-") as run:
        work = run.work
        script = os.path.join(work, "book.jsonl")
        with open(script, "w") as f:
            f.write(script_lines())
        port = run.start_simulator(args.sim, "--script", script)
        url = f"ws://127.0.0.1:{port}/api/ws/l2"
        app = run.start_app(args.binary, args=["--remote", url, "--depth", "10"])
        page = Page(app)
        driver = app.driver

        # ---- connect by typing a lower-case symbol and Enter
        wait_for("the focus in the symbol field", lambda: page.js(
            "return document.activeElement === document.getElementById('symbol-input')"))
        driver.find_element(By.ID, "symbol-input").send_keys(" acme" + Keys.ENTER)
        wait_for("status WebSocket", lambda: app.text("status-text") == "WebSocket")
        if app.text("symbol-input") != SYMBOL:
            fail(f"symbol field shows {app.text('symbol-input')!r}, not {SYMBOL}")
        if page.cls("status-dot") != "connected":
            fail(f"status dot class {page.cls('status-dot')!r}")
        if app.text("connect-btn") != "Disconnect":
            fail(f"button text {app.text('connect-btn')!r}")
        wait_for("the window title", lambda: f'"{SYMBOL} \u2014 Depthboard"' in app.window_titles())
        step("connected: status WebSocket, dot green, title ACME — Depthboard")

        # ---- the scripted book, inside market, statistics, company line, warning bar
        check_book(page, 10)
        wait_for("the inside market", lambda: (app.text("tob-bid"), app.text("tob-spread"),
                                               app.text("tob-ask")) == ("10.50", "0.0200", "10.52"))
        footer = (app.text("spread-display"), app.text("update-count"))
        # 30 snapshot entries and one depth message, each counted once.
        if footer != ("Spread: $0.0200", "Updates: 31"):
            fail(f"footer {footer!r}")
        wait_for("volume and VWAP", lambda: (app.text("stat-vol"), app.text("stat-vwap"))
                 == ("1.3M", "10.50"))
        for stat in ("stat-pressure", "stat-zscore", "stat-delta", "stat-ticks"):
            if not page.cls(stat).startswith("stat-value"):
                fail(f"{stat} lost its base class: {page.cls(stat)!r}")
        if not re.fullmatch(r"\d+\.\d\d", app.text("stat-pressure")):
            fail(f"pressure text {app.text('stat-pressure')!r}")
        wait_for("the company line",
                 lambda: app.text("company-info") == "Acme Corp | Tools / Anvils")
        if not (page.visible("depth-status-bar")
                and app.text("depth-status-bar") == "Depth delayed"):
            fail("the depth-status warning bar is not shown")
        step("inside market, footer, statistics, company line and warning bar as expected")

        # ---- the tape: newest first, flat/up/down, price and size cells coloured, each row
        # with its aggressor and the local receive time's milliseconds
        want_tape = []
        for time_text, price, size, exchange, cls, aggr in reversed(TRADES):
            want_tape.append([f"{cls} {aggr}", [time_text, price_text(price), str(size), exchange],
                              ["", cls, cls, ""]])
        try:
            wait_for("the tape", lambda: tape_times_split(page.tape()) == want_tape)
        except AssertionError:
            step(f"tape: got {page.tape()} want {want_tape}")
            raise
        step("tape rows, tick and aggressor classes as expected")
        # The receive milliseconds widen the time column: the tape must still fit its panel.
        wide = page.js("const c = document.getElementById('tas-container');"
                       "return [c.scrollWidth, c.clientWidth];")
        if wide[0] > wide[1]:
            fail(f"the tape is wider than its panel: {wide}")
        wait_for("the volume at the inside's prices",
                 lambda: page.ladder()[0][1][7:9] == INSIDE_VOLUME)
        step(f"volume at price on the first row: {INSIDE_VOLUME}")

        shots = args.artifacts or work
        os.makedirs(shots, exist_ok=True)
        shot = os.path.join(shots, "page_e2e.png")
        app.screenshot(shot, f"{SYMBOL} \u2014 Depthboard")
        step(f"screenshot of the live window saved: {shot}")

        # ---- depth: keys step it and re-render at once; one set_depth after the pause
        page.watch_depth_updates()
        driver.find_element(By.ID, "book-container").click()  # focus off the symbol field
        page.key("+", "+")
        if app.text("depth-value") != "12":
            fail(f"depth label {app.text('depth-value')!r} after two '+'")
        # Re-rendered locally from the ten levels the backend sent; the deeper book comes
        # with the depth-update that the one set_depth(12) causes.
        check_book(page, 12)
        time.sleep(1.0)  # several depth ticks: a second set_depth would show as an update
        if page.depth_update_sizes() != [[12, 12]]:
            fail(f"depth-updates after two '+': {page.depth_update_sizes()} (want one at 12)")
        step("'+' twice: label 12, one set_depth, ladder at depth 12")

        page.watch_depth_updates()
        # Focused without a click: a click would move the thumb to where it lands.
        page.js("document.getElementById('depth-slider').focus()")
        page.key(Keys.ARROW_LEFT, Keys.ARROW_LEFT, Keys.ARROW_LEFT)
        want_depth = 10  # 12 - 1 - 1, then the slider's minimum holds
        shown = (page.js("return document.getElementById('depth-slider').value"),
                 app.text("depth-value"))
        if shown != (str(want_depth), str(want_depth)):
            fail(f"slider and label {shown} after three arrow-left presses")
        check_book(page, want_depth)
        time.sleep(1.0)
        if page.depth_update_sizes() != [[want_depth, want_depth]]:
            fail(f"depth-updates after the slider: {page.depth_update_sizes()}")
        if app.invoke("get_state")[1]["depth"] != want_depth:
            fail("get_state does not report the slider's depth")
        step(f"slider moved to {want_depth}: ladder re-rendered, one set_depth")

        # ---- check boxes, then a reload restores all of them, LULD included
        driver.find_element(By.ID, "stats-checkbox").click()
        wait_for("statistics bars hidden", lambda: not page.visible("stats-bar")
                 and not page.visible("volume-bar"))
        driver.find_element(By.ID, "aot-checkbox").click()
        driver.find_element(By.ID, "luld-checkbox").click()
        wait_for("the reconnect with LULD", lambda: (
            f"L2 WS connected, subscribed to {SYMBOL} (with LULD)" in app.log_text()))
        check_book(page, want_depth)
        driver.refresh()
        wait_for("the restored connection display", lambda: app.text("status-text") == SYMBOL)

        def restored():
            return {
                "symbol": app.text("symbol-input"), "depth": app.text("depth-value"),
                "dot": page.cls("status-dot"), "button": app.text("connect-btn"),
                "company": app.text("company-info"), "stats": page.checked("stats-checkbox"),
                "stats bars": page.visible("stats-bar") or page.visible("volume-bar"),
                "aot": page.checked("aot-checkbox"), "luld": page.checked("luld-checkbox"),
            }
        want = {"symbol": SYMBOL, "depth": str(want_depth), "dot": "connected",
                "button": "Disconnect", "company": "Acme Corp | Tools / Anvils", "stats": False,
                "stats bars": False, "aot": True, "luld": True}
        # The LULD box follows the backend's page state, which arrives just after get_state.
        deadline = time.monotonic() + 2.0
        while restored() != want and time.monotonic() < deadline:
            time.sleep(0.1)
        if restored() != want:
            fail(f"after reload: {restored()} (want {want})")
        step("reload: symbol, depth, connection, company, Stats, AOT and LULD restored")
        # The page state brings each trade with its detail: no row without its aggressor.
        aggr_by_price = {price_text(t[1]): t[5] for t in TRADES}

        def tape_aggressors():
            return [(cells[1], [c for c in cls.split() if c.startswith("aggr-")])
                    for cls, cells, _ in page.tape() if len(cells) == 4]
        wait_for("the tape after the reload", lambda: tape_aggressors() and all(
            aggr == [aggr_by_price.get(price)] for price, aggr in tape_aggressors()))
        step(f"reload: every tape row with its aggressor ({len(tape_aggressors())} rows)")

        # ---- disconnect, then the settings dialog writes the file
        driver.find_element(By.ID, "connect-btn").click()
        wait_for("Disconnected", lambda: app.text("status-text") == "Disconnected")
        page.ctrl(",")
        wait_for("the settings dialog", lambda: page.visible("settings-overlay"))
        wait_for("the dialog filled", lambda: app.text("settings-remote") == url)
        if not page.js("return document.activeElement.id === 'settings-apikey'"):
            fail("the focus is not in the API key field")
        remote = driver.find_element(By.ID, "settings-remote")
        remote.clear()
        remote.send_keys(f"  ws://127.0.0.1:{port}/v2  ")
        driver.find_element(By.ID, "settings-apikey").send_keys("k3y with space ")
        Select(driver.find_element(By.ID, "settings-protocol")).select_by_value("quic")
        quic = driver.find_element(By.ID, "settings-quic-url")
        quic.clear()
        quic.send_keys("quic://127.0.0.1:4433")
        driver.find_element(By.ID, "settings-save").click()
        wait_for("the dialog closed", lambda: not page.visible("settings-overlay"))
        path = os.path.join(app.home, ".config", "tidewell", "ladderline-gui.json")
        saved = wait_for("the settings file", lambda: os.path.exists(path) and json.load(open(path)))
        want = {"remote": f"ws://127.0.0.1:{port}/v2", "api_key": "k3y with space ",
                "protocol": "quic", "quic_url": "quic://127.0.0.1:4433"}
        if saved != want:
            fail(f"settings file holds {saved} (want {want})")
        if os.stat(path).st_mode & 0o777 != 0o600:
            fail(f"settings file mode {oct(os.stat(path).st_mode & 0o777)}")
        if "k3y with space" in app.log_text():
            fail("the API key reached the log")
        step("settings saved to the file (mode 0600, key not logged)")

        # ---- Ctrl+W closes the window, from the symbol field too
        driver.find_element(By.ID, "symbol-input").click()
        try:
            page.ctrl("w")
        except Exception:
            pass  # the session may end with the window
        if app.exit_status() != 0:
            fail("non-zero exit status after Ctrl+W")
        step("Ctrl+W closed the window, exit status 0")


if __name__ == "__main__":
    sys.exit(main())
