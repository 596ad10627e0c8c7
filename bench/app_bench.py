"""The running application's idle cost, memory and start-up, each beside a
bare program measured in the same run on the same machine.

  app_bench.py RAVO_DESKTOP RAVO_DAEMON BARE_TRAY BARE_VIEW [--idle SECONDS] [--starts N]

Run inside tests/support/desktop_sandbox.sh. The bare programs (bench/*.c):
BARE_TRAY is GTK + AppIndicator with WebKit linked and a 3 s timer, BARE_VIEW
one window showing one web view. Every figure counts the whole process tree
(the program and its children: WebKit's network and web processes):
- start: exec to the full tray menu readable on the bus (the bare program: to
  its tray registered with the watcher), median of N starts;
- idle, tray only, daemon steady (its /api/menu scripted to a fixed body):
  context switches per second (voluntary and involuntary, summed over every
  thread), CPU as a share of one core, menu installs (DBusMenu LayoutUpdated),
  and the threads of the application's process;
- PSS of the tree (/proc/<pid>/smaps_rollup), tray only and with the shell
  window open; the time from the tray click to the shell page loaded beside
  the bare program's start to its first page.
Goals (figures, not a gate: a miss is reported and the run goes on): at most
0.8 switches/s, no menu install, under 0.1% of a core, tray-only PSS at most
1.1x the bare tray's, start at most 1.3x the bare tray's, window PSS at most
1.1x the bare view's."""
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
PAGE_LOADED = ds.log_line("DEBUG", "ravo_desktop::windows", "page loaded") + r".*\blabel=shell\b"


# ------------------------------------------------------------ the process tree

def tree(root):
    """The pid and every live descendant."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += children.get(pid, [])
    return out


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return ""


def cpu_ticks(root):
    total = {}
    for pid in tree(root):
        stat = read("/proc/%d/stat" % pid)
        if stat:
            fields = stat.rsplit(")", 1)[1].split()
            total[pid] = int(fields[11]) + int(fields[12])  # utime, stime
    return total


def switches(root):
    """Context switches of every thread in the tree, by (pid, tid)."""
    out = {}
    for pid in tree(root):
        for tid in os.listdir("/proc/%d/task" % pid) if os.path.isdir("/proc/%d/task" % pid) else []:
            n = 0
            for line in read("/proc/%d/task/%s/status" % (pid, tid)).splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    n += int(line.split()[1])
            out[(pid, tid)] = n
    return out


def memory_mib(root, fields=("Pss:",)):
    total = 0
    for pid in tree(root):
        for line in read("/proc/%d/smaps_rollup" % pid).splitlines():
            if line.startswith(fields):
                total += int(line.split()[1])
    return total / 1024


def pss_mib(root):
    """PSS, and beside it the private pages (USS), which unlike PSS do not
    depend on how many other processes on the machine map the same libraries."""
    return memory_mib(root), memory_mib(root, ("Private_Clean:", "Private_Dirty:"))


def thread_names(pid):
    return sorted(read("/proc/%d/task/%s/comm" % (pid, t)).strip() for t in os.listdir("/proc/%d/task" % pid))


def idle(root, seconds):
    cpu0, sw0, t0 = cpu_ticks(root), switches(root), time.monotonic()
    time.sleep(seconds)
    cpu1, sw1, t1 = cpu_ticks(root), switches(root), time.monotonic()
    wall = t1 - t0
    cpu = sum(v - cpu0.get(k, 0) for k, v in cpu1.items()) / TICK
    sw = sum(v - sw0.get(k, 0) for k, v in sw1.items())
    return {"wall": wall, "cpu_pct": 100 * cpu / wall, "switches_per_s": sw / wall}


# ---------------------------------------------------------------- the programs

def prepare_daemon(session):
    session.start_daemon()
    api = session.api
    api.call("POST", "/api/key", {"api_key": KEY})
    api.call("POST", "/__test/demo", {"ticking": False})
    api.call("POST", "/api/notifications/ack-all")
    body = json.dumps(api.call("GET", "/api/menu"))
    api.call("POST", "/__test/scripts", {"method": "GET", "path": "/api/menu", "action": "respond",
                                         "status": 200, "body": body})


def start_bare_tray(session, path):
    begun = time.monotonic()
    proc = session._spawn([path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session.watcher.wait_for(r"^registered \S+ /org/ayatana/NotificationItem/bare_tray$", 30, after=begun)
    return proc, time.monotonic() - begun


def start_app(session):
    """Exec to the full menu, read as often as the bus allows (the bare
    program's registration arrives as a line, with no polling delay)."""
    begun = time.monotonic()
    session.start_app()
    deadline = begun + 30
    while time.monotonic() < deadline:
        try:
            if ds.is_full(ds.menu_entries(session.tray.layout())):
                return time.monotonic() - begun
        except Exception:  # the menu is not exported yet
            pass
        time.sleep(0.005)
    raise AssertionError("no full menu within 30 s")


def quit_app(session):
    session.tray.click(session.tray.item_id("Quit Ravo"))
    session.app.wait(10)


def end(session, proc):
    proc.terminate()
    proc.wait(10)


def menu_installs(session, seconds_fn):
    """Runs seconds_fn() while counting DBusMenu LayoutUpdated signals."""
    monitor = subprocess.Popen(["gdbus", "monitor", "--session", "--dest", session.tray.dest,
                                "--object-path", ds.MENU_PATH], stdout=subprocess.PIPE, env=session.env)
    session.processes.append(monitor)
    signals = session.output(monitor.stdout)
    time.sleep(1.0)  # the monitor's match rule is in place
    result = seconds_fn()
    monitor.terminate()
    monitor.wait(5)
    return result, len(signals.matching(r"com\.canonical\.dbusmenu\.LayoutUpdated"))


def median_ms(values):
    return 1000 * statistics.median(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("daemon")
    parser.add_argument("bare_tray")
    parser.add_argument("bare_view")
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--starts", type=int, default=3)
    args = parser.parse_args()
    settle = 3.0
    figures = {}

    with ds.Session(args.app, args.daemon) as session:
        session.env["RAVO_LOG"] = "ravo_desktop::windows=debug,ravo_desktop=info,warn"
        prepare_daemon(session)
        starts = []
        for _ in range(args.starts):
            proc, took = start_bare_tray(session, args.bare_tray)
            starts.append(took)
            end(session, proc)
        figures["bare start"] = median_ms(starts)
        proc, _ = start_bare_tray(session, args.bare_tray)
        time.sleep(settle)
        figures["bare idle"] = idle(proc.pid, args.idle)
        figures["bare pss"] = pss_mib(proc.pid)
        end(session, proc)

        starts = []
        for _ in range(args.starts):
            starts.append(start_app(session))
            quit_app(session)
        figures["app start"] = median_ms(starts)
        start_app(session)
        time.sleep(settle)
        pid = session.app.pid
        figures["app idle"], figures["installs"] = menu_installs(session, lambda: idle(pid, args.idle))
        figures["app pss"] = pss_mib(pid)
        figures["threads"] = thread_names(pid)

        # The shell window, opened from the tray as a user opens it.
        clicked = time.monotonic()
        session.tray.click(session.tray.item_id("Connected Tools\u2026"))
        try:
            session.log.wait_for(PAGE_LOADED, 30, after=clicked)
            figures["click to page"] = 1000 * (session.log.matching(PAGE_LOADED)[-1][0] - clicked)
        except AssertionError:
            figures["click to page"] = None  # a build without the page-loaded line
            time.sleep(5)
        time.sleep(settle)
        figures["app window pss"] = pss_mib(pid)
        quit_app(session)

        begun = time.monotonic()
        proc = session._spawn([args.bare_view], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        session.output(proc.stdout).wait_for("^loaded$", 30)
        figures["bare first page"] = 1000 * (time.monotonic() - begun)
        time.sleep(settle)
        figures["bare view pss"] = pss_mib(proc.pid)
        end(session, proc)

    report(figures)
    return 0


def report(f):
    app, bare = f["app idle"], f["bare idle"]
    webkit = [t for t in f["threads"] if t.startswith(("WebKit", "llvmpipe", "MemoryPressure", "JSC", "Heap"))]
    rows = [
        ("idle %.0f s, tray only: context switches/s" % app["wall"], app["switches_per_s"], bare["switches_per_s"],
         "%.2f" % app["switches_per_s"], "<= 0.8/s", app["switches_per_s"] <= 0.8),
        ("idle: share of one core, %", app["cpu_pct"], bare["cpu_pct"], "%.3f%%" % app["cpu_pct"], "< 0.1%",
         app["cpu_pct"] < 0.1),
        ("idle: menu installs", f["installs"], 0, "%d" % f["installs"], "0", f["installs"] == 0),
        ("tray-only PSS of the tree, MiB", f["app pss"][0], f["bare pss"][0], None, "<= 1.1x",
         f["app pss"][0] <= 1.1 * f["bare pss"][0]),
        ("  (private pages only, MiB)", f["app pss"][1], f["bare pss"][1], None, "-", True),
        ("start to full tray menu (bare: to registered), ms", f["app start"], f["bare start"], None, "<= 1.3x",
         f["app start"] <= 1.3 * f["bare start"]),
        ("shell window open: PSS of the tree, MiB (bare: one view)", f["app window pss"][0], f["bare view pss"][0],
         None, "<= 1.1x", f["app window pss"][0] <= 1.1 * f["bare view pss"][0]),
        ("  (private pages only, MiB)", f["app window pss"][1], f["bare view pss"][1], None, "-", True),
    ]
    missed = []
    for name, mine, theirs, shown, goal, met in rows:
        ratio = "%.2fx" % (mine / theirs) if theirs else "-"
        print("%-58s app %8.2f  bare %8.2f  ratio %6s  goal %-8s %s"
              % (name, mine, theirs, ratio, goal, "met" if met else "MISSED"))
        if not met:
            missed.append(name)
    page = f["click to page"]
    print("%-58s app %8s  bare %8.2f  ratio %6s" % (
        "click to shell page loaded (bare: start to first page), ms", "n/a" if page is None else "%.2f" % page,
        f["bare first page"], "-" if page is None else "%.2fx" % (page / f["bare first page"])))
    print("tray-only threads of the application: %d (%d WebKit/GL): %s"
          % (len(f["threads"]), len(webkit), " ".join(f["threads"])))
    for name in missed:
        print("goal missed: " + name)


if __name__ == "__main__":
    sys.exit(main())
