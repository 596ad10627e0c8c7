"""The running application's idle cost, memory and start-up, each beside a
bare program measured in the same run on the same machine.

  app_bench.py RAVO_DESKTOP RAVO_DAEMON BARE_TRAY BARE_VIEW [--idle SECONDS]
               [--starts N] [--runs N] [--only start,idle,window,windows]

Run inside tests/support/desktop_sandbox.sh. The bare programs (bench/*.c):
BARE_TRAY is GTK + AppIndicator with WebKit linked and a 3 s timer, BARE_VIEW
one window showing one web view with the engine's defaults. The application
runs as a user starts it: nothing in its environment changes how it renders. Every figure counts the whole process tree
(the program and its children: WebKit's network and web processes):
- start: exec to the full tray menu readable on the bus (the bare program: to
  its tray registered with the watcher), median of N starts;
- idle, tray only, daemon steady (its /api/menu scripted to a fixed body),
  from 10 s after the start: context switches per second (voluntary and
  involuntary, summed over every thread), CPU as a share of one core, menu
  installs (DBusMenu LayoutUpdated), and the threads of the application's
  process;
- PSS of the tree (/proc/<pid>/smaps_rollup), tray only and with the shell
  window open; the time from the tray click to the shell page loaded beside
  the bare program's start to its first page;
- every window open (the shell, then the inspector, settings, logs,
  diagnostics and a drift window through their commands, under WebDriver):
  PSS of the tree against the shell window alone in the same run, and the
  web processes serving them.
Each group runs --runs times; a row shows the median and the spread (lowest
to highest) of its runs. Goals (figures, not a gate: a miss is reported and
the run goes on): at most 0.8 switches/s, no menu install, under 0.1% of a
core, tray-only PSS at most 1.1x the bare tray's, start at most 1.3x the bare
tray's, window PSS at most 1.0x the bare view's, every window at most 1.3x
the shell window alone, in one web process."""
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
import webdriver  # noqa: E402
from process_tree import program, tree, web_processes  # noqa: E402

KEY = "rv-bench-0123456789abcdef0000"
TICK = os.sysconf("SC_CLK_TCK")
PAGE_LOADED = ds.log_line("DEBUG", "ravo_desktop::windows", "page loaded") + r".*\blabel=shell\b"


# ------------------------------------------------------------ the process tree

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


def pss_by_program(root):
    """PSS in MiB per program of the tree, the same names summed."""
    out = {}
    for pid in tree(root):
        kib = sum(int(l.split()[1]) for l in read("/proc/%d/smaps_rollup" % pid).splitlines() if l.startswith("Pss:"))
        name = program(pid) or "?"
        out[name] = out.get(name, 0) + kib / 1024
    return out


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
    api.call("POST", "/__test/tools/cursor/drift")  # a drift window to open
    api.call("POST", "/api/notifications/ack-all")
    body = json.dumps(api.call("GET", "/api/menu"))
    api.call("POST", "/__test/scripts", {"method": "GET", "path": "/api/menu", "action": "respond",
                                         "status": 200, "body": body})


def start_bare_tray(session, path, tries=3):
    """The bare program, started until it registers. Like any program on the
    indicator library it can lose its start under load (the library's own
    race, which the application mends by making its icon again and the bare
    program does not); a lost start is ended and the time of the next is taken."""
    for attempt in range(tries):
        begun = time.monotonic()
        proc = session._spawn([path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            session.watcher.wait_for(r"^registered \S+ /org/ayatana/NotificationItem/bare_tray$", 10, after=begun)
            return proc, time.monotonic() - begun
        except AssertionError:
            proc.terminate()
            proc.wait(10)
            if attempt + 1 == tries:
                raise
            print("bare tray: its start was lost (no registration in 10 s); started again", flush=True)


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


START_TO_IDLE = 10.0  # the idle window opens this long after the start
SETTLE = 3.0
WINDOW_SETTLE = 6.0  # after each further window, as a user opens them in turn
# The windows besides the shell, each opened through its page command.
OTHER_WINDOWS = [("inspector", "open_routing_inspector", None), ("settings", "open_settings", None),
                 ("logs", "open_logs", None), ("diagnostics", "open_diagnostics", None),
                 ("drift", "open_drift_modal", {"toolId": "cursor"})]


def measure_start(session, args):
    starts = []
    for _ in range(args.starts):
        proc, took = start_bare_tray(session, args.bare_tray)
        starts.append(took)
        end(session, proc)
    f = {"bare start": median_ms(starts)}
    starts = []
    for _ in range(args.starts):
        starts.append(start_app(session))
        quit_app(session)
    f["app start"] = median_ms(starts)
    return f


def measure_idle(session, args):
    proc, took = start_bare_tray(session, args.bare_tray)
    time.sleep(max(0.0, START_TO_IDLE - took))
    f = {"bare idle": idle(proc.pid, args.idle), "bare pss": pss_mib(proc.pid)}
    end(session, proc)
    begun = time.monotonic()
    start_app(session)
    pid = session.app.pid
    f["app idle"], f["installs"] = menu_installs(
        session, lambda: (time.sleep(max(0.0, begun + START_TO_IDLE - time.monotonic())), idle(pid, args.idle))[1])
    f["app pss"] = pss_mib(pid)
    f["threads"] = thread_names(pid)
    quit_app(session)
    return f


def measure_window(session, args):
    start_app(session)
    time.sleep(SETTLE)
    pid = session.app.pid
    f = {}
    # The shell window, opened from the tray as a user opens it.
    clicked = time.monotonic()
    session.tray.click(session.tray.item_id("Connected Tools\u2026"))
    try:
        session.log.wait_for(PAGE_LOADED, 30, after=clicked)
        f["click to page"] = 1000 * (session.log.matching(PAGE_LOADED)[-1][0] - clicked)
    except AssertionError:
        f["click to page"] = None  # a build without the page-loaded line
        time.sleep(5)
    time.sleep(SETTLE)
    f["app window pss"] = pss_mib(pid)
    quit_app(session)

    begun = time.monotonic()
    proc = session._spawn([args.bare_view], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    session.output(proc.stdout).wait_for("^loaded$", 30)
    f["bare first page"] = 1000 * (time.monotonic() - begun)
    time.sleep(SETTLE)
    f["bare view pss"] = pss_mib(proc.pid)
    end(session, proc)
    return f


def measure_windows(session, args):
    """The shell window alone, then every window, in one application that
    WebDriver started (so the pages can run the window commands)."""
    log = open(os.path.join(session.tmp, "driver.log"), "ab")
    driver_proc, driver = webdriver.launch(log, env=session.env)
    session.processes.append(driver_proc)
    try:
        driver.start(args.app, ["--automation"], "com.ravo-labs.desktop")
        driver.go("shell/index.html")
        time.sleep(WINDOW_SETTLE)
        f = {"shell alone pss": pss_mib(driver_proc.pid), "shell alone by program": pss_by_program(driver_proc.pid)}
        for name, command, arguments in OTHER_WINDOWS:
            reply = driver.run("nativeBridge.invoke(%r, %s).then((v) => done({ok: v}), (e) => done({err: e}));"
                               % (command, json.dumps(arguments)))
            if reply != {"ok": None}:
                raise AssertionError("%s: %r" % (command, reply))
            time.sleep(WINDOW_SETTLE)
        f["all windows pss"] = pss_mib(driver_proc.pid)
        f["all windows by program"] = pss_by_program(driver_proc.pid)
        f["web processes"] = len(web_processes(driver_proc.pid))
    finally:
        driver.end()
        end(session, driver_proc)
        log.close()
    return f


GROUPS = {"start": measure_start, "idle": measure_idle, "window": measure_window, "windows": measure_windows}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("daemon")
    parser.add_argument("bare_tray")
    parser.add_argument("bare_view")
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--starts", type=int, default=3)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--only", default=",".join(GROUPS))
    args = parser.parse_args()
    groups = [g for g in args.only.split(",") if g]
    unknown = [g for g in groups if g not in GROUPS]
    if unknown:
        parser.error("unknown figure groups: %s (known: %s)" % (", ".join(unknown), ", ".join(GROUPS)))

    runs = []
    with ds.Session(args.app, args.daemon) as session:
        session.env["RAVO_LOG"] = "ravo_desktop::windows=debug,ravo_desktop=info,warn"
        prepare_daemon(session)
        for _ in range(args.runs):
            figures = {}
            for group in groups:
                figures.update(GROUPS[group](session, args))
            runs.append(figures)
    report(runs)
    return 0


class Row:
    """One figure over the runs: the application's value and the bare one
    (a number, or a function of the run's figures)."""

    def __init__(self, name, mine, theirs, goal, met, shown="%.2f"):
        self.name, self.mine, self.theirs, self.goal, self.met, self.shown = name, mine, theirs, goal, met, shown


def spread(values, shown):
    values = sorted(values)
    middle = statistics.median(values)
    if len(values) == 1:
        return shown % middle
    return "%s [%s..%s]" % (shown % middle, shown % values[0], shown % values[-1])


def rows_for(f):
    """(name, app, bare, goal text, met by a ratio or a value) for the groups present."""
    out = []
    if "app idle" in f:
        app, bare = f["app idle"], f["bare idle"]
        out += [
            ("idle %.0f s from %.0f s after start, tray only: context switches/s" % (app["wall"], START_TO_IDLE),
             app["switches_per_s"], bare["switches_per_s"], "<= 0.8/s", lambda m, t: m <= 0.8),
            ("idle: share of one core, %", app["cpu_pct"], bare["cpu_pct"], "< 0.1%", lambda m, t: m < 0.1),
            ("idle: menu installs", f["installs"], 0, "0", lambda m, t: m == 0),
            ("tray-only PSS of the tree, MiB", f["app pss"][0], f["bare pss"][0], "<= 1.1x",
             lambda m, t: m <= 1.1 * t),
            ("  (private pages only, MiB)", f["app pss"][1], f["bare pss"][1], "-", None),
        ]
    if "app start" in f:
        out.append(("start to full tray menu (bare: to registered), ms", f["app start"], f["bare start"],
                    "<= 1.3x", lambda m, t: m <= 1.3 * t))
    if "app window pss" in f:
        out += [
            ("shell window open: PSS of the tree, MiB (bare: one view)", f["app window pss"][0],
             f["bare view pss"][0], "<= 1.0x", lambda m, t: m <= 1.0 * t),
            ("  (private pages only, MiB)", f["app window pss"][1], f["bare view pss"][1], "-", None),
        ]
        if f["click to page"] is not None:
            out.append(("click to shell page loaded (bare: start to first page), ms", f["click to page"],
                        f["bare first page"], "-", None))
    if "all windows pss" in f:
        out += [
            ("every window open: PSS of the tree, MiB (beside: shell window alone)", f["all windows pss"][0],
             f["shell alone pss"][0], "<= 1.3x", lambda m, t: m <= 1.3 * t),
            ("  (private pages only, MiB)", f["all windows pss"][1], f["shell alone pss"][1], "-", None),
            ("every window open: web processes", f["web processes"], 1, "1", lambda m, t: m == 1),
        ]
    return out


def report(runs):
    table = {}
    for f in runs:
        for name, mine, theirs, goal, met in rows_for(f):
            table.setdefault(name, (goal, met, []))[2].append((mine, theirs))
    missed = []
    print("%d run(s); each figure: median [lowest..highest]" % len(runs))
    for name, (goal, met, values) in table.items():
        mine = statistics.median(m for m, _ in values)
        theirs = statistics.median(t for _, t in values)
        ratios = [m / t for m, t in values if t]
        ok = met is None or met(mine, theirs)
        print("%-70s app %-24s beside %-24s ratio %-24s goal %-8s %s"
              % (name, spread([m for m, _ in values], "%.2f"), spread([t for _, t in values], "%.2f"),
                 spread(ratios, "%.2fx") if ratios else "-", goal, "-" if met is None else "met" if ok else "MISSED"))
        if not ok:
            missed.append(name)
    if "threads" in runs[-1]:
        threads = runs[-1]["threads"]
        webkit = [t for t in threads if t.startswith(("WebKit", "llvmpipe", "MemoryPressure", "JSC", "Heap"))]
        print("tray-only threads of the application: %d (%d WebKit/GL): %s"
              % (len(threads), len(webkit), " ".join(threads)))
    if "all windows by program" in runs[-1]:
        for when in ("shell alone", "all windows"):
            print("%s, PSS by program (last run), MiB: %s" % (when, ", ".join(
                "%s %.1f" % item for item in sorted(runs[-1][when + " by program"].items()))))
    for name in missed:
        print("goal missed: " + name.strip())


if __name__ == "__main__":
    sys.exit(main())
