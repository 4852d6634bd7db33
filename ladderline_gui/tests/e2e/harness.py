"""Drives the real `ladderline` window through WebKitWebDriver (run under Xvfb).

Every step is logged with a timestamp so that a failure in CI says which step broke: the
driver did not start, the window never appeared, or the page never answered.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver

T0 = time.monotonic()


def step(text):
    print(f"[e2e {time.monotonic() - T0:7.2f}s] {text}", flush=True)


def fail(text):
    step(f"FAILED: {text}")
    raise AssertionError(text)


def wait_for(what, probe, timeout=20.0, interval=0.1):
    """Polls `probe` until it returns a truthy value; fails with `what` on timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = probe()
            if last:
                return last
        except Exception as e:  # the page may still be loading
            last = e
        time.sleep(interval)
    fail(f"timed out waiting for {what} (last: {last!r})")


def arguments(sim=True, artifacts=False):
    """The command line every check takes: the program, the simulator, a screenshot folder."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    if sim:
        parser.add_argument("--sim", required=True)
    if artifacts:
        parser.add_argument("--artifacts", default=None,
                            help="directory for the screenshots (default: a temporary one)")
    return parser.parse_args()


def program_pid(binary):
    """The running program: the process whose executable is `binary` (None when there is none)."""
    target = os.path.realpath(binary)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == target:
                return int(pid)
        except OSError:
            continue
    return None


class App:
    """One run of the program under WebDriver, with its own HOME and captured log."""

    def __init__(self, binary, args=(), home=None, env=None, page_load_strategy=None):
        # WebKitWebDriver waits for ever on a browser binary that cannot start.
        if not os.access(binary, os.X_OK):
            fail(f"no program to start at {binary}")
        self.dir = tempfile.mkdtemp(prefix="ladderline-e2e-")
        self.home = home or os.path.join(self.dir, "home")
        os.makedirs(self.home, exist_ok=True)
        self.status_file = os.path.join(self.dir, "exit-status")
        self.log_file = os.path.join(self.dir, "program.log")
        wrapper = os.path.join(self.dir, "run-ladderline")
        # WebKitWebDriver starts the browser binary itself; the wrapper records its exit status.
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f'"{os.path.abspath(binary)}" "$@"\n'
                    f'echo $? > "{self.status_file}"\n')
        os.chmod(wrapper, 0o755)

        os.environ.update({"LADDERLINE_AUTOMATION": "1", "HOME": self.home, "NO_COLOR": "1"})
        os.environ.update(env or {})
        driver_path = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
        step(f"starting WebKitWebDriver ({driver_path}) for {binary} {' '.join(args)}")
        # No browserName: WebKitWebDriver would match it against its own default browser.
        capabilities = {"webkitgtk:browserOptions": {"binary": wrapper, "args": list(args)}}
        # "none": a navigation command returns at once instead of waiting for a load that the
        # window may refuse to start.
        if page_load_strategy:
            capabilities["pageLoadStrategy"] = page_load_strategy
        try:
            # One kept-alive connection: WebKitWebDriver keeps every connection the client
            # closes open on its side (CLOSE-WAIT), and a long run that polls the page many
            # times a second used up its 20,000 descriptors and hung.
            self.driver = webdriver.WebKitGTK(executable_path=driver_path,
                                              desired_capabilities=capabilities,
                                              service_log_path=self.log_file, keep_alive=True)
        except Exception as e:
            self.dump_log()
            fail(f"driver did not start a session: {e}")
        step("session started: the window is up")

    def invoke(self, name, args=None, timeout=10):
        """Calls the page API from inside the page; returns ('ok', result) or ('err', text)."""
        self.driver.set_script_timeout(timeout)
        out = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.ladderline.invoke(arguments[0], arguments[1])"
            "  .then((r) => done(['ok', JSON.stringify(r)]), (e) => done(['err', e]));",
            name, args if args is not None else {})
        # The result travels as JSON text: WebDriver's own transport does not keep key order.
        return (out[0], json.loads(out[1])) if out[0] == "ok" else tuple(out)

    def text(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]);"
            "return e ? (e.value !== undefined && e.tagName === 'INPUT' ? e.value : e.textContent) : null;",
            element_id)

    def log_text(self):
        try:
            with open(self.log_file) as f:
                return f.read()
        except OSError:
            return ""

    def dump_log(self):
        step("program and driver log follows")
        sys.stdout.write(self.log_text())
        sys.stdout.flush()

    def exit_status(self, timeout=15):
        def read():
            try:
                with open(self.status_file) as f:
                    return f.read().strip() or None
            except OSError:
                return None
        return int(wait_for("the program to exit", read, timeout))

    def window_titles(self):
        out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        return out

    def screenshot(self, path, title):
        """Saves the X window named `title` as PNG (WebDriver's own screenshot hangs here)."""
        m = re.search(r'^\s*(0x[0-9a-f]+) "' + re.escape(title) + '"', self.window_titles(), re.M)
        if not m:
            fail(f"no window titled {title!r} to take a screenshot of")
        subprocess.run(["import", "-window", m.group(1), path], check=True, timeout=30)

    def close_window(self):
        """Asks the page to close the window; the program must then exit with status 0."""
        try:
            self.driver.execute_script("window.ladderline.invoke('close_window');")
        except Exception as e:  # the window may go before WebDriver answers
            step(f"(WebDriver lost the window while answering: {type(e).__name__})")
        status = self.exit_status()
        if status != 0:
            fail(f"exit status {status}")
        step("program exited with status 0")

    def quit(self):
        """Ends the session and removes the run's directory (HOME, log): read them before."""
        try:
            self.driver.quit()
        except Exception:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


class Page:
    """The page in the program's window titled `title`: scripts, size and screenshots."""

    def __init__(self, app, title):
        self.app = app
        self.driver = app.driver
        self.title = title

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def resize(self, width, height):
        self.driver.set_window_size(width, height)
        wait_for(f"the window at {width}x{height}",
                 lambda: self.js("return [innerWidth, innerHeight]") == [width, height])
        time.sleep(0.3)  # a frame drawn at the new size

    def screenshot(self, directory, name):
        path = os.path.join(directory, name)
        self.app.screenshot(path, self.title)
        step(f"screenshot saved: {path}")
        return path


def start_simulator(binary, *args):
    """Starts ladderline-relay-sim on a free WebSocket port; returns (process, port, log lines).

    Its output keeps being read (into the returned list) so that the pipe never fills.
    """
    step(f"starting the relay simulator {binary} {' '.join(args)}")
    proc = subprocess.Popen([binary, "--ws-port", "0", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        m = re.match(r"ws_port=(\d+)", line)
        if m:
            log = []
            threading.Thread(target=lambda: log.extend(proc.stdout), daemon=True).start()
            step(f"simulator listening on port {m.group(1)}")
            return proc, int(m.group(1)), log
    proc.kill()
    fail("the relay simulator did not print its port")


class Run:
    """One e2e run's teardown in one place, used as `with Run(...) as run:`.

    On failure: the program's log, then every `on_failure` dump. Always: the program ends,
    then every `cleanup` (the last added first), then the work directory goes. "PASSED" is
    printed only when the body finished.
    """

    def __init__(self, work_prefix=None):
        self.work = tempfile.mkdtemp(prefix=work_prefix) if work_prefix else None
        self.app = None
        self._dumps = []
        self._cleanups = []

    def start_app(self, *args, **kwargs):
        self.app = App(*args, **kwargs)
        return self.app

    def start_simulator(self, binary, *args):
        """start_simulator, stopped at the end of the run; its log is shown on failure."""
        proc, port, log = start_simulator(binary, *args)
        self.cleanup(lambda: (proc.kill(), proc.wait()))

        def dump():
            step("simulator log follows")
            sys.stdout.write("".join(log))
            sys.stdout.flush()
        self.on_failure(dump)
        return port

    def on_failure(self, dump):
        self._dumps.append(dump)

    def cleanup(self, action):
        self._cleanups.append(action)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            if kind is not None:
                if self.app:
                    self.app.dump_log()
                for dump in self._dumps:
                    dump()
        finally:
            if self.app:
                self.app.quit()
            for action in reversed(self._cleanups):
                action()
            if self.work:
                shutil.rmtree(self.work, ignore_errors=True)
        if kind is None:
            step("PASSED")
        return False


def shown_top_level_windows():
    """Ids of the screen's top-level X windows that are mapped and viewable.

    Menus and other pop-ups are top-level windows of their own; a new one in this set after a
    click is a pop-up that the click opened.
    """
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                          timeout=30).stdout
    shown = set()
    for wid in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True,
                              timeout=30).stdout
        if "Map State: IsViewable" in info:
            shown.add(wid)
    return shown


def shown_window(title):
    """The id of the shown X window named `title`, or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                            f"^{re.escape(title)}$"], capture_output=True, text=True, timeout=30)
    ids = found.stdout.split()
    return ids[0] if ids else None


def window_rect(title):
    """(width, height, x, y) of the shown X window named `title`, or None when there is none.

    Under Xvfb there is no window manager: a top-level window's place is its own.
    """
    wid = shown_window(title)
    if wid is None:
        return None
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True,
                          timeout=30).stdout
    fields = dict(re.findall(r"^\s*(Width|Height|Absolute upper-left [XY]):\s+(-?\d+)", info,
                             re.M))
    if len(fields) != 4:
        return None
    return (int(fields["Width"]), int(fields["Height"]), int(fields["Absolute upper-left X"]),
            int(fields["Absolute upper-left Y"]))


def window_geometry(title):
    """(width, height) of the X window named `title`, or None when there is none."""
    rect = window_rect(title)
    return rect[:2] if rect else None


def xdotool(*args):
    """Real X input and window requests (XTEST): what a user's keyboard and mouse send, through
    the window to the view, unlike WebDriver's input, which WebKit hands the view directly."""
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, check=True,
                          timeout=30).stdout


def focus_window(title):
    """Gives the X window named `title` the keyboard focus and the pointer; returns its id."""
    wid = wait_for(f"a shown X window named {title!r}", lambda: shown_window(title))
    xdotool("windowfocus", wid)
    xdotool("mousemove", "--window", wid, "100", "100")
    return wid
