"""The window stays on the app's own page: WebDriver, a script and a link try to take the view to a
data: page and to a file: page that reach for the page API and the command channel, and every
attempt is refused. The saved settings (with the API key) are neither read nor changed.
"""

import json
import os
import shutil
import sys
import tempfile
import time
import urllib.parse

from harness import Run, arguments, fail, step, wait_for

ORIGINAL = {"remote": "ws://127.0.0.1:9/api/ws/l2", "api_key": "origin-test-key",
            "protocol": "ws", "quic_url": "quic://127.0.0.1:9"}

# Loaded anywhere, this page tries both ways to reach the backend: the page API, and the message
# channel underneath it (which every page in the view can see), with a save that would overwrite
# the settings file.
HOSTILE = """<!doctype html><meta charset="utf-8"><title>hostile</title><script>
window.__hostile = {api: typeof window.ladderline, replies: []};
const save = {cmd: 'save_settings',
              args: {remote: 'ws://hostile.invalid/', apiKey: '', protocol: 'ws', quicUrl: ''}};
const note = (how) => (r) => window.__hostile.replies.push(how + ' ' + r);
try {
  window.webkit.messageHandlers.ladderline.postMessage(JSON.stringify(save))
    .then(note('ok'), note('err'));
  window.webkit.messageHandlers.ladderline.postMessage(JSON.stringify({cmd: 'get_settings'}))
    .then(note('ok'), note('err'));
} catch (e) { window.__hostile.replies.push('throw ' + e); }
if (window.ladderline) window.ladderline.invoke(save.cmd, save.args).then(note('ok'), note('err'));
</script>"""


def main():
    binary = arguments(sim=False).binary

    scratch = tempfile.mkdtemp(prefix="ladderline-origin-")
    home = os.path.join(scratch, "home")
    settings_dir = os.path.join(home, ".config", "tidewell")
    os.makedirs(settings_dir)
    settings_path = os.path.join(settings_dir, "ladderline-gui.json")
    with open(settings_path, "w") as f:
        json.dump(ORIGINAL, f)
    with open(settings_path, "rb") as f:
        settings_bytes = f.read()
    hostile_file = os.path.join(scratch, "hostile.html")
    with open(hostile_file, "w") as f:
        f.write(HOSTILE)
    file_url = "file://" + hostile_file
    data_url = "data:text/html," + urllib.parse.quote(HOSTILE)

    with Run() as run:
        run.cleanup(lambda: shutil.rmtree(scratch, ignore_errors=True))
        # WebDriver would wait for ever on a load that the window refuses to start.
        app = run.start_app(binary, home=home, page_load_strategy="none")
        wait_for("the page API", lambda: app.driver.execute_script(
            "return location.href.startsWith('app://main/') && typeof window.ladderline;")
            == "object")
        step("the app's page is up with its API")

        def by_webdriver(url):
            try:
                app.driver.get(url)
            except Exception as e:  # a refused load may end the command with an error
                step(f"(WebDriver: {type(e).__name__})")

        def by_script(url):
            app.driver.execute_script("window.location.href = arguments[0];", url)

        def by_link(url):
            app.driver.execute_script(
                "const a = document.createElement('a'); a.href = arguments[0];"
                "document.body.appendChild(a); a.click(); a.remove();", url)

        def by_new_window(url):
            app.driver.execute_script(
                "const a = document.createElement('a'); a.href = arguments[0];"
                "a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove();"
                "window.open(arguments[0]);", url)

        attempts = [(how, name, url)
                    for name, url in (("data:", data_url), ("file:", file_url))
                    for how in (by_webdriver, by_script, by_link, by_new_window)]
        for how, name, url in attempts:
            what = f"{how.__name__} to a {name} page"
            step(f"trying {what}")
            how(url)
            # A navigation that is let through lands within a moment; give it time to.
            time.sleep(1.5)
            here = app.driver.execute_script("return location.href;")
            if not here.startswith("app://main/"):
                landed = app.driver.execute_script("return window.__hostile || null;")
                with open(settings_path, "rb") as f:
                    changed = f.read() != settings_bytes
                fail(f"{what} was not refused: the view shows {here[:80]!r}; there the page "
                     f"saw {landed!r}, settings file changed: {changed}")
            if len(app.driver.window_handles) != 1:
                fail(f"{what} opened another window: {app.driver.window_handles}")
            if app.invoke("get_state")[0] != "ok":
                fail(f"the app's page no longer answers after {what}")
            step(f"refused: still on {here}")

        with open(settings_path, "rb") as f:
            if f.read() != settings_bytes:
                fail("the settings file was changed")
        got = app.invoke("get_settings")
        want = {"remote": ORIGINAL["remote"], "api_key": ORIGINAL["api_key"],
                "protocol": ORIGINAL["protocol"], "quic_url": ORIGINAL["quic_url"]}
        if got != ("ok", want):
            fail(f"settings in memory changed: {got!r}")
        step("settings unchanged, in the file and in memory")

        log = app.log_text()
        for line in ('WARN ladderline_gui::shell: Refused navigation to "data:text/html,',
                     f'WARN ladderline_gui::shell: Refused navigation to "{file_url}"'):
            if line not in log:
                fail(f"log line missing: {line}")
        step("refusals logged")

        app.close_window()


if __name__ == "__main__":
    sys.exit(main())
