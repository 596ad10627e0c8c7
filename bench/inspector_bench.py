"""The application with the routing inspector open and live: its CPU share
and whether its memory grows over many 3 s refreshes.

  inspector_bench.py RAVO_DESKTOP RAVO_DAEMON [BARE_VIEW] [--seconds N] [--runs N]

Run inside tests/support/desktop_sandbox.sh. The inspector is opened from the
tray as a user would, against the stand-in daemon with its demo traffic
running. Figures, over the whole process tree (the application and its web
processes): CPU time as a share of one core (from /proc/<pid>/stat), PSS
(from /proc/<pid>/smaps_rollup) after a warm-up and at the end, and the
inspector's refreshes as the daemon saw them.
Each run starts the application afresh, as a user starts it (nothing in its
environment changes how it renders), and, given BARE_VIEW, measures the bare
one-view program (bench/bare_view.c, the engine's defaults) focused for as
long beside it; with several runs the share is printed as the median and
spread (lowest to highest) of the runs.
Goal: under 2% of one core, no growth of memory. The tray item opens the shell
window on its activity view, which is the inspector as a user reaches it."""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import desktop_session as ds  # noqa: E402
import x11  # noqa: E402
from app_bench import KEY, TICK, cpu_ticks, memory_mib, read, spread  # noqa: E402
from process_tree import tree  # noqa: E402
from rest_bench import cpu_pct, look_at  # noqa: E402

WARM_UP = 15  # the web process settles after its first loads


def name(pid):
    return read("/proc/%d/comm" % pid).strip() or "?"


def activity_refreshes(api):
    return sum(1 for r in api.call("GET", "/__test/requests") if r["target"].startswith("/api/activity"))


def measure(args):
    """One run: the application started, the inspector open, its share of a core."""
    with ds.Session(args.app, args.daemon) as session:
        session.start_daemon()
        session.api.call("POST", "/api/key", {"api_key": KEY})
        session.start_app()
        session.tray.wait(ds.is_full, 30, "full menu")
        # The label carries the unread count, which the demo traffic moves.
        item = next(e for e in ds.dbusmenu.entries(session.tray.layout())
                    if (ds.dbusmenu.shown(e[1]) or "").startswith("Routing Inspector"))
        session.tray.click(item[0])
        time.sleep(WARM_UP)

        root = session.app.pid
        focused = x11.Display().focused()
        print("inspector open: the X input focus is on %s" % ("window %#x" % focused if focused else "no window"))
        if len(tree(root)) < 2:
            raise AssertionError("no web process under the application; the window did not open")
        session.api.call("DELETE", "/__test/requests")
        ticks0, pss0, t0 = cpu_ticks(root), memory_mib(root), time.monotonic()
        time.sleep(args.seconds)
        ticks1, pss1, t1 = cpu_ticks(root), memory_mib(root), time.monotonic()
        wall = t1 - t0
        used = {pid: (ticks - ticks0.get(pid, 0)) / TICK for pid, ticks in ticks1.items()}
        share = 100 * sum(used.values()) / wall
        each = ", ".join("%s %.2f%%" % (name(pid), 100 * seconds / wall) for pid, seconds in used.items())
        refreshes = activity_refreshes(session.api)
        print("inspector open %.0f s: %d activity refreshes (one per %.1f s), cpu %.2f%% of one core over %d processes"
              % (wall, refreshes, wall / max(refreshes, 1), share, len(used)))
        print("inspector open %.0f s: by process: %s" % (wall, each))
        print("inspector open %.0f s: PSS %.1f MiB after warm-up, %.1f MiB at the end (%+.1f MiB)"
              % (wall, pss0, pss1, pss1 - pss0))
        result = {"wall": wall, "share": share, "refreshes": refreshes}
    if args.bare_view:
        with ds.Session(args.app, args.daemon) as session:
            proc = session._spawn([args.bare_view], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            session.output(proc.stdout).wait_for("^loaded$", 30)
            time.sleep(5)
            look_at((960, 680))
            result["bare"] = cpu_pct(proc.pid, args.seconds)
            proc.terminate()
            proc.wait(10)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("daemon")
    parser.add_argument("bare_view", nargs="?")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    runs = [measure(args) for _ in range(args.runs)]
    share = statistics.median(r["share"] for r in runs)
    beside = ""
    if args.bare_view:
        beside = "  bare view (focused) %s%%" % spread([r["bare"] for r in runs], "%.2f")
    print("inspector open %.0f s with live demo traffic, %d run(s): share of one core over the tree %s%%%s"
          "  goal < 2%%  %s" % (args.seconds, len(runs), spread([r["share"] for r in runs], "%.2f"), beside,
                                "met" if share < 2.0 else "MISSED"))
    # Figures, not a gate: a missed goal is reported, the run goes on.
    if share >= 2.0:
        print("goal missed: the inspector costs %.2f%% of one core, over the 2%% goal" % share)
    for r in runs:
        if r["refreshes"] < r["wall"] / 3 - 2:
            print("goal missed: %d refreshes in %.0f s, fewer than one per 3 s" % (r["refreshes"], r["wall"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
