"""The application with the routing inspector open and live: its CPU share
and whether its memory grows over many 3 s refreshes.

  inspector_bench.py RAVO_DESKTOP RAVO_DAEMON [--seconds N]

Run inside tests/support/desktop_sandbox.sh. The inspector is opened from the
tray as a user would, against the stand-in daemon with its demo traffic
running. Figures, over the whole process tree (the application and its web
processes): CPU time as a share of one core (from /proc/<pid>/stat), PSS
(from /proc/<pid>/smaps_rollup) after a warm-up and at the end, and the
inspector's refreshes as the daemon saw them.
Goal: under 2% of one core, no growth of memory. The tray item opens the shell
window on its activity view, which is the inspector as a user reaches it."""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import desktop_session as ds  # noqa: E402

KEY = "rv-bench-0123456789abcdef0000"
TICK = os.sysconf("SC_CLK_TCK")
WARM_UP = 15  # the web process settles after its first loads


def tree(pid):
    """`pid` and every descendant still running."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
        except FileNotFoundError:
            pass
    return total


def name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except FileNotFoundError:
        return "?"


def pss_mib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except (FileNotFoundError, PermissionError):
            pass
    return total / 1024


def activity_refreshes(api):
    return sum(1 for r in api.call("GET", "/__test/requests") if r["target"].startswith("/api/activity"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("daemon")
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()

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

        pids = tree(session.app.pid)
        if len(pids) < 2:
            print("inspector: no web process under the application; the window did not open")
            return 1
        session.api.call("DELETE", "/__test/requests")
        each0 = {pid: cpu_seconds([pid]) for pid in pids}
        cpu0, pss0, t0 = cpu_seconds(pids), pss_mib(pids), time.monotonic()
        time.sleep(args.seconds)
        pids = tree(session.app.pid)
        cpu1, pss1, t1 = cpu_seconds(pids), pss_mib(pids), time.monotonic()
        each = ", ".join("%s %.2f%%" % (name(pid), 100 * (cpu_seconds([pid]) - each0.get(pid, 0)) / (t1 - t0))
                         for pid in pids)
        wall = t1 - t0
        refreshes = activity_refreshes(session.api)
        share = 100 * (cpu1 - cpu0) / wall
        print("inspector open %.0f s: %d activity refreshes (one per %.1f s), cpu %.2f%% of one core over %d processes"
              % (wall, refreshes, wall / max(refreshes, 1), share, len(pids)))
        print("inspector open %.0f s: by process: %s" % (wall, each))
        print("inspector open %.0f s: PSS %.1f MiB after warm-up, %.1f MiB at the end (%+.1f MiB)"
              % (wall, pss0, pss1, pss1 - pss0))
        # Figures, not a gate: a missed goal is reported, the run goes on.
        if share >= 2.0:
            print("goal missed: the inspector costs %.2f%% of one core, over the 2%% goal" % share)
        if refreshes < wall / 3 - 2:
            print("goal missed: %d refreshes in %.0f s, fewer than one per 3 s" % (refreshes, wall))
    return 0


if __name__ == "__main__":
    sys.exit(main())
