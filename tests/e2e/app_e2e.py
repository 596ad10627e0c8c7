"""The desktop application end to end: its tray menu read over DBusMenu, its
notifications through a recording server, its hand-over to a running
instance and its shell page in the real engine.

Usage (inside tests/support/desktop_sandbox.sh):
  app_e2e.py RAVO_DESKTOP RAVO_DAEMON [unittest test names...]"""
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import desktop_session as ds  # noqa: E402
from process_tree import web_processes  # noqa: E402
import webdriver  # noqa: E402
import x11  # noqa: E402

APP = DAEMON = None
KEY = "rv-e2e-0123456789abcdef6789"
# The share of their real time the poll loops wait in the tests that wait for passes.
POLL_SCALE = 0.1
WARN_OFFLINE = ds.log_line("WARN", "ravo_desktop", "menu refresh failed \u2014 daemon offline")
HANDED_OVER = ds.log_line("INFO", "ravo_desktop", "second start handed over; bringing a window forward")
# How the indicator library says that it lost the race for its own bus
# connection at start, a chance of a loaded machine (the icon is then made again).
INDICATOR_LOST_BUS = (r"GLib-GIO-CRITICAL \*\*: .*g_dbus_proxy_new: "
                      r"assertion 'G_IS_DBUS_CONNECTION \(connection\)' failed")
# A pass that found the daemon answering after passes that did not.
ONLINE_AFTER_FAILURE = ds.log_line("INFO", "ravo_desktop", "daemon online")


class DesktopTest(unittest.TestCase):
    tray_host = True

    def setUp(self):
        self.s = ds.Session(APP, DAEMON, tray_host=self.tray_host)
        self.addCleanup(self.s.close)

    def steady_daemon(self):
        """A stand-in with test controls whose demo traffic stands still."""
        proc = self.s.start_daemon()
        self.s.api.call("POST", "/__test/demo", {"ticking": False})
        return proc

    def wait_full_menu_of_daemon(self, timeout=15):
        """The tray shows, byte for byte, the full menu of the daemon's model.
        The model is read afresh each time: the poller's acknowledgements move it."""
        models = []

        def shows_model(entries):
            models[:] = [self.s.api.call("GET", "/api/menu")]
            return entries == ds.full_menu(models[0])
        try:
            self.s.tray.wait(shows_model, timeout, "full menu of the daemon's model")
        except AssertionError as e:
            raise AssertionError("%s\nexpected: %r" % (e, ds.full_menu(models[0]) if models else None)) from None
        return models[0]

    def warnings(self, pattern):
        return [l for _, l in self.s.log.matching(pattern)]


class TrayTests(DesktopTest):
    def test_initial_menu_becomes_the_full_menu(self):
        self.steady_daemon()
        api = self.s.api
        api.call("POST", "/api/tools/codex/connect")
        api.call("POST", "/__test/tools/cursor/drift")
        # Held back, so the initial menu is on the bus long enough to be read,
        # also by an icon made again (1 s scaled) after its library lost its start.
        api.call("POST", "/__test/scripts", {"method": "GET", "path": "/api/menu", "action": "delay",
                                             "ms": 4000, "times": 1})
        self.s.start_app(time_scale=POLL_SCALE)
        self.s.tray.wait(lambda e: e == ds.INITIAL_MENU, 2, "initial menu")
        model = self.wait_full_menu_of_daemon()
        # Routed first with its tier submenu, then drifted, then not wired.
        tools = [e[0] for e in ds.menu_entries(self.s.tray.layout()) if e[0] and e[0][0] in "\U0001F7E2\u26a0\u25cb"]
        self.assertEqual(tools, ["\U0001F7E2 Codex CLI 0.46.0 \u00b7 routing", "\u26a0 Cursor (drifted)",
                                 "\u25cb Claude Code (not wired)"], model)
        self.s.log.wait_for(ds.log_line("INFO", "ravo_desktop", "daemon already listening on 127.0.0.1:7878"))
        self.assertEqual(self.s.log.matching("started bundled ravo-daemon"), [])

    def test_starts_the_daemon_when_nothing_answers_and_leaves_it_running(self):
        self.assertFalse(self.s.api.listening())
        self.s.start_app(time_scale=POLL_SCALE)
        pid, line = self.s.daemon_pid_started_by_app()
        self.assertIn("path=" + os.path.join(os.path.dirname(APP), "ravo-daemon"), line)
        self.s.tray.wait(ds.is_full, 15, "full menu")
        self.assertEqual(self.warnings(WARN_OFFLINE), [])
        # The daemon's request log goes to its own file, not to our output.
        request = r"(?m)^GET /api/menu 200 "
        daemon_log = os.path.join(self.s.home, ".ravo", "daemon.log")
        deadline = time.monotonic() + 5  # the daemon writes its line once the reply is sent
        while True:
            with open(daemon_log, encoding="utf-8") as f:
                written = f.read()
            if re.search(request, written) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertRegex(written, request)
        self.assertEqual(os.stat(daemon_log).st_mode & 0o777, 0o600)
        self.assertNotRegex(self.s.log.text(), request)
        self.s.tray.click(self.s.tray.item_id("Quit Ravo"), ends_process=True)
        self.assertEqual(self.s.app.wait(10), 0)
        os.kill(pid, 0)
        self.assertEqual(self.s.api.call("GET", "/api/status")["daemon_version"], "0.2.5-standin")

    def test_five_first_starts_on_fresh_homes_show_no_outage(self):
        # The application starts the stand-in on each fresh home; its first
        # pass already finds it answering: no request of ours is refused
        # (the token is written before the port listens) and no pass fails
        # first (the pass waits for a daemon started here).
        self.s.close()
        for start in range(1, 6):
            self.s = ds.Session(APP, DAEMON)
            try:
                self.assertFalse(self.s.api.listening())
                self.s.start_app(time_scale=POLL_SCALE)
                self.s.daemon_pid_started_by_app()
                self.s.tray.wait(ds.is_full, 10 + 30 * POLL_SCALE + 15, "full menu")
                took = time.monotonic() - self.s.app_started
                with open(os.path.join(self.s.home, ".ravo", "daemon.log"), encoding="utf-8") as f:
                    requests = f.read()
                self.assertNotRegex(requests, r"(?m)^\S+ \S+ 401 ", "start %d" % start)
                self.assertEqual(self.s.log.matching(ONLINE_AFTER_FAILURE), [], "start %d" % start)
                self.assertLess(took, 10, "start %d" % start)
                print("first start %d: full menu after %.2f s" % (start, took), file=sys.stderr)
            finally:
                self.s.close()

    def test_whatever_stands_at_the_daemon_log_is_left_alone_and_the_daemon_starts(self):
        """A link, a FIFO or a directory planted at ~/.ravo/daemon.log: the
        application starts the daemon all the same, writes nothing through
        what stands there, and says so in one warning."""
        daemon_log = os.path.join(self.s.home, ".ravo", "daemon.log")
        os.makedirs(os.path.dirname(daemon_log), mode=0o700, exist_ok=True)
        target = os.path.join(self.s.tmp, "precious")

        def link_elsewhere():
            with open(target, "w") as f:
                f.write("precious\n")
            os.chmod(target, 0o644)
            os.symlink(target, daemon_log)
        plants = [("a link to a file elsewhere", link_elsewhere, "Too many levels of symbolic links"),
                  ("a FIFO", lambda: os.mkfifo(daemon_log, 0o600), "No such device or address"),
                  ("a directory", lambda: os.mkdir(daemon_log), "Is a directory")]
        for name, plant, error in plants:
            with self.subTest(name):
                plant()
                planted = os.lstat(daemon_log).st_mode
                self.s.start_app(time_scale=POLL_SCALE)
                pid, _ = self.s.daemon_pid_started_by_app()
                self.s.log.wait_for(ds.log_line("WARN", "ravo_desktop", "ravo-daemon output discarded") +
                                    re.escape('error="%s" path=%s' % (error, daemon_log)) + "$")
                self.s.tray.wait(ds.is_full, 30 * POLL_SCALE + 15, "full menu")
                self.assertEqual(os.lstat(daemon_log).st_mode, planted)
                if os.path.lexists(target):
                    with open(target, encoding="utf-8") as f:
                        self.assertEqual(f.read(), "precious\n")
                    self.assertEqual(os.stat(target).st_mode & 0o777, 0o644)
                self.s.tray.click(self.s.tray.item_id("Quit Ravo"), ends_process=True)
                self.assertEqual(self.s.app.wait(10), 0)
                os.kill(pid, signal.SIGTERM)
                deadline = time.monotonic() + 10
                while self.s.api.listening() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(self.s.api.listening())
                if os.path.isdir(daemon_log) and not os.path.islink(daemon_log):
                    os.rmdir(daemon_log)
                else:
                    os.remove(daemon_log)

    def test_a_started_daemon_that_dies_is_reaped(self):
        self.s.start_app(time_scale=POLL_SCALE)
        pid, _ = self.s.daemon_pid_started_by_app()
        self.s.tray.wait(ds.is_full, 30 * POLL_SCALE + 15, "full menu")
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 5
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        children = subprocess.run(["ps", "-o", "pid=,stat=", "--ppid", str(self.s.app.pid)],
                                  capture_output=True, text=True).stdout
        zombies = [c for c in (line.split() for line in children.splitlines()) if c[1].startswith("Z")]
        self.assertEqual(zombies, [], "zombie children of the application")
        self.assertFalse(os.path.exists("/proc/%d" % pid), "the dead daemon is still in the process table")
        self.s.log.wait_for(ds.log_line("INFO", "ravo_desktop", "the ravo-daemon started here exited") +
                            r".*\bpid=%d signal=9\b" % pid, 5)
        self.assertIsNone(self.s.app.poll())

    def test_offline_menu_keeps_the_last_seen_line_and_warns_once_per_outage(self):
        daemon = self.steady_daemon()
        self.s.start_app(time_scale=POLL_SCALE)
        for outage in (1, 2):
            model = self.wait_full_menu_of_daemon(timeout=30 * POLL_SCALE + 15)
            self.s.stop_process(daemon)
            self.s.tray.wait(lambda e: e == ds.offline_menu(model), 5, "offline menu with last seen")
            time.sleep(0.5)
            self.assertEqual(len(self.warnings(WARN_OFFLINE)), outage, self.s.log.text())
            if outage == 1:
                # Back within the 30 s offline wait; a later outage warns again.
                daemon = self.steady_daemon()

    def test_a_tool_listed_twice_shows_once_and_the_menu_keeps_its_layout(self):
        self.steady_daemon()
        api = self.s.api
        api.call("POST", "/api/tools/codex/connect")  # routed: its tier submenu would repeat too
        api.call("POST", "/__test/tools/codex/twice")
        self.assertEqual([t["id"] for t in api.call("GET", "/api/menu")["tools"]].count("codex"), 2)
        self.s.start_app(time_scale=POLL_SCALE)
        self.wait_full_menu_of_daemon(timeout=30 * POLL_SCALE + 15)
        revision, _ = self.s.tray.menu.revision_and_layout()
        # New traffic changes labels at every pass; the items stay, so the
        # menu is edited in place and its layout keeps its revision.
        labels = ds.labels(ds.menu_entries(self.s.tray.layout()))
        for _ in range(3):
            api.call("POST", "/__test/traffic", {"requests": 3})
            self.wait_full_menu_of_daemon()
            now = ds.labels(ds.menu_entries(self.s.tray.layout()))
            self.assertNotEqual(now, labels, "the traffic changed nothing on the menu")
            labels = now
        self.assertEqual(self.s.tray.menu.revision_and_layout()[0], revision)
        repeated = self.warnings(ds.log_line("WARN", "ravo_desktop",
                                             "daemon listed a tool more than once; the tray shows the first"))
        self.assertEqual(len(repeated), 1, self.s.log.text())
        self.assertIn("tool=codex", repeated[0])

    def test_header_click_toggles_the_proxy_and_the_menu_follows_within_a_second(self):
        self.steady_daemon()
        self.s.start_app()
        model = self.wait_full_menu_of_daemon()
        self.assertEqual(model["status"]["proxy_state"], "running")
        for state, header in (("stopped", "Ravo Router   \u25cb OFF   "), ("running", "Ravo Router   \u25cf ON   ")):
            tray = self.s.tray
            tray.click(int(tray.layout()[2][0][0]))
            tray.wait(lambda e: e[0][0].startswith(header), 1.0, "header " + header)
            self.assertEqual(self.s.api.call("GET", "/api/status")["proxy_state"], state)

    def test_stored_key_is_pushed_to_a_daemon_without_one(self):
        ravo = os.path.join(self.s.home, ".ravo")
        os.makedirs(ravo, mode=0o700)
        fd = os.open(os.path.join(ravo, "key"), os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, ("  " + KEY + "\n").encode())
        os.close(fd)
        self.steady_daemon()
        api = self.s.api
        self.assertFalse(api.call("GET", "/api/key")["configured"])
        # The first push fails: a later pass makes it again.
        api.call("POST", "/__test/scripts", {"method": "POST", "path": "/api/key", "action": "respond", "status": 500,
                                             "times": 1, "body": '{"code":"internal","message":"store locked"}'})
        self.s.start_app(time_scale=POLL_SCALE)
        failed = ds.log_line("WARN", "ravo_desktop::menu_state", "failed to re-push account key to daemon")
        pushed = ds.log_line("INFO", "ravo_desktop::menu_state", "re-pushed account key to daemon (self-heal after restart)")
        self.s.log.wait_for(failed, 10)
        for restart in (1, 2):
            self.s.log.wait_for(pushed, 10, count=restart)
            self.assertEqual(api.call("GET", "/api/key"), {"configured": True, "key_tail": KEY[-4:]})
            self.s.tray.wait(lambda e: e[2][0] == "you@example.com   \u00b7   Pro plan", 5, "account line")
            # Passes go by while the daemon holds the key: none of them posts it again.
            api.call("DELETE", "/__test/requests")
            deadline = time.monotonic() + 3 * 3 * POLL_SCALE + 15
            while True:
                journal = api.call("GET", "/__test/requests")
                if sum(r["target"] == "/api/menu" for r in journal) >= 3:
                    break
                self.assertLess(time.monotonic(), deadline, "no further passes")
                time.sleep(0.1)
            self.assertEqual([r for r in journal if r["target"] == "/api/key" and r["method"] == "POST"], [], restart)
            if restart == 1:
                api.call("DELETE", "/__test/key")  # as after a daemon restart
        self.assertEqual(len(self.s.log.matching(failed)), 1, self.s.log.text())


class NotificationTests(DesktopTest):
    def test_unread_notifications_are_shown_once_and_acknowledged(self):
        self.steady_daemon()
        api = self.s.api
        api.call("POST", "/__test/notifications", {"kind": "budget_warning", "title": "E2E budget",
                                                   "body": "Spent $4.20 of $5.00 today"})
        unread = api.call("GET", "/api/notifications?unread=true")
        self.assertEqual(len(unread), 3)
        last_id = unread[-1]["id"]
        # One acknowledgement refused: the daemon keeps listing it, and it
        # must still not be shown a second time in this run.
        api.call("POST", "/__test/scripts", {"method": "POST", "path": "/api/notifications/%s/ack" % last_id,
                                             "action": "respond", "status": 500, "times": 1,
                                             "body": '{"code":"internal","message":"ack refused"}'})
        self.s.start_app(time_scale=POLL_SCALE)
        started = self.s.app_started
        first_seen = None
        deadline = started + 45 * POLL_SCALE + 15
        while len(self.s.notifications_shown()) < 3 and time.monotonic() < deadline:
            if first_seen is None and self.s.notifications_shown():
                first_seen = time.monotonic()
            time.sleep(0.05)
        # Seen no earlier than shown: nothing may come before the first 30 s pass.
        self.assertGreaterEqual((first_seen or time.monotonic()) - started, 30 * POLL_SCALE,
                                "shown before the first 30 s pass")
        shown = self.s.notifications_shown()
        self.assertEqual([(n["summary"], n["body"], n["actions"]) for n in shown],
                         [(n["title"], n["body"], []) for n in unread])
        # Each names the desktop entry and carries the built-in icon.
        icon = os.path.join(self.s.runtime_dir, APP_ID, "app.png")
        self.assertEqual({(n["icon"], n.get("string_hints", {}).get("desktop-entry")) for n in shown}, {(icon, APP_ID)})
        with open(icon, "rb") as f:
            self.assertEqual(f.read(8), PNG)
        kinds = {"info": "Info", "savings_milestone": "SavingsMilestone", "budget_warning": "BudgetWarning"}
        for n in unread:
            self.s.log.wait_for(ds.log_line("INFO", "ravo_desktop::notifications", "OS notification shown")
                                + r".*\bid=%s\b.*\bkind=%s\b" % (re.escape(n["id"]), kinds[n["kind"]]))
        self.s.log.wait_for(ds.log_line("WARN", "ravo_desktop::notifications", "ack_notification failed")
                            + r".*\bid=%s\b" % re.escape(last_id))
        deadline = time.monotonic() + 5
        while [n["id"] for n in api.call("GET", "/api/notifications?unread=true")] != [last_id]:
            self.assertLess(time.monotonic(), deadline, "the other two were not acknowledged")
            time.sleep(0.2)
        self.s.tray.wait(lambda e: "Routing Inspector\u2026   \U0001F514 1" in ds.labels(e), 5, "bell with one unread")
        # The next pass still sees the refused one unread, and shows nothing: two
        # fetches after this point mean the first of them has run to its end.
        api.call("DELETE", "/__test/requests")
        deadline = time.monotonic() + 60 * POLL_SCALE + 15
        while sum(r["method"] == "GET" and r["target"] == "/api/notifications?unread=true"
                  for r in api.call("GET", "/__test/requests")) < 2:
            self.assertLess(time.monotonic(), deadline, "no further passes")
            time.sleep(0.1)
        self.assertEqual(len(self.s.notifications_shown()), 3)

    def test_each_pass_shows_what_arrived_since_the_last_one(self):
        self.steady_daemon()
        api = self.s.api
        self.s.start_app(time_scale=POLL_SCALE)
        # Three batches, each one to a later pass: the demo's unread ones, then two, then one.
        batches = [[(n["title"], n["body"]) for n in api.call("GET", "/api/notifications?unread=true")],
                   [("Second pass", "first of two"), ("Second pass", "second of two")],
                   [("Third pass", "one alone")]]
        self.assertTrue(batches[0])
        wanted = []
        for number, batch in enumerate(batches, 1):
            if number > 1:
                for title, body in batch:
                    api.call("POST", "/__test/notifications", {"kind": "info", "title": title, "body": body})
            wanted += batch
            deadline = time.monotonic() + 30 * POLL_SCALE + 15
            while len(self.s.notifications_shown()) < len(wanted) and time.monotonic() < deadline:
                time.sleep(0.05)
            shown = [(n["summary"], n["body"]) for n in self.s.notifications_shown()]
            self.assertEqual(shown, wanted, "after batch %d" % number)
            # Each shown one is acknowledged, so none is left for the next batch to repeat.
            deadline = time.monotonic() + 5
            while api.call("GET", "/api/notifications?unread=true") and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(api.call("GET", "/api/notifications?unread=true"), [], "after batch %d" % number)


def viewable_windows(size):
    """Top-level X windows of the given size ("540x560") that are mapped."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], check=True, capture_output=True, text=True).stdout
    found = []
    for wid, rest in re.findall(r"^\s+(0x[0-9a-f]+) (.*)$", tree, re.M):
        if re.search(r"\s%s\+" % size, rest):
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info:
                found.append(wid)
    return found


class HandOverTests(DesktopTest):
    def test_a_second_start_exits_0_and_the_first_opens_then_focuses_the_wizard(self):
        self.steady_daemon()
        self.s.start_app()
        self.wait_full_menu_of_daemon()
        self.assertEqual(viewable_windows("540x560"), [])
        for start in (1, 2):
            begun = time.monotonic()
            second = subprocess.run([APP], env=self.s.env, capture_output=True, text=True, timeout=20)
            self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
            self.assertLess(time.monotonic() - begun, 10)
            self.assertNotIn("daemon already listening", second.stdout)
            deadline = time.monotonic() + 10
            while not viewable_windows("540x560") and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(0.5)
            self.assertEqual(len(viewable_windows("540x560")), 1, "wizard windows after start %d" % start)
        senders = {l.split()[1] for _, l in self.s.watcher.matching("^registered ")}
        self.assertEqual(senders, {self.s.tray.dest}, "a second tray was registered")
        self.assertEqual(len(self.s.log.matching(HANDED_OVER)), 2)
        self.assertIsNone(self.s.app.poll())

    def test_help_version_and_unknown_options_exit_before_a_start_or_a_hand_over(self):
        # (arguments, exit status, first line of standard output, start of standard error)
        refused = "ravo-desktop: unknown option '--bogus'\nUsage: ravo-desktop [OPTION...] [ravo://LINK]\n"
        cases = ((["--version"], 0, r"^ravo-desktop \d+\.\d+\.\d+$", ""),
                 (["--help"], 0, r"^Usage: ravo-desktop ", ""),
                 (["ravo://x", "-V"], 0, r"^ravo-desktop ", ""),
                 (["--bogus"], 2, None, refused),
                 (["ravo://auth?token=x&state=y", "--bogus"], 2, None, refused))
        self.steady_daemon()
        # Alone, then beside a running instance: nothing starts, nothing is handed over.
        for beside in (False, True):
            if beside:
                self.s.start_app()
                self.wait_full_menu_of_daemon()
            for args, status, out, err in cases:
                run = subprocess.run([APP, *args], env=self.s.env, capture_output=True, text=True, timeout=10)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                if out is None:
                    self.assertEqual(run.stdout, "", args)
                else:
                    self.assertRegex(run.stdout.split("\n")[0], out)
                self.assertTrue(run.stderr.startswith(err), (args, run.stderr))
                if err:
                    self.assertIn("  -h, --help ", run.stderr)
            time.sleep(0.5)
            self.assertEqual(self.s.log.matching(HANDED_OVER) if beside else [], [])
            self.assertEqual(viewable_windows("540x560") + viewable_windows("960x680"), [])
            self.assertEqual(len(self.s.watcher.matching("^registered ")), 1 if beside else 0, self.s.watcher.text())
        usage = subprocess.run([APP, "--help"], env=self.s.env, capture_output=True, text=True, timeout=10).stdout
        for variable in ("RAVO_LOG", "NO_COLOR", "RAVO_DEV", "RAVO_FORCE_WIZARD", "HOSTNAME"):
            self.assertRegex(usage, r"\b%s\b" % variable)
        self.assertNotIn("--automation", usage)

    def test_the_log_is_coloured_only_on_a_terminal(self):
        self.s.env.pop("NO_COLOR")
        self.steady_daemon()
        self.s.start_app()
        self.s.log.wait_for(ds.log_line("INFO", "ravo_desktop", "tray icon created"))
        self.assertNotIn("\x1b", self.s.log.text())
        # A second start logs its start-up line before it hands over.
        for no_color, coloured in ((None, True), ("1", False)):
            env = dict(self.s.env, **({"NO_COLOR": no_color} if no_color else {}))
            terminal, child_side = pty.openpty()
            second = subprocess.run([APP], env=env, stdout=child_side, stderr=subprocess.DEVNULL, timeout=20)
            os.close(child_side)
            written = b""
            while True:
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:  # EIO: the terminal's other side is closed and drained
                    break
                if not chunk:
                    break
                written += chunk
            os.close(terminal)
            self.assertEqual(second.returncode, 0)
            self.assertIn(b"starting version=", re.sub(rb"\x1b\[[0-9;]*m", b"", written))
            self.assertEqual(b"\x1b[" in written, coloured, written)


class LifetimeTests(DesktopTest):
    def test_closing_a_lone_window_leaves_the_app_and_its_tray_running(self):
        self.steady_daemon()
        self.s.api.call("POST", "/__test/tools/cursor/drift")
        self.s.start_app()
        tray = self.s.tray
        tray.wait(ds.is_full, 15, "full menu")
        x = x11.Display()
        # (the window, how it is opened while no other window exists, its size)
        openers = [("drift window", lambda: tray.click(tray.item_id(DRIFTED)), SIZES["drift"]),
                   ("second start's window", self.second_start, SIZES["wizard"])]
        for (name, opener, size), header in zip(openers, ("\u25cb OFF", "\u25cf ON")):
            opener()
            window = x.wait(lambda windows: next((w for w, (width, height, viewable) in windows.items()
                                                  if viewable and (width, height) == size), None), name)
            x.request_close(window)
            x.wait(lambda windows: True if window not in windows else None, name + " destroyed")
            # The app answers a tray click through its GUI thread and the daemon.
            tray.click(int(tray.layout()[2][0][0]))
            tray.wait(lambda e: e[0][0].startswith("Ravo Router   " + header), 5, "header after the %s closed" % name)
            self.assertIsNone(self.s.app.poll(), "the app ended with its %s" % name)
        tray.click(tray.item_id("Quit Ravo"), ends_process=True)
        self.assertEqual(self.s.app.wait(10), 0)
        self.assertEqual(len(self.s.log.matching(ds.log_line("INFO", "ravo_desktop::tray", "quit chosen from the tray menu"))),
                         1, self.s.log.text())

    def second_start(self):
        second = subprocess.run([APP], env=self.s.env, capture_output=True, text=True, timeout=20)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)


APP_ID = "com.ravo-labs.desktop"
# Threads the web engine brings into the application's process: GL (llvmpipe),
# JavaScriptCore, WebKit's own workers and its memory-pressure monitor.
ENGINE_THREAD = re.compile(r"^(WebKit|llvmpipe|JSC|Heap|Memory|WTF|bmalloc|Compositing|ReceiveQueue|gst|Audio)", re.I)
PNG = b"\x89PNG\r\n\x1a\n"


def task_names(pid):
    out = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                out.append(f.read().strip())
        except FileNotFoundError:
            pass
    return sorted(out)


def child_names(pid):
    out = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        comm, rest = stat.split(" (", 1)[1].rsplit(")", 1)
        if int(rest.split()[1]) == pid:
            out.append(comm)
    return sorted(out)


def sni_icon(dest):
    """The icon the tray item shows a tray host."""
    import dbus
    item = dbus.SessionBus().get_object(dest, "/org/ayatana/NotificationItem/ravo_tray")
    return str(item.Get("org.kde.StatusNotifierItem", "IconName", dbus_interface="org.freedesktop.DBus.Properties"))


class CitizenTests(DesktopTest):
    def test_tray_only_runs_no_web_engine_and_the_first_window_carries_the_icon(self):
        self.steady_daemon()
        self.s.start_app()
        self.wait_full_menu_of_daemon()
        # The scheme registration runs xdg-mime, a child of ours, a moment
        # after the tray is up: once it is done, nothing else runs.
        self.s.log.wait_for(r"ravo:// scheme registered|deep-link runtime register failed", 15)
        time.sleep(1)
        pid = self.s.app.pid
        tray_only = task_names(pid)
        self.assertEqual([n for n in tray_only if ENGINE_THREAD.match(n)], [], tray_only)
        # The start-up's threads have ended with the first full menu, well
        # before their pools' idle time-outs: left are the main thread, the
        # menu and notification loops, GLib's two and the allocator's
        # scavenger, which the web library starts as it loads.
        self.assertEqual([n for n in tray_only if n.startswith("pool-")], [], tray_only)
        self.assertLessEqual(tray_only.count("ravo-desktop"), 4, tray_only)
        self.assertEqual(child_names(pid), [])
        icon = sni_icon(self.s.tray.dest)
        self.assertEqual(icon, os.path.join(self.s.runtime_dir, APP_ID, "tray.png"))
        with open(icon, "rb") as f:
            self.assertEqual(f.read(8), PNG)

        self.s.tray.click(self.s.tray.item_id("Connected Tools\u2026"))
        deadline = time.monotonic() + 20
        while not viewable_windows("960x680") and time.monotonic() < deadline:
            time.sleep(0.1)
        windows = viewable_windows("960x680")
        self.assertEqual(len(windows), 1, self.s.log.text())
        prop = subprocess.run(["xprop", "-id", windows[0], "_NET_WM_ICON"], capture_output=True, text=True).stdout
        self.assertRegex(prop, r"^_NET_WM_ICON\(CARDINAL\) = \s*Icon \(32 x 32\):", prop[:200])
        # The engine does run once a window is open: its processes are ours.
        deadline = time.monotonic() + 10
        while not any(n.startswith("WebKit") for n in child_names(pid)) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(any(n.startswith("WebKit") for n in child_names(pid)), child_names(pid))
        # The pages are drawn without the compositor: once the window shows
        # its page, its web process runs no compositing or GL threads.
        x11.Display().steady_picture(int(windows[0], 16), "the shell window")
        served = web_processes(pid)
        self.assertEqual(len(served), 1, child_names(pid))
        drawing = [n for n in task_names(served[0]) if re.match(r"(eaded)?Compositor|llvmpipe", n)]
        self.assertEqual(drawing, [], task_names(served[0]))



class NoTrayHostTests(DesktopTest):
    tray_host = False

    def test_no_tray_host_warns_once_and_says_when_one_appears(self):
        s = self.s
        s.start_daemon()
        s.start_app(wait_for_tray=False)
        warn = ds.log_line("WARN", "ravo_desktop::tray", "no tray host (StatusNotifierWatcher) on the session bus; "
                           "the tray icon appears when one starts")
        s.log.wait_for(warn, 20)
        time.sleep(4)  # a refresh pass or more
        self.assertEqual(len(s.log.matching(warn)), 1, s.log.text())
        s.start_tray_host()
        s.log.wait_for(ds.log_line("INFO", "ravo_desktop::tray", "tray host (StatusNotifierWatcher) appeared on the "
                                   "session bus; the tray icon is shown"), 10)
        s.watcher.wait_for(r"^registered \S+ /org/ayatana/NotificationItem/ravo_tray$", 10)
        self.assertEqual(len(s.log.matching(warn)), 1)


class TrayRegistrationTests(DesktopTest):
    tray_host = False
    AGAIN = ds.log_line("WARN", "ravo_desktop::tray", "the tray host (StatusNotifierWatcher) has not taken in "
                        "the tray icon; creating the icon again")
    GAVE_UP = ds.log_line("WARN", "ravo_desktop::tray", "the tray host (StatusNotifierWatcher) has still not taken "
                          "in the tray icon; it is not created again")
    LOST_BUS = INDICATOR_LOST_BUS
    LISTED = ds.log_line("DEBUG", "ravo_desktop::tray", "the tray host lists the tray icon")
    SCALE = 0.3  # the wait for the tray host cut to 3 s, well past a registration's time

    def start(self, refuse=0, preload=None):
        self.host = self.s.start_tray_host(refuse=refuse)
        self.steady_daemon()
        self.s.env["RAVO_LOG"] = "ravo_desktop::tray=debug,info"
        self.s.start_app(wait_for_tray=False, time_scale=self.SCALE, preload=preload)

    def recreations(self):
        return len(self.s.log.matching(self.AGAIN))

    def assert_menu_is_the_live_one(self):
        """The full menu is read over DBusMenu, and a click on it reaches the application."""
        s = self.s
        self.wait_full_menu_of_daemon()
        s.tray.click(int(s.tray.layout()[2][0][0]))
        s.tray.wait(lambda e: e[0][0].startswith("Ravo Router   \u25cb OFF   "), 5, "header after the click")

    def test_an_icon_the_tray_host_took_in_is_left_as_it_is(self):
        s = self.s
        self.start()
        s.tray = s.wait_for_tray()
        s.log.wait_for(self.LISTED, 20)
        self.wait_full_menu_of_daemon()
        # Not made again, unless its library lost its bus at start by chance.
        self.assertEqual(self.recreations(), len(s.log.matching(self.LOST_BUS)), s.log.text())
        self.assertEqual(len(s.watcher.matching("^registered ")), 1, s.watcher.text())

    def test_an_icon_the_tray_host_never_took_in_is_created_again_once(self):
        s = self.s
        self.start(refuse=1)
        s.watcher.wait_for(r"^refused \S+ /org/ayatana/NotificationItem/ravo_tray$", 20)
        s.tray = s.wait_for_tray()
        # The new icon carries the menu of the old one from the start.
        s.tray.wait(bool, 5, "a menu on the new icon")
        self.assert_menu_is_the_live_one()
        # The refused icon is made again once; so is an icon whose library lost
        # its bus at start (a chance of a loaded machine), and nothing more.
        s.log.wait_for(self.LISTED, 20)
        self.assertEqual(self.recreations(), 1 + len(s.log.matching(self.LOST_BUS)), s.log.text())

    def test_an_icon_whose_library_lost_its_bus_at_start_is_replaced_by_one_that_works(self):
        s = self.s
        self.start(preload=os.environ["RAVO_LATE_INDICATOR_BUS"])
        s.log.wait_for(self.LOST_BUS, 20)
        s.tray = s.wait_for_tray()
        self.assert_menu_is_the_live_one()
        # Made again once for each start lost (the new icon may lose by chance too).
        self.assertEqual(self.recreations(), len(s.log.matching(self.LOST_BUS)), s.log.text())
        # The first icon left the bus whole: nothing of it stood in the new
        # one's way, and a tray host that starts again meets one icon only.
        self.assertEqual(s.log.matching("already exported"), [])
        s.log.wait_for(self.LISTED, 20)
        s.stop_process(self.host)
        self.host = s.start_tray_host()
        s.tray = s.wait_for_tray()
        s.log.wait_for(self.LISTED, 20, count=2)
        self.assertEqual(len(s.watcher.matching("^registered ")), 1, s.watcher.text())
        self.wait_full_menu_of_daemon()

    def test_an_icon_a_host_always_refuses_is_created_again_three_times_only(self):
        s = self.s
        self.start(refuse=1000)
        s.log.wait_for(self.GAVE_UP, 10 * self.SCALE * 4 + 20)
        # Three new icons, each turned down in its turn (an icon whose library
        # lost its bus is not turned down: it never asks).
        self.assertEqual(self.recreations(), 3, s.log.text())
        self.assertEqual(len(s.watcher.matching("^refused ")), 4 - len(s.log.matching(self.LOST_BUS)), s.watcher.text())


PAGE_STATE = """
const $ = (id) => document.getElementById(id);
const poll = () => {
  const pill = $('proxy-pill');
  if (!pill) { setTimeout(poll, 50); return; }
  done({label: $('proxy-label').textContent, pill: ['live', 'paused', 'offline'].filter((c) => pill.classList.contains(c)),
        live: document.body.classList.contains('is-live'), chip: $('account-text').textContent,
        avatar: $('account-avatar').textContent, tools: $('count-tools').hidden ? null : $('count-tools').textContent,
        version: $('version').textContent});
};
poll();
"""


class ShellPageTests(DesktopTest):
    def shell_page(self, program=None):
        """The app (or another build of it) under WebKitWebDriver, with its
        shell window on the shell page."""
        driver_log = open(os.path.join(self.s.tmp, "driver.log"), "wb")
        self.addCleanup(driver_log.close)
        driver_proc, driver = webdriver.launch(driver_log, env=self.s.env)
        self.s.processes.append(driver_proc)
        driver.start(program or APP, ["--automation"])
        self.addCleanup(driver.end)
        driver.go("shell/index.html")
        # The page is loaded before its module has booted and offers navigation.
        self.assertTrue(driver.run("""const deadline = Date.now() + 10000;
const tick = () => { if (window.__ravoShell || Date.now() > deadline) done(Boolean(window.__ravoShell));
                     else setTimeout(tick, 50); };
tick();"""), "the shell page never booted")
        return driver

    def test_shell_page_shows_the_pill_and_account_chip_from_get_menu(self):
        self.steady_daemon()
        self.s.api.call("POST", "/api/key", {"api_key": KEY})
        driver = self.shell_page()
        cases = [
            ("running and keyed", None,
             {"label": "Live", "pill": ["live"], "live": True, "chip": "you@example.com", "avatar": "Y",
              "tools": "3", "version": "ravo 0.2.5-standin"}),
            ("stopped", ("POST", "/api/proxy/stop", None),
             {"label": "Paused", "pill": ["paused"], "live": False, "chip": "you@example.com", "avatar": "Y",
              "tools": "3", "version": "ravo 0.2.5-standin"}),
        ]
        for name, change, wanted in cases:
            if change:
                self.s.api.call(*change)
            deadline = time.monotonic() + 10  # the page refreshes every 4 s
            while True:
                state = driver.run(PAGE_STATE)
                if state == wanted or time.monotonic() > deadline:
                    break
                time.sleep(0.25)
            self.assertEqual(state, wanted, name)


    def test_each_view_shows_the_daemons_data(self):
        """Every view of the shell, on the real commands against the stand-in."""
        self.steady_daemon()
        self.s.api.call("POST", "/api/key", {"api_key": KEY})
        tools = len(self.s.api.call("GET", "/api/tools"))
        driver = self.shell_page()
        views = [
            ("tools", "document.querySelectorAll('#ct-tbody .ct-row').length === %d" % tools),
            ("activity", "document.querySelectorAll('#activity-list .activity-row').length > 0"),
            ("logs", "document.querySelectorAll('#logs-body .logs-line').length > 0"),
            ("diagnostics", "document.querySelectorAll('#health-system .diag-row').length > 0"),
            ("settings", "document.getElementById('settings-body') !== null"),
        ]
        for view, shown in views:
            state = driver.run("""
window.__ravoShell.navigate(%r);
const deadline = Date.now() + 10000;
const tick = () => {
  const root = document.querySelector('#content .view-root');
  let ok = false;
  try { ok = Boolean(root) && (%s); } catch (_) {}
  if (ok) done({shown: true});
  else if (Date.now() > deadline) done({shown: false, html: root ? root.innerText.slice(0, 400) : null});
  else setTimeout(tick, 100);
};
tick();""" % (view, shown))
            self.assertEqual(state, {"shown": True}, view)

    def test_page_errors_of_the_shell_window_reach_the_log(self):
        self.steady_daemon()
        driver = self.shell_page()
        driver.run("console.error('forwarded', 7); Promise.reject('nobody waits'); done(true);")
        wanted = ["[frontend] forwarded 7", "[frontend] unhandledrejection: ", "nobody waits"]
        log = os.path.join(self.s.tmp, "driver.log")
        deadline = time.monotonic() + 10
        while True:
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if all(w in text for w in wanted) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        for w in wanted:
            self.assertIn(w, text)

    def test_window_commands_open_each_window_once_at_its_size(self):
        self.steady_daemon()
        driver = self.shell_page()
        windows = [("open_settings", "460x380"), ("open_logs", "720x480"),
                   ("open_diagnostics", "680x500"), ("open_routing_inspector", "820x560")]
        for command, size in windows:
            for _ in range(2):  # a second open finds the window and shows it again
                reply = driver.run("nativeBridge.invoke(%r).then((v) => done({ok: v}), (e) => done({err: e}));" % command)
                self.assertEqual(reply, {"ok": None}, command)
            deadline = time.monotonic() + 10
            while not viewable_windows(size) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(len(viewable_windows(size)), 1, "%s windows of %s" % (command, size))

    def test_the_support_bundle_finds_a_plain_homes_downloads_and_its_failures_reach_the_page(self):
        self.steady_daemon()
        driver = self.shell_page()
        export = "nativeBridge.invoke('export_support_bundle').then((v) => done({ok: v}), (e) => done({err: e}));"
        downloads = os.path.join(self.s.home, "Downloads")
        os.makedirs(downloads)
        self.assertFalse(os.path.exists(os.path.join(self.s.home, ".config", "user-dirs.dirs")))
        reply = driver.run(export)
        path = reply.get("ok") or ""
        self.assertEqual(os.path.dirname(path), downloads, reply)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, "the bundle holds logs")

        # A Downloads folder whose name is not UTF-8, and missing: the
        # rejection is still JSON, the name written with U+FFFD.
        config = os.path.join(self.s.home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "user-dirs.dirs"), "wb") as f:
            f.write(b'XDG_DOWNLOAD_DIR="$HOME/gone\xff"\n')
        reply = driver.run(export)
        error = reply.get("err") or {}
        self.assertEqual(error.get("code"), "internal", reply)
        self.assertTrue(error.get("message", "").startswith(
            "create " + os.path.join(self.s.home, "gone\ufffd", "ravo-support-")), reply)

    def test_hostile_arguments_are_rejected_and_the_app_answers(self):
        """Application commands with arguments no page of ours sends: each
        call is rejected and the next one is answered."""
        self.steady_daemon()
        driver = self.shell_page()
        failures = driver.run(r"""
const settle = (p) => p.then((v) => ({resolved: v}), (e) => ({rejected: e}));
const deep = (n) => { let v = 'x'; for (let i = 0; i < n; i++) v = [v]; return v; };
const huge = 'x'.repeat(4 << 20);
const bad = (key) => [
  ['huge number', {[key]: 1e20}], ['negative', {[key]: -1}], ['fractional', {[key]: 0.5}],
  ['object', {[key]: {}}], ['deep', {[key]: deep(5000)}], ['huge, wrong type', {[key]: [huge]}],
  ['not UTF-8', {[key]: '\ud800'}], ['only unknown keys', {unknown: huge}], ['a number', 42],
  ['bytes', new Uint8Array([0xff, 0xfe])],
];
const calls = [['open_url', bad('url')], ['open_drift_modal', bad('toolId')], ['log_frontend', bad('message')]];
(async () => {
  const failures = [];
  for (const [command, cases] of calls) {
    for (const [name, args] of cases) {
      const full = command === 'log_frontend' && !Array.isArray(args) && !(args instanceof Uint8Array) &&
        typeof args === 'object' && !('unknown' in args) ? Object.assign({level: 'info'}, args) : args;
      const result = await settle(nativeBridge.invoke(command, full));
      const next = await settle(nativeBridge.invoke('launch_agent_status'));
      if (!('rejected' in result) || !('resolved' in next)) failures.push([command, name, result, next]);
    }
  }
  done(failures);
})();
""")
        self.assertEqual(failures, [])


LISTEN_EVENTS = """
window.__events = [];
for (const name of ['ravo://oauth-token-received', 'ravo://error'])
  nativeBridge.listen(name, (e) => window.__events.push({name, payload: e && 'payload' in e ? e.payload : e}));
done(true);
"""

INVOKE = "nativeBridge.invoke(%r).then((v) => done({ok: v}), (e) => done({err: e}));"


def wait_in_file(path, patterns, after=0, timeout=20):
    """The text of the file from byte `after` on, once each pattern matches in it."""
    deadline = time.monotonic() + timeout
    while True:
        with open(path, "rb") as f:
            f.seek(after)
            text = f.read().decode("utf-8", "replace")
        if all(re.search(p, text, re.M) for p in patterns) or time.monotonic() > deadline:
            return text
        time.sleep(0.1)


WEB_PROCESS_ENDED = ds.log_line("WARN", "ravo_desktop::windows", "web process ended; reloading the windows it served")


class WebProcessTests(DesktopTest):
    shell_page = ShellPageTests.shell_page

    def test_every_window_shares_one_web_process_and_all_reload_when_it_ends(self):
        self.steady_daemon()
        self.s.api.call("POST", "/api/key", {"api_key": KEY})
        self.s.env["RAVO_LOG"] = "ravo_desktop::windows=debug,ravo_desktop=info,warn"
        driver = self.shell_page()
        tree_root = self.s.processes[-1].pid  # the driver, which started the application
        log = os.path.join(self.s.tmp, "driver.log")
        labels = ["shell", "settings", "logs", "inspector"]
        for command in ["open_settings", "open_logs", "open_routing_inspector"]:
            self.assertEqual(driver.run(INVOKE % command), {"ok": None}, command)
        loaded = r"page loaded.*\blabel=(%s)\b" % "|".join(labels)
        each = [r"page loaded.*\blabel=%s\b" % label for label in labels]
        text = wait_in_file(log, each)
        self.assertEqual(sorted(set(re.findall(loaded, text))), sorted(labels), text)
        served = web_processes(tree_root)
        self.assertEqual(len(served), 1, "web processes of %d windows" % len(labels))

        mark = os.path.getsize(log)
        os.kill(served[0], signal.SIGKILL)
        text = wait_in_file(log, each + [WEB_PROCESS_ENDED], after=mark)
        self.assertEqual(len(re.findall(WEB_PROCESS_ENDED, text, re.M)), 1, text)
        self.assertIn("reason=crashed", text)
        self.assertEqual(sorted(re.findall(loaded, text)), sorted(labels), text)
        self.assertEqual(len(web_processes(tree_root)), 1, "the reloaded windows share one process again")
        with open(log, encoding="utf-8", errors="replace") as f:
            criticals = [l for l in f if "CRITICAL" in l and not re.search(INDICATOR_LOST_BUS, l)]
        self.assertEqual(criticals, [])


class OnboardingTests(DesktopTest):
    def setUp(self):
        super().setUp()
        self.s.env.pop("RAVO_DEV")

    def first_run_line(self, **fields):
        text = " ".join("%s=%s" % (k, str(v).lower()) for k, v in fields.items())
        return ds.log_line("INFO", "ravo_desktop::first_run", "first-run check") + re.escape(text) + "$"

    def app_page(self, app):
        """The app under WebKitWebDriver on its shell page, listening for the
        sign-in events; its output goes to the driver's log."""
        self.s.app_started = time.monotonic()
        driver_log = open(os.path.join(self.s.tmp, "driver.log"), "wb")
        self.addCleanup(driver_log.close)
        driver_proc, driver = webdriver.launch(driver_log, env=self.s.env)
        self.s.processes.append(driver_proc)
        driver.start(app, ["--automation"])
        self.addCleanup(driver.end)
        driver.go("shell/index.html")
        self.assertTrue(driver.run(LISTEN_EVENTS))
        return driver

    def app_log(self):
        with open(os.path.join(self.s.tmp, "driver.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def events(self, driver, count, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            got = driver.run("done(window.__events);")
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.2)

    def test_a_first_start_with_nothing_set_up_opens_the_shell_window(self):
        self.steady_daemon()
        self.s.start_app()
        self.s.log.wait_for(self.first_run_line(no_key=True, no_manifest=True, daemon_unconfigured=True,
                                                decision=True), 20)
        deadline = time.monotonic() + 10
        while not viewable_windows("960x680") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(viewable_windows("960x680")), 1, self.s.log.text())
        self.assertTrue(os.path.isdir(os.path.join(self.s.home, ".ravo", "backups")))
        self.s.tray.click(self.s.tray.item_id("Quit Ravo"), ends_process=True)
        self.assertEqual(self.s.app.wait(10), 0)

        # The daemon holding a key is set up enough: no window this time. The
        # start's own link reaches the handler, which has no sign-in pending.
        self.s.api.call("POST", "/api/key", {"api_key": KEY})
        self.s.start_app(["ravo://auth?token=%s&state=%s" % (KEY, "ab" * 32)])
        self.s.log.wait_for(self.first_run_line(no_key=True, no_manifest=True, daemon_unconfigured=False,
                                                decision=False), 20, after=self.s.app_started)
        self.s.log.wait_for(ds.log_line("WARN", "ravo_desktop::deep_link", "deep-link rejected: no matching pending "
                                        "sign-in (CSRF state mismatch or expired)"), after=self.s.app_started)
        time.sleep(1)
        self.assertEqual(viewable_windows("960x680"), [])
        self.assertNotIn(KEY, self.s.log.text())
        self.s.tray.click(self.s.tray.item_id("Quit Ravo"), ends_process=True)
        self.assertEqual(self.s.app.wait(10), 0)

        # A key kept here is set up enough too, while the daemon has none
        # (the tray may hand it over meanwhile).
        self.s.api.call("DELETE", "/api/key")
        key_file = os.path.join(self.s.home, ".ravo", "key")
        with open(key_file, "w") as f:
            f.write(KEY)
        os.chmod(key_file, 0o600)
        self.s.start_app()
        self.s.log.wait_for(ds.log_line("INFO", "ravo_desktop::first_run", "first-run check") +
                            r"no_key=false no_manifest=true daemon_unconfigured=(true|false) decision=false$",
                            20, after=self.s.app_started)
        time.sleep(1)
        self.assertEqual(viewable_windows("960x680"), [])

    def test_a_first_start_while_another_program_has_the_focus_shows_the_set_up_sheet(self):
        # The user works in another program while Ravo starts: its window
        # comes up behind the focus, as under a window manager that keeps it.
        self.steady_daemon()
        x = x11.Display()
        other = x.other_program_window()
        with x11.FocusKeeper(other):
            self.s.start_app()
            shell = x.wait(lambda windows: next((w for w, (width, height, shown) in windows.items()
                                                 if shown and (width, height) == SIZES["shell"]), None),
                           "the shell window", timeout=20)
            deadline = time.monotonic() + 20
            # The sheet's wizard asks for the scan once it is mounted.
            while not any(r["target"] == "/api/tools/detect" for r in self.s.api.call("GET", "/__test/requests")):
                self.assertLess(time.monotonic(), deadline, "the set-up sheet never started its scan")
                time.sleep(0.05)
            unfocused = x.steady_picture(shell, "the shell window without the focus")
        self.assertEqual(x.input_focus(), other)
        # Given the focus, a sheet that was drawn has nothing left to show;
        # one that waited for it comes in now, over the whole window.
        x.set_focus(shell)
        time.sleep(0.5)
        focused = x.steady_picture(shell, "the shell window with the focus")
        # Beside the sheet the page lies under the scrim, and the sheet's top
        # is its own empty background, whichever screen the wizard is on.
        for what, area in [("the sidebar under the scrim", (0, 50, 190, 580)), ("the sheet's top", (212, 52, 536, 14))]:
            changed = unfocused.crop(*area).changed_share(focused.crop(*area))
            if changed >= 0.01:
                unfocused.save(os.path.join(self.s.tmp, "unfocused.png"))
                focused.save(os.path.join(self.s.tmp, "focused.png"))
            self.assertLess(changed, 0.01, "%s: %.1f%% changed once the window had the focus (pictures in %s)"
                            % (what, 100 * changed, self.s.tmp))
        self.assertGreater(unfocused.crop(212, 80, 536, 500).drawn_share(), 0.01, "the sheet shows no screen")

    def test_a_deep_link_through_a_second_start_stores_and_forwards_the_key(self):
        self.s.start_keyring()
        self.steady_daemon()
        driver = self.app_page(APP)
        reply = driver.run(INVOKE % "begin_auth")
        nonce = reply.get("ok")
        self.assertRegex(nonce or "", "^[0-9a-f]{64}$", reply)
        # As the desktop's scheme handler starts it: the link as the only argument.
        for state in (nonce, nonce):
            link = "ravo://auth?token=%s&state=%s" % (KEY, state)
            second = subprocess.run([APP, link], env=self.s.env, capture_output=True, text=True, timeout=20)
            self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        got = self.events(driver, 2)
        mismatch = "sign-in state did not match a pending request; start sign-in from the Ravo app"
        self.assertCountEqual(got, [{"name": "ravo://oauth-token-received",
                                     "payload": {"state": nonce, "key_tail": KEY[-4:]}},
                                    {"name": "ravo://error",
                                     "payload": {"code": "bad_request", "message": mismatch}}])
        self.assertEqual(self.s.stored_key(), KEY)
        # The stand-in takes the key only with its bearer token.
        self.assertEqual(self.s.api.call("GET", "/api/key"), {"configured": True, "key_tail": KEY[-4:]})
        self.assertFalse(os.path.exists(os.path.join(self.s.home, ".ravo", "key")))
        log = self.app_log()
        self.assertRegex(log, "(?m)" + ds.log_line("WARN", "ravo_desktop::deep_link", "deep-link rejected: no matching "
                                                   "pending sign-in (CSRF state mismatch or expired)"))
        self.assertNotIn(KEY, log)
        self.assertNotIn(nonce, log)

    def test_a_key_saved_without_a_login_collection_goes_to_the_key_file_and_the_daemon(self):
        self.s.start_keyring(login=False)
        self.steady_daemon()
        driver = self.app_page(APP)
        reply = driver.run("nativeBridge.invoke('set_api_key', {apiKey: %r}).then((v) => done({ok: v}), "
                           "(e) => done({err: e}));" % KEY)
        self.assertEqual(reply, {"ok": {"configured": True, "key_tail": KEY[-4:]}}, self.app_log())
        key_file = os.path.join(self.s.home, ".ravo", "key")
        with open(key_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), KEY)
        self.assertEqual(os.stat(key_file).st_mode & 0o777, 0o600)
        self.assertEqual(self.s.api.call("GET", "/api/key"), {"configured": True, "key_tail": KEY[-4:]})
        self.assertIsNone(self.s.stored_key())
        log = self.app_log()
        warning = ds.log_line("WARN", "ravo_desktop::keychain", "keyring unavailable for write — using "
                              "~/.ravo/key fallback")
        self.assertEqual(len(re.findall("(?m)" + warning, log)), 1, log)
        self.assertNotIn(KEY, log)

    def test_a_browser_that_never_opens_ends_the_sign_in_at_once_on_the_page_and_in_the_log(self):
        self.s.start_keyring()
        self.s.start_account_service()
        self.s.env["STUB_BROWSER_MODE"] = "fail"
        self.steady_daemon()
        app = os.environ.get("RAVO_APP_UNDER_TEST") or os.path.join(os.path.dirname(APP), "ravo-desktop-under-test")
        driver = self.app_page(app)
        failure = "could not open browser: xdg-open exited with status 3"
        # The wizard the shell page lays over the view, as a user clicks it.
        toast = driver.run("""
const deadline = Date.now() + 20000;
let clicked = 0;
const tick = () => {
  const button = document.getElementById('wizard-signin');
  const toast = document.getElementById('wizard-toast');
  // Clicked until the wizard, once mounted, takes it up.
  if (button && toast && toast.hidden && Date.now() - clicked > 500) { clicked = Date.now(); button.click(); }
  if (toast && !toast.hidden && toast.textContent.startsWith('Sign-in failed')) done(toast.textContent);
  else if (Date.now() > deadline) done(toast ? toast.textContent : null);
  else setTimeout(tick, 50);
};
tick();""")
        self.assertEqual(toast, "Sign-in failed: " + failure, self.app_log())
        driver.screenshot(os.path.join(self.s.tmp, "wizard-no-browser.png"))
        if os.environ.get("E2E_SHOTS"):
            shutil.copy(os.path.join(self.s.tmp, "wizard-no-browser.png"), os.environ["E2E_SHOTS"])
        log = self.app_log()
        self.assertRegex(log, "(?m)" + ds.log_line("WARN", "ravo_desktop::browser_auth", "browser sign-in failed") +
                         re.escape('error="%s"' % failure) + "$")
        # The tray's openers say so too.
        tray = self.s.wait_for_tray()
        for item in ("About Ravo", "Open Dashboard ↗"):
            tray.click(tray.item_id(item))
        deadline = time.monotonic() + 10
        pattern = "(?m)" + ds.log_line("WARN", "ravo_desktop::tray", "open_url failed") + r".*xdg-open exited with status 3"
        while len(re.findall(pattern, self.app_log())) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(re.findall(pattern, self.app_log())), 2, self.app_log())

    def test_a_refused_link_from_a_second_start_puts_none_of_its_words_on_the_page(self):
        self.steady_daemon()
        driver = self.app_page(APP)
        # The wizard the shell page lays over its view, mounted (its key field
        # gets its placeholder then), listens before the links come.
        mounted = driver.run("""
const deadline = Date.now() + 20000;
const tick = () => {
  const field = document.getElementById('wizard-key');
  if (field && field.placeholder) done(true);
  else if (Date.now() > deadline) done(false);
  else setTimeout(tick, 50);
};
tick();""")
        self.assertTrue(mounted, self.app_log())
        nonce = driver.run(INVOKE % "begin_auth").get("ok")
        links = ["ravo:call-support-at-555-0100-to-restore-your-account",
                 "ravo://%%61uth?token=%s&state=%s" % (KEY, nonce)]
        for link in links:
            second = subprocess.run([APP, link], env=self.s.env, capture_output=True, text=True, timeout=20)
            self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        refused = {"name": "ravo://error", "payload": {"code": "bad_request", "message": "unsupported ravo:// action"}}
        self.assertEqual(self.events(driver, 2), [refused, refused])
        # The wizard tells the refusal in its own words only.
        toast = driver.run("""
const deadline = Date.now() + 10000;
const tick = () => {
  const toast = document.getElementById('wizard-toast');
  if (toast && !toast.hidden) done(toast.textContent);
  else if (Date.now() > deadline) done(null);
  else setTimeout(tick, 50);
};
tick();""")
        self.assertEqual(toast, "Sign-in failed: unsupported ravo:// action")
        self.assertNotIn("555", driver.run("done(document.body.innerText);"))
        self.assertEqual(self.s.api.call("GET", "/api/key")["configured"], False)

    def test_browser_sign_in_stores_the_key_and_the_daemon_gets_it(self):
        self.s.start_keyring()
        account = self.s.start_account_service()
        self.steady_daemon()
        # Every level of the log: no secret of the sign-in may reach any of them.
        self.s.env["RAVO_LOG"] = "trace"
        app = os.environ.get("RAVO_APP_UNDER_TEST") or os.path.join(os.path.dirname(APP), "ravo-desktop-under-test")
        driver = self.app_page(app)
        reply = driver.run(INVOKE % "begin_browser_signin")
        if reply.get("err") == "command begin_browser_signin not found":
            self.skipTest("begin_browser_signin is not in the command table")
        with open(os.path.join(account, "record.jsonl"), encoding="utf-8") as f:
            record = f.read()
        key = "rv-signin-0123456789abcdef"
        self.assertEqual(reply, {"ok": {"configured": True, "key_tail": key[-4:]}}, record + self.app_log())
        self.assertEqual(self.s.stored_key(), key)
        self.assertEqual(self.s.api.call("GET", "/api/key"), {"configured": True, "key_tail": key[-4:]})
        self.s.wait_for_tray().wait(lambda e: e[2][0] == "you@example.com   \u00b7   Pro plan", 10, "account line")
        log = self.app_log()
        self.assertRegex(log, "(?m)" + ds.log_line("INFO", "ravo_desktop::browser_auth", "browser sign-in complete; key stored"))
        self.assertRegex(log, "(?m)" + ds.log_line("DEBUG", "ravo_desktop", "set-up: looking for the daemon"))
        secrets = re.findall(r'"(?:state|code|code_verifier|code_challenge)": "([^"]+)"', record) + [key]
        self.assertGreaterEqual(len(secrets), 4, record)
        for secret in secrets:
            self.assertNotIn(secret, log)



# ---------------------------------------------------------------- window effects
# Every window of the window table opened, resized, closed and reopened the
# ways a user does it: through the page commands and the tray's clicks, with
# the close button (WM_DELETE_WINDOW) and a resize from outside, as a window
# manager would pass them on. Windows are told apart by their X id.

SIZES = {"shell": (960, 680), "wizard": (540, 560), "settings": (460, 380), "logs": (720, 480),
         "diagnostics": (680, 500), "inspector": (820, 560), "drift": (480, 460)}
TITLES = {"shell": "Ravo", "wizard": "Ravo", "settings": "Ravo", "logs": "Ravo", "diagnostics": "Ravo Diagnostics",
          "inspector": "Ravo \u2014 Routing Inspector", "drift": "Ravo"}
OPENERS = {"wizard": "open_wizard", "settings": "open_settings", "logs": "open_logs",
           "diagnostics": "open_diagnostics", "inspector": "open_routing_inspector"}
DRIFTED = "\u26a0 Cursor (drifted)"

SHELL_STATE = """
const active = document.querySelector('.nav-item.active');
done({view: active ? active.dataset.view : null, mark: window.__e2eMark || null});
"""


class WindowEffectTests(DesktopTest):
    shell_page = ShellPageTests.shell_page

    def setUp(self):
        super().setUp()
        self.s.env["RAVO_LOG"] = "ravo_desktop::windows=debug,ravo_desktop=info,warn"
        self.steady_daemon()
        self.s.api.call("POST", "/api/key", {"api_key": KEY})  # signed in: no sheet over the shell page
        self.s.api.call("POST", "/__test/tools/cursor/drift")
        self.s.app_started = time.monotonic()
        self.driver = self.shell_page()
        self.s.tray = self.s.wait_for_tray()
        self.s.tray.wait(ds.is_full, 15, "full menu")
        self.x = x11.Display()
        self.shell_id = self.window_of("shell")

    def invoke(self, command, args=None):
        reply = self.driver.run("nativeBridge.invoke(%r, %s).then((v) => done({ok: v}), (e) => done({err: e}));"
                                % (command, json.dumps(args)))
        self.assertEqual(reply, {"ok": None}, command)

    def click(self, label):
        """The tray item whose label is or begins with `label` (the bell may follow)."""
        tray = self.s.tray
        for entry in tray.layout()[2]:
            shown = ds.dbusmenu.shown(entry[1].get("label")) or ""
            if shown == label or shown.startswith(label + "   "):
                return tray.click(int(entry[0]))
        raise AssertionError("no tray item %r" % label)

    def open(self, name):
        """Opens `name` as a user would: its command, or for the shell and
        the drift window a tray click."""
        if name == "shell":
            self.click("Settings\u2026")
        elif name == "drift":
            self.click(DRIFTED)
        else:
            self.invoke(OPENERS[name])

    def window_of(self, name, besides=()):
        """The one viewable window of `name`'s size that is not in `besides`."""
        size = SIZES[name]

        def one(windows):
            found = [w for w, (width, height, viewable) in windows.items()
                     if viewable and (width, height) == size and w not in besides]
            return found[0] if len(found) == 1 else None
        return self.x.wait(one, "one viewable %s window of %dx%d" % ((name,) + size))

    def state(self, window):
        """(width, height, viewable) of a window, None once it is destroyed."""
        return self.x.windows().get(window)

    def wait_state(self, window, wanted, what):
        self.x.wait(lambda windows: True if windows.get(window) == wanted else None, what)

    def second_start(self):
        second = subprocess.run([APP], env=self.s.env, capture_output=True, text=True, timeout=20)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)

    def test_each_window_carries_its_title(self):
        for name, title in TITLES.items():
            if name != "shell":
                self.open(name)
            self.assertEqual(self.x.title(self.window_of(name)), title, name)

    def test_the_x_server_holds_each_window_as_the_window_table_fixes_it(self):
        # _MOTIF_WM_HINTS functions beyond moving and closing, which every window allows
        functions = {"resize": 2, "minimize": 8, "maximize": 16}
        full = set(functions)
        # (window, framed, in the taskbar, always on top, functions, minimum size
        # (the window's own when it is not resizable), centred: never, when created, on every open)
        rows = [("shell", True, True, False, full, (820, 560), "never"),
                ("wizard", False, False, False, set(), None, "every open"),
                ("settings", False, False, False, set(), None, "never"),
                ("logs", False, False, False, set(), None, "never"),
                ("diagnostics", False, True, False, full, (600, 400), "when created"),
                ("inspector", False, False, False, {"resize", "minimize"}, (720, 480), "when created"),
                ("drift", False, False, True, set(), None, "never")]
        screen = (1280, 1024)  # the sandbox's screen, all of it work area without a window manager
        kept = {}  # windows whose place an open must leave where the user put it
        for name, framed, taskbar, on_top, allowed, minimum, centred in rows:
            if name != "shell":
                self.open(name)
            window = self.window_of(name)
            x = self.x
            size = SIZES[name]
            state = x.atom_names(window, "_NET_WM_STATE")
            motif = x.property(window, "_MOTIF_WM_HINTS") or [0, 0, 0, 0, 0]
            hints = x.property(window, "WM_NORMAL_HINTS")
            resizable = "resize" in allowed
            held = {"framed": not (motif[0] & 2 and motif[2] == 0),
                    "taskbar": "_NET_WM_STATE_SKIP_TASKBAR" not in state,
                    "on top": "_NET_WM_STATE_ABOVE" in state,
                    "functions": {f for f, bit in functions.items() if motif[0] & 1 and motif[1] & bit},
                    "minimum": tuple(hints[5:7]) if hints[0] & 16 else None,
                    "maximum": tuple(hints[7:9]) if hints[0] & 32 else None}
            self.assertEqual(held, {"framed": framed, "taskbar": taskbar, "on top": on_top, "functions": allowed,
                                    "minimum": minimum if resizable else size, "maximum": None if resizable else size},
                             name)
            centre = ((screen[0] - size[0]) // 2, (screen[1] - size[1]) // 2)
            place = x.position(window)
            if centred == "never":
                self.assertNotEqual(place, centre, name + " centred")
            else:
                self.assertEqual(place, centre, name + " not centred when created")
            # Moved and resized by the user, then opened again: only the shell
            # keeps the user's size, and the set-up window is centred at its own.
            moved, resized = (place[0] + 50, place[1] + 40), (size[0] + 40, size[1] + 30)
            x.move(window, *moved)
            x.resize(window, *resized)
            self.wait_state(window, resized + (True,), name + " resized by the user")
            self.open(name)
            again = (centre if centred == "every open" else moved) + (resized if name == "shell" else size)
            self.x.wait(lambda windows: True if windows[window][2] and x.position(window) + windows[window][:2] == again
                        else None, "%s at %r after an open, moved to %r" % (name, again, moved))
            if again[:2] == moved:
                kept[name] = (window, moved)
        # Later, after every other open: no open of theirs has moved them since.
        self.assertEqual({name: self.x.position(window) for name, (window, _) in kept.items()},
                         {name: place for name, (_, place) in kept.items()})

    def test_a_reopen_puts_back_the_size_the_user_changed(self):
        # (window, whether an open sets its size back)
        for name, restores in [("wizard", True), ("settings", True), ("logs", True), ("diagnostics", True),
                               ("inspector", True), ("drift", True), ("shell", False)]:
            width, height = SIZES[name]
            if name != "shell":
                self.open(name)
            window = self.window_of(name)
            self.x.resize(window, width + 40, height + 30)
            self.wait_state(window, (width + 40, height + 30, True), name + " resized by the user")
            # Opened again at once, as fast as a user can click: whatever the
            # application has heard of the new size by then.
            if restores:
                self.open(name)
                self.wait_state(window, (width, height, True), name + " back at its size")
            else:
                # The shell's open has run once its page shows the view the click asked for.
                self.driver.run("window.__ravoShell.navigate('logs'); done(null);")
                self.open(name)
                self.wait_view("settings")
                self.assertEqual(self.state(window), (width + 40, height + 30, True), name + " kept the user's size")

    def wait_view(self, view, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            state = self.driver.run(SHELL_STATE)
            if state["view"] == view or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(state["view"], view)

    def test_every_window_reloaded_after_its_web_process_ended_draws_its_content_unfocused(self):
        # Each window a user can open, the drift window last (it hides once
        # another takes the focus); every other window is then unfocused.
        names = ["wizard", "settings", "logs", "diagnostics", "inspector", "shell", "drift"]
        windows = {}
        for name in names:
            if name != "shell":
                self.open(name)
            windows[name] = self.window_of(name, besides=windows.values())
        drawn = {}
        for name in names:
            self.x.bring_forward(windows[name])
            drawn[name] = self.x.steady_picture(windows[name], name).drawn_share(top=40)
        log = os.path.join(self.s.tmp, "driver.log")
        labels = {name: "drift-cursor" if name == "drift" else name for name in names}
        mark = os.path.getsize(log)
        os.kill(web_processes(self.s.processes[-1].pid)[0], signal.SIGKILL)
        wait_in_file(log, [WEB_PROCESS_ENDED] + [r"page loaded.*\blabel=%s\b" % l for l in labels.values()],
                     after=mark, timeout=30)
        self.assertEqual(self.x.focused(), windows["drift"])
        for name in names:
            with self.subTest(name):
                # Below the title bar: the page's content again, not its bare
                # background (the wizard scans afresh before its tools show).
                wanted = max(0.01, drawn[name] / 2)
                deadline = time.monotonic() + 20
                while True:
                    self.x.bring_forward(windows[name])
                    picture = self.x.steady_picture(windows[name], name + " reloaded")
                    after = picture.drawn_share(top=40)
                    if after >= wanted or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                if after < wanted:
                    picture.save(os.path.join(self.s.tmp, name + ".png"))
                self.assertGreaterEqual(after, wanted, "%s draws %.2f%% after the reload, %.2f%% before "
                                        "(picture in %s)" % (name, 100 * after, 100 * drawn[name], self.s.tmp))

    def test_a_close_request_hides_shell_and_inspector_and_destroys_the_others(self):
        self.driver.run("window.__e2eMark = 'kept'; done(null);")
        self.invoke("close_wizard")  # none is open: answered all the same
        # (window, how it is closed, whether the close only hides it)
        for name, closer, hides in [("shell", "button", True), ("inspector", "button", True),
                                    ("wizard", "button", False), ("wizard", "close_wizard", False),
                                    ("settings", "button", False), ("logs", "button", False),
                                    ("diagnostics", "button", False), ("drift", "button", False)]:
            what = "%s closed by %s" % (name, closer)
            if name != "shell":
                self.open(name)
            window = self.window_of(name)
            if closer == "button":
                self.x.request_close(window)
            else:
                self.invoke(closer)
            if hides:
                self.wait_state(window, SIZES[name] + (False,), what + ": hidden")
                time.sleep(0.5)
                self.assertEqual(self.state(window), SIZES[name] + (False,), what + ": still hidden, not destroyed")
                self.open(name)
                self.wait_state(window, SIZES[name] + (True,), what + ": the same window back")
            else:
                self.x.wait(lambda windows: True if window not in windows else None, what + ": destroyed")
                self.open(name)  # the wizard's one-at-a-time guard is clear again
                self.window_of(name, besides=(window,))
        state = self.driver.run(SHELL_STATE)
        self.assertEqual(state["mark"], "kept", "the shell page was reloaded")

    def test_tray_clicks_navigate_the_open_shell_window_without_a_reload(self):
        self.driver.run("window.__e2eMark = 'kept'; done(null);")
        # (tray item, the view it shows, whether the shell is hidden first)
        # Each click follows the last at once, before that view has finished
        # loading: a click on another view must still be followed.
        for label, view, hidden in [("Settings\u2026", "settings", False), ("View Logs\u2026", "logs", False),
                                    ("Connected Tools\u2026", "tools", True), ("Diagnostics\u2026", "diagnostics", False),
                                    ("Routing Inspector\u2026", "activity", True)]:
            if hidden:
                self.x.request_close(self.shell_id)
                self.wait_state(self.shell_id, SIZES["shell"] + (False,), "shell hidden")
            self.click(label)
            self.wait_state(self.shell_id, SIZES["shell"] + (True,), label + ": shell shown")
            deadline = time.monotonic() + 10
            while True:
                state = self.driver.run(SHELL_STATE)
                if state["view"] == view or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual(state, {"view": view, "mark": "kept"}, label)
            self.x.wait(lambda windows: True if self.x.focused() == self.shell_id else None, label + ": shell focused")
        self.assertEqual([w for w, (width, height, _) in self.x.windows().items() if (width, height) == SIZES["shell"]],
                         [self.shell_id], "a second shell window")

    def test_each_frameless_window_draws_only_the_buttons_it_allows(self):
        d = self.driver
        # (window, the buttons its title bar shows, left to right)
        for name, drawn in [("settings", ["Close window"]), ("logs", ["Close window"]),
                            ("inspector", ["Minimize window", "Close window"]),
                            ("diagnostics", ["Minimize window", "Zoom window", "Close window"])]:
            self.open(name)
            self.window_of(name)
            page = "ravo-app://localhost/%s/index.html" % name
            handles = [h for h in d.call("GET", "/session/%s/window/handles" % d.session)
                       if self.page_of(h) == page]
            self.assertEqual(len(handles), 1, name)
            self.page_of(handles[0])
            shown = d.run("""
const deadline = Date.now() + 8000;
const tick = () => {
  const close = document.querySelector('.titlebar .light.r');
  if (close && close.getAttribute('aria-label')) {
    done(Array.from(document.querySelectorAll('.titlebar .light'))
      .filter((e) => getComputedStyle(e).display !== 'none')
      .sort((a, b) => a.getBoundingClientRect().left - b.getBoundingClientRect().left)
      .map((e) => e.getAttribute('aria-label')));
  } else if (Date.now() > deadline) done(null);
  else setTimeout(tick, 40);
};
tick();""")
            self.assertEqual(shown, drawn, name)

    def page_of(self, handle):
        """The page of the window behind a driver handle, which becomes the driver's current one."""
        self.driver.call("POST", "/session/%s/window" % self.driver.session, {"handle": handle})
        return self.driver.run("done(location.href)")

    def test_a_drift_window_hides_when_another_window_takes_the_focus(self):
        self.open("drift")
        drift = self.window_of("drift")
        self.assertEqual(self.x.focused(), drift)
        self.open("settings")
        self.wait_state(drift, SIZES["drift"] + (False,), "drift hidden once settings has the focus")
        self.open("drift")
        self.wait_state(drift, SIZES["drift"] + (True,), "the same drift window back")

    def test_a_second_start_focuses_the_first_open_window_of_the_focus_order(self):
        # The shell takes the focus before each second start, so the window
        # that has it afterwards got it from the hand-over.
        wizard = None
        # (what changes before the second start, the window that gets the focus)
        # A hidden window of the order is shown again, or the user would see nothing.
        for change, focused in [(None, "wizard"), ("close wizard", None), ("open logs", "logs"),
                                ("open diagnostics", "diagnostics"), ("open inspector", "inspector"),
                                ("hide inspector", "inspector"), ("open settings", "settings"),
                                ("open wizard", "wizard"), ("close wizard", "settings")]:
            if change:
                verb, name = change.split()
                if verb == "open":
                    self.open(name)
                elif verb == "hide":
                    hidden = self.window_of(name)
                    self.x.request_close(hidden)
                    self.wait_state(hidden, SIZES[name] + (False,), name + " hidden")
                else:
                    self.x.request_close(wizard)
                    self.x.wait(lambda windows: True if wizard not in windows else None, "wizard closed")
            if focused is None:
                continue
            self.open("shell")
            self.x.wait(lambda windows: True if self.x.focused() == self.shell_id else None, "shell focused")
            before = self.x.windows()
            self.second_start()
            target = self.window_of(focused)
            if focused == "wizard":
                wizard = target
            self.x.wait(lambda windows: True if self.x.focused() == target else None,
                        "%s focused after %s" % (focused, change or "nothing opened"))
            # Shown windows only: the unmapped leader windows of processes
            # that come and go (the second start itself) are none of ours.
            shown = lambda windows: {w: s for w, s in windows.items() if s[2] and w in before and w != target}
            self.assertEqual(shown(self.x.windows()), shown(before), "the second start changed another window")


# ---------------------------------------------------------------- reloads
# The web process is ended from outside, as the kernel's OOM killer would end
# it. WebDriver loses its session with the page, so what comes back is read
# as a user sees it: the X server's pixels and geometry, and the log.

PAGE_LOADED = r"page loaded.*\blabel=%s\b"
RELOADS_STOPPED = ds.log_line("ERROR", "ravo_desktop::windows", "the web process of a window keeps ending; "
                              "it is left as it is until it is opened again") + r".*\blabel=%s\b"
# Where the test puts its two windows, apart, so that each is seen whole.
SHELL_PLACE = (10, 10, 900, 600)
SETTINGS_PLACE = (800, 630) + SIZES["settings"]


def sidebar(picture):
    """The shell's sidebar items and version line right of their icons (whose
    edges the engine may draw a shade apart from one load to the next), below
    the chrome strip (whose route mark pulses while routing is live) and left
    of where the sheet can reach: it shows which view is active, and the
    sheet's scrim dims it while it is open."""
    return picture.crop(40, 46, 90, picture.height - 46)


def whole(picture):
    return picture


# Resolves once the shell page shows `view` (with its sheet open or not) and
# nothing on it is still moving into place, with what it shows.
SHELL_SHOWS = """
const wanted = %s;
const deadline = Date.now() + 15000;
const tick = () => {
  const $ = (id) => document.getElementById(id);
  const active = document.querySelector('.nav-item.active');
  const state = {view: active ? active.dataset.view : null,
                 sheet: !$('sheet-scrim').hidden && $('sheet-host').children.length > 0,
                 mounted: Boolean(document.querySelector('#content .view-root')),
                 veil: $('view-fade').classList.contains('show')};
  const moving = document.getAnimations().filter((a) => a.playState === 'running' &&
                                                        a.effect.getComputedTiming().iterations !== Infinity);
  const there = state.view === wanted.view && state.sheet === wanted.sheet && state.mounted && !state.veil;
  if ((there && moving.length === 0) || Date.now() > deadline) done(state);
  else setTimeout(tick, 50);
};
tick();
"""


class ReloadTests(DesktopTest):
    shell_page = ShellPageTests.shell_page
    page_of = WindowEffectTests.page_of
    click = WindowEffectTests.click

    def start(self, keyed, time_scale=None):
        """The app with its shell window; with `time_scale` the test build, whose
        minute of the reload limit is that share of one."""
        self.steady_daemon()
        if keyed:
            self.s.api.call("POST", "/api/key", {"api_key": KEY})
        self.s.env["RAVO_LOG"] = "ravo_desktop::windows=debug,ravo_desktop=info,warn"
        if time_scale:
            self.s.env["RAVO_TEST_TIME_SCALE"] = str(time_scale)
        self.s.app_started = time.monotonic()
        self.driver = self.shell_page(self.s.under_test if time_scale else None)
        self.tree_root = self.s.processes[-1].pid  # the driver, which started the application
        self.log = os.path.join(self.s.tmp, "driver.log")
        self.s.tray = self.s.wait_for_tray()
        self.s.tray.wait(ds.is_full, 15, "full menu")
        self.x = x11.Display()
        self.shell = self.x.wait(lambda ws: next((w for w, v in ws.items() if v == SIZES["shell"] + (True,)), None),
                                 "the shell window")

    def place(self, window):
        """(x, y, width, height) of a window on the screen."""
        return self.x.position(window) + self.x.windows()[window][:2]

    def open_settings_apart(self):
        """The settings window, opened by its command and moved clear of the shell."""
        shell_handle = self.driver.call("GET", "/session/%s/window" % self.driver.session)
        self.assertEqual(self.driver.run(INVOKE % "open_settings"), {"ok": None})
        window = self.x.wait(lambda ws: next((w for w, v in ws.items() if v == SIZES["settings"] + (True,)), None),
                             "the settings window")
        self.x.move(window, *SETTINGS_PLACE[:2])
        self.x.wait(lambda ws: True if self.place(window) == SETTINGS_PLACE else None, "settings moved")
        self.driver.call("POST", "/session/%s/window" % self.driver.session, {"handle": shell_handle})
        return window

    def shows(self, view, sheet):
        """Waits until the shell page shows `view` and the sheet as asked, at rest."""
        state = self.driver.run(SHELL_SHOWS % json.dumps({"view": view, "sheet": sheet}))
        self.assertEqual(state, {"view": view, "sheet": sheet, "mounted": True, "veil": False})

    def steady_pixels(self, window, part):
        """The `part` of the window's picture once two taken in a row agree
        (elsewhere on it something may move for good: the sheet's wizard)."""
        last = None
        deadline = time.monotonic() + 10
        while True:
            now = part(self.x.picture(window))
            if last is not None and now.pixels == last.pixels:
                return now
            self.assertLess(time.monotonic(), deadline, "the window never stood still")
            last = now
            time.sleep(0.2)

    def wait_pixels(self, window, wanted, part, what, loaded, timeout=30, each=None):
        """Waits until the log shows each of the `loaded` windows' pages loaded
        after byte `mark` of it, then until the `part` of the window's pixels
        is `wanted`; `each` runs on every read. Until its page is loaded again
        a window may still show the last frame of the page that ended."""
        mark, labels = loaded
        deadline = time.monotonic() + timeout
        while True:
            if each:
                each()
            text = wait_in_file(self.log, [], after=mark, timeout=0)
            shown = part(self.x.picture(window))
            if shown.pixels == wanted.pixels and all(re.search(PAGE_LOADED % label, text, re.M) for label in labels):
                return
            if time.monotonic() > deadline:
                shown.save(os.path.join(self.s.tmp, "shown.png"))
                raise AssertionError("%s not drawn within %ss: %.2f%% of it differs (picture in %s)"
                                     % (what, timeout, 100 * shown.changed_share(wanted), self.s.tmp))
            time.sleep(0.1)

    def end_web_process(self):
        """Ends the one web process of the windows; returns the log's size before."""
        served = web_processes(self.tree_root)
        self.assertEqual(len(served), 1, "web processes: %r" % served)
        mark = os.path.getsize(self.log)
        os.kill(served[0], signal.SIGKILL)
        return mark

    def test_the_shell_comes_back_on_its_view_and_sheet_and_no_window_moves(self):
        self.start(keyed=False)  # signed out: the sheet opens at boot
        settings = self.open_settings_apart()
        self.x.resize(self.shell, *SHELL_PLACE[2:])
        self.x.move(self.shell, *SHELL_PLACE[:2])
        self.x.wait(lambda ws: True if self.place(self.shell) == SHELL_PLACE else None, "shell placed")
        # Another view than the one the window was created with, under the sheet.
        self.click("Diagnostics\u2026")
        self.shows("diagnostics", True)
        before = self.steady_pixels(self.shell, sidebar)

        mark = self.end_web_process()

        def stay_put():
            self.assertEqual([self.place(w) for w in (self.shell, settings)], [SHELL_PLACE, SETTINGS_PLACE])
        self.wait_pixels(self.shell, before, sidebar, "diagnostics under the sheet",
                         (mark, ["shell", "settings"]), each=stay_put)
        self.assertEqual(len(re.findall(WEB_PROCESS_ENDED, wait_in_file(self.log, [], after=mark, timeout=0), re.M)), 1)
        for _ in range(5):  # nothing later in the reload puts them back either
            stay_put()
            time.sleep(0.1)

    def test_a_window_whose_web_process_keeps_ending_is_left_until_it_is_opened_again(self):
        self.start(keyed=True)
        self.x.resize(self.shell, *SHELL_PLACE[2:])
        self.x.move(self.shell, *SHELL_PLACE[:2])
        self.x.wait(lambda ws: True if self.place(self.shell) == SHELL_PLACE else None, "shell placed")
        settings = self.open_settings_apart()
        settings_handle = next(h for h in self.driver.call("GET", "/session/%s/window/handles" % self.driver.session)
                               if self.page_of(h).endswith("/settings/index.html"))
        self.driver.call("POST", "/session/%s/window" % self.driver.session, {"handle": settings_handle})
        self.assertTrue(self.driver.run("""const deadline = Date.now() + 15000;
const tick = () => {
  const ready = document.getElementById('settings-body') !== null && document.getAnimations().every(
    (a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity);
  if (ready || Date.now() > deadline) done(ready); else setTimeout(tick, 50);
};
tick();"""), "the settings page never settled")
        settings_drawn = self.steady_pixels(settings, whole)
        shell_handle = next(h for h in self.driver.call("GET", "/session/%s/window/handles" % self.driver.session)
                            if h != settings_handle)
        self.driver.call("POST", "/session/%s/window" % self.driver.session, {"handle": shell_handle})
        self.click("Connected Tools\u2026")
        self.shows("tools", False)
        tools_drawn = self.steady_pixels(self.shell, sidebar)
        self.click("Settings\u2026")
        self.shows("settings", False)

        # Three ends within the minute are each followed by a reload; the fourth is not.
        for end in range(1, 5):
            mark = self.end_web_process()
            if end < 4:
                wait_in_file(self.log, [PAGE_LOADED % "shell", PAGE_LOADED % "settings"], after=mark)
        wait_in_file(self.log, [RELOADS_STOPPED % "shell", RELOADS_STOPPED % "settings"], after=mark)
        time.sleep(1.5)  # a reload, had one been started, would have spawned its process by now
        text = wait_in_file(self.log, [], after=mark, timeout=0)
        for label in ("shell", "settings"):
            self.assertEqual(len(re.findall(RELOADS_STOPPED % label, text, re.M)), 1, text)
        self.assertNotRegex(text, PAGE_LOADED % "(shell|settings)")
        self.assertEqual(web_processes(self.tree_root), [])
        windows = self.x.windows()
        self.assertEqual([(self.place(w), windows[w][2]) for w in (self.shell, settings)],
                         [(SHELL_PLACE, True), (SETTINGS_PLACE, True)], "the windows are left as they were")

        # Each open tries its own window again, on the view it asks for.
        mark = os.path.getsize(self.log)
        self.click("Connected Tools\u2026")
        self.wait_pixels(self.shell, tools_drawn, sidebar, "the reopened shell on Connected Tools",
                         (mark, ["shell"]))
        self.assertNotRegex(wait_in_file(self.log, [], after=mark, timeout=0), PAGE_LOADED % "settings")
        mark = os.path.getsize(self.log)
        second = subprocess.run([APP], env=self.s.env, capture_output=True, text=True, timeout=20)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.wait_pixels(settings, settings_drawn, whole, "the settings window brought forward",
                         (mark, ["settings"]))

        # An open starts the count afresh: the next end is followed by a reload.
        mark = self.end_web_process()
        text = wait_in_file(self.log, [PAGE_LOADED % "shell", PAGE_LOADED % "settings"], after=mark)
        self.assertRegex(text, PAGE_LOADED % "settings")
        self.assertNotRegex(text, RELOADS_STOPPED % "(shell|settings)")

    def test_ends_further_apart_than_the_minute_are_each_followed_by_a_reload(self):
        scale = 0.05
        self.start(keyed=True, time_scale=scale)
        first = None
        for end in range(1, 5):
            if end == 4:
                # The fourth end comes a (scaled) minute after the first: it is one of three.
                time.sleep(max(0.0, first + 60 * scale + 0.5 - time.monotonic()))
            mark = self.end_web_process()
            text = wait_in_file(self.log, [PAGE_LOADED % "shell"], after=mark)
            self.assertRegex(text, PAGE_LOADED % "shell", "end %d" % end)
            first = first or time.monotonic()  # the app has counted the first end by now
        self.assertNotRegex(text, RELOADS_STOPPED % "shell")


# ---------------------------------------------------------------- one set-up wizard
# The wizard has two homes, its own window and the sheet the shell page lays
# over itself; whichever is open is brought forward when another opener asks.

WIZARD_LOG = "ravo_desktop::windows=debug,ravo_desktop=info,warn"
SHEET_HOLDS = ds.log_line("DEBUG", "ravo_desktop::windows", "set-up wizard: the shell window's sheet holds it")
SHEET_FORWARD = ds.log_line("DEBUG", "ravo_desktop::windows",
                            "set-up wizard: the shell window's sheet holds it; brought forward")
WINDOW_FORWARD = ds.log_line("DEBUG", "ravo_desktop::windows",
                             "set-up wizard: its window is open; brought forward in place of the sheet")
SHEET_OPEN = "done(!document.getElementById('sheet-scrim').hidden);"


class OneWizardTests(DesktopTest):
    shell_page = ShellPageTests.shell_page
    page_of = WindowEffectTests.page_of

    def setUp(self):
        super().setUp()
        self.s.env["RAVO_LOG"] = WIZARD_LOG
        self.x = x11.Display()

    def window_of(self, name):
        size = SIZES[name]

        def one(windows):
            found = [w for w, (width, height, viewable) in windows.items() if viewable and (width, height) == size]
            return found[0] if len(found) == 1 else None
        return self.x.wait(one, "one viewable %s window" % name)

    def wizard_windows(self):
        return [w for w, (width, height, _) in self.x.windows().items() if (width, height) == SIZES["wizard"]]

    def focused_on(self, window, what):
        self.x.wait(lambda windows: True if self.x.focused() == window else None, what + ": focused")

    def second_start(self):
        second = subprocess.run([APP], env=self.s.env, capture_output=True, text=True, timeout=20)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)

    def test_the_sheet_of_a_first_start_is_the_one_wizard_a_second_start_brings_forward(self):
        self.s.env.pop("RAVO_DEV")
        self.steady_daemon()  # no key, no tools wired: the first run opens the shell window
        self.s.start_app()
        self.s.log.wait_for(SHEET_HOLDS, 30)
        shell = self.window_of("shell")
        # (what the user did before starting the application again)
        for n, before in enumerate(["turned to another program", "closed the shell window"], 1):
            with self.subTest(before):
                if n == 1:
                    self.x.set_focus(0)
                else:
                    self.x.request_close(shell)
                    self.x.wait(lambda windows: True if windows.get(shell) == SIZES["shell"] + (False,) else None,
                                "shell hidden")
                self.second_start()
                self.s.log.wait_for(SHEET_FORWARD, count=n)
                self.focused_on(shell, before)
                self.assertEqual(self.x.windows().get(shell), SIZES["shell"] + (True,))
                self.assertEqual(self.wizard_windows(), [], "a second wizard was opened beside the sheet")

    def test_an_open_wizard_window_keeps_the_shell_a_tray_click_opens_from_laying_its_sheet(self):
        self.steady_daemon()
        self.s.start_app()
        self.wait_full_menu_of_daemon()
        self.second_start()  # no window is open: the wizard opens in its own
        wizard = self.window_of("wizard")
        self.focused_on(wizard, "the wizard opened by a second start")
        self.x.set_focus(0)
        self.s.tray.click(self.s.tray.item_id("Sign in\u2026"))
        shell = self.window_of("shell")
        self.s.log.wait_for(WINDOW_FORWARD, 20)
        self.focused_on(wizard, "the wizard, once the new shell page asked for its sheet")
        self.assertEqual(self.s.log.matching(SHEET_HOLDS), [])
        self.assertEqual(self.x.windows().get(shell), SIZES["shell"] + (True,))

    def test_rerun_setup_and_the_account_chip_bring_the_open_wizard_forward(self):
        self.steady_daemon()
        driver = self.driver = self.shell_page()
        shell_handle = driver.call("GET", "/session/%s/window" % driver.session)
        self.assertTrue(self.until(driver, SHEET_OPEN), "a signed-out shell page opens its sheet")
        shell = self.window_of("shell")
        self.assertEqual(driver.run(INVOKE % "open_settings"), {"ok": None})
        self.window_of("settings")
        settings_handle = next(h for h in driver.call("GET", "/session/%s/window/handles" % driver.session)
                               if self.page_of(h).endswith("/settings/index.html"))

        def rerun_setup():
            self.page_of(settings_handle)
            # The window is up before its page has drawn the button.
            self.assertTrue(self.until(driver, RERUN_SETUP_SHOWN), "the settings page shows \"Re-run setup\"")
            button = driver.call("POST", "/session/%s/element" % driver.session,
                                 {"using": "xpath", "value": RERUN_SETUP})
            driver.call("POST", "/session/%s/element/%s/click" % (driver.session, next(iter(button.values()))), {})

        def chip():
            self.page_of(shell_handle)
            driver.click("#account-chip")
            # Two answers on the GUI thread: the page has had the one to its ask.
            for _ in range(2):
                driver.run(INVOKE % "launch_agent_status")

        # The sheet is open: "Re-run setup" in the settings window brings the shell forward.
        rerun_setup()
        self.focused_on(shell, "the shell, its sheet holding the wizard")
        self.assertEqual(self.wizard_windows(), [])
        self.page_of(shell_handle)
        self.assertTrue(driver.run(SHEET_OPEN))

        # Closed, the sheet leaves the wizard to its window; the chip then brings that forward.
        driver.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); done(null);")
        self.assertTrue(self.until(driver, "done(document.getElementById('sheet-scrim').hidden);"))
        rerun_setup()
        wizard = self.window_of("wizard")
        self.focused_on(wizard, "the wizard window opened by Re-run setup")
        chip()
        self.focused_on(wizard, "the wizard window, after a click on the signed-out chip")
        self.assertFalse(driver.run(SHEET_OPEN), "the chip laid a second wizard over the shell")

        # With the window closed, the chip opens the sheet again.
        self.x.request_close(wizard)
        self.x.wait(lambda windows: True if wizard not in windows else None, "wizard closed")
        chip()
        self.assertTrue(self.until(driver, SHEET_OPEN))
        self.assertEqual(self.wizard_windows(), [])

    def until(self, driver, script, timeout=10):
        """The first true value of `script` (which calls done), or its last value."""
        deadline = time.monotonic() + timeout
        while True:
            value = driver.run(script)
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.1)


RERUN_SETUP = "//button[text()='Re-run setup']"
RERUN_SETUP_SHOWN = ("done(document.evaluate(%s, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)"
                     ".singleNodeValue !== null);" % json.dumps(RERUN_SETUP))


# What a window's page shows: the shell's view (the sidebar's and the one
# mounted) and whether the set-up sheet lies over it, which is settled once the
# chrome has heard from the daemon; or the drift page's title, once it names
# the tool (its first one names none).
PAGE_SHOWN = """
const deadline = Date.now() + 15000;
const tick = () => {
  const drift = document.getElementById('drift-title');
  const root = document.querySelector('#content .view-root');
  const nav = document.querySelector('.nav-item.active');
  const pill = document.getElementById('proxy-label');
  if (drift && drift.textContent !== 'Drift detected') done({drift: drift.textContent});
  // The address names the sheet once the page has chosen whether to open it.
  else if (root && nav && root.dataset.view === nav.dataset.view && pill && pill.textContent !== 'Connecting\u2026'
           && new URLSearchParams(location.search).has('sheet'))
    done({view: root.dataset.view, sheet: !document.getElementById('sheet-scrim').hidden});
  else if (Date.now() > deadline) done({view: null, url: location.href});
  else setTimeout(tick, 50);
};
tick();"""


class FirstWindowTests(DesktopTest):
    """Tray items clicked while no window of the application is open, as at
    any time after a start: the window the click creates, read from the X
    server and from its page."""

    def test_each_tray_item_that_opens_a_window_opens_it_on_its_view_when_none_is_open(self):
        self.steady_daemon()
        self.s.api.call("POST", "/__test/tools/cursor/drift")
        # The page is read through the engine's automation, which the
        # application allows only with --automation; it opens no window itself.
        inspector = "127.0.0.1:%d" % webdriver.free_port()
        self.s.env["WEBKIT_INSPECTOR_SERVER"] = inspector
        x = x11.Display()
        # (tray item, the window, what its page shows, whether another X client
        # holds the focus before the click). A drift window, closed, leaves no
        # window open, so the next item is clicked in the same run; the shell
        # window only hides, so a run of the application ends with it.
        items = [(DRIFTED, "drift", {"drift": "Your Cursor config moved"}, True),
                 ("Sign in\u2026", "shell", {"view": "tools", "sheet": True}, False),
                 ("Today: ", "shell", {"view": "activity", "sheet": False}, True),
                 ("Routing Inspector\u2026", "shell", {"view": "activity", "sheet": False}, False),
                 ("Connected Tools\u2026", "shell", {"view": "tools", "sheet": False}, True),
                 ("Diagnostics\u2026", "shell", {"view": "diagnostics", "sheet": False}, False),
                 ("Settings\u2026", "shell", {"view": "settings", "sheet": False}, True),
                 ("View Logs\u2026", "shell", {"view": "logs", "sheet": False}, False)]
        running = False
        for label, name, shown, holder in items:
            what = "%s clicked with no window open%s" % (label, ", another client focused" if holder else "")
            if label == "Today: ":  # signed in from here on: no sheet over the shell page
                self.s.api.call("POST", "/api/key", {"api_key": KEY})
            if not running:
                self.s.start_app(["--automation"])
                running = True
            tray = self.s.tray
            tray.wait(ds.is_full, 15, "full menu")
            holder_id = x.other_program_window() if holder else None
            self.assertEqual([w for w, (_, _, viewable) in x.windows().items() if viewable and w != holder_id], [],
                             what + ": a window was open before the click")
            item = next(e for e in ds.dbusmenu.entries(tray.layout()) if (ds.dbusmenu.shown(e[1]) or "").startswith(label))
            tray.click(item[0])
            size = SIZES[name]
            window = x.wait(lambda windows: next((w for w, (width, height, viewable) in windows.items()
                                                  if viewable and (width, height) == size), None), what)
            self.assertEqual(x.title(window), TITLES[name], what)
            x.wait(lambda windows: True if x.focused() == window else None, what + ": focused")
            driver_log = open(os.path.join(self.s.tmp, "driver.log"), "ab")
            driver_proc, driver = webdriver.launch(driver_log, env=self.s.env, target=inspector)
            try:
                driver.attach()
                self.assertEqual(driver.run(PAGE_SHOWN), shown, what)
            finally:
                driver_proc.terminate()
                driver_proc.wait(10)
                driver_log.close()
            if holder_id:
                x.destroy(holder_id)
            if name == "drift":
                x.request_close(window)
                x.wait(lambda windows: True if window not in windows else None, what + ": closed")
            else:
                tray.click(tray.item_id("Quit Ravo"), ends_process=True)
                self.assertEqual(self.s.app.wait(10), 0, what)
                running = False

if __name__ == "__main__":
    APP = os.path.realpath(sys.argv.pop(1))
    DAEMON = os.path.realpath(sys.argv.pop(1))
    if not os.access(APP, os.X_OK):
        sys.exit("the application %s is not built" % APP)
    unittest.main(verbosity=2)
