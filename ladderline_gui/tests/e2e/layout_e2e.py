"""The window at its smallest, default and a large size, against a relay with wide numbers.

The relay plays a book whose prices and sizes are as wide as the page promises to show
("1234.56", "123456"), a tape with the same, and statistics. At each size the toolbar's
status and gear must lie inside the window, no number in the ladder, inside market,
statistics or tape may be cut, and at the large size each size must stay near its price.
The show-key button must draw its icon without any emoji or symbol font (bare Xvfb has
none). The compact ladder must show at least 15 levels a side at the default size, cut
nothing at any size, and come back after a restart. Screenshots of every size in both
ladder layouts and of the blue/orange palette are left as artifacts.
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

from harness import Page, Run, arguments, fail, step, wait_for

SYMBOL = "WIDE"
TITLE = f"{SYMBOL} \u2014 Depthboard"
LEVELS = 20
SIZE_SHARES = [1.0, 0.35, 0.7, 0.15, 0.5]
# Price levels a side the compact ladder shows at the default size.
MIN_COMPACT_LEVELS = 15
EXCHANGES = ["NSDQ", "ARCA", "MEMX", "BATS"]
# The largest distance, in CSS pixels, from the end of a bid size to the start of its price
# on the large window: the ladder stops growing instead of spreading its columns.
MAX_SIZE_PRICE_GAP = 200


def script_lines():
    bids, asks = [], []
    for i in range(LEVELS):
        # Two exchanges on each level, so that sub-rows (no price) are measured as well.
        for j in range(2):
            # The widest sizes at the best level, smaller ones below it, so that the size
            # bars differ.
            size = round((123456 - 1111 * (i + j)) * SIZE_SHARES[i % len(SIZE_SHARES)])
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
const stats = ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-last',
               'stat-change', 'stat-high', 'stat-low', 'stat-vol', 'stat-vwap'];
for (const id of ['tob-area', 'tob-bid-size', 'tob-bid', 'tob-spread', 'tob-ask', 'tob-ask-size',
                  ...stats,
                  'stats-bar', 'volume-bar', 'luld-bar', 'footer'])
  check(id, document.getElementById(id));
// A value pushed out of its bar is hidden without being cut itself.
for (const id of stats) {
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


# Ladder cells that do not stand under their header cell: [row, column, what differs]. The
# page places them absolutely at the header's places once it has measured the header.
MISPLACED = """
const head = document.getElementById('ladder-head');
const h = head.getBoundingClientRect();
const placed = document.getElementById('book-container').classList.contains('placed');
const off = [];
[...document.querySelectorAll('#book-body tr')].slice(0, 40).forEach((tr, r) => {
  const row = tr.getBoundingClientRect();
  [...tr.cells].forEach((td, c) => {
    const a = td.getBoundingClientRect();
    const b = head.cells[c].getBoundingClientRect();
    if (a.width === 0 && b.width === 0) return;  // a column the window is too narrow for
    if (Math.abs((a.left - row.left) - (b.left - h.left)) > 0.02 ||
        Math.abs(a.width - b.width) > 0.02 || Math.abs(a.top - row.top) > 0.02 ||
        Math.abs(a.height - row.height) > 0.02)
      off.push([r, c, [a.left - row.left, a.width], [b.left - h.left, b.width]]);
  });
});
return [placed, off.slice(0, 5)];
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
    placed, off = page.js(MISPLACED)
    if not placed or off:
        fail(f"at {width}x{height} ladder cells not under their header (placed: {placed}): {off}")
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


# Ladder rows wholly inside the ladder's scroller with a price on both sides.
FULL_LEVELS_IN_VIEW = """
const box = document.getElementById('book-container').getBoundingClientRect();
return [...document.querySelectorAll('#book-body tr')].filter((tr) => {
  const r = tr.getBoundingClientRect();
  return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 &&
      tr.cells[2].textContent !== '' && tr.cells[4].textContent !== '';
}).length;
"""


def read_view(home):
    try:
        with open(os.path.join(home, ".config", "tidewell", "ladderline-view.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def check_compact(page, shots, home):
    """The check box switches to one row per price: enough levels in view, nothing cut."""
    page.resize(760, 450)
    page.driver.find_element(By.ID, "compact-checkbox").click()
    wait_for("the compact ladder", lambda: page.js("return document.body.dataset.ladder")
             == "compact")
    wait_for("one row per price", lambda: page.js(
        "return document.querySelectorAll('#book-body tr').length") == LEVELS)
    levels = page.js(FULL_LEVELS_IN_VIEW)
    if levels < MIN_COMPACT_LEVELS:
        fail(f"the compact ladder shows {levels} levels a side at 760x450")
    step(f"compact: {levels} levels a side in view at 760x450")
    # Each bar's width in twentieths, from its cell's class.
    bars = page.js("return [...document.querySelectorAll('#book-body td.bid-size')]"
                   ".map((td) => td.className.split(' bar-')[1])")
    if bars[0] != "20" or not all(b is not None and 0 < int(b) <= 20 for b in bars[1:]):
        fail(f"bid size bars: {bars}")
    wait_for("the layout in the view file", lambda: (read_view(home) or {}).get("ladder")
             == "compact")
    check_size(page, 760, 450)
    page.screenshot(shots, "layout_compact_default.png")
    check_size(page, 500, 300)
    page.screenshot(shots, "layout_compact_small.png")
    check_size(page, 1920, 1080)
    page.screenshot(shots, "layout_compact_large.png")
    page.resize(760, 450)
    page.driver.find_element(By.ID, "compact-checkbox").click()
    wait_for("a row per venue again", lambda: page.js("return document.body.dataset.ladder")
             == "venues")


def check_compact_restored(run, binary, remote, home):
    """The key C switches to the compact ladder, which is back after a restart."""
    page = Page(run.app, TITLE)
    page.js("document.activeElement.blur()")
    ActionChains(page.driver).send_keys("c").perform()
    wait_for("the key C to the compact ladder", lambda: page.js(
        "return document.body.dataset.ladder") == "compact")
    wait_for("the view file", lambda: (read_view(home) or {}).get("ladder") == "compact")
    run.app.close_window()
    run.app.quit()
    app = run.start_app(binary, args=["--remote", remote], home=home)
    page = Page(app, TITLE)
    wait_for("the compact ladder after a restart", lambda: page.js(
        "return [document.body.dataset.ladder,"
        "  document.getElementById('compact-checkbox').checked]") == ["compact", True])
    step("restart: the compact ladder chosen with the key C is back")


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


# Selects ladder rows 2 to 7 whole (wide numbers on both sides, sub-rows among them).
SELECT_LADDER_ROWS = """
document.activeElement.blur();
const rows = document.querySelectorAll('#book-body tr');
const range = document.createRange();
range.setStartBefore(rows[1]);
range.setEndAfter(rows[6]);
getSelection().removeAllRanges();
getSelection().addRange(range);
"""


def pasted_text(page):
    """What the clipboard holds, pasted into a text area of its own (which keeps the lines)."""
    page.js("const a = document.createElement('textarea'); a.id = 'e2e-paste';"
            "document.body.appendChild(a); a.focus();")
    ActionChains(page.driver).key_down(Keys.CONTROL).send_keys("v").key_up(Keys.CONTROL).perform()
    text = wait_for("the paste", lambda: page.js(
        "return document.getElementById('e2e-paste').value"))
    page.js("document.getElementById('e2e-paste').remove()")
    return text


def copied_ladder(page):
    """(Ctrl+C, the menu's Copy): what each puts on the clipboard for the same ladder rows."""
    page.js(SELECT_LADDER_ROWS)
    ActionChains(page.driver).key_down(Keys.CONTROL).send_keys("c").key_up(Keys.CONTROL).perform()
    keys = pasted_text(page)
    page.js(SELECT_LADDER_ROWS)
    ActionChains(page.driver).key_down(Keys.SHIFT).send_keys(Keys.F10).key_up(Keys.SHIFT).perform()
    wait_for("the copy menu on Copy", lambda: page.js(
        "return document.activeElement === document.getElementById('copy-selection')"))
    ActionChains(page.driver).send_keys(Keys.ENTER).perform()
    menu = pasted_text(page)
    return keys, menu


def check_copy_ladder(page):
    """Copied ladder rows read as the flow rows give them, cell by cell, though the cells stand
    placed: the same texts with the placing switched off."""
    page.resize(760, 450)
    placed = copied_ladder(page)
    page.js("document.getElementById('book-container').classList.remove('placed')")
    try:
        flow = copied_ladder(page)
    finally:
        page.js("document.getElementById('book-container').classList.add('placed')")
    for how, got, want in zip(("Ctrl+C", "the menu's Copy"), placed, flow):
        if got != want:
            fail(f"{how} copied {got!r} from the placed ladder, {want!r} from flow rows")
    if not re.search(r"\n\d+\.\d\d\n\u2502\n\d+\.\d\d\n", placed[0]):
        fail(f"the copied ladder does not keep each cell on its line: {placed[0]!r}")
    step(f"ladder copied as flow rows by Ctrl+C ({len(placed[0])} characters) and by the "
         f"menu ({len(placed[1])})")


def app_value(page, element_id):
    return page.js("return document.getElementById(arguments[0]).value", element_id)


def main():
    args = arguments(artifacts=True)

    with Run("ladderline-layout-e2e-") as run:
        script = os.path.join(run.work, "wide.jsonl")
        with open(script, "w") as f:
            f.write(script_lines())
        port = run.start_simulator(args.sim, "--script", script)
        remote = f"ws://127.0.0.1:{port}/api/ws/l2"
        home = os.path.join(run.work, "home")
        app = run.start_app(args.binary, args=["--remote", remote, "--depth", str(LEVELS)],
                            home=home)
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
        # Every line the toolbar wraps to is a ladder row less.
        boxes = page.js("return ['toolbar', 'toolbar-connection', 'toolbar-view'].map((id) => {"
                        "  const r = document.getElementById(id).getBoundingClientRect();"
                        "  return [id, r.left, r.top, r.width]; });")
        if abs(boxes[1][2] - boxes[2][2]) > 4:
            fail(f"at 760x450 the toolbar takes two lines: {boxes}")
        page.screenshot(shots, "layout_default.png")
        tape_width = page.js("return document.getElementById('tas-panel').offsetWidth")
        if tape_width != 252:
            fail(f"the tape is {tape_width} px wide at the default size")
        check_size(page, 1920, 1080)
        gap = page.js(SIZE_PRICE_GAP)
        if not 0 < gap <= MAX_SIZE_PRICE_GAP:
            fail(f"at 1920x1080 the first bid size ends {gap} px before its price")
        step(f"1920x1080: the first bid size ends {gap:.0f} px before its price")
        page.screenshot(shots, "layout_large.png")

        check_compact(page, shots, home)
        check_key_icon(page, shots)
        check_palette(page, shots)
        check_copy_tape(page)
        check_copy_ladder(page)
        check_compact_restored(run, args.binary, remote, home)


if __name__ == "__main__":
    sys.exit(main())
