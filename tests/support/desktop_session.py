"""One run of the desktop application as a user's session has it: a fresh
HOME, the fake StatusNotifierWatcher and notification server on the session
bus, optionally the stand-in daemon, and the application itself, with its
tray menu read and clicked over com.canonical.dbusmenu.

Run inside tests/support/desktop_sandbox.sh (own network namespace, X server
and private bus), from /usr/bin/python3."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVICES = os.path.join(ROOT, "tests", "shell", "services")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbusmenu  # noqa: E402
import process_tree  # noqa: E402

MENU_PATH = dbusmenu.menu_path("ravo-tray")
DAEMON_PORT = 7878


class Output:
    """The lines a child writes, each with the monotonic time it arrived."""

    def __init__(self, stream, echo_prefix=None):
        self.lines = []
        self.cond = threading.Condition()
        self.echo_prefix = echo_prefix
        self.stream = stream
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def close(self):
        """After the writer ended: the rest is read, then the pipe closed."""
        self.reader.join(2)
        if not self.reader.is_alive():
            self.stream.close()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if self.echo_prefix:
                print(self.echo_prefix + line, file=sys.stderr, flush=True)
            with self.cond:
                self.lines.append((time.monotonic(), line))
                self.cond.notify_all()

    def matching(self, pattern):
        regex = re.compile(pattern)
        with self.cond:
            return [(t, l) for t, l in self.lines if regex.search(l)]

    def wait_for(self, pattern, timeout=15, count=1, after=0.0):
        """The `count`-th line that matches the regular expression among those
        that arrived at or after the monotonic time `after`."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [l for t, l in self.lines if t >= after and regex.search(l)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line /%s/ (x%d) in output:\n%s" % (pattern, count, self.text()))
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(l for _, l in self.lines)


def log_line(level, target, message):
    """A pattern for one line of the application's log (NO_COLOR set)."""
    return r"^\S+\s+%s %s: %s(?: |$)" % (level, re.escape(target), re.escape(message))


class DaemonApi:
    """The daemon's API as the application calls it: bearer token read afresh."""

    def __init__(self, home, port=DAEMON_PORT):
        self.home = home
        self.port = port
        self.base = "http://127.0.0.1:%d" % port

    def call(self, method, path, body=None, timeout=5):
        with open(os.path.join(self.home, ".ravo", "socket-token"), encoding="utf-8") as f:
            token = f.read().strip()
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method, headers={
            "Authorization": "Bearer " + token, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return json.loads(reply.read() or b"null")

    def listening(self):
        """Whether anything accepts a connection on the daemon's port."""
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False


class Tray:
    """The application's tray menu as a tray host sees it."""

    def __init__(self, dest):
        self.dest = dest
        self.menu = dbusmenu.Menu(dest, MENU_PATH)

    def layout(self):
        return self.menu.layout()

    def click(self, item_id, ends_process=False):
        self.menu.click(item_id, ends_process)

    def wait(self, predicate, timeout=10, what="menu"):
        """The entries (see `menu_entries`) of the first layout whose entries satisfy `predicate`."""
        return menu_entries(self.menu.wait(lambda layout: predicate(menu_entries(layout)), timeout, what))

    def item_id(self, label):
        return dbusmenu.by_label(self.layout(), label)[0]


def menu_entries(node):
    """A layout as plain tuples: (label, type, enabled, toggle-state, children);
    children is None for an item without a submenu. Labels as a host shows them."""
    out = []
    for _, props, children in node[2]:
        toggle = props.get("toggle-state")
        out.append((dbusmenu.shown(props.get("label")), str(props.get("type", "standard")),
                    bool(props.get("enabled", True)), None if toggle is None else int(toggle),
                    menu_entries((0, {}, children)) if children else None))
    return out


def labels(entries):
    return [e[0] for e in entries]


class Session:
    """Everything one test needs; end it with `close()` (or use `with`)."""

    def __init__(self, app, daemon, tray_host=True):
        self.app_path = app
        # The test build, which takes a time scale (tests/e2e/app_under_test.cpp).
        self.under_test = os.environ.get("RAVO_APP_UNDER_TEST") or os.path.join(os.path.dirname(self.app_path),
                                                                             "ravo-desktop-under-test")
        self.daemon_path = daemon
        self.tmp = tempfile.mkdtemp(prefix="ravo-e2e-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.notify_record = os.path.join(self.tmp, "notifications.jsonl")
        self.env = dict(os.environ, HOME=self.home, RAVO_DEV="1", NO_COLOR="1", NO_AT_BRIDGE="1",
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        self.env.pop("RAVO_LOG", None)
        self.env.pop("RAVO_FORCE_WIZARD", None)
        # The user's private runtime directory, where the app writes its icon files.
        self.runtime_dir = os.path.join(self.tmp, "runtime")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = self.runtime_dir
        self.api = DaemonApi(self.home)
        self.processes = []   # ended in reverse order by `close`
        self.outputs = []
        self.app = None
        self.log = None
        self.tray = None
        self.watcher = None
        self._start_services(tray_host)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def output(self, stream, **kwargs):
        out = Output(stream, **kwargs)
        self.outputs.append(out)
        return out

    def _spawn(self, argv, env=None, **kwargs):
        proc = subprocess.Popen(argv, env=env or self.env, **kwargs)
        self.processes.append(proc)
        return proc

    def _start_services(self, tray_host):
        if tray_host:
            self.start_tray_host()
        server = self._spawn(["/usr/bin/python3", os.path.join(SERVICES, "fake_notifications.py"),
                              self.notify_record], stdout=subprocess.PIPE)
        self.output(server.stdout).wait_for("^serving")

    def start_tray_host(self, refuse=0):
        """The fake StatusNotifierWatcher, ready when this returns; it turns
        down the first `refuse` icons that register."""
        watcher = self._spawn(["/usr/bin/python3", os.path.join(SERVICES, "fake_watcher.py"), "--refuse", str(refuse)],
                              stdout=subprocess.PIPE)
        self.watcher = self.output(watcher.stdout)
        self.watcher.wait_for("^watching")
        return watcher

    def start_daemon(self, test_control=True):
        """A stand-in daemon on 127.0.0.1:7878, ready when this returns."""
        argv = [self.daemon_path] + (["--test-control"] if test_control else [])
        proc = self._spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.output(proc.stdout).wait_for("^listening on 127.0.0.1:%d" % DAEMON_PORT)
        return proc

    def start_keyring(self, login=True):
        """gnome-keyring's Secret Service on the session bus, unlocked (or,
        without `login`, never unlocked, so it has no login collection), with
        no display (so no prompt can ever open); ready when this returns."""
        env = dict(self.env)
        env.pop("DISPLAY", None)
        argv = ["gnome-keyring-daemon", "--foreground"] + (["--unlock"] if login else []) + ["--components=secrets"]
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.processes.append(proc)
        proc.stdin.write(b"pw")
        proc.stdin.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            owned = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                    "org.freedesktop.secrets"], env=env, capture_output=True, text=True).stdout
            if "true" in owned:
                return proc
            time.sleep(0.1)
        raise AssertionError("gnome-keyring-daemon did not take org.freedesktop.secrets")

    def stored_key(self):
        """The account key in the Secret Service, as any other client reads it."""
        env = dict(self.env)
        env.pop("DISPLAY", None)
        found = subprocess.run(["secret-tool", "lookup", "service", "com.ravo-labs.desktop", "account", "ravo_api_key"],
                               env=env, capture_output=True, text=True)
        return found.stdout if found.returncode == 0 else None

    def start_account_service(self, mode="ok"):
        """The HTTPS account-service stand-in, its authority trusted by the
        application under test and by the stub browser first on PATH."""
        folder = os.path.join(self.tmp, "account")
        proc = self._spawn(["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "account_service.py"),
                            folder, mode], stdout=subprocess.PIPE)
        port = int(self.output(proc.stdout).wait_for("^listening on ", 30).split()[-1])
        ca = os.path.join(folder, "ca.pem")
        self.env.update(RAVO_TEST_ACCOUNT_ORIGIN="https://127.0.0.1:%d" % port, RAVO_TEST_ACCOUNT_CA=ca,
                        STUB_BROWSER_CA=ca, STUB_BROWSER_RECORD=os.path.join(self.tmp, "browser"),
                        PATH=os.path.join(ROOT, "tests", "support", "stub_browser") + ":" + self.env["PATH"])
        return folder

    def stop_process(self, proc):
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)

    def start_app(self, args=(), wait_for_tray=True, time_scale=None, preload=None):
        """Starts the application; with `time_scale` the test build of it, whose
        poll loops wait that share of their time; with `preload` that library
        preloaded into it (a platform fault)."""
        if time_scale is None:
            self.env.pop("RAVO_TEST_TIME_SCALE", None)
        else:
            self.env["RAVO_TEST_TIME_SCALE"] = str(time_scale)
        self.app_started = time.monotonic()
        program = self.app_path if time_scale is None else self.under_test
        env = dict(self.env, LD_PRELOAD=preload) if preload else None
        self.app = self._spawn([program, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.log = self.output(self.app.stdout, echo_prefix="app| " if os.environ.get("E2E_ECHO") else None)
        if wait_for_tray:
            self.tray = self.wait_for_tray()
        return self.app

    def wait_for_tray(self, timeout=20):
        try:
            line = self.watcher.wait_for(r"^registered \S+ /org/ayatana/NotificationItem/ravo_tray$", timeout,
                                         after=self.app_started)
        except AssertionError:
            raise AssertionError("the tray never registered; application output:\n" + self.log.text())
        return Tray(line.split()[1])

    def daemon_pid_started_by_app(self, timeout=10):
        line = self.log.wait_for(log_line("INFO", "ravo_desktop", "started bundled ravo-daemon"), timeout)
        return int(re.search(r"\bpid=(\d+)", line).group(1)), line

    def notifications_shown(self):
        try:
            with open(self.notify_record, encoding="utf-8") as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def daemons_started_by_apps(self):
        """(pid, path) of each daemon an application of this session logged it started."""
        started = re.compile(r"\bstarted bundled ravo-daemon pid=(\d+) path=(\S+)")
        return [(int(m.group(1)), m.group(2)) for out in self.outputs for _, line in out.matching(started.pattern)
                if (m := started.search(line))]

    def close(self):
        # A daemon an application started outlives it, and would outlive the
        # test; its pid is checked against its program, as it may have ended.
        for pid, path in self.daemons_started_by_apps():
            if process_tree.program_path(pid) != path:
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
        for out in self.outputs:
            out.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


# ---------------------------------------------------------------- expected menus
# The tray's texts written out independently of the application, from the
# daemon's menu model as JSON.

STATUS_RANK = {"routed": 0, "drifted": 1, "unconfigured": 2, "disconnected": 3, "orphaned": 4}
TIERS = ["Autopilot", "Express Lane", "Daily Driver", "Deep Thought", "Pinned\u2026"]
HEADER_STATE = {"running": ("\u25cf", "ON"), "stopped": ("\u25cb", "OFF"), "restarting": ("\u25cb", "RESTARTING")}
SEPARATOR = (None, "separator", True, None, None)


def item(label, enabled=True):
    return (label, "standard", enabled, None, None)


def header_text(model):
    dot, word = HEADER_STATE[model["status"]["proxy_state"]]
    return "Ravo Router   %s %s   $%.2f today  +$%.2f saved" % (
        dot, word, model["spend_today_usd"], model["savings_today_usd"])


def tool_rows(tool):
    d = tool.get("descriptor")
    name = d["name"] if d else tool["id"]
    version = " " + d["version"] if d and d.get("version") else ""
    text, enabled = {
        "routed": ("\U0001F7E2 %s%s \u00b7 routing" % (name, version), True),
        "drifted": ("\u26a0 %s (drifted)" % name, True),
        "unconfigured": ("\u25cb %s (not wired)" % name, True),
        "disconnected": ("\u25cb %s (disconnected)" % name, True),
        "orphaned": ("\u26a0 %s (orphaned)" % name, False),
    }[tool["status"]]
    rows = [item(text, enabled)]
    if tool["status"] == "routed":
        checks = [(label, "standard", True, 1 if i == 0 else 0, None) for i, label in enumerate(TIERS)]
        rows.append(("    Tier \u00b7 Autopilot \u25be", "standard", True, None, checks))
    return rows


def full_menu(model):
    route = model.get("last_route")
    email = model.get("account_email")
    unread = model["unread_notifications"]
    rows = [item(header_text(model)), SEPARATOR]
    rows.append(item("Sign in\u2026") if email is None else item("%s   \u00b7   Pro plan" % email, False))
    if route is None:
        rows.append(item("No activity yet", False))
    else:
        rows.append(item("Just routed: %s \u2192 %s   ($%.4f, %dms)" % (
            route.get("tool_id") or "(unknown)", route["model_used"], route["cost_usd"], route["latency_ms"]), False))
    rows += [item("Today: %s requests   \u24d8" % ("0" if route is None else "\u2026")), SEPARATOR]
    # A tool id the daemon lists more than once shows once, as its first entry.
    first = {}
    for tool in model["tools"]:
        first.setdefault(tool["id"], tool)
    tools = sorted(first.values(), key=lambda t: STATUS_RANK[t["status"]])
    rows.append(item("Connected Tools (%d)" % sum(t["status"] == "routed" for t in tools), False))
    for tool in tools:
        rows += tool_rows(tool)
    rows += [SEPARATOR, item("Detect More Tools\u2026"), SEPARATOR, item("Open Dashboard \u2197"),
             item("Routing Inspector\u2026" + ("   \U0001F514 %d" % unread if unread else "")),
             item("Connected Tools\u2026"), item("Diagnostics\u2026"), item("Settings\u2026"),
             item("View Logs\u2026"), SEPARATOR, item("About Ravo"), item("Quit Ravo")]
    return rows


def offline_menu(last=None):
    rows = [item("\u26a0 Ravo daemon offline", False), item("Reconnecting\u2026", False), SEPARATOR]
    if last is not None:
        rows += [item("Last seen: $%.2f today  +$%.2f saved" % (last["spend_today_usd"], last["savings_today_usd"]),
                      False), SEPARATOR]
    return rows + [item("Diagnostics\u2026"), item("View Logs\u2026"), SEPARATOR, item("Quit Ravo")]


INITIAL_MENU = [item("Ravo Router  \u22ef initializing", False), SEPARATOR, item("Quit Ravo")]


def is_full(entries):
    return bool(entries) and (entries[0][0] or "").startswith("Ravo Router   ")
