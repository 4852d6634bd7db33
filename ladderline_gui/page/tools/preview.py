#!/usr/bin/python3
"""Shows the page in WebKitGTK without the backend and saves a screenshot.

A stand-in page API (injected before the page's script runs) answers the commands with
canned results and lets this tool push synthetic events; the page is loaded from the source
tree over file://. For checking layout and style; the real program is tested end to end
elsewhere.

Usage (needs an X display; under xvfb-run it works headless):
  xvfb-run -a -s "-screen 0 1024x768x24" ladderline_gui/page/tools/preview.py OUT.png [--dialog]
Needs Debian's python3-gi with the WebKit2 4.1 typelib and ImageMagick's `import` for the shot.
"""

import argparse
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "index.html")
WIDTH, HEIGHT = 760, 450

FAKE_API = r"""
(function () {
  const listeners = {};
  const results = {
    get_state: {symbol: 'ABAT', connected: true, depth: 15, ibkr_rows: 10,
      company_info: {long_name: 'Acme Battery Technologies Inc', industry: 'Industrials',
                     category: 'Electrical Equipment'},
      stats_visible: true, always_on_top: false},
    get_settings: {remote: 'wss://api.tidewell.example/api/ws/l2', api_key: 'key',
                   protocol: 'ws', quic_url: ''},
  };
  window.ladderline = {
    invoke(name, args) { return Promise.resolve(name in results ? results[name] : null); },
    listen(name, callback) { listeners[name] = callback; return () => delete listeners[name]; },
  };
  window.previewEmit = (name, payload) => listeners[name](payload);
})();
"""

SAMPLE_EVENTS = r"""
(function () {
  const names = ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX', 'MEMX', ''];
  function side(best, step, seed) {
    const levels = [];
    for (let i = 0; i < 15; i += 1) {
      const exchanges = [];
      for (let j = 0; j < 3 + ((i + seed) % 4); j += 1) {
        exchanges.push([names[(i * 3 + j + seed) % 7], 100 * (1 + ((i * 7 + j * 13 + seed) % 20))]);
      }
      levels.push({price: Math.round((best + step * i) * 100) / 100, total_size: 0, exchanges});
    }
    return levels;
  }
  previewEmit('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws'});
  previewEmit('depth-update', {bids: side(12.5, -0.01, 0), asks: side(12.52, 0.01, 1),
    spread: 0.02, best_bid: 12.5, best_ask: 12.52, update_count: 1234, pressure: 1.12,
    pressure_z: 1.4, cumulative_delta: -0.8, upticks: 8, downticks: 4,
    total_volume: 1250000, vwap: 12.4567});
  previewEmit('luld-connection-status', {connected: true});
  previewEmit('luld-update', {symbol: 'ABAT', limit_up: 13.75, limit_down: 11.25, indicator: null});
  [12.5, 12.51, 12.51, 12.5, 12.49, 12.52].forEach((price, i) => previewEmit('trade-update',
    {time: '09:30:0' + i, price, size: 100 * (i + 1), exchange: i === 3 ? '' : 'NSDQ'}));
  previewEmit('depth-status', 'Sequence gap: book resynchronising');
  if (OPEN_DIALOG) document.dispatchEvent(new KeyboardEvent('keydown', {key: ',', ctrlKey: true}));
})();
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="PNG file to write")
    parser.add_argument("--dialog", action="store_true", help="open the settings dialog")
    args = parser.parse_args()

    window = Gtk.Window()
    window.set_default_size(WIDTH, HEIGHT)
    window.set_decorated(False)
    window.move(0, 0)
    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript.new(
        FAKE_API, WebKit2.UserContentInjectedFrames.TOP_FRAME,
        WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(content)
    view.get_settings().set_allow_file_access_from_file_urls(True)
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    window.add(view)
    window.show_all()
    status = {"code": 1}

    def shoot():
        subprocess.run(["import", "-window", "root", "-crop", f"{WIDTH}x{HEIGHT}+0+0", args.out],
                       check=True)
        print(args.out)
        status["code"] = 0
        Gtk.main_quit()
        return False

    def feed():
        script = SAMPLE_EVENTS.replace("OPEN_DIALOG", "true" if args.dialog else "false")
        view.evaluate_javascript(script, -1, None, None, None,
                                 lambda v, r: GLib.timeout_add(500, shoot))
        return False

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(300, feed)

    def give_up():
        print("preview: timed out", file=sys.stderr)
        Gtk.main_quit()
        return False

    view.connect("load-changed", on_load)
    view.load_uri("file://" + os.path.abspath(PAGE))
    GLib.timeout_add_seconds(30, give_up)
    Gtk.main()
    return status["code"]


if __name__ == "__main__":
    sys.exit(main())
