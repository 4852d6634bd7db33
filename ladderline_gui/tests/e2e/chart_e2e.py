"""The price chart, started with --chart against a lively synthetic relay with LULD.

The chart must be shown from the start, draw the trades as they arrive (its drawn trade count
grows), fit the window at the smallest, default and a large size without pushing the toolbar
or the ladder out, go away and come back with its toolbar box, and come back after a reload
with the trades the backend kept. Screenshots at each size and in the blue/orange palette are
left as artifacts.
"""

import os
import sys
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from harness import Page, Run, arguments, fail, step, wait_for

SYMBOL = "CHRT"
TITLE = f"{SYMBOL} \u2014 Depthboard"

# The chart box, its canvas's size, its data and how many canvas pixels are painted.
CHART = """
const box = document.getElementById('chart');
const canvas = box.querySelector('canvas');
const r = box.getBoundingClientRect();
let painted = 0;
if (canvas.width > 0 && canvas.height > 0) {
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  for (let i = 3; i < data.length; i += 4) painted += data[i] > 0;
}
return {shown: getComputedStyle(box).display !== 'none',
        box: [r.left, r.top, r.right, r.bottom],
        canvas: [canvas.width, canvas.height],
        trades: Number(box.dataset.trades || 0),
        painted,
        checked: document.getElementById('chart-checkbox').checked,
        tapeHeight: document.getElementById('tas-container').clientHeight};
"""

# Parts that must stay in view with the chart shown: [id, left, top, right, bottom].
IN_VIEW = """
return ['settings-btn', 'chart-checkbox', 'connect-btn', 'chart'].map((id) => {
  const r = document.getElementById(id).getBoundingClientRect();
  return [id, r.left, r.top, r.right, r.bottom];
});
"""


def chart(page):
    return page.js(CHART)


def check_size(page, width, height, shots, name, one_line_toolbar=False):
    page.resize(width, height)
    if one_line_toolbar:
        tops = page.js("return ['toolbar-connection', 'toolbar-view'].map((id) =>"
                       " document.getElementById(id).getBoundingClientRect().top)")
        if abs(tops[0] - tops[1]) > 4:
            fail(f"at {width}x{height} the toolbar wraps: its groups start at {tops}")
    for id_, left, top, right, bottom in page.js(IN_VIEW):
        if left < 0 or top < 0 or right > width + 0.5 or bottom > height + 0.5 or right <= left:
            fail(f"#{id_} at ({left}, {top})-({right}, {bottom}) is not inside {width}x{height}")
    rows = page.js("return [...document.querySelectorAll('#book-body tr')]"
                   ".filter((tr) => tr.getBoundingClientRect().bottom <= innerHeight).length")
    if rows < 2:
        fail(f"at {width}x{height} with the chart only {rows} ladder rows are in view")
    c = wait_for(f"the chart drawn at {width}x{height}", lambda: (
        lambda c: c if c["painted"] > 0 and c["canvas"][0] >= c["box"][2] - c["box"][0] - 2
        else None)(chart(page)))
    step(f"{width}x{height}: chart {c['canvas'][0]}x{c['canvas'][1]} px, {c['painted']} painted,"
         f" {rows} ladder rows, tape {c['tapeHeight']} px high")
    page.screenshot(shots, name)


def main():
    args = arguments(artifacts=True)

    with Run("ladderline-chart-e2e-") as run:
        port = run.start_simulator(args.sim, "--seed", "7", "--rate", "40")
        app = run.start_app(args.binary, args=[SYMBOL.lower(), "--chart", "--luld-enabled",
                                               "--depth", "10",
                                               "--remote", f"ws://127.0.0.1:{port}/api/ws/l2"])
        page = Page(app, TITLE)
        shots = args.artifacts or run.work
        os.makedirs(shots, exist_ok=True)

        first = wait_for("the chart shown with trades", lambda: (
            lambda c: c if c["shown"] and c["checked"] and c["trades"] > 0 else None)(chart(page)))
        later = wait_for("more trades drawn", lambda: (
            lambda c: c if c["trades"] > first["trades"] else None)(chart(page)))
        step(f"--chart: shown at start, {first['trades']} then {later['trades']} trades drawn")
        wait_for("the LULD band", lambda: page.js(
            "return getComputedStyle(document.getElementById('luld-bar')).display") == "flex")
        time.sleep(8)  # some seconds of trades, so that the line has a shape

        check_size(page, 760, 450, shots, "chart_default.png", one_line_toolbar=True)
        check_size(page, 500, 300, shots, "chart_small.png")
        check_size(page, 1920, 1080, shots, "chart_large.png")

        page.resize(760, 450)
        box = page.driver.find_element(By.ID, "chart-checkbox")
        with_chart = chart(page)["tapeHeight"]
        box.click()
        hidden = wait_for("the chart hidden", lambda: (
            lambda c: c if not c["shown"] else None)(chart(page)))
        if hidden["tapeHeight"] <= with_chart:
            fail(f"the tape did not take the chart's room ({with_chart} -> "
                 f"{hidden['tapeHeight']} px)")
        time.sleep(1)
        box.click()
        again = wait_for("the chart back, caught up", lambda: (
            lambda c: c if c["shown"] and c["painted"] > 0 and c["trades"] > hidden["trades"]
            else None)(chart(page)))
        step(f"the Chart box hides it (tape {with_chart} -> {hidden['tapeHeight']} px) and shows"
             f" it again with {again['trades']} trades")

        page.driver.find_element(By.ID, "settings-btn").click()
        Select(page.driver.find_element(By.ID, "settings-palette")).select_by_value("blue-orange")
        page.driver.find_element(By.ID, "settings-cancel").click()
        wait_for("the blue/orange palette", lambda: page.js(
            "return document.body.dataset.palette") == "blue-orange")
        time.sleep(0.5)
        page.screenshot(shots, "chart_blue_orange.png")

        # A reloaded page starts with the chart again and draws the trades the backend kept.
        page.driver.refresh()
        reloaded = wait_for("the chart after a reload", lambda: (
            lambda c: c if c["shown"] and c["checked"] and c["trades"] > 0 else None)(chart(page)))
        step(f"after a reload: shown with {reloaded['trades']} trades")


if __name__ == "__main__":
    sys.exit(main())
