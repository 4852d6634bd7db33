"""The real program in a real window: start-up, page API, CSP, window title and close."""

import json
import sys

from harness import Run, arguments, fail, step, wait_for


def main():
    binary = arguments(sim=False).binary

    # No symbol: this test is about the shell, not the relay.
    with Run() as run:
        app = run.start_app(binary, args=["--depth", "33", "--ibkr-rows", "7"])
        step("waiting for the page to show the get_state result")
        wait_for("depth 33 from get_state in #depth-value", lambda: app.text("depth-value") == "33")
        step("page answered: depth-value shows 33")

        ok, state = app.invoke("get_state")
        expected = {"symbol": None, "connected": False, "depth": 33, "ibkr_rows": 7,
                    "company_info": None, "stats_visible": True, "always_on_top": False}
        if ok != "ok" or state != expected:
            fail(f"get_state gave {ok} {json.dumps(state)}")
        # Key order is part of the result's contract.
        if list(state.keys()) != list(expected.keys()):
            fail(f"get_state key order {list(state.keys())}")

        for name, args, text in [
            ("no_such_command", {}, "unknown command `no_such_command`"),
            ("set_depth", {}, "command `set_depth` missing required argument `depth`"),
            ("set_depth", {"depth": -1},
             "invalid args `depth` for command `set_depth`: expected a non-negative integer"),
            ("set_stats_visible", {"visible": "yes"},
             "invalid args `visible` for command `set_stats_visible`: expected a boolean"),
        ]:
            got = app.invoke(name, args)
            if got != ("err", text):
                fail(f"{name} {args}: expected rejection {text!r}, got {got!r}")
        step("rejections carry the shell's error texts")

        if app.invoke("set_depth", {"depth": 3}) != ("ok", None):
            fail("set_depth 3 failed")
        if app.invoke("get_state")[1]["depth"] != 10:
            fail("set_depth 3 did not store 10")

        title = app.driver.title
        if title != "Depthboard":
            fail(f"document title {title!r}")
        wait_for("a window titled Depthboard", lambda: '"Depthboard"' in app.window_titles())
        step("window title is Depthboard")

        app.driver.execute_script(
            "const s = document.createElement('script');"
            "s.textContent = 'window.__inline_ran = true;';"
            "document.body.appendChild(s);")
        if app.driver.execute_script("return window.__inline_ran === true;"):
            fail("an injected inline script ran despite the content-security policy")
        csp = app.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('index.html').then((r) => done(r.headers.get('Content-Security-Policy')),"
            "                         (e) => done('fetch failed: ' + e));")
        if csp != "default-src 'self'; style-src 'self' 'unsafe-inline';":
            fail(f"CSP header {csp!r}")
        step("content-security policy holds (header and inline script refused)")

        step("invoking close_window")
        app.close_window()

        log = app.log_text()
        if "INFO ladderline_gui: Starting Ladderline GUI (" not in log:
            fail("start-up log line missing")
        step("start-up line logged")


if __name__ == "__main__":
    sys.exit(main())
