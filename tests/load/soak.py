"""Soak: the lively synthetic market at 500 messages/s into the real window for a long time.

Every 10 s the program's resident memory, CPU, open descriptors and threads (all its processes
for memory and CPU) go into a CSV; at the end a summary. Fails when the resident memory grew by
more than 20 MB between the end of the warm-up (the 10th minute, or the first sixth of a shorter
run) and the end, or when the program's own descriptors or threads grew at all over that time
(what procs.sample counts as its own).
"""

import argparse
import csv
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "ladderline_gui", "tests", "e2e"))
sys.path.insert(0, HERE)

from harness import Run, fail, program_pid, step, wait_for  # noqa: E402
from procs import cpu_seconds, rss_by_process, sample  # noqa: E402

INTERVAL_S = 10
RSS_GROWTH_KB = 20 * 1024


def soak(args):
    warm_up = min(600, args.seconds // 6)
    with Run(work_prefix="ladderline-soak-") as run:
        port = run.start_simulator(args.sim, "--rate", str(args.rate), "--seed", "11")
        app = run.start_app(args.binary, args=["ABAT", "--luld-enabled", "--remote",
                                               f"ws://127.0.0.1:{port}/api/ws/l2"])
        wait_for("the page live", lambda: app.driver.execute_script(
            "return document.body.dataset.feed") == "live", timeout=20)
        pid = program_pid(args.binary) or fail("no program process found")

        rows = []
        start = time.monotonic()
        cpu_before = cpu_seconds(pid)
        with open(args.csv, "w", newline="") as f:
            out = csv.writer(f)
            # Which process grows, and whether the page keeps more elements, says where to look.
            out.writerow(["seconds", "rss_mb", "cpu_percent", "fds", "webkit_fds", "threads",
                          "feed", "rss_by_process_mb", "page_elements"])
            while time.monotonic() - start < args.seconds:
                time.sleep(INTERVAL_S)
                threads, fds, webkit_fds, rss = sample(pid)
                cpu_now = cpu_seconds(pid)
                cpu = 100.0 * (cpu_now - cpu_before) / INTERVAL_S
                cpu_before = cpu_now
                state, elements = app.driver.execute_script(
                    "return [document.body.dataset.feed, document.getElementsByTagName('*').length]")
                by_process = " ".join(f"{name}={kb / 1024:.1f}"
                                      for name, kb in sorted(rss_by_process(pid).items()))
                row = (round(time.monotonic() - start), rss / 1024, cpu, fds, threads, state)
                rows.append(row)
                out.writerow([row[0], f"{row[1]:.1f}", f"{row[2]:.1f}", fds, webkit_fds, threads,
                              state, by_process, elements])
                f.flush()
                if state != "live":
                    fail(f"the feed is {state!r} after {row[0]} s")

        base = next(r for r in rows if r[0] >= warm_up)
        end = rows[-1]
        cpus = [r[2] for r in rows if r[0] >= warm_up]
        step(f"{len(rows)} samples over {end[0]} s at {args.rate} messages/s; from {base[0]} s to "
             f"the end: RSS {base[1]:.1f} -> {end[1]:.1f} MB (peak {max(r[1] for r in rows):.1f}), "
             f"CPU mean {sum(cpus) / len(cpus):.1f} % max {max(cpus):.1f} % of a core, "
             f"fds {base[3]} -> {end[3]}, threads {base[4]} -> {end[4]}; CSV {args.csv}")
        if (end[1] - base[1]) * 1024 > RSS_GROWTH_KB:
            fail(f"RSS grew by {end[1] - base[1]:.1f} MB after the warm-up")
        if end[3] > base[3]:
            fail(f"open descriptors grew from {base[3]} to {end[3]}")
        if end[4] > base[4]:
            fail(f"threads grew from {base[4]} to {end[4]}")
        app.close_window()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the ladderline program (Release)")
    parser.add_argument("--sim", required=True, help="ladderline-relay-sim")
    parser.add_argument("--seconds", type=int, default=3600)
    parser.add_argument("--rate", type=int, default=500, help="messages per second")
    parser.add_argument("--csv", default="soak.csv")
    args = parser.parse_args()
    if args.seconds < 6 * INTERVAL_S:
        parser.error("--seconds: at least 60")
    soak(args)


if __name__ == "__main__":
    main()
