"""The window at its smallest, default and a large size, against a relay with wide numbers.

The relay plays a book whose prices and sizes are as wide as the page promises to show
("1234.56", "123456"), a tape with the same, and statistics. At each size the toolbar's
status and gear must lie inside the window, no number in the ladder, inside market,
statistics or tape may be cut, and at the large size each size must stay near its price.
The show-key button must draw its icon without any emoji or symbol font (bare Xvfb has
none). Screenshots of every size and of the blue/orange palette are left as artifacts.
"""

import argparse
import json
import os
import sys
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from harness import Page, Run, fail, step, wait_for

SYMBOL = "WIDE"
TITLE = f"{SYMBOL} \u2014 Depthboard"
LEVELS = 12
EXCHANGES = ["NSDQ", "ARCA", "MEMX", "BATS"]
# The largest distance, in CSS pixels, from the end of a bid size to the start of its price
# on the large window: the ladder stops growing instead of spreading its columns.
MAX_SIZE_PRICE_GAP = 200


def script_lines():
    bids, asks = [], []
    for i in range(LEVELS):
        # Two exchanges on each level, so that sub-rows (no price) are measured as well.
        for j in range(2):
            size = 123456 - 1111 * (i + j)
            bids.append([len(bids), "bid", round(1234.56 - 0.01 * i, 2), size,
                         EXCHANGES[(i + j) % 4]])
            asks.append([len(asks), "ask", round(1234.58 + 0.01 * i, 2), size,
                         EXCHANGES[(i + j + 1) % 4]])
    lines = [{"expect": {"action": "subscribe", "symbol": SYMBOL}, "timeout_ms": 20000},
             {"type": "snapshot", "symbol": SYMBOL, "bids": bids, "asks": asks},
             {"type": "contract_info", "symbol": SYMBOL, "long_name": "Wide Numbers Holdings",
              "industry": "Testing", "category": "Layout"}]
    for k, (price, size) in enumerate([(1234.56, 123456), (1234.58, 100), (1234.57, 99999),
                                       (1234.57, 5), (1234.55, 123456)] * 4):
        lines.append({"type": "trade", "symbol": SYMBOL, "time": f"09:30:{k:02d}",
                      "price": price, "size": size, "exchange": EXCHANGES[k % 4]})
    lines.append({"type": "rt_volume", "symbol": SYMBOL, "total_volume": 123456789.0,
                  "vwap": 1234.56})
    # The book's first entry written again as it stands: each brings a depth update (which
    # carries the volume) without changing the book, and one a second keeps the feed live (a
    # silent relay dims the book).
    same = {"type": "depth", "symbol": SYMBOL, "position": 0, "operation": 1, "side": "bid",
            "price": bids[0][2], "size": bids[0][3], "exchange": bids[0][4]}
    lines.append(same)
    for _ in range(300):
        lines += [{"sleep_ms": 1000}, same]
    lines.append({"sleep_ms": 600000})
    return "\n".join(json.dumps(line) for line in lines) + "\n"


# Every number cell and text whose content a box could cut: [what, scrollWidth, clientWidth].
CLIPPED = """
const cut = [];
const check = (what, e) => {
  if (e.scrollWidth > e.clientWidth) cut.push([what + ' ' + JSON.stringify(e.textContent),
                                               e.scrollWidth, e.clientWidth]);
};
document.querySelectorAll('#book-body td').forEach((e) => check('ladder', e));
document.querySelectorAll('#tas-body td').forEach((e) => check('tape', e));
for (const id of ['tob-bid', 'tob-spread', 'tob-ask', 'stat-pressure', 'stat-zscore',
                  'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap', 'stats-bar', 'volume-bar',
                  'luld-bar', 'footer'])
  check(id, document.getElementById(id));
// A value pushed out of its bar is hidden without being cut itself.
for (const id of ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol',
                  'stat-vwap']) {
  const e = document.getElementById(id);
  const r = e.getBoundingClientRect();
  const bar = e.closest('#stats-bar, #volume-bar').getBoundingClientRect();
  if (r.right > bar.right + 0.5 || r.bottom > bar.bottom + 0.5)
    cut.push([id + ' outside its bar', r.right, bar.right]);
}
return cut;
"""

# Toolbar parts that must stay in view: [id, left, top, right, bottom, shown]. The feed badge
# counts only as far as its box (which cuts the reason first) leaves it in view.
IN_VIEW = """
const info = document.getElementById('feed-info');
const infoShown = getComputedStyle(info).display !== 'none';
return ['settings-btn', 'status-text', 'feed-badge', 'connect-btn', 'symbol-input'].map((id) => {
  const e = document.getElementById(id);
  const r = e.getBoundingClientRect();
  const right = id === 'feed-badge' && r.right > info.getBoundingClientRect().right + 0.5 ?
      Infinity : r.right;
  return [id, r.left, r.top, right, r.bottom, id === 'feed-badge' ? infoShown : true];
});
"""

# From the end of the first bid size to the start of its price, in CSS pixels.
SIZE_PRICE_GAP = """
const row = document.querySelector('#book-body tr');
const textRect = (td) => {
  const range = document.createRange();
  range.selectNodeContents(td);
  return range.getBoundingClientRect();
};
return textRect(row.cells[2]).left - textRect(row.cells[0]).right;
"""



def check_size(page, width, height):
    page.resize(width, height)
    for id_, left, top, right, bottom, shown in page.js(IN_VIEW):
        if not shown:
            continue
        if left < 0 or top < 0 or right > width + 0.5 or bottom > height + 0.5 or right <= left:
            fail(f"#{id_} at ({left}, {top})-({right}, {bottom}) is not inside {width}x{height}")
    cut = page.js(CLIPPED)
    if cut:
        fail(f"at {width}x{height} cut: {cut}")
    rows = page.js("return [...document.querySelectorAll('#book-body tr')]"
                   ".filter((tr) => tr.getBoundingClientRect().bottom <= innerHeight).length")
    if rows < 2:
        fail(f"at {width}x{height} only {rows} ladder rows are in view")
    step(f"{width}x{height}: toolbar in view, nothing cut, {rows} ladder rows in view")


def read_ppm(path):
    """(width, height, 8-bit RGB bytes) of a binary PPM of 8 or 16 bits as ImageMagick writes it."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] not in (b"255", b"65535"):
        fail(f"{path} is not a binary RGB PPM")
    pixels = data[at + 1:]
    if fields[3] == b"65535":
        pixels = pixels[0::2]  # the high byte of each big-endian sample
    return int(fields[1]), int(fields[2]), pixels


def check_key_icon(page, shots):
    """The show-key button, cut from a screenshot of the window, has pixels of its icon."""
    page.driver.find_element(By.ID, "settings-btn").click()
    wait_for("the settings dialog", lambda: page.js(
        "return getComputedStyle(document.getElementById('settings-overlay')).display") == "flex")
    time.sleep(0.3)
    left, top, width, height, inner_w, inner_h = page.js(
        "const r = document.getElementById('apikey-toggle').getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height, innerWidth, innerHeight]"
        ".map((v) => v * devicePixelRatio);")
    path = os.path.join(shots, "layout_key_button.ppm")
    page.app.screenshot(path, TITLE)
    shot_w, shot_h, pixels = read_ppm(path)
    # The web view fills the window's lower part when the window has anything above it.
    dx, dy = shot_w - inner_w, shot_h - inner_h

    def bright(x0, y0, x1, y1):
        """The light pixels (the icon is drawn in the light text colour) in a box."""
        found = 0
        for y in range(int(y0 + dy), int(y1 + dy)):
            for x in range(int(x0 + dx), int(x1 + dx)):
                at = (y * shot_w + x) * 3
                found += sum(pixels[at:at + 3]) > 3 * 128
        return found

    inside = bright(left + 1, top + 1, left + width - 1, top + height - 1)
    # The eye's pupil fills the middle; the empty box a missing glyph leaves is hollow there.
    cx, cy = left + width / 2, top + height / 2
    middle = bright(cx - 2, cy - 2, cx + 2, cy + 2)
    if not inside or not middle:
        fail(f"the show-key button shows no icon ({inside} light pixels, {middle} in the middle)")
    os.remove(path)
    step(f"show-key button draws its icon ({inside} light pixels, {middle} in the middle)")


def check_palette(page, shots):
    """The blue/orange palette applies from the dialog at once, with or without the backend."""
    Select(page.driver.find_element(By.ID, "settings-palette")).select_by_value("blue-orange")
    wait_for("the blue/orange palette", lambda: page.js(
        "return document.body.dataset.palette") == "blue-orange")
    bid = page.js("return getComputedStyle(document.getElementById('tob-bid')).color")
    if bid != "rgb(77, 163, 255)":
        fail(f"the inside bid is {bid} in the blue/orange palette")
    page.driver.find_element(By.ID, "settings-cancel").click()
    wait_for("the dialog closed", lambda: page.js(
        "return getComputedStyle(document.getElementById('settings-overlay')).display")
        == "none")
    time.sleep(0.3)
    page.screenshot(shots, "layout_blue_orange.png")


def check_copy_tape(page):
    """A right click on the tape opens the page's menu; "Copy tape" reaches the clipboard."""
    row = page.driver.find_element(By.CSS_SELECTOR, "#tas-body tr")
    ActionChains(page.driver).context_click(row).perform()
    wait_for("the copy menu", lambda: page.js(
        "return document.getElementById('copy-menu').className") == "open")
    inside = page.js("const r = document.getElementById('copy-menu').getBoundingClientRect();"
                     "return r.left >= 0 && r.top >= 0 && r.right <= innerWidth"
                     "  && r.bottom <= innerHeight;")
    if not inside:
        fail("the copy menu is not inside the window")
    page.driver.find_element(By.ID, "copy-tape").click()
    wait_for("the menu closed", lambda: page.js(
        "return document.getElementById('copy-menu').className") == "")
    # Pasted into the symbol field, which keeps the text on one line.
    field = page.driver.find_element(By.ID, "symbol-input")
    field.clear()
    field.click()
    ActionChains(page.driver).key_down(Keys.CONTROL).send_keys("v").key_up(Keys.CONTROL).perform()
    want = ["Time\tPrice\tSize\tExch", "09:30:19\t1234.55\t123456\tBATS",
            "09:30:00\t1234.56\t123456\tNSDQ"]
    pasted = wait_for("the pasted tape", lambda: (
        lambda v: v if all(w in v for w in want) else None)(app_value(page, "symbol-input")))
    step(f"Copy tape: the clipboard holds the tape ({len(pasted)} characters on one line)")


def app_value(page, element_id):
    return page.js("return document.getElementById(arguments[0]).value", element_id)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--artifacts", default=None,
                        help="directory for the screenshots (default: a temporary one)")
    args = parser.parse_args()

    with Run("ladderline-layout-e2e-") as run:
        script = os.path.join(run.work, "wide.jsonl")
        with open(script, "w") as f:
            f.write(script_lines())
        port = run.start_simulator(args.sim, "--script", script)
        app = run.start_app(args.binary,
                            args=["--remote", f"ws://127.0.0.1:{port}/api/ws/l2", "--depth", "10"])
        page = Page(app, TITLE)
        shots = args.artifacts or run.work
        os.makedirs(shots, exist_ok=True)

        wait_for("the focus in the symbol field", lambda: page.js(
            "return document.activeElement === document.getElementById('symbol-input')"))
        page.driver.find_element(By.ID, "symbol-input").send_keys(SYMBOL.lower() + Keys.ENTER)
        wait_for("the ladder", lambda: page.js(
            "return document.querySelectorAll('#book-body tr').length") >= 2 * 10)
        wait_for("the tape", lambda: page.js(
            "return document.querySelectorAll('#tas-body tr').length") == 20)
        wait_for("the inside market", lambda: app.text("tob-bid") == "1234.56")
        wait_for("volume and VWAP", lambda: app.text("stat-vwap") == "1234.56")
        wait_for("the feed live", lambda: page.js("return document.body.dataset.feed") == "live")
        step("book, tape, inside market and statistics shown")

        check_size(page, 500, 300)
        page.screenshot(shots, "layout_small.png")
        check_size(page, 640, 400)  # where the toolbar is about to wrap
        check_size(page, 760, 450)
        page.screenshot(shots, "layout_default.png")
        tape_width = page.js("return document.getElementById('tas-panel').offsetWidth")
        if tape_width != 240:
            fail(f"the tape is {tape_width} px wide at the default size")
        check_size(page, 1920, 1080)
        gap = page.js(SIZE_PRICE_GAP)
        if not 0 < gap <= MAX_SIZE_PRICE_GAP:
            fail(f"at 1920x1080 the first bid size ends {gap} px before its price")
        step(f"1920x1080: the first bid size ends {gap:.0f} px before its price")
        page.screenshot(shots, "layout_large.png")

        page.resize(760, 450)
        check_key_icon(page, shots)
        check_palette(page, shots)
        check_copy_tape(page)


if __name__ == "__main__":
    sys.exit(main())
