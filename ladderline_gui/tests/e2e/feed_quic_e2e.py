"""The window tells the truth about its QUIC feed: a relay that goes silent (no packet at all, long
before the transport's own idle timeout), a relay that refuses the key, and a relay that closes
the connection. The relay's throw-away certificate is trusted through SSL_CERT_FILE.
"""

import re
import sys

from selenium.webdriver.common.by import By

from feed_e2e import Page, Relays, make_certificate, now_ms
from harness import Run, arguments, fail, step, wait_for

QUIC_RETRY_S = 3


def check_silent(page, relays, tls):
    """No packet at all: stale after 10 s, not at the 30 s idle timeout; one click reconnects."""
    silent_after_ms = 1500
    relay = relays.start("--seed", "5", "--silent-after-ms", str(silent_after_ms),
                         "--quic-port", "0", *tls, quic=True)
    t0 = page.connect_to("a QUIC relay that goes silent", protocol="quic",
                         quic_url=relay.quic_url())
    stale = page.first("stale", t0, lambda r: r["state"] == "stale", timeout=25)
    after = (stale["t"] - relay.logged_at("silent from now on")) / 1000
    step(f"stale {after:.2f} s after the relay went silent: banner {stale['banner']!r}")
    if not 9.8 <= after <= 11:
        fail(f"stale {after:.2f} s after the silence began (want 10 to 11 s)")
    if not re.fullmatch(r"Relay silent for \d+ s", stale["banner"]) or not stale["reconnect"]:
        fail(f"stale banner {stale['banner']!r}, Reconnect button {stale['reconnect']}")
    if not page.dimmed():
        fail("the ladder is not dimmed while stale")
    # Without the click the client would wait for the transport's 30 s idle timeout.
    t_click = now_ms()
    page.driver.find_element(By.ID, "feed-reconnect").click()
    page.first("live again", t_click, lambda r: r["state"] == "live", timeout=10)
    wait_for("the relay to see a second connection",
             lambda: "quic conn 2 " in relay.log_text(), timeout=5)
    step("Reconnect clicked: a new QUIC connection, live again")
    relay.stop()


def check_refused_key(page, relays, tls):
    """The auth reply refuses the key: said at once, without the key, with the retry in 3 s."""
    relay = relays.start("--api-key", "right-key", "--quic-port", "0", *tls, quic=True)
    wrong_key = "wrong-key-51c9"
    t0 = page.connect_to("a QUIC relay that refuses the key", api_key=wrong_key,
                         protocol="quic", quic_url=relay.quic_url())
    got = page.first("reconnecting", t0, lambda r: r["state"] == "reconnecting" and r["reason"],
                     timeout=10)
    delay = got["t"] - t0
    step(f"{got['reason']!r} after {delay:.0f} ms, banner {got['banner']!r}")
    if got["reason"] != "API key rejected":
        fail(f"reason {got['reason']!r} (want 'API key rejected')")
    if delay > 2000:
        fail(f"the reason came {delay:.0f} ms after the attempt")
    m = re.fullmatch(r"API key rejected \u2014 retrying in (\d+) s \(attempt \d+\)", got["banner"])
    if not m or not 1 <= int(m.group(1)) <= QUIC_RETRY_S:
        fail(f"banner {got['banner']!r} (want a retry within {QUIC_RETRY_S} s)")
    if wrong_key in page.js("return document.body.innerText"):
        fail("the API key is shown in the window")
    relay.stop()


def check_relay_close(page, relays, tls):
    """The relay closes with a code: reconnecting with it, live again after 3 s, tape marked."""
    close_after_ms = 2000
    relay = relays.start("--seed", "9", "--rate", "40", "--close-after-ms", str(close_after_ms),
                         "--quic-port", "0", *tls, quic=True)
    t0 = page.connect_to("a QUIC relay that closes the connection", protocol="quic",
                         quic_url=relay.quic_url())
    live = page.first("live", t0, lambda r: r["state"] == "live", timeout=10)
    wait_for("trades on the tape", lambda: len(page.tape()) >= 1, timeout=5)
    lost = page.first("reconnecting", live["t"], lambda r: r["state"] == "reconnecting",
                      timeout=10)
    late = (lost["t"] - relay.logged_at(f"closing after {close_after_ms} ms")) / 1000
    step(f"reconnecting {late:.2f} s after the close: {lost['reason']!r}, {lost['banner']!r}")
    if late > 1:
        fail(f"reconnecting shown {late:.2f} s after the relay closed")
    if not re.fullmatch(r"relay closed the connection \(1001\b.*\)", lost["reason"]):
        fail(f"reason {lost['reason']!r} (want 'relay closed the connection (1001 …)')")
    m = re.fullmatch(r"Reconnecting in (\d+) s \(attempt \d+\): (.+)", lost["banner"])
    if not m or not 1 <= int(m.group(1)) <= QUIC_RETRY_S or m.group(2) != lost["reason"]:
        fail(f"banner {lost['banner']!r}")
    if not page.dimmed():
        fail("the ladder is not dimmed while reconnecting")
    again = page.first("live again", lost["t"], lambda r: r["state"] == "live",
                       timeout=QUIC_RETRY_S + 5)
    waited = (again["t"] - lost["t"]) / 1000
    step(f"live again {waited:.1f} s later")
    if not QUIC_RETRY_S - 0.5 <= waited <= QUIC_RETRY_S + 1.5:
        fail(f"live again {waited:.1f} s after the close (the QUIC retry waits {QUIC_RETRY_S} s)")
    wait_for("the reconnect marked on the tape",
             lambda: [kind for kind, _ in page.tape()].count("sep") >= 1, timeout=5)
    relay.stop()


def main():
    args = arguments()

    with Run("ladderline-feed-quic-e2e-") as run:
        cert, key = make_certificate(run.work, "relay")
        tls = ("--tls-cert", cert, "--tls-key", key)
        relays = Relays(args.sim, run)
        app = run.start_app(args.binary, args=["--depth", "10"], env={"SSL_CERT_FILE": cert})
        page = Page(app)
        wait_for("the page", lambda: app.text("connect-btn") == "Connect")
        app.driver.find_element(By.ID, "symbol-input").send_keys("ACME")
        page.record()

        check_refused_key(page, relays, tls)
        check_relay_close(page, relays, tls)
        check_silent(page, relays, tls)


if __name__ == "__main__":
    sys.exit(main())
