"""The running application's idle cost and its start-up to a full tray menu.

  app_bench.py RAVO_DESKTOP RAVO_DAEMON [--idle SECONDS] [--starts N]

Run inside tests/support/desktop_sandbox.sh. Figures:
- start: time from exec to the first full menu readable on the bus (median of N starts);
- idle, for two daemons: one whose menu model never changes (its /api/menu
  scripted to a fixed body) and the stand-in with its demo traffic frozen
  (its uptime still counts up): CPU time of the app process from
  /proc/<pid>/stat as a share of one core, voluntary context switches summed
  over its threads from /proc/<pid>/task/*/status (wake-ups), and menu
  installs as DBusMenu LayoutUpdated signals.
Goal: no menu install while nothing shown changes, under 1% of one core."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import desktop_session as ds  # noqa: E402

KEY = "rv-bench-0123456789abcdef0000"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def wakeups(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def prepare_daemon(session, scripted):
    session.start_daemon()
    api = session.api
    api.call("POST", "/api/key", {"api_key": KEY})
    api.call("POST", "/__test/demo", {"ticking": False})
    api.call("POST", "/api/notifications/ack-all")
    if scripted:
        body = json.dumps(api.call("GET", "/api/menu"))
        api.call("POST", "/__test/scripts", {"method": "GET", "path": "/api/menu", "action": "respond",
                                             "status": 200, "body": body})


def start_to_full_menu(session):
    begun = time.monotonic()
    session.start_app()
    session.tray.wait(ds.is_full, 30, "full menu")
    return time.monotonic() - begun


def quit_app(session):
    session.tray.click(session.tray.item_id("Quit Ravo"))
    session.app.wait(10)


def idle(session, seconds):
    pid = session.app.pid
    monitor = subprocess.Popen(["gdbus", "monitor", "--session", "--dest", session.tray.dest,
                                "--object-path", ds.MENU_PATH], stdout=subprocess.PIPE, env=session.env)
    session.processes.append(monitor)
    signals = session.output(monitor.stdout)
    time.sleep(1.0)  # the monitor's match rule is in place
    cpu0, wake0, t0 = cpu_seconds(pid), wakeups(pid), time.monotonic()
    time.sleep(seconds)
    cpu1, wake1, t1 = cpu_seconds(pid), wakeups(pid), time.monotonic()
    monitor.terminate()
    monitor.wait(5)
    wall = t1 - t0
    installs = len(signals.matching(r"com\.canonical\.dbusmenu\.LayoutUpdated"))
    return {"cpu_ms": 1000 * (cpu1 - cpu0), "cpu_pct": 100 * (cpu1 - cpu0) / wall, "wakeups_per_s": (wake1 - wake0) / wall,
            "installs": installs, "wall": wall}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("daemon")
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--starts", type=int, default=3)
    args = parser.parse_args()

    starts = []
    with ds.Session(args.app, args.daemon) as session:
        prepare_daemon(session, scripted=True)
        for _ in range(args.starts):
            starts.append(start_to_full_menu(session))
            quit_app(session)
        print("start to full tray menu: median %.0f ms (min %.0f, max %.0f, %d starts)"
              % (1000 * statistics.median(starts), 1000 * min(starts), 1000 * max(starts), len(starts)))

    missed = []
    for name, scripted in (("steady menu model", True), ("stand-in, traffic frozen", False)):
        with ds.Session(args.app, args.daemon) as session:
            prepare_daemon(session, scripted)
            start_to_full_menu(session)
            time.sleep(2)
            r = idle(session, args.idle)
            # CPU time counts in clock ticks (10 ms): a short window resolves little.
            print("idle %.0f s, %s: cpu %.0f ms = %.3f%% of one core, %.1f wake-ups/s, %d menu installs"
                  % (r["wall"], name, r["cpu_ms"], r["cpu_pct"], r["wakeups_per_s"], r["installs"]))
            if scripted and (r["installs"] or r["cpu_pct"] >= 1.0):
                missed.append(name)
    # Figures, not a gate: a missed goal is reported, the run goes on.
    for name in missed:
        print("goal missed (%s): no menu install while nothing changes, under 1%% of one core" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
