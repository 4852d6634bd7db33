"""The window closed, or the program told to stop, at the worst moments.

While a connection hangs in its handshake, while the relay streams fast, during the reconnect
wait after the relay died, and while a settings save reconnects: closing the window (the page's
close_window) and SIGTERM must each end the program with status 0 within 2 s, the sanitizers
silent (they would change the status), and the settings file a complete record.
"""

import json
import os
import signal
import time

from feed_e2e import Relays
from harness import Run, arguments, fail, program_pid, step, wait_for

LIMIT_S = 2.0
SETTINGS_KEYS = ["remote", "api_key", "protocol", "quic_url"]


def feed(app):
    return app.driver.execute_script("return document.body.dataset.feed || ''")


def stop(app, binary, how):
    """Ends the program `how` ('close' or 'sigterm'); fails unless it exits 0 within the limit."""
    pid = program_pid(binary) if how == "sigterm" else None
    t0 = time.monotonic()
    if how == "sigterm":
        if pid is None:
            fail("no program process to send SIGTERM to")
        os.kill(pid, signal.SIGTERM)
    else:
        try:
            app.driver.execute_script("window.ladderline.invoke('close_window');")
        except Exception:  # the window may go before WebDriver answers
            pass
    status = app.exit_status(timeout=LIMIT_S + 10)
    took = time.monotonic() - t0
    if status != 0:
        app.dump_log()
        fail(f"{how}: exit status {status}")
    if took > LIMIT_S:
        fail(f"{how}: the program took {took:.1f} s to exit (limit {LIMIT_S:.0f} s)")
    return took


def settings_record(home):
    """The settings file's values, or None when there is none; fails on a broken file."""
    path = os.path.join(home, ".config", "tidewell", "ladderline-gui.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read()
    try:
        record = json.loads(text)
    except ValueError:
        fail(f"the settings file is not a complete record: {text!r}")
    if list(record) != SETTINGS_KEYS:
        fail(f"the settings file holds {list(record)}, not the four keys")
    return record


def connecting(run, args, relays):
    """The relay holds the connection without answering the handshake."""
    relay = relays.start("--hang-connect")
    app = run.start_app(args.binary, args=["ABAT", "--remote", relay.ws_url()])
    wait_for("the attempt under way", lambda: feed(app) == "connecting")
    time.sleep(0.5)
    return app, None


def streaming(run, args, relays):
    relay = relays.start("--rate", "2000")
    app = run.start_app(args.binary, args=["ABAT", "--luld-enabled", "--remote", relay.ws_url()])
    wait_for("the feed live", lambda: feed(app) == "live")
    time.sleep(1.0)
    return app, None


def reconnect_wait(run, args, relays):
    relay = relays.start("--rate", "500")
    app = run.start_app(args.binary, args=["ABAT", "--remote", relay.ws_url()])
    wait_for("the feed live", lambda: feed(app) == "live")
    relay.stop()
    wait_for("the reconnect wait", lambda: feed(app) == "reconnecting", timeout=5)
    time.sleep(1.0)
    return app, None


def settings_save(run, args, relays):
    """A save whose reconnect is under way: not awaited, the program is told at once."""
    relay = relays.start("--rate", "500")
    app = run.start_app(args.binary, args=["ABAT", "--remote", relay.ws_url()])
    wait_for("the feed live", lambda: feed(app) == "live")
    first = {"remote": relay.ws_url(), "apiKey": "", "protocol": "ws", "quicUrl": "quic://a:1"}
    if app.invoke("save_settings", first) != ("ok", None):
        fail("the first save failed")
    wait_for("the feed live again", lambda: feed(app) == "live")
    second = dict(first, apiKey="k" * 64, quicUrl="quic://b:2")
    app.driver.execute_script(
        "window.ladderline.invoke('save_settings', arguments[0]).catch(() => {});", second)
    records = [{"remote": relay.ws_url(), "api_key": None, "protocol": "ws",
                "quic_url": "quic://a:1"},
               {"remote": relay.ws_url(), "api_key": "k" * 64, "protocol": "ws",
                "quic_url": "quic://b:2"}]
    return app, records


MOMENTS = {"connecting": connecting, "streaming": streaming, "reconnect wait": reconnect_wait,
           "settings save": settings_save}


def main():
    args = arguments()

    for moment, prepare in MOMENTS.items():
        for how in ("close", "sigterm"):
            with Run() as run:
                relays = Relays(args.sim, run)
                app, records = prepare(run, args, relays)
                took = stop(app, args.binary, how)
                detail = ""
                if records is not None:
                    record = settings_record(app.home)
                    if record not in records:
                        fail(f"the settings file holds {record}")
                    detail = f"; the settings file holds record {records.index(record) + 1} whole"
                step(f"{moment}, {how}: exited 0 after {took:.2f} s{detail}")


if __name__ == "__main__":
    main()
