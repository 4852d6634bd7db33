"""The real program against the local relay simulator: a symbol from the command line connects,
depth updates reach the page, the title follows the connection, and disconnect undoes it."""

import sys

from harness import Run, arguments, fail, step, wait_for


def main():
    args = arguments()

    with Run() as run:
        port = run.start_simulator(args.sim, "--seed", "3", "--rate", "200")
        app = run.start_app(args.binary,
                            args=["aapl", "--remote", f"ws://127.0.0.1:{port}/api/ws/l2"])
        step("waiting for the connected status in the page")
        # The start-up connection may announce itself before the page listens; the page then
        # restores the state from get_state and shows the symbol instead of the transport.
        wait_for("a connected status", lambda: app.text("status-text") in ("WebSocket", "AAPL")
                 and "connected" in app.driver.execute_script(
                     "return document.getElementById('status-dot').className").split())
        wait_for("a window titled AAPL — Depthboard",
                 lambda: '"AAPL \u2014 Depthboard"' in app.window_titles())
        step(f"connected: status {app.text('status-text')}, title AAPL — Depthboard")

        app.driver.set_script_timeout(15)
        update = app.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const stop = window.ladderline.listen('depth-update', (p) => { stop(); done(p); });")
        if not update or not update.get("bids") or update.get("update_count", 0) <= 0:
            fail(f"depth-update without a book: {update!r}")
        step(f"depth-update arrived: {len(update['bids'])} bid levels, "
             f"update_count {update['update_count']}")
        wait_for("ladder rows in the page",
                 lambda: app.driver.execute_script(
                     "return document.querySelectorAll('#book-body tr').length") > 0)
        wait_for("the tape", lambda: app.driver.execute_script(
            "return document.querySelectorAll('#tas-body tr').length") > 0, timeout=30)
        step("ladder and tape rendered")

        if app.invoke("disconnect") != ("ok", None):
            fail("disconnect failed")
        wait_for("status text Disconnected", lambda: app.text("status-text") == "Disconnected")
        wait_for("the title back to Depthboard", lambda: '"Depthboard"' in app.window_titles())
        step("disconnected: title Depthboard")

        log = app.log_text()
        for line in ("INFO ladderline::ws_client: L2 WS connected, subscribed to AAPL",
                     "INFO ladderline_gui: LULD WS disconnected"):
            if line not in log:
                fail(f"log line missing: {line}")
        step("log lines present")
        app.close_window()


if __name__ == "__main__":
    sys.exit(main())
