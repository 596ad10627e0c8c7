"""The desktop application end to end: its tray menu read over DBusMenu, its
notifications through a recording server, its hand-over to a running
instance and its shell page in the real engine.

Usage (inside tests/support/desktop_sandbox.sh):
  app_e2e.py RAVO_DESKTOP RAVO_DAEMON [unittest test names...]"""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import desktop_session as ds  # noqa: E402
import webdriver  # noqa: E402

APP = DAEMON = None
KEY = "rv-e2e-0123456789abcdef6789"
WARN_OFFLINE = ds.log_line("WARN", "ravo_desktop", "menu refresh failed \u2014 daemon offline")
HANDED_OVER = ds.log_line("INFO", "ravo_desktop", "second start handed over; bringing a window forward")


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.s = ds.Session(APP, DAEMON)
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
        # Held back, so the initial menu is on the bus long enough to be read.
        api.call("POST", "/__test/scripts", {"method": "GET", "path": "/api/menu", "action": "delay",
                                             "ms": 2500, "times": 1})
        self.s.start_app()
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
        self.s.start_app()
        pid, line = self.s.daemon_pid_started_by_app()
        self.assertIn("path=" + os.path.join(os.path.dirname(APP), "ravo-daemon"), line)
        # The first fetch may meet a daemon still starting: then the offline
        # menu stands until the next pass, 30 s later.
        self.s.tray.wait(ds.is_full, 40, "full menu")
        self.assertEqual(self.warnings(WARN_OFFLINE), [])
        self.s.tray.click(self.s.tray.item_id("Quit Ravo"), ends_process=True)
        self.assertEqual(self.s.app.wait(10), 0)
        os.kill(pid, 0)
        self.assertEqual(self.s.api.call("GET", "/api/status")["daemon_version"], "0.2.5-standin")

    def test_a_started_daemon_that_dies_is_reaped(self):
        self.s.start_app()
        pid, _ = self.s.daemon_pid_started_by_app()
        self.s.tray.wait(ds.is_full, 40, "full menu")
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
        self.s.start_app()
        for outage in (1, 2):
            model = self.wait_full_menu_of_daemon(timeout=40)
            self.s.stop_process(daemon)
            self.s.tray.wait(lambda e: e == ds.offline_menu(model), 5, "offline menu with last seen")
            time.sleep(0.5)
            self.assertEqual(len(self.warnings(WARN_OFFLINE)), outage, self.s.log.text())
            if outage == 1:
                # Back within the 30 s offline wait; a later outage warns again.
                daemon = self.steady_daemon()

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
        self.assertFalse(self.s.api.call("GET", "/api/key")["configured"])
        self.s.start_app()
        pushed = ds.log_line("INFO", "ravo_desktop::menu_state", "re-pushed account key to daemon (self-heal after restart)")
        for restart in (1, 2):
            self.s.log.wait_for(pushed, 10, count=restart)
            self.assertEqual(self.s.api.call("GET", "/api/key"), {"configured": True, "key_tail": KEY[-4:]})
            self.s.tray.wait(lambda e: e[2][0] == "you@example.com   \u00b7   Pro plan", 5, "account line")
            if restart == 1:
                self.s.api.call("DELETE", "/__test/key")  # as after a daemon restart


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
        self.s.start_app()
        started = self.s.app_started
        time.sleep(max(0, started + 27 - time.monotonic()))
        self.assertEqual(self.s.notifications_shown(), [], "shown before the first 30 s pass")
        deadline = started + 45
        while len(self.s.notifications_shown()) < 3 and time.monotonic() < deadline:
            time.sleep(0.2)
        shown = self.s.notifications_shown()
        self.assertEqual([(n["summary"], n["body"], n["actions"]) for n in shown],
                         [(n["title"], n["body"], []) for n in unread])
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
        # The next pass still sees the refused one unread, and shows nothing.
        time.sleep(max(0, started + 63 - time.monotonic()))
        self.assertEqual(len(self.s.notifications_shown()), 3)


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

    def test_help_and_version_print_and_exit_without_a_hand_over(self):
        self.steady_daemon()
        self.s.start_app()
        self.wait_full_menu_of_daemon()
        for args, first_line in ((["--version"], r"^ravo-desktop \d+\.\d+\.\d+$"),
                                 (["--help"], r"^Usage: ravo-desktop "),
                                 (["ravo://x", "-V"], r"^ravo-desktop ")):
            run = subprocess.run([APP, *args], env=self.s.env, capture_output=True, text=True, timeout=10)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertRegex(run.stdout.split("\n")[0], first_line)
            self.assertEqual(run.stderr, "")
        time.sleep(0.5)
        self.assertEqual(self.s.log.matching(HANDED_OVER), [])
        self.assertEqual(viewable_windows("540x560"), [])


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
    def shell_page(self):
        """The app under WebKitWebDriver, with its shell window on the shell page."""
        driver_log = open(os.path.join(self.s.tmp, "driver.log"), "wb")
        self.addCleanup(driver_log.close)
        driver_proc, driver = webdriver.launch(driver_log, env=self.s.env)
        self.s.processes.append(driver_proc)
        driver.start(APP, ["--automation"])
        self.addCleanup(driver.end)
        driver.go("shell/index.html")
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


if __name__ == "__main__":
    APP = os.path.realpath(sys.argv.pop(1))
    DAEMON = os.path.realpath(sys.argv.pop(1))
    if not os.access(APP, os.X_OK):
        sys.exit("the application %s is not built" % APP)
    unittest.main(verbosity=2)
