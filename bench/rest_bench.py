"""Open windows at rest: what the application costs with windows open and
nothing to do, the page work of the logs view at "Last 1000", and the tray
with today's spend changing on every pass, each beside the bare one-view
program (bench/bare_view.c, the engine's defaults) measured in the same run.
The application runs as a user starts it: nothing in its environment changes
how it renders.

  rest_bench.py RAVO_DESKTOP RAVO_DAEMON BARE_VIEW TRAY_INSTALLS [--seconds S] [--runs N]

Run inside tests/support/desktop_sandbox.sh. CPU is counted over the whole
process tree (the application and its web processes) as a share of one core;
every figure is the median of --runs runs (the spread beside it). The windows
are opened under WebDriver (so the pages can run the window commands) and
then used as a user uses them: the X input focus on one window, or on none
(the user works in another program).
- one window, steady data: the shell window on each of its views in turn,
  focused, then unfocused;
- shell on the activity view, the inspector and the logs windows together,
  the stand-in daemon's demo traffic running, the shell window focused;
- logs view at "Last 1000": a tail bringing 10 new lines, and a keystroke in
  the search box, as page work (script, style and layout, timed in the page);
- tray only, the daemon's menu with 10 tools and a new spend on every pass,
  a tray host reading the menu as a panel does; then tray_installs at 10 to
  1000 tools for the longest hold of the GUI thread.
Goals (figures, not a gate): one window focused under 1% of a core and
unfocused under 0.3%, the three windows under 4%, a tail under 10 ms, a
keystroke under 16 ms, the tray under 0.3% at 10 tools and no hold over 50 ms
at 1000."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import desktop_session as ds  # noqa: E402
import dbusmenu  # noqa: E402
import webdriver  # noqa: E402
import x11  # noqa: E402
from app_bench import KEY, TICK, cpu_ticks, tree  # noqa: E402

VIEWS = ["tools", "activity", "logs", "diagnostics", "settings"]
SETTLE = 5.0


def cpu_pct(root, seconds, exclude=()):
    """Share of one core used by the tree under `root` (less `exclude`) over `seconds`."""
    before, begun = cpu_ticks(root), time.monotonic()
    time.sleep(seconds)
    after, wall = cpu_ticks(root), time.monotonic() - begun
    used = sum(v - before.get(pid, 0) for pid, v in after.items() if pid not in exclude)
    return 100 * used / TICK / wall


SHELL_SIZE = (960, 680)


def rest():
    """The user turns to another program: no window has the focus."""
    x11.Display().set_focus()
    time.sleep(1.0)


def look_at(size=SHELL_SIZE):
    """The user works in the window of that size: it holds the X input focus."""
    screen = x11.Display()
    window = screen.wait(lambda windows: next((w for w, (width, height, shown) in windows.items()
                                               if shown and (width, height) == size), None), "the window")
    screen.set_focus(window)
    time.sleep(1.0)
    if screen.focused() != window:
        raise AssertionError("the window did not take the focus")


class App:
    """The application under WebDriver on the shell page."""

    def __init__(self, session, app):
        self.log = open(os.path.join(session.tmp, "driver.log"), "ab")
        self.driver_proc, self.driver = webdriver.launch(self.log, env=session.env)
        session.processes.append(self.driver_proc)
        self.driver.start(app, ["--automation"], "com.ravo-labs.desktop")
        self.driver.go("shell/index.html")
        time.sleep(SETTLE)

    def run(self, script):
        return self.driver.run(script)

    def invoke(self, command, arguments=None):
        reply = self.run("nativeBridge.invoke(%s, %s).then((v) => done({ok: v}), (e) => done({err: e}));"
                         % (json.dumps(command), json.dumps(arguments or {})))
        if "ok" not in reply:
            raise AssertionError("%s: %r" % (command, reply))

    def navigate(self, view):
        self.run("window.__ravoShell.navigate(%s); setTimeout(() => done(null), 300);" % json.dumps(view))

    def cpu(self, seconds):
        return cpu_pct(self.driver_proc.pid, seconds, exclude={self.driver_proc.pid})

    def end(self):
        self.driver.end()
        self.driver_proc.terminate()
        self.driver_proc.wait(10)
        self.log.close()


def prepare_daemon(session, ticking):
    session.start_daemon()
    session.api.call("POST", "/api/key", {"api_key": KEY})
    session.api.call("POST", "/__test/demo", {"ticking": ticking})
    session.api.call("POST", "/api/notifications/ack-all")


def one_window(args, runs):
    with ds.Session(args.app, args.daemon) as session:
        prepare_daemon(session, False)
        app = App(session, args.app)
        try:
            for view in VIEWS:
                app.navigate(view)
                time.sleep(SETTLE)
                look_at()
                runs.setdefault("one window focused: " + view, []).append(app.cpu(args.seconds))
                rest()
                runs.setdefault("one window unfocused: " + view, []).append(app.cpu(args.seconds))
        finally:
            app.end()


def three_windows(args, runs):
    with ds.Session(args.app, args.daemon) as session:
        prepare_daemon(session, True)
        app = App(session, args.app)
        try:
            app.navigate("activity")
            app.invoke("open_routing_inspector")
            app.invoke("open_logs")
            time.sleep(SETTLE)
            look_at()
            runs.setdefault("shell (activity, focused), inspector, logs; live traffic", []).append(
                app.cpu(args.seconds))
        finally:
            app.end()


LINES = """
const lines = (first, count) => Array.from({length: count}, (_, i) => ({
  ts: new Date(Date.UTC(2026, 11, 15, 9) + (first + i) * 1000).toISOString(), level: (first + i) % 10 ? 'INFO' : 'WARN',
  message: 'request ' + (first + i) + ' routed to claude-sonnet-4-6 in 812 ms'}));
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
const settle = () => document.body.offsetHeight;
"""


# Over the stand-in daemon's log: "routed <tool> → <model> ..." lines.
KEYSTROKES = ["r", "ro", "rou", "rout", "route", "routed", "routed ", "routed c", "routed co", "routed c",
              "routed ", "routed", "route", "rout", "rou", "ro", "r", ""]


def logs_work(args, runs):
    """The view's own code, timed in the page around the work and a forced
    layout: keystrokes over 1000 lines of the daemon's log, then tails of 10
    new lines given to the view's showTail (where the build has it)."""
    with ds.Session(args.app, args.daemon) as session:
        prepare_daemon(session, False)
        session.api.call("POST", "/__test/traffic", {"requests": 1100})
        app = App(session, args.app)
        try:
            app.navigate("logs")
            time.sleep(SETTLE)
            result = app.run(LINES + """
(async () => {
  const auto = document.getElementById('logs-autorefresh');
  auto.checked = false;
  auto.dispatchEvent(new Event('change'));
  const count = document.getElementById('logs-lines');
  count.value = '1000';
  count.dispatchEvent(new Event('change'));
  const rows = () => document.querySelectorAll('#logs-body .logs-line').length;
  for (let wait = 0; rows() < 1000 && wait < 300; wait++) await new Promise((r) => setTimeout(r, 50));
  const search = document.getElementById('logs-search');
  const keys = [];
  for (const text of %s) {
    const t = performance.now();
    search.value = text;
    search.dispatchEvent(new Event('input'));
    settle();
    keys.push(performance.now() - t);
  }
  const logs = await import(new URL('../logs/main.js', document.baseURI).href);
  const tails = [];
  if (logs.showTail) {
    logs.showTail({lines: lines(0, 1000), truncated: true}, 1000);
    settle();
    for (let n = 1; n <= 20; n++) {
      const t = performance.now();
      logs.showTail({lines: lines(10 * n, 1000), truncated: true}, 1000);
      settle();
      tails.push(performance.now() - t);
    }
  }
  return {rows: rows(), key: median(keys), tail: tails.length ? median(tails) : null};
})().then(done, (e) => done({failed: String(e && e.stack || e)}));
""" % json.dumps(KEYSTROKES))
            if "failed" in result or result["rows"] < 1000:
                raise AssertionError("logs view: %r" % result)
            runs.setdefault("logs at Last 1000: a keystroke in search, ms", []).append(result["key"])
            if result["tail"] is not None:
                runs.setdefault("logs at Last 1000: a tail of 10 new lines, ms", []).append(result["tail"])
        finally:
            app.end()


def tray_spend(args, runs):
    """Tray only; each pass gets the menu with a new spend (scripts served once each, in order)."""
    with ds.Session(args.app, args.daemon) as session:
        prepare_daemon(session, False)
        body = session.api.call("GET", "/api/menu")
        tool = body["tools"][0] if body["tools"] else None
        if tool:
            body["tools"] = [dict(tool, id="tool-%d" % i) for i in range(10)]
        passes = int(args.seconds / 3) + 20
        for n in range(passes):
            body["spend_today_usd"] = 1 + n / 100
            session.api.call("POST", "/__test/scripts", {"method": "GET", "path": "/api/menu", "action": "respond",
                                                         "status": 200, "body": json.dumps(body), "times": 1})
        session.start_app()
        session.tray.wait(ds.is_full, 30, "full menu")
        time.sleep(SETTLE)
        signals = dbusmenu.Signals(None, ds.MENU_PATH)
        pid, read = session.app.pid, 0
        before, begun = cpu_ticks(pid), time.monotonic()
        while time.monotonic() - begun < args.seconds:
            layouts = signals.names().count("LayoutUpdated")
            if layouts > read:  # a panel reads the new layout
                session.tray.layout()
                read = layouts
            time.sleep(0.1)
        after, wall = cpu_ticks(pid), time.monotonic() - begun
        seen = signals.names()
        runs.setdefault("tray, 10 tools, spend changing every pass", []).append(
            100 * sum(v - before.get(p, 0) for p, v in after.items()) / TICK / wall)
        runs.setdefault("  its menu: new layouts", []).append(seen.count("LayoutUpdated"))
        runs.setdefault("  its menu: property updates", []).append(seen.count("ItemsPropertiesUpdated"))


def bare(args, runs):
    with ds.Session(args.app, args.daemon) as session:
        proc = session._spawn([args.bare_view], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        session.output(proc.stdout).wait_for("^loaded$", 30)
        time.sleep(SETTLE)
        look_at((960, 680))
        runs.setdefault("bare view", []).append(cpu_pct(proc.pid, args.seconds))
        proc.terminate()
        proc.wait(10)


def tray_holds(args):
    """tray_installs beside a tray host; its own lines are printed as they are."""
    out = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "tray_bench.py"), args.tray_installs],
                         capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else out.stdout + out.stderr


GOALS = [
    ("one window focused: ", "%", lambda v: v < 1, "< 1%"),
    ("one window unfocused: ", "%", lambda v: v < 0.3, "< 0.3%"),
    ("shell (activity, focused), inspector, logs; live traffic", "%", lambda v: v < 4, "< 4%"),
    ("logs at Last 1000: a tail of 10 new lines, ms", "ms", lambda v: v < 10, "< 10 ms"),
    ("logs at Last 1000: a keystroke in search, ms", "ms", lambda v: v < 16, "< 16 ms"),
    ("tray, 10 tools, spend changing every pass", "%", lambda v: v < 0.3, "< 0.3%"),
]


def main():
    parser = argparse.ArgumentParser()
    for name in ("app", "daemon", "bare_view", "tray_installs"):
        parser.add_argument(name)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="bare,one,three,logs,tray")
    args = parser.parse_args()
    only = set(args.only.split(","))
    runs = {}
    for _ in range(args.runs):
        for name, fn in [("bare", bare), ("one", one_window), ("three", three_windows), ("logs", logs_work),
                         ("tray", tray_spend)]:
            if name in only:
                fn(args, runs)
    bare_cpu = statistics.median(runs["bare view"]) if "bare view" in runs else None
    print("%d run(s) of %.0f s; median (lowest..highest)" % (args.runs, args.seconds))
    for name, values in runs.items():
        median = statistics.median(values)
        goal = next((g for g in GOALS if name.startswith(g[0])), None)
        shown = "%8.2f (%.2f..%.2f)" % (median, min(values), max(values))
        beside = ""
        if goal and goal[1] == "%" and bare_cpu is not None:
            beside = "  bare view (focused) %.2f%%" % bare_cpu
        verdict = "" if not goal else "  goal %s %s" % (goal[3], "met" if goal[2](median) else "MISSED")
        print("%-58s %s%s%s" % (name, shown, beside, verdict))
    if "tray" in only and os.path.exists(args.tray_installs):
        print(tray_holds(args), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
