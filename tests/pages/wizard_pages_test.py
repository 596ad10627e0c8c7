"""The set-up wizard in the real engine, driven by WebKitWebDriver through the pages harness:
in its own 540x560 window and as the sheet of the shell page, with canned command replies.

Usage: wizard_pages_test.py PAGES_HARNESS SCREENSHOT_DIR KEY_PREFIX
(run inside Xvfb and a private session bus).
"""
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import x11  # noqa: E402
from seen import SEEN  # noqa: E402
from webdriver import launch  # noqa: E402

HARNESS_ID = "com.ravo-labs.pages-harness"

HARNESS = None
SHOTS = None
KEY_PREFIX = None
FONT_HOST = "fonts.googleapis.com"
HOME = "/home/ann"
# A pause is read on the page's clock from the changes it makes, and a change
# is seen a moment after it is made; timers fire late on a loaded machine.
EARLY_MS = 30
LATE_MS = 250


def tool(tool_id, name, config):
    return {"id": tool_id, "name": name, "version": None, "config_path": config, "extra_paths": []}


# The stand-in daemon's tools, as its detection reports them for the user ann.
STANDIN_TOOLS = [
    tool("codex", "Codex CLI", HOME + "/.codex/config.toml"),
    tool("cursor", "Cursor", HOME + "/.config/Cursor/User/settings.json"),
    tool("claude-code", "Claude Code", HOME + "/.claude/settings.json"),
]
STANDIN_IDS = [t["id"] for t in STANDIN_TOOLS]
LEAD_TAIL = (" talk to AI models. Ravo routes each request to the right one automatically. "
             "You keep using them exactly as you do now.")
SIGN_IN_NOTE = "Your tools route through your Ravo account \u2014 sign in to turn routing on."
LAUNCH_AGENT_ERROR = {"code": "internal",
                      "message": "launch_agent: SMAppService is unavailable (macOS < 13 or non-darwin target)"}
TRANSPORT_ERROR = {"code": "internal",
                   "message": "error sending request for url (http://127.0.0.1:7878/api/tools/connect-batch)"}


def receipt(tool_id):
    return {"tool": tool_id, "managed_hash": "ab" * 32, "config_path": HOME + "/.cfg",
            "backup_dir": HOME + "/.ravo/backups/" + tool_id, "proxy_base": "http://127.0.0.1:7878/v1",
            "installed_at": "2026-12-21T16:00:00Z"}


def batch(installed=(), failed=None, rolled_back=(), rollback_failures=(), preflight=HOME + "/.ravo/backups/preflight-1766"):
    return {"installed": [receipt(t) for t in installed], "failed": failed, "rolled_back": list(rolled_back),
            "rollback_failures": list(rollback_failures), "preflight_path": preflight}


def resolve(value, delay_ms=0, hold=False):
    """A canned reply; with `hold` it waits for the test's `release`."""
    reply = {"resolve": value}
    if delay_ms:
        reply["delay_ms"] = delay_ms
    if hold:
        reply["hold"] = True
    return reply


def reject(value, delay_ms=0, hold=False):
    reply = {"reject": value}
    if delay_ms:
        reply["delay_ms"] = delay_ms
    if hold:
        reply["hold"] = True
    return reply


def replies(**changes):
    """The commands a set-up run makes, answered as on a machine with the stand-in's tools."""
    base = {
        "detect_tools": resolve(STANDIN_TOOLS),
        "get_api_key_status": resolve({"configured": False, "key_tail": None}),
        "set_api_key": resolve({"configured": True, "key_tail": "mnop"}),
        "begin_browser_signin": resolve({"configured": True, "key_tail": "wxyz"}),
        "connect_tools_batch": resolve(batch(installed=STANDIN_IDS)),
        "launch_agent_register": reject(LAUNCH_AGENT_ERROR),
        "reset_all": resolve({"disconnected": [{"tool": t, "restored_from_backup": True} for t in STANDIN_IDS],
                              "failed": []}),
        "open_routing_inspector": resolve(None),
        "close_wizard": resolve(None),
        "get_menu": resolve(menu(keyed=False)),
    }
    base.update(changes)
    return base


def menu(keyed=True, email=None):
    return {
        "status": {"ipc_version": "1", "daemon_version": "1.4.0", "uptime_secs": 60, "api_key_configured": keyed,
                   "upstream_base": "https://api.example.invalid", "listen_port": 7878, "proxy_state": "running"},
        "account_email": email, "spend_today_usd": 0.0, "savings_today_usd": 0.0, "tools": [],
        "last_route": None, "unread_notifications": 0, "built_at": "2026-12-21T16:00:00Z",
    }


# What the wizard shows, read from the page. `root` is the mounted wizard.
SNAPSHOT = r"""
const wizardRoot = () => document.querySelector('.wizard');
const textOf = (el) => (el ? el.textContent : null);
const shownText = (el) => (el && !el.hidden ? el.textContent : null);
const rowsOf = (list) => Array.from(list ? list.children : []).map((r) => [r.querySelector('.wz-step-name').textContent,
  r.dataset.outcome || 'running']);
const snapshot = () => {
  const root = wizardRoot();
  if (!root) return { mounted: false };
  const q = (sel) => root.querySelector(sel);
  const screens = Array.from(root.querySelectorAll('[data-screen]')).filter((e) => !e.hidden).map((e) => e.dataset.screen);
  const toast = q('#wizard-toast');
  const status = q('#wizard-key-status');
  const field = q('#wizard-key');
  const signin = q('#wizard-signin');
  return {
    mounted: true,
    screen: screens.length === 1 ? screens[0] : screens.join('+'),
    foundTitle: textOf(q('#wizard-found-title')),
    foundLead: shownText(q('#wizard-found-lead')) || null,
    leadNames: Array.from(root.querySelectorAll('#wizard-found-lead .wz-name')).map((e) => e.textContent),
    rows: Array.from(root.querySelectorAll('.wz-tool')).map((r) => ({
      id: r.dataset.toolId, icon: r.querySelector('.wz-tool-icon').textContent,
      name: r.querySelector('.wz-tool-name').textContent, path: r.querySelector('.wz-tool-path').textContent,
      title: r.title, on: !r.classList.contains('is-off') && r.getAttribute('aria-pressed') === 'true',
      check: getComputedStyle(r.querySelector('.wz-check .lucide')).visibility === 'visible'})),
    note: shownText(q('#wizard-found-note')),
    reassure: q('#wizard-reassure').hidden ? null : q('#wizard-reassure').textContent.trim(),
    primary: textOf(q('#wizard-primary')),
    primaryNote: shownText(q('#wizard-primary-note')),
    toast: toast.hidden ? null : toast.textContent,
    toastError: !toast.hidden && toast.dataset.tone === 'error',
    keyStatus: [status.textContent, status.classList.contains('is-ok') ? 'ok' : status.classList.contains('is-error') ? 'error' : ''],
    keyValue: field.value,
    useKeyDisabled: q('#wizard-use-key').disabled,
    signin: [signin.disabled, signin.getAttribute('aria-busy') === 'true'],
    wiring: rowsOf(q('#wizard-wiring-list')),
    wiringFoot: !q('#wizard-wiring-foot').hidden,
    live: textOf(q('#wizard-live-text')),
    restore: rowsOf(q('#wizard-restore-list')),
  };
};
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
"""

# Records every change of the visible screen and of the progress rows, with its time.
TIMELINE = r"""
const root = wizardRoot();
const summary = () => { const s = snapshot(); return JSON.stringify([s.screen, s.wiring, s.restore, s.wiringFoot]); };
window.__timeline = [];
let last = null;
const note = () => {
  const now = summary();
  if (now !== last) { last = now; window.__timeline.push([performance.now(), JSON.parse(now)]); }
};
window.__timelineObserver && window.__timelineObserver.disconnect();
window.__timelineObserver = new MutationObserver(note);
window.__timelineObserver.observe(root, { subtree: true, attributes: true, childList: true });
window.__timelineStart = performance.now();
"""


class WizardHarness(unittest.TestCase):
    """One harness run with the wizard's page in a window of the window table."""

    WINDOW = "wizard"
    EXTRA_ARGS = []
    # The pages' pauses, polls and toasts and the canned delays run at this share of their time.
    TIME_SCALE = 0.25

    @classmethod
    def setUpClass(cls):
        cls.replies_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False).name
        cls.write_replies(replies())
        cls.log = tempfile.TemporaryFile()
        cls.driver_process, cls.driver = launch(cls.log)
        cls.driver.start(HARNESS, ["--automation", "--window", cls.WINDOW, "--replies", cls.replies_file,
                                   "--time-scale", str(cls.TIME_SCALE)], HARNESS_ID)

    @classmethod
    def tearDownClass(cls):
        cls.driver.end()
        cls.driver_process.terminate()
        cls.driver_process.wait(10)
        os.unlink(cls.replies_file)

    @classmethod
    def write_replies(cls, table):
        # Written whole and then renamed, so the harness never reads half a file.
        with open(cls.replies_file + ".new", "w") as f:
            json.dump(table, f)
        os.replace(cls.replies_file + ".new", cls.replies_file)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def mark(self):
        return len(self.output())

    def calls_since(self, mark):
        """The commands the page invoked since `mark`, each as (name, arguments); the test's own
        calls to the harness are left out."""
        calls = []
        for line in self.output()[mark:].splitlines():
            if line.startswith("args ") and not line.startswith("args harness_"):
                _, name, args = line.split(" ", 2)
                calls.append((name, json.loads(args)))
        return calls

    def names_since(self, mark):
        return [name for name, _ in self.calls_since(mark)]

    def run_js(self, body):
        """Runs an async page script with the snapshot helpers; its value is what `done` gets."""
        result = self.driver.run(SNAPSHOT + "\n(async () => {" + body + "\n})().then((v) => done(v), "
                                 "(e) => done({failed: String(e && e.stack || e)}));")
        if isinstance(result, dict) and "failed" in result:
            self.fail("page script failed: " + result["failed"])
        return result

    def wait_for(self, condition, timeout_ms=8000, settle_ms=150):
        """Polls the snapshot until `condition` (a JS expression over `s`) holds; returns a fresh one."""
        state = self.run_js("""
const deadline = Date.now() + %d;
for (;;) {
  const s = snapshot();
  if (s.mounted && (%s)) { await pause(%d); return snapshot(); }
  if (Date.now() > deadline) return {timedOut: s};
  await pause(25);
}""" % (timeout_ms, condition, settle_ms))
        self.assertNotIn("timedOut", state, "%s never held: %s" % (condition, state))
        return state

    def act(self, js, settle_ms=200):
        """Runs an action in the page and returns the snapshot after it settled."""
        return self.run_js("%s\nawait pause(%d); return snapshot();" % (js, settle_ms))

    def click(self, selector, settle_ms=200):
        return self.act("wizardRoot().querySelector(%s).click();" % json.dumps(selector), settle_ms)

    def type_key(self, text, settle_ms=50):
        return self.act("""const f = wizardRoot().querySelector('#wizard-key'); f.value = %s;
f.dispatchEvent(new Event('input', {bubbles: true}));""" % json.dumps(text), settle_ms)

    def release(self, command):
        self.driver.release(command)

    def emit(self, event, payload):
        self.run_js("await nativeBridge.invoke('harness_emit', %s);"
                    % json.dumps({"event": event, "payload": payload}))

    def page_record(self):
        return self.run_js("return window.__pageRecord;")

    def shoot(self, name):
        # The engine's snapshot waits for a painted frame, which a still page never makes:
        # a one-pixel, nearly transparent ticker keeps frames coming while it is taken.
        self.run_js("""const tick = document.createElement('div'); tick.id = '__shotTicker';
tick.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none';
document.body.appendChild(tick);
const step = () => { if (!tick.isConnected) return; tick.style.transform = tick.style.transform ? '' : 'translateX(0.5px)';
  requestAnimationFrame(step); };
requestAnimationFrame(step);""")
        os.makedirs(SHOTS, exist_ok=True)
        try:
            self.driver.screenshot(os.path.join(SHOTS, name + ".png"))
        finally:
            self.run_js("document.getElementById('__shotTicker').remove();")

    def no_overflow(self):
        """Nothing of the visible screen is cut off or scrolls inside the window."""
        return self.run_js("""
const screen = Array.from(wizardRoot().querySelectorAll('[data-screen]')).find((e) => !e.hidden);
const body = screen.querySelector('.wz-body');
const host = wizardRoot().parentElement;
const box = wizardRoot().getBoundingClientRect();
return {scrolls: body.scrollHeight > body.clientHeight + 1, hostScrolls: host.scrollHeight > host.clientHeight + 1,
        doc: document.documentElement.scrollHeight > innerHeight,
        inside: box.bottom <= innerHeight + 0.5 && box.right <= innerWidth + 0.5};""")


REASSURE = ("Ravo backs up every file before it edits it. Disconnect or reset restores the originals "
            "byte-for-byte. Nothing breaks.")
NOTHING_NOTE = ("We didn't spot any supported AI coding tools yet. You can install one, "
                "then reopen Ravo from the tray to wire it up.")
SIGNED_IN = {"configured": True, "key_tail": "abcd"}
NO_OVERFLOW = {"scrolls": False, "hostScrolls": False, "doc": False, "inside": True}


class ScreenTour:
    """Walks every screen with the stand-in's three tools, checking that nothing is cut off or
    scrolls, and saves a screenshot of each as `<prefix>-<screen>.png`. `start(table, condition)`
    mounts the wizard afresh with the replies `table` and waits for `condition`."""

    def tour(self, prefix, start):
        slow_scan = replies(detect_tools=resolve(STANDIN_TOOLS, hold=True))
        stops = [
            ("scan", slow_scan, lambda: start(slow_scan, "s.screen === 'scan'")),
            ("found", None, lambda: (self.release("detect_tools"),
                                     self.wait_for("s.screen === 'found' && s.primary === 'Sign in to Ravo'"))),
            ("key", None, lambda: (self.click('[data-action="to-key"]'),
                                   self.type_key(KEY_PREFIX + "a" * 17 + "7f3c"))),
            ("wiring", replies(connect_tools_batch=resolve(batch(installed=STANDIN_IDS), hold=True)),
             lambda: (self.click('[data-action="use-key"]'), self.click("#wizard-primary"))),
            ("live", None, lambda: (self.release("connect_tools_batch"),
                                    self.wait_for("s.screen === 'live'", settle_ms=400))),
            ("restoring", replies(reset_all=resolve({"disconnected": [], "failed": []}, hold=True)),
             lambda: self.click('[data-action="replay"]')),
        ]
        for name, table, go in stops:
            with self.subTest(name):
                if table is not None:
                    self.write_replies(table)
                go()
                self.wait_for("s.screen === %s" % json.dumps(name), settle_ms=300)
                self.assertEqual(self.no_overflow(), NO_OVERFLOW)
                self.shoot("%s-%s" % (prefix, name))
        with self.subTest("wiring failed"):
            # The longest texts of the wiring screen: a roll-back that failed too.
            self.write_replies(replies(get_api_key_status=resolve(SIGNED_IN), connect_tools_batch=resolve(batch(
                failed={"tool": "cursor", "reason": "settings.json is read-only"}, rolled_back=["codex"],
                rollback_failures=[{"tool": "codex", "reason": "gone"}]))))
            self.release("reset_all")
            self.wait_for("s.screen === 'found' && s.primary.startsWith('Connect')")
            self.click("#wizard-primary")
            self.wait_for("s.screen === 'wiring' && s.wiringFoot", settle_ms=300)
            self.assertEqual(self.no_overflow(), NO_OVERFLOW)
            self.shoot("%s-wiring-failed" % prefix)


class FoundScreenSeen:
    """The found screen's rows, note and reassurance as the user sees them
    after a scan that failed, found nothing or found tools, in a window that
    has the focus and in one at rest (the user is in another program).
    `start(table)` mounts the wizard afresh with the replies `table`."""

    def focus(self, at_rest):
        display = x11.Display()
        if at_rest:
            display.set_focus(0)
        else:
            size = tuple(self.run_js("return [innerWidth, innerHeight];")) + (True,)
            display.set_focus(display.wait(lambda windows: next((w for w, s in windows.items() if s == size), None),
                                           "the harness window"))
        state = self.run_js("""const deadline = Date.now() + 8000;
while (document.documentElement.classList.contains('at-rest') !== %s && Date.now() < deadline) await pause(25);
return document.documentElement.classList.contains('at-rest');""" % json.dumps(at_rest))
        self.assertEqual(state, at_rest, "the page never noticed the focus change")

    def assert_found_screen_seen(self, start):
        display = x11.Display()
        before = display.input_focus()
        try:
            for at_rest in (False, True):
                with self.subTest(at_rest=at_rest):
                    self.focus(at_rest)
                    self.found_screen_cases(start)
        finally:
            display.set_focus(before)

    def found_screen_cases(self, start):
        parts = ("return Object.assign(seenParts({row: '.wz-tool', note: '#wizard-found-note', reassure: '#wizard-reassure',"
                 " lead: '#wizard-found-lead', primary: '#wizard-primary'}),"
                 " {title: document.getElementById('wizard-found-title').textContent});")
        cases = [
            ("scan failed", replies(detect_tools=reject({"code": "internal", "message": "daemon unreachable"})),
             {"row": False, "note": True, "reassure": False, "lead": True, "primary": True,
              "title": "We couldn't finish scanning."}),
            ("nothing found", replies(detect_tools=resolve([])),
             {"row": False, "note": True, "reassure": False, "lead": False, "primary": True,
              "title": "Nothing to wire yet."}),
            ("tools found", replies(),
             {"row": True, "note": False, "reassure": True, "lead": True, "primary": True,
              "title": "Found 3 tools you already use."}),
        ]
        for name, table, seen in cases:
            with self.subTest(name):
                start(table)
                self.wait_for("true", settle_ms=100)
                self.assertEqual(self.run_js(SEEN + parts), seen)


class OwnWindowTests(FoundScreenSeen, ScreenTour, WizardHarness):
    """The page of the wizard's own window, `wizard/index.html` at 540x560."""

    def remount(self, table=None, condition="s.screen === 'found'"):
        """Mounts the wizard afresh on the page body, as a new open does; waits for `condition`.
        Returns the output mark from before the mount, and the snapshot."""
        if table is not None:
            self.write_replies(table)
        mark = self.mark()
        self.run_js("const m = await import('./main.js'); m.unmount(); m.mount(document.body);")
        return mark, self.wait_for(condition)

    def to_found_signed_in(self, **changes):
        return self.remount(replies(get_api_key_status=resolve(SIGNED_IN), **changes),
                            "s.screen === 'found' && s.primary.startsWith('Connect')")

    def timeline(self, action_js, until, timeout_ms=8000):
        """Runs `action_js` and records each change of the screen and its progress rows until
        `until` holds: a list of [ms since the action, [screen, wiring rows, restore rows, foot]]."""
        return self.run_js(TIMELINE + """
%s
const deadline = performance.now() + %d;
for (;;) { const s = snapshot(); if (%s || performance.now() > deadline) break; await pause(15); }
await pause(60);
window.__timelineObserver.disconnect();
return window.__timeline.map(([t, v]) => [t - window.__timelineStart, v]);""" % (action_js, timeout_ms, until))

    def assert_paced(self, seen, expected, what):
        self.assertTrue(expected - EARLY_MS <= seen < expected + LATE_MS,
                        "%s after %.0f ms, expected %d ms" % (what, seen, expected))

    def first_time(self, timeline, predicate):
        for t, value in timeline:
            if predicate(*value):
                return t
        self.fail("never seen in %s" % timeline)

    def warnings(self):
        return self.page_record()["warnings"]

    def test_page_loads_in_its_own_window(self):
        self.write_replies(replies())
        mark = self.mark()
        self.driver.go("wizard/index.html")
        self.wait_for("s.screen === 'found'")
        # The window's first load may still be under way: the last load's calls are what count.
        self.assertEqual(self.names_since(mark)[-2:], ["detect_tools", "get_api_key_status"])
        self.assertIn("invoke detect_tools from wizard", self.output()[mark:])
        page = self.run_js("""
const bar = document.querySelector('.titlebar');
const close = bar.querySelector('.light.r');
const box = close.getBoundingClientRect();
return {title: document.title, os: document.documentElement.dataset.os, wordmark: bar.querySelector('.wordmark').textContent,
        size: [innerWidth, innerHeight], closeShown: getComputedStyle(close).display !== 'none' && box.width > 0,
        closeAtRight: innerWidth - box.right < 24, closeLabel: close.getAttribute('aria-label'),
        embedded: document.documentElement.classList.contains('embedded'), shell: typeof window.__ravoShell};""")
        self.assertEqual(page, {"title": "Ravo Setup", "os": "linux", "wordmark": "Ravo", "size": [540, 560],
                                "closeShown": True, "closeAtRight": True, "closeLabel": "Close window",
                                "embedded": False, "shell": "undefined"})
        record = self.page_record()
        self.assertEqual([v for v in record["violations"] if FONT_HOST not in v], [])
        self.assertEqual((record["errors"], record["warnings"]), ([], []))

        mark = self.mark()
        self.driver.click(".titlebar .light.r")
        deadline = time.time() + 5
        while "close requested wizard" not in self.output()[mark:] and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("builtin plugin:window|close from wizard allowed", self.output()[mark:])
        self.assertIn("close requested wizard", self.output()[mark:])

    def test_scan_shows_for_at_least_1200_ms(self):
        for name, delay, expected in [("instant reply", 0, 1200), ("slow reply", 2000, 2000)]:
            expected *= self.TIME_SCALE
            with self.subTest(name):
                self.write_replies(replies(detect_tools=resolve(STANDIN_TOOLS, delay_ms=delay)))
                timeline = self.timeline("const m = await import('./main.js'); m.unmount(); m.mount(document.body);",
                                         "s.screen === 'found'")
                self.assertEqual(timeline[0][1][0], "scan")
                found = self.first_time(timeline, lambda screen, *_: screen == "found")
                self.assert_paced(found, expected, "found")

    def test_found_screen(self):
        names = lambda state: [r["name"] for r in state["rows"]]  # noqa: E731
        standin_rows = [
            {"id": "codex", "icon": "C", "name": "Codex CLI", "path": "~/.codex/config.toml",
             "title": HOME + "/.codex/config.toml", "on": True, "check": True},
            {"id": "cursor", "icon": "C", "name": "Cursor", "path": "~/.config/Cursor/User/settings.json",
             "title": HOME + "/.config/Cursor/User/settings.json", "on": True, "check": True},
            {"id": "claude-code", "icon": "C", "name": "Claude Code", "path": "~/.claude/settings.json",
             "title": HOME + "/.claude/settings.json", "on": True, "check": True},
        ]
        cases = [
            ("the stand-in's tools, signed out", {},
             {"foundTitle": "Found 3 tools you already use.", "foundLead": "Codex CLI, Cursor and Claude Code" + LEAD_TAIL,
              "leadNames": ["Codex CLI", "Cursor", "Claude Code"], "rows": standin_rows, "note": None,
              "reassure": REASSURE, "primary": "Sign in to Ravo", "primaryNote": SIGN_IN_NOTE, "toast": None}, True),
            ("two tools", {"detect_tools": resolve([tool("alpha", "Alpha", "/home/bob/Library/alpha.json"),
                                                    tool("beta", "Beta", "/opt/beta/config")])},
             {"foundTitle": "Found 2 tools you already use.", "foundLead": "Alpha and Beta" + LEAD_TAIL,
              "rows": [{"id": "alpha", "icon": "A", "name": "Alpha", "path": "~/Library/alpha.json",
                        "title": "/home/bob/Library/alpha.json", "on": True, "check": True},
                       {"id": "beta", "icon": "B", "name": "Beta", "path": "/opt/beta/config",
                        "title": "/opt/beta/config", "on": True, "check": True}]}, True),
            ("one tool without a name", {"detect_tools": resolve([tool("aider", "", "/home/bob/.aider.conf.yml")])},
             {"foundTitle": "Found 1 tool you already use.", "foundLead": "aider" + LEAD_TAIL,
              "rows": [{"id": "aider", "icon": "a", "name": "aider", "path": "~/.aider.conf.yml",
                        "title": "/home/bob/.aider.conf.yml", "on": True, "check": True}]}, True),
            ("signed in", {"get_api_key_status": resolve(SIGNED_IN)},
             {"primary": "Connect 3 tools & route", "primaryNote": None}, True),
            ("key status fails", {"get_api_key_status": reject({"code": "internal", "message": "keyring: locked"})},
             {"primary": "Sign in to Ravo", "primaryNote": SIGN_IN_NOTE, "toast": None}, True),
            ("nothing found", {"detect_tools": resolve([])},
             {"foundTitle": "Nothing to wire yet.", "foundLead": None, "rows": [], "note": NOTHING_NOTE,
              "reassure": None, "primary": "Done", "primaryNote": None, "toast": None}, False),
            ("a reply that is no list", {"detect_tools": resolve({"tools": STANDIN_TOOLS})},
             {"foundTitle": "Nothing to wire yet.", "rows": [], "primary": "Done"}, False),
            ("scan failed", {"detect_tools": reject({"code": "internal", "message": "daemon unreachable"})},
             {"foundTitle": "We couldn't finish scanning.",
              "foundLead": "The scan ran into a problem. You can try again from the tray.", "rows": [],
              "note": NOTHING_NOTE, "reassure": None, "primary": "Done",
              "toast": "Tool detection failed: daemon unreachable", "toastError": True}, False),
        ]
        for name, changes, expected, asks_key in cases:
            with self.subTest(name):
                mark, state = self.remount(replies(**changes))
                state = self.wait_for("true", settle_ms=200)
                self.assertEqual({k: state[k] for k in expected}, expected, names(state))
                self.assertEqual(self.names_since(mark), ["detect_tools"] + (["get_api_key_status"] if asks_key else []))

    def test_what_the_found_screen_shows_is_seen(self):
        self.assert_found_screen_seen(lambda table: self.remount(table))

    def test_selection_drives_the_primary_button(self):
        self.to_found_signed_in()
        clicks = [
            ("codex", "Connect 2 tools & route", [False, True, True]),
            ("cursor", "Connect 1 tool & route", [False, False, True]),
            ("claude-code", "Skip, connect later", [False, False, False]),
            ("claude-code", "Connect 1 tool & route", [False, False, True]),
            ("codex", "Connect 2 tools & route", [True, False, True]),
        ]
        for tool_id, primary, on in clicks:
            with self.subTest(tool_id):
                state = self.click('.wz-tool[data-tool-id="%s"]' % tool_id, settle_ms=50)
                self.assertEqual((state["primary"], [r["on"] for r in state["rows"]],
                                  [r["check"] for r in state["rows"]]), (primary, on, on))
        self.write_replies(replies(get_api_key_status=resolve(SIGNED_IN),
                                   connect_tools_batch=resolve(batch(installed=STANDIN_IDS), hold=True)))
        mark = self.mark()
        state = self.click("#wizard-primary", settle_ms=100)
        self.assertEqual(state["screen"], "wiring")
        # Selection order, not the daemon's order.
        self.assertEqual(self.calls_since(mark)[0], ("connect_tools_batch", {"ids": ["claude-code", "codex"]}))
        self.release("connect_tools_batch")
        self.assertEqual([n for n, _ in self.wait_for("s.screen === 'live'")["wiring"]], ["Claude Code", "Codex CLI"])

    def test_closing_from_the_own_window(self):
        cases = [
            ("skip for now", {}, '[data-action="skip"]'),
            ("done when nothing was found", {"detect_tools": resolve([])}, "#wizard-primary"),
            ("skip, connect later", {"get_api_key_status": resolve(SIGNED_IN),
                                     "detect_tools": resolve(STANDIN_TOOLS[:1])}, None),
        ]
        for name, changes, selector in cases:
            with self.subTest(name):
                self.remount(replies(**changes), "s.screen === 'found'")
                state = self.wait_for("true", settle_ms=150)
                if selector is None:
                    self.assertEqual(state["primary"], "Connect 1 tool & route")
                    self.click('.wz-tool[data-tool-id="codex"]', settle_ms=20)
                    selector = "#wizard-primary"
                mark = self.mark()
                self.click(selector)
                self.assertEqual(self.names_since(mark), ["close_wizard"])
        self.write_replies(replies(close_wizard=reject({"code": "internal", "message": "window: gone"})))
        self.click('[data-action="skip"]')
        self.assertIn("close_wizard failed: window: gone", self.warnings())

    def test_key_screen(self):
        self.remount(replies())
        state = self.click("#wizard-primary")
        self.assertEqual(state["screen"], "key")
        field = self.run_js("""const f = wizardRoot().querySelector('#wizard-key');
return [f.type, f.getAttribute('spellcheck'), f.getAttribute('autocomplete'), f.placeholder];""")
        self.assertEqual(field, ["password", "false", "off", KEY_PREFIX + "ravo-\u2026  paste an existing key"])

        valid = KEY_PREFIX + "a" * 13 + "wxyz"
        prefix_hint = ("Should start with %s and be at least 20 characters." % KEY_PREFIX, "error")
        hints = [
            ("empty", "", ("", ""), True),
            ("19 characters", valid[:-1], prefix_hint, True),
            ("20 characters", valid, ("Looks valid, ending in \u2026wxyz.", "ok"), False),
            ("another prefix", "xx-" + "a" * 20, prefix_hint, True),
            ("blanks around", "  %s \t" % valid, ("Looks valid, ending in \u2026wxyz.", "ok"), False),
            ("blanks only", "   ", ("", ""), True),
        ]
        for name, text, status, disabled in hints:
            with self.subTest(name):
                state = self.type_key(text)
                self.assertEqual((state["keyStatus"], state["useKeyDisabled"]), (list(status), disabled))

        enter = "wizardRoot().querySelector('#wizard-key').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
        mark = self.mark()
        self.type_key(valid[:-1])
        self.act(enter)
        # A field changed without an input event (autofill) is checked again before it is sent.
        self.type_key(valid)
        state = self.act("wizardRoot().querySelector('#wizard-key').value = %s;"
                         "wizardRoot().querySelector('#wizard-use-key').click();" % json.dumps(KEY_PREFIX + "short"))
        self.assertEqual((state["toast"], state["toastError"], state["screen"]),
                         ("Key format looks off. Check the %s prefix and length." % KEY_PREFIX, True, "key"))
        self.assertEqual(self.names_since(mark), [])

        self.write_replies(replies(set_api_key=reject({"code": "internal", "message": "keyring: the store is locked"})))
        self.type_key("  %s  " % valid)
        mark = self.mark()
        state = self.click("#wizard-use-key")
        self.assertEqual(self.calls_since(mark), [("set_api_key", {"apiKey": valid})])
        self.assertEqual((state["screen"], state["toast"], state["toastError"], state["useKeyDisabled"]),
                         ("key", "Could not save key: keyring: the store is locked", True, False))

        self.write_replies(replies(connect_tools_batch=resolve(batch(installed=STANDIN_IDS), hold=True)))
        mark = self.mark()
        state = self.act(enter)
        self.assertEqual(self.calls_since(mark), [("set_api_key", {"apiKey": valid})])
        self.assertEqual((state["screen"], state["primary"], state["keyValue"]), ("found", "Connect 3 tools & route", ""))

        state = self.click('[data-action="to-key"]')
        self.assertEqual(state["screen"], "wiring")
        self.release("connect_tools_batch")

    def test_browser_sign_in(self):
        self.remount(replies(begin_browser_signin=resolve(SIGNED_IN, hold=True)))
        self.click("#wizard-primary")
        mark = self.mark()
        state = self.click("#wizard-signin", settle_ms=80)
        self.assertEqual((state["toast"], state["toastError"], state["signin"]),
                         ("Opening your browser to sign in\u2026", False, [True, True]))
        self.assertEqual(self.names_since(mark), ["begin_browser_signin"])
        # A second press while it waits sends nothing.
        self.click("#wizard-signin", settle_ms=0)
        self.release("begin_browser_signin")
        state = self.wait_for("s.screen === 'found'")
        self.assertEqual((state["toast"], state["primary"], state["signin"]),
                         ("Signed in.", "Connect 3 tools & route", [False, False]))
        self.assertEqual(self.names_since(mark), ["begin_browser_signin"])

        self.remount(replies(begin_browser_signin=reject({"code": "internal", "message": "sign-in timed out"})))
        self.click("#wizard-primary")
        state = self.click("#wizard-signin")
        self.assertEqual((state["screen"], state["toast"], state["toastError"], state["signin"]),
                         ("key", "Sign-in failed: sign-in timed out", True, [False, False]))

        # The browser sign-in may end after a pasted key took the user further: it does not
        # pull them back from wiring.
        self.remount(replies(begin_browser_signin=resolve(SIGNED_IN, hold=True),
                             connect_tools_batch=resolve(batch(installed=STANDIN_IDS), hold=True)))
        self.click("#wizard-primary")
        self.click("#wizard-signin", settle_ms=20)
        self.type_key(KEY_PREFIX + "b" * 20)
        state = self.click("#wizard-use-key")
        self.assertEqual((state["screen"], state["primary"]), ("found", "Connect 3 tools & route"))
        self.click("#wizard-primary")
        self.release("begin_browser_signin")
        state = self.wait_for("s.toast === 'Signed in.'")
        self.assertEqual(state["screen"], "wiring")
        self.release("connect_tools_batch")

    def test_sign_in_events(self):
        self.remount(replies())
        self.click("#wizard-primary")
        self.emit("ravo://oauth-token-received", {"state": "5e1d"})
        state = self.wait_for("s.screen !== 'key'")
        self.assertEqual((state["screen"], state["primary"], state["toast"]), ("found", "Connect 3 tools & route", None))

        self.remount(replies())
        self.emit("ravo://oauth-token-received", {"state": "5e1d"})
        state = self.wait_for("s.toast !== null")
        self.assertEqual((state["screen"], state["toast"], state["toastError"], state["primary"]),
                         ("found", "Sign-in completed.", False, "Connect 3 tools & route"))

        refused = "sign-in state did not match a pending request; start sign-in from the Ravo app"
        self.write_replies(replies(connect_tools_batch=resolve(batch(installed=STANDIN_IDS), hold=True)))
        self.click("#wizard-primary")
        self.emit("ravo://error", {"code": "bad_request", "message": refused})
        state = self.wait_for("s.toastError")
        self.assertEqual((state["screen"], state["toast"]), ("wiring", "Sign-in failed: " + refused))
        self.release("connect_tools_batch")
        self.wait_for("s.screen === 'live'")

        # Mounting again, even before the subscriptions answered, leaves one of each.
        mark = self.mark()
        self.run_js("const m = await import('./main.js'); m.unmount(); m.mount(document.body); m.unmount(); "
                    "m.mount(document.body); await pause(600);")
        lines = self.output()[mark:].splitlines()
        listens = lines.count("builtin plugin:event|listen from wizard allowed")
        unlistens = lines.count("builtin plugin:event|unlisten from wizard allowed")
        self.assertEqual((listens, unlistens), (4, 4))
        self.wait_for("s.screen === 'found'")
        self.emit("ravo://oauth-token-received", {"state": "5e1d"})
        self.assertEqual(self.wait_for("s.toast !== null")["toast"], "Sign-in completed.")

    def test_connect_batch_succeeds(self):
        self.to_found_signed_in()
        mark = self.mark()
        timeline = self.timeline("wizardRoot().querySelector('#wizard-primary').click();", "s.screen === 'live'")
        self.assertEqual(self.calls_since(mark)[0], ("connect_tools_batch", {"ids": STANDIN_IDS}))
        # One row every 380 ms after the reply, then the live screen 380 ms after the last:
        # each step from the one before, so that a late reply or timer does not add up.
        marks = [self.first_time(timeline, lambda screen, rows, *_, n=n: sum(o == "done" for _, o in rows) >= n)
                 for n in (1, 2, 3)]
        live = self.first_time(timeline, lambda screen, *_: screen == "live")
        steps = [0] + marks + [live]
        step = 380 * self.TIME_SCALE
        self.assertTrue(steps[1] >= step - EARLY_MS, "first row after %.0f ms" % steps[1])
        for n in range(2, len(steps)):
            self.assert_paced(steps[n] - steps[n - 1], step, "step %d (of %s)" % (n, steps[1:]))
        self.assertEqual(timeline[0][1][1], [["Codex CLI", "running"], ["Cursor", "running"], ["Claude Code", "running"]])
        self.assertFalse(any(foot for _, (screen, _, _, foot) in timeline if screen == "wiring"))
        state = self.wait_for("true")
        self.assertEqual(state["live"], "Your 3 tools now route through Ravo. "
                                        "Open any of them and the right model gets picked automatically.")
        self.assertIn("launch_agent_register", self.names_since(mark))
        self.assertIn("launch_agent_register failed: " + LAUNCH_AGENT_ERROR["message"], self.warnings())

        for name, answer, count in [("unsupported", reject({"code": "internal", "message": "launch_agent: UNSUPPORTED here"}), 1),
                                    ("registered", resolve(None), 1)]:
            with self.subTest(name):
                seen = len(self.warnings())
                self.to_found_signed_in(launch_agent_register=answer,
                                        connect_tools_batch=resolve(batch(installed=["codex"])))
                state = self.click("#wizard-primary")
                state = self.wait_for("s.screen === 'live'")
                self.assertEqual(state["live"], "Your %d tool now route through Ravo. "
                                 "Open any of them and the right model gets picked automatically." % count)
                self.assertEqual(self.warnings()[seen:], [])

    def test_connect_batch_fails(self):
        rollback = {"tool": "cursor", "reason": "settings.json is read-only"}
        cases = [
            ("rolled back, roll-back failed too",
             resolve(batch(failed=rollback, rolled_back=["codex"],
                           rollback_failures=[{"tool": "codex", "reason": "gone"}, {"tool": "claude-code", "reason": "x"}])),
             "cursor failed; rollback also failed for: codex, claude-code. "
             "Restore from ~/.ravo/backups/preflight-1766 if a tool misbehaves.", "failed"),
            ("roll-back failed, no pre-flight path",
             resolve(batch(failed=rollback, rollback_failures=[{"tool": "codex", "reason": "gone"}], preflight="")),
             "cursor failed; rollback also failed for: codex. Restore from ~/.ravo/preflight-* if a tool misbehaves.",
             "failed"),
            ("rolled back", resolve(batch(failed=rollback, rolled_back=["codex"])),
             "cursor failed (settings.json is read-only). Everything was rolled back, no configs changed.", "failed"),
            ("rolled back without a reason", resolve(batch(failed={"tool": "cursor", "reason": ""})),
             "cursor failed (unknown). Everything was rolled back, no configs changed.", "failed"),
            ("refused by the daemon", reject({"code": "busy", "message": "another batch is running"}),
             "Wiring failed: another batch is running. No tools were changed.", "failed"),
            ("refused by the bridge", reject("invalid args `ids` for command `connect_tools_batch`"),
             "Wiring failed: invalid args `ids` for command `connect_tools_batch`. No tools were changed.", "failed"),
            ("timed out", reject(TRANSPORT_ERROR, hold=True),
             "Wiring did not finish: %s. Some tools may already be connected; check the Tools view before trying again."
             % TRANSPORT_ERROR["message"], "unknown"),
        ]
        self.to_found_signed_in(connect_tools_batch=cases[0][1])
        start = "#wizard-primary"
        for name, answer, toast, outcome in cases:
            with self.subTest(name):
                self.write_replies(replies(get_api_key_status=resolve(SIGNED_IN), connect_tools_batch=answer))
                mark = self.mark()
                state = self.click(start, settle_ms=30)
                self.assertEqual(state["screen"], "wiring")
                if "hold" in answer:
                    self.assertFalse(state["wiringFoot"])
                    # Another run while one is under way sends nothing.
                    state = self.click('[data-action="retry-wiring"]', settle_ms=300)
                    self.assertEqual(set(o for _, o in state["wiring"]), {"running"})
                    self.release("connect_tools_batch")
                state = self.wait_for("s.wiringFoot")
                self.assertEqual(self.calls_since(mark), [("connect_tools_batch", {"ids": STANDIN_IDS})])
                self.assertEqual((state["toast"], state["toastError"]), (toast, True))
                self.assertEqual([o for _, o in state["wiring"]], [outcome] * 3)
                start = '[data-action="retry-wiring"]'
        mark = self.mark()
        state = self.click('#wizard-wiring-foot [data-action="back-to-found"]')
        self.assertEqual((state["screen"], state["primary"], len(state["rows"])), ("found", "Connect 3 tools & route", 3))
        self.assertEqual(self.names_since(mark), [])

    def test_live_then_restore(self):
        self.to_found_signed_in(open_routing_inspector=reject({"code": "internal", "message": "window: no display"}),
                                connect_tools_batch=resolve(batch(installed=["codex", "claude-code"])))
        self.click('.wz-tool[data-tool-id="cursor"]', settle_ms=20)
        self.click("#wizard-primary")
        self.wait_for("s.screen === 'live'")
        self.emit("ravo://oauth-token-received", {"state": "5e1d"})
        state = self.wait_for("s.toast !== null")
        self.assertEqual((state["screen"], state["toast"], state["live"][:20]),
                         ("live", "Sign-in completed.", "Your 2 tools now rou"))

        mark = self.mark()
        state = self.click('[data-action="show-dashboard"]')
        self.assertEqual(self.names_since(mark), ["open_routing_inspector"])
        self.assertEqual((state["screen"], state["toast"], state["toastError"]),
                         ("live", "Could not open the inspector: window: no display", True))
        self.write_replies(replies(get_api_key_status=resolve(SIGNED_IN),
                                   reset_all=resolve({"disconnected": [{"tool": "codex", "restored_from_backup": True}],
                                                      "failed": [{"tool": "cursor", "reason": "backup missing"}]})))
        mark = self.mark()
        self.click('[data-action="show-dashboard"]')
        self.assertEqual(self.names_since(mark), ["open_routing_inspector", "close_wizard"])

        # Every tool of the scan is restored, the deselected one too.
        mark = self.mark()
        timeline = self.timeline("wizardRoot().querySelector('[data-action=\"replay\"]').click();",
                                 "s.screen === 'scan'")
        restored = [["Codex CLI", "done"], ["Cursor", "failed"], ["Claude Code", "done"]]
        marked = self.first_time(timeline, lambda screen, wiring, restore, *_: restore == restored)
        scan = self.first_time(timeline, lambda screen, *_: screen == "scan")
        self.assert_paced(scan - marked, 700 * self.TIME_SCALE, "re-scan after the reset")
        state = self.wait_for("s.screen === 'found'")
        self.assertEqual(self.names_since(mark), ["reset_all", "detect_tools", "get_api_key_status"])
        self.assertEqual([r["on"] for r in state["rows"]], [True, True, True])
        self.assertEqual((state["toast"], state["toastError"]),
                         ("Some tools could not be restored: cursor. Check Diagnostics from the tray.", True))

        self.write_replies(replies(get_api_key_status=resolve(SIGNED_IN),
                                   reset_all=reject({"code": "internal", "message": "daemon unreachable"})))
        self.click("#wizard-primary")
        self.wait_for("s.screen === 'live'")
        mark = self.mark()
        state = self.click('[data-action="replay"]', settle_ms=int(1200 * self.TIME_SCALE) + 100)
        self.assertEqual((state["screen"], state["toast"], [o for _, o in state["restore"]]),
                         ("restoring", "Restore failed: daemon unreachable", ["failed"] * 3))
        self.assertEqual(self.names_since(mark), ["reset_all"])

    def test_daemon_text_is_text(self):
        hostile = [
            tool('<img src=x onerror="window.__pwned=1">', '<img src=x onerror="window.__pwned=2">',
                 '/home/ann/"><script>window.__pwned=3</script>'),
            tool('"><script>window.__pwned=4</script>', "", "/opt/<b>x</b>"),
        ]
        failure = {"tool": '<img src=x onerror="window.__pwned=5">', "reason": "<script>window.__pwned=6</script>"}
        self.to_found_signed_in(detect_tools=resolve(hostile), connect_tools_batch=resolve(batch(
            failed=failure, rollback_failures=[{"tool": "<b>7</b>", "reason": "x"}],
            preflight='"><img src=x onerror="window.__pwned=8">')))
        state = self.wait_for("true")
        self.assertEqual(state["leadNames"], [hostile[0]["name"], hostile[1]["id"]])
        self.assertEqual([(r["id"], r["name"], r["path"], r["title"]) for r in state["rows"]],
                         [(hostile[0]["id"], hostile[0]["name"], '~/"><script>window.__pwned=3</script>',
                           hostile[0]["config_path"]),
                          (hostile[1]["id"], hostile[1]["id"], "/opt/<b>x</b>", "/opt/<b>x</b>")])
        self.assertEqual([r["icon"] for r in state["rows"]], ["<", '"'])
        state = self.click("#wizard-primary")
        state = self.wait_for("s.wiringFoot")
        self.assertEqual(state["toast"], "%s failed; rollback also failed for: <b>7</b>. Restore from %s if a tool "
                                         "misbehaves." % (failure["tool"], '"><img src=x onerror="window.__pwned=8">'))
        self.assertEqual([n for n, _ in state["wiring"]], [hostile[0]["name"], hostile[1]["id"]])
        message = '<img src=x onerror="window.__pwned=9">'
        self.emit("ravo://error", {"code": "bad_request", "message": message})
        self.assertEqual(self.wait_for("s.toast.endsWith('>')")["toast"], "Sign-in failed: " + message)
        self.assertEqual(self.run_js("await pause(200); return [window.__pwned === undefined, "
                                     "wizardRoot().querySelectorAll('img, script, b').length];"), [True, 0])

    def test_screenshots(self):
        self.tour("window", lambda table, condition: self.remount(table, condition))


class SheetTests(FoundScreenSeen, ScreenTour, WizardHarness):
    """The wizard as the sheet of the shell page (whose own views are not built in this tree)."""

    WINDOW = "shell"
    # At its own pace the shell refreshes its chrome every 4 s, seldom enough
    # that the refresh at the wizard's end is told apart from it.
    TIME_SCALE = 1

    def open_sheet(self, table, condition="s.screen === 'found'"):
        """Opens the sheet afresh through the signed-out account chip."""
        self.write_replies(table)
        mark = self.mark()
        self.run_js("""window.__ravoShell.closeSheet();
await pause(50);
document.getElementById('account-chip').click();""")
        return mark, self.wait_for(condition)

    def shell_state(self):
        return self.run_js("""return {sheet: !document.getElementById('sheet-scrim').hidden,
  filled: document.getElementById('sheet-host').children.length > 0,
  active: Array.from(document.querySelectorAll('.nav-item.active')).map((e) => e.dataset.view),
  posted: window.__posted.splice(0)};""")

    def setUp(self):
        # Signed out, so the shell lays the sheet over its page at boot.
        self.write_replies(replies())
        self.driver.go("shell/index.html")
        self.wait_for("s.screen === 'found'", timeout_ms=10000)
        self.run_js("""window.__posted = [];
window.addEventListener('message', (e) => window.__posted.push({data: e.data, own: e.source === window}));""")

    def test_sheet_opens_at_boot_and_closes(self):
        state = self.run_js("""const host = document.getElementById('sheet-host');
return [host.contains(wizardRoot()), document.getElementById('sheet-css').getAttribute('href')];""")
        self.assertEqual(state, [True, "../wizard/styles.css"])
        self.assertIn("invoke detect_tools from shell", self.output())

        mark = self.mark()
        self.click('[data-action="skip"]')
        lines = self.output()[mark:].splitlines()
        self.assertEqual(lines.count("builtin plugin:event|unlisten from shell allowed"), 2)
        self.assertIn("get_menu", self.names_since(mark))
        self.assertNotIn("close_wizard", self.names_since(mark))
        self.assertEqual(self.shell_state(), {"sheet": False, "filled": False, "active": ["tools"],
                                              "posted": [{"data": {"type": "ravo:wizard-done"}, "own": True}]})

        mark, _ = self.open_sheet(replies(get_api_key_status=resolve(SIGNED_IN)),
                                  "s.screen === 'found' && s.primary.startsWith('Connect')")
        self.shell_state()
        self.click("#wizard-primary")
        self.wait_for("s.screen === 'live'")
        mark = self.mark()
        self.click('[data-action="show-dashboard"]')
        self.assertNotIn("open_routing_inspector", self.names_since(mark))
        self.assertEqual(self.shell_state(), {"sheet": False, "filled": False, "active": ["activity"],
                                              "posted": [{"data": {"type": "ravo:wizard-done", "view": "activity"},
                                                          "own": True}]})

    def escape(self):
        self.run_js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        self.assertFalse(self.shell_state()["sheet"])

    def test_what_the_found_screen_shows_is_seen(self):
        self.assert_found_screen_seen(lambda table: self.open_sheet(table))

    def test_closing_the_sheet_mid_step(self):
        self.open_sheet(replies(get_api_key_status=resolve(SIGNED_IN),
                                connect_tools_batch=resolve(batch(installed=STANDIN_IDS), hold=True)),
                        "s.screen === 'found' && s.primary.startsWith('Connect')")
        self.click("#wizard-primary", settle_ms=100)
        mark = self.mark()
        self.escape()
        errors = len(self.page_record()["errors"])
        self.release("connect_tools_batch")
        self.run_js("await pause(%d);" % (380 * 4 * self.TIME_SCALE + 100))
        # The late reply finds the wizard gone and leaves the page alone.
        self.assertEqual([e for e in self.page_record()["errors"][errors:] if "fragment load failed" not in e], [])
        self.assertEqual(self.output()[mark:].splitlines().count("builtin plugin:event|unlisten from shell allowed"), 2)
        self.assertNotIn("launch_agent_register", self.names_since(mark))
        # Opened again, it starts over and can run a batch again.
        mark, _ = self.open_sheet(replies(get_api_key_status=resolve(SIGNED_IN)),
                                  "s.screen === 'found' && s.primary.startsWith('Connect')")
        # The shell's own refresh of its chrome (get_menu) may come in between.
        self.assertEqual([n for n in self.names_since(mark) if n != "get_menu"][-2:],
                         ["detect_tools", "get_api_key_status"])
        self.click("#wizard-primary")
        self.wait_for("s.screen === 'live'")

        # A browser sign-in outlives the sheet: reopened, its button stays busy, and its end shows.
        self.open_sheet(replies(begin_browser_signin=resolve(SIGNED_IN, hold=True)))
        self.click("#wizard-primary")
        self.click("#wizard-signin", settle_ms=50)
        self.escape()
        self.open_sheet(replies())
        state = self.click("#wizard-primary")
        self.assertEqual((state["screen"], state["signin"]), ("key", [True, True]))
        self.release("begin_browser_signin")
        state = self.wait_for("s.toast === 'Signed in.'")
        self.assertEqual((state["screen"], state["signin"], state["primary"]),
                         ("found", [False, False], "Connect 3 tools & route"))
        self.assertEqual(self.names_since(mark).count("begin_browser_signin"), 1)

    def test_screenshots(self):
        self.tour("sheet", lambda table, condition: self.open_sheet(table, condition))

if __name__ == "__main__":
    HARNESS = os.path.realpath(sys.argv.pop(1))
    SHOTS = sys.argv.pop(1)
    KEY_PREFIX = sys.argv.pop(1)
    unittest.main(verbosity=2)
