"""An application window, not a browser: no browser context menu, no history or reload keys,
zoom by keyboard, and the zoom and window size remembered in the view-preferences file from one
run to the next (same HOME). Xvfb has no window manager, so the window's place is not tested.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

from harness import (Run, arguments, fail, focus_window, shown_top_level_windows, step, wait_for,
                     window_geometry, window_rect, xdotool)

TITLE = "Depthboard"

# Records what reaches the page: the keys and the context-menu events.
RECORDER = """
window.__seen = {keys: [], menus: 0};
document.addEventListener('keydown', (e) => window.__seen.keys.push(e.key), true);
document.addEventListener('contextmenu', () => { window.__seen.menus += 1; }, true);
window.__marker = 'still here';
"""


def view_file(home):
    return os.path.join(home, ".config", "tidewell", "ladderline-view.json")


def read_view(home):
    try:
        with open(view_file(home)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def page_ready(app):
    """Waits for the page, starts recording what reaches it, and focuses the window."""
    wait_for("the page API", lambda: app.driver.execute_script("return !!window.ladderline;"))
    app.driver.execute_script(RECORDER)
    return focus_window(TITLE)


def seen(app):
    return app.driver.execute_script("return window.__seen;")


def press(*keys):
    """Types each key (xdotool names: "F5", "alt+Left", "ctrl+plus") on the focused window."""
    xdotool("key", "--delay", "50", *keys)


def inner_width(app):
    return app.driver.execute_script("return window.innerWidth;")


def no_browser_menu(app, wid):
    before = shown_top_level_windows()
    xdotool("mousemove", "--window", wid, "200", "200", "click", "3")
    wait_for("the page's contextmenu event", lambda: seen(app)["menus"] >= 1)
    # A menu would be mapped by now; give it time to show, then look for it.
    time.sleep(1.0)
    popups = shown_top_level_windows() - before
    if popups:
        fail(f"a right click opened pop-up window(s) {sorted(popups)}: WebKit's context menu")
    step("right click: the page got its contextmenu event, no pop-up window appeared")


def no_history_or_reload(app):
    press("F5", "alt+Left", "ctrl+r", "ctrl+shift+r", "ctrl+F5")
    # The page's own keys still arrive; once this one is seen, the ones before it were handled.
    press("x")
    wait_for("a plain key to reach the page", lambda: "x" in seen(app)["keys"])
    time.sleep(1.0)  # a reload or a history step would have replaced the document by now
    marker = app.driver.execute_script("return window.__marker || null;")
    if marker != "still here":
        fail(f"the page was reloaded or left (marker {marker!r})")
    keys = seen(app)["keys"]
    if {"F5", "ArrowLeft", "r", "R"} & set(keys):
        fail(f"a reload or history key reached the page: {keys}")
    step("F5, Alt+Left, Ctrl+R, Ctrl+F5: no reload, no history step, page state kept")


def zoom_in(app):
    before = inner_width(app)
    app.driver.execute_script("window.__seen.keys = [];")
    press("ctrl+plus")
    wait_for("Ctrl+plus to zoom the page in", lambda: inner_width(app) < before)
    press("x")
    wait_for("a plain key to reach the page", lambda: "x" in seen(app)["keys"])
    if "+" in seen(app)["keys"]:
        fail("Ctrl+plus reached the page as well as zooming the window")
    width = inner_width(app)
    if abs(width - round(before / 1.1)) > 2:
        fail(f"one zoom step took the page from {before} to {width} CSS pixels, not 110 %")
    step(f"Ctrl+plus: the page zoomed to 110 % ({before} -> {width} CSS pixels), key kept from it")
    wait_for("the zoom in the view-preferences file",
             lambda: (read_view(app.home) or {}).get("zoom") == 1.1)


def class_is_the_identifier(wid):
    """The desktop matches the window to its entry (StartupWMClass) by this."""
    wm_class = subprocess.run(["xprop", "-id", wid, "WM_CLASS"], capture_output=True, text=True,
                              timeout=30).stdout.strip()
    expected = 'WM_CLASS(STRING) = "com.tidewell.ladderline", "com.tidewell.ladderline"'
    if wm_class != expected:
        fail(f"window class {wm_class!r}")
    step("WM_CLASS is com.tidewell.ladderline")


# The page copies a selection (and the tape) with execCommand('copy') from its own menu.
COPY = """
let fired = 0;
const count = (e) => {
  fired += 1;
  e.clipboardData.setData('text/plain', 'a\tb');
  e.preventDefault();
};
document.addEventListener('copy', count);
const range = document.createRange();
range.selectNodeContents(document.body);
getSelection().removeAllRanges();
getSelection().addRange(range);
const done = document.execCommand('copy');
document.removeEventListener('copy', count);
getSelection().removeAllRanges();
return [done, fired];
"""


def page_can_copy(app):
    if app.driver.execute_script(COPY) != [True, 1]:
        fail("the page's execCommand('copy') was refused")
    step("the page's execCommand('copy') runs")


def main():
    binary = arguments(sim=False).binary

    with tempfile.TemporaryDirectory(prefix="ladderline-view-") as home:
        with Run() as run:
            app = run.start_app(binary, home=home)
            wid = page_ready(app)
            wait_for(f"a {TITLE} window of the default size",
                     lambda: window_geometry(TITLE) == (760, 450))
            class_is_the_identifier(wid)
            page_can_copy(app)
            no_browser_menu(app, wid)
            no_history_or_reload(app)
            zoom_in(app)
            if app.invoke("get_view_preferences") != ("ok", {"palette": "standard",
                                                              "ladder": "venues",
                                                              "large_trade": 0}):
                fail(f"get_view_preferences: {app.invoke('get_view_preferences')}")
            if app.invoke("set_palette", {"palette": "blue-orange"}) != ("ok", None):
                fail("set_palette blue-orange failed")
            step("palette set through the page API")

            xdotool("windowsize", wid, "900", "640")
            wait_for("the window at 900x640", lambda: window_geometry(TITLE) == (900, 640))
            step("window resized to 900x640")
            app.close_window()
            saved = read_view(home)
            # The window's saves keep the page's palette, and the other way round.
            if saved is None or (saved["zoom"], saved["width"], saved["height"],
                                 saved["palette"]) != (1.1, 900, 640, "blue-orange"):
                fail(f"view-preferences file after close: {saved}")
            step(f"saved on close: {saved}")

        with Run() as run:
            app = run.start_app(binary, home=home)
            page_ready(app)
            wait_for("the window at its remembered 900x640",
                     lambda: window_geometry(TITLE) == (900, 640))
            width = inner_width(app)
            if abs(width - round(900 / 1.1)) > 2:
                fail(f"restarted page is {width} CSS pixels wide: the 110 % zoom was not kept")
            if app.invoke("get_view_preferences") != ("ok", {"palette": "blue-orange",
                                                              "ladder": "venues",
                                                              "large_trade": 0}):
                fail(f"palette after restart: {app.invoke('get_view_preferences')}")
            step(f"restart: 900x640 at 110 % zoom ({width} CSS pixels), blue-orange palette")
            press("ctrl+0")
            wait_for("Ctrl+0 back to 100 %", lambda: inner_width(app) == 900)
            # The wheel: button 4 up, 5 down.
            xdotool("keydown", "ctrl", "click", "5", "click", "5", "keyup", "ctrl")
            wait_for("Ctrl+wheel down twice: 80 %", lambda: inner_width(app) == 1125)
            xdotool("keydown", "ctrl", "click", "4", "keyup", "ctrl")
            wait_for("Ctrl+wheel up: 90 %", lambda: inner_width(app) == 1000)
            app.close_window()
            if (read_view(home) or {}).get("zoom") != 0.9:
                fail(f"zoom after Ctrl+0, Ctrl+wheel and close: {read_view(home)}")
            step("Ctrl+0 back to 100 %, Ctrl+wheel to 80 % and 90 %, saved")

        # The place is kept when it is on the screen; values out of range are brought into it.
        with open(view_file(home), "w") as f:
            json.dump({"x": 120, "y": 90, "width": 100, "height": 50, "zoom": 9}, f)
        with Run() as run:
            app = run.start_app(binary, home=home)
            wid = page_ready(app)
            wait_for("the window at +120+90, at least 500x300",
                     lambda: window_rect(TITLE) == (500, 300, 120, 90))
            if abs(inner_width(app) - round(500 / 3)) > 2:
                fail(f"zoom 9 in the file: the page is {inner_width(app)} CSS pixels wide, "
                     "not at 300 %")
            xdotool("windowmove", wid, "200", "150")
            wait_for("the window moved to +200+150", lambda: window_rect(TITLE)[2:] == (200, 150))
            app.close_window()
            saved = read_view(home) or {}
            if (saved.get("x"), saved.get("y"), saved.get("zoom")) != (200, 150, 3.0):
                fail(f"place after a move and close: {saved}")
            step("remembered place used, size and zoom brought into range, a move saved")

        # A place on no monitor of this screen (one since unplugged): left to the window system.
        with open(view_file(home), "w") as f:
            json.dump({"x": 5000, "y": 90, "width": 640, "height": 480}, f)
        with Run() as run:
            app = run.start_app(binary, home=home)
            page_ready(app)
            wait_for("the window at 640x480 back on the screen",
                     lambda: window_rect(TITLE) == (640, 480, 0, 0))
            app.close_window()
            step("a place off the screen is not used")

        # A file that is not one JSON object: the defaults, said once in the log.
        with open(view_file(home), "w") as f:
            f.write('{"zoom": 2, "width": ')
        with Run() as run:
            app = run.start_app(binary, home=home)
            page_ready(app)
            wait_for("the default size", lambda: window_geometry(TITLE) == (760, 450))
            if inner_width(app) != 760:
                fail(f"broken file: page is {inner_width(app)} CSS pixels wide, not at 100 %")
            if app.log_text().count("is not one JSON object, using the defaults") != 1:
                fail("broken file: no single log line saying so")
            step("broken file: default size and zoom, one log line")
            app.close_window()


if __name__ == "__main__":
    sys.exit(main())
