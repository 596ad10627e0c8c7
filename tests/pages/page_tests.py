"""The embedded pages in the real engine, driven by WebKitWebDriver through the pages harness.

Usage: page_tests.py PAGES_HARNESS  (run inside Xvfb and a private session bus).
"""
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import dom_writes  # noqa: E402
import x11  # noqa: E402
from webdriver import launch  # noqa: E402

HARNESS_ID = "com.ravo-labs.pages-harness"

HARNESS = None


def menu(proxy_state="running", keyed=True, email=None, tools=0, version="1.4.0"):
    """A complete MenuViewModel as the daemon writes it."""
    return {
        "status": {"ipc_version": "1", "daemon_version": version, "uptime_secs": 60,
                   "api_key_configured": keyed, "upstream_base": "https://api.example.invalid",
                   "listen_port": 7878, "proxy_state": proxy_state},
        "account_email": email,
        "spend_today_usd": 0.5,
        "savings_today_usd": 1.25,
        "tools": [{"descriptor": None, "id": "tool-%d" % i, "status": "routed", "receipt": None}
                  for i in range(tools)],
        "last_route": None,
        "unread_notifications": 0,
        "built_at": "2026-12-21T16:00:00Z",
    }


# The shell page's visible state, read from a document (the page's own or a frame's).
SNAPSHOT = """
const snapshotOf = (doc, win) => {
  const $ = (id) => doc.getElementById(id);
  const pill = $('proxy-pill');
  const root = doc.querySelector('#content .view-root');
  return {
    pill: ['live', 'paused', 'offline'].filter((c) => pill.classList.contains(c)).join(' '),
    label: $('proxy-label').textContent,
    chip: $('account-text').textContent,
    avatar: $('account-avatar').textContent,
    signedOut: $('account-chip').classList.contains('signed-out'),
    chipMarkup: $('account-chip').querySelectorAll('*').length,
    count: $('count-tools').hidden ? null : $('count-tools').textContent,
    version: $('version').textContent,
    live: doc.body.classList.contains('is-live'),
    sheet: !$('sheet-scrim').hidden,
    sheetFilled: $('sheet-host').children.length > 0,
    sheetCss: $('sheet-css').getAttribute('href'),
    viewCss: $('view-css').getAttribute('href'),
    view: root ? root.dataset.standIn : null,
    active: Array.from(doc.querySelectorAll('.nav-item.active')).map((e) => e.dataset.view),
    veil: $('view-fade').classList.contains('show'),
    address: win.location.search,
    log: (win.__standIns || []).slice(),
  };
};
const snapshot = () => snapshotOf(document, window);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
"""


class ShellPageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.menu_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False).name
        cls.set_menu(menu(email="dev@example.com"))
        cls.log = tempfile.TemporaryFile()
        cls.driver_process, cls.driver = launch(cls.log)
        cls.driver.start(HARNESS, ["--automation", "--stand-in-views", "--menu", cls.menu_file], HARNESS_ID)

    @classmethod
    def tearDownClass(cls):
        cls.driver.end()
        cls.driver_process.terminate()
        cls.driver_process.wait(10)
        os.unlink(cls.menu_file)

    @classmethod
    def set_menu(cls, model):
        with open(cls.menu_file, "w") as f:
            f.write("offline" if model == "offline" else json.dumps(model))

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def open(self, page):
        """Loads a page; returns the output position before it, for output_since."""
        mark = len(self.output())
        self.driver.go(page)
        return mark

    def output_since(self, mark):
        return self.output()[mark:].splitlines()

    def wait_for(self, condition, timeout_ms=8000, settle_ms=250):
        """Polls the page's snapshot until `condition` (a JS expression over `s`) holds, then
        lets pending work settle and returns a fresh snapshot."""
        state = self.driver.run(SNAPSHOT + """
const deadline = Date.now() + %d;
const tick = () => {
  const s = snapshot();
  if (%s) pause(%d).then(() => done(snapshot()));
  else if (Date.now() > deadline) done({timedOut: s});
  else setTimeout(tick, 40);
};
tick();
""" % (timeout_ms, condition, settle_ms))
        self.assertNotIn("timedOut", state, "%s never held: %s" % (condition, state))
        return state

    def boot(self, page, model, condition="s.label !== 'Connecting…'"):
        self.set_menu(model)
        mark = self.open(page)
        return mark, self.wait_for(condition)

    def step(self, action_js):
        """Runs an action in the page, waits for it to settle, returns the snapshot."""
        return self.driver.run(SNAPSHOT + """
Promise.resolve((async () => { %s })()).then(() => pause(350)).then(() => done(snapshot()),
  (e) => done({failed: String(e && e.message || e)}));
""" % action_js)

    def page_record(self):
        return self.driver.run("done(window.__pageRecord)")

    def test_boot_under_the_served_policy(self):
        mark, state = self.boot("shell/index.html", menu(email="dev@example.com"), "s.label === 'Live'")
        self.assertEqual(state["view"], "connected-tools")
        self.assertIn("invoke get_menu from shell", self.output_since(mark))
        record = self.page_record()
        # The inline mock loader runs by its listed hash, and nothing is fetched from elsewhere.
        self.assertEqual(record["violations"], [])
        self.assertEqual((record["errors"], record["warnings"]), ([], []))

    def test_mock_loader_runs_only_without_the_bridge(self):
        # Frames get no bridge from the shell, so the shell page inside one shows the mock's
        # sample data when asked with mock=1, and its initial texts and the sheet otherwise.
        self.open("__pages/frames.html")
        result = self.driver.run(SNAPSHOT + """
const frames = ['mock', 'bare'].map((id) => document.getElementById(id));
const ready = () => frames.every((f) => f.contentDocument && f.contentDocument.getElementById('sheet-scrim'));
(async () => {
  const deadline = Date.now() + 8000;
  while ((!ready() || frames[0].contentDocument.getElementById('proxy-label').textContent !== 'Live') && Date.now() < deadline)
    await pause(40);
  await pause(300);
  const [mock, bare] = frames.map((f) => snapshotOf(f.contentDocument, f.contentWindow));
  const mockBridge = frames[0].contentWindow.nativeBridge;
  const other = mockBridge ? await mockBridge.invoke('no_such_command', {}) : 'no mock bridge';
  done({mock, bare, other, bareBridge: typeof frames[1].contentWindow.nativeBridge});
})().catch((e) => done({failed: String(e && e.stack || e)}));
""")
        self.assertNotIn("failed", result, result)
        mock, bare = result["mock"], result["bare"]
        self.assertEqual((mock["pill"], mock["label"], mock["chip"], mock["count"], mock["sheet"]),
                         ("live", "Live", "mock@example.invalid", "2", False))
        self.assertEqual(result["other"], {})
        self.assertEqual(result["bareBridge"], "undefined")
        self.assertEqual((bare["label"], bare["chip"], bare["avatar"], bare["version"], bare["sheet"]),
                         ("Connecting…", "Sign in", "–", "ravo", True))

    def test_commands_reject_with_errors(self):
        # In a frame no bridge is given; the fixture then lends the module a stand-in one.
        self.open("__pages/bridge-frame.html")
        seen = self.driver.run("""
const deadline = Date.now() + 8000;
const tick = () => {
  const frame = document.getElementById('inner').contentWindow;
  if (frame && frame.__shared) done(frame.__shared);
  else if (Date.now() > deadline) done({timedOut: true});
  else setTimeout(tick, 40);
};
tick();
""")
        self.assertNotIn("timedOut", seen)
        refused = lambda message, code, text: {"error": True, "command": True, "message": message, "code": code, "text": text}
        bridge = "The command bridge is unavailable: open this window from Ravo, not from a browser."
        self.assertEqual(seen, {
            "missing": refused(bridge, None, bridge),
            "record": refused("changed on disk", "drift", "drift: changed on disk"),
            "text": refused("the bridge refused", None, "the bridge refused"),
            "nothing": refused("Unknown error.", None, "Unknown error."),
            "throws": refused("posting failed", None, "posting failed"),
            "fine": {"value": {"command": "fine", "args": {}}},
        })

    def test_pill_and_chip_follow_get_menu(self):
        fields = ("pill", "label", "chip", "avatar", "signedOut", "count", "version", "live", "sheet")
        cases = [
            ("live, e-mail with markup, three tools",
             menu(email="<b>dev</b>@example.com", tools=3, version="1.4.0"),
             ("live", "Live", "<b>dev</b>@example.com", "<", False, "3", "ravo 1.4.0", True, False)),
            ("running without a key, padded e-mail",
             menu(keyed=False, email="  ann@example.com", version="1.4.1"),
             ("paused", "Sign in to route", "  ann@example.com", "A", False, None, "ravo 1.4.1", False, False)),
            ("restarting, key without e-mail",
             menu(proxy_state="restarting", tools=1),
             ("paused", "Paused", "Account", "A", False, "1", "ravo 1.4.0", False, False)),
            ("stopped, signed out",
             menu(proxy_state="stopped", keyed=False, email=""),
             ("paused", "Paused", "Sign in", "–", True, None, "ravo 1.4.0", False, True)),
            ("daemon offline",
             "offline",
             ("offline", "Daemon offline", "Sign in", "–", True, None, "ravo", False, True)),
        ]
        for name, model, expected in cases:
            with self.subTest(name):
                _, state = self.boot("shell/index.html", model)
                self.assertEqual(tuple(state[f] for f in fields), expected)
                self.assertEqual(state["chipMarkup"], 2, "daemon text must not become markup")

    def test_refresh_every_four_seconds_keeps_the_sheet(self):
        self.boot("shell/index.html", "offline", "s.sheet && s.label === 'Daemon offline'")
        self.set_menu(menu(email="dev@example.com"))
        state = self.wait_for("s.label === 'Live'", timeout_ms=7000)
        self.assertEqual((state["chip"], state["sheet"]), ("dev@example.com", True))

    def test_a_refresh_with_the_same_menu_writes_nothing(self):
        self.boot("shell/index.html", menu(email="dev@example.com", tools=3), "s.label === 'Live'")
        self.driver.run(dom_writes.START)
        self.driver.run("window.__ravoShell.refresh().then(() => done(null));")
        self.assertEqual(self.driver.run(dom_writes.READ), [])
        self.set_menu(menu(email="ann@example.com", tools=3))
        self.driver.run("window.__ravoShell.refresh().then(() => done(null));")
        self.assertEqual({w[1] for w in self.driver.run(dom_writes.READ)}, {"#account-text", "#account-avatar"})

    def test_the_sheet_comes_in_with_its_entrance_only_while_the_window_has_the_focus(self):
        screen = x11.Display()
        self.addCleanup(screen.set_focus, screen.input_focus())
        focus = screen.only_window()
        drawn = """const looks = (id) => { const s = getComputedStyle(document.querySelector(id));
  return [s.opacity, s.transform]; };
done({scrim: looks('#sheet-scrim'), sheet: looks('.sheet'), at_rest: document.documentElement.classList.contains('at-rest'),
      running: document.getAnimations().map((a) => a.animationName)});"""
        signed_out = menu(proxy_state="stopped", keyed=False)
        # Opened while another window has the focus: drawn in place at once.
        screen.set_focus()
        self.boot("shell/index.html", signed_out, "s.sheet && s.log.includes('mount wizard:wizard')")
        self.assertEqual(self.driver.run(drawn), {"scrim": ["1", "none"], "sheet": ["1", "none"], "at_rest": True,
                                                  "running": []})
        # Opened in the focused window: the scrim fades and the sheet rises in.
        screen.set_focus(focus)
        self.driver.run("const t = () => document.hasFocus() ? done(null) : setTimeout(t, 40); t();")
        self.step("window.__ravoShell.closeSheet();")
        # The sheet opens once the application has said it may: read as it is shown.
        self.assertEqual(sorted(self.driver.run("""const scrim = document.getElementById('sheet-scrim');
new MutationObserver((_, observer) => {
  if (scrim.hidden) return;
  observer.disconnect();
  done(document.getAnimations().map((a) => a.animationName));
}).observe(scrim, {attributes: true, attributeFilter: ['hidden']});
document.getElementById('account-chip').click();""")), ["scrim-in", "sheet-in"])
        # Losing the focus half way leaves it at its final state.
        screen.set_focus()
        self.assertEqual(self.driver.run("const t = () => document.documentElement.classList.contains('at-rest') ? "
                                         "(() => { %s })() : setTimeout(t, 10); t();" % drawn),
                         {"scrim": ["1", "none"], "sheet": ["1", "none"], "at_rest": True, "running": []})

    def test_navigation(self):
        _, state = self.boot("shell/index.html?view=logs", menu(email="dev@example.com"), "s.view === 'logs'")
        self.assertEqual((state["active"], state["log"]), (["logs"], ["mount logs:logs"]))
        for page in ("shell/index.html?view=bogus", "shell/index.html"):
            with self.subTest(page):
                _, state = self.boot(page, menu(email="dev@example.com"), "s.view !== null")
                self.assertEqual((state["view"], state["active"], state["viewCss"]),
                                 ("connected-tools", ["tools"], "../connected-tools/styles.css"))

        navigate = "await nativeBridge.invoke('harness_navigate', %s);"
        steps = [
            ("event with a view name", navigate % "'activity'", "inspector",
             ["unmount connected-tools", "mount inspector:inspector"]),
            ("event with an object", navigate % "{view: 'logs'}", "logs", ["unmount inspector", "mount logs:logs"]),
            ("event naming the current view", navigate % "'logs'", "logs", []),
            ("event naming no view", navigate % "'nope'", "logs", []),
            ("event without a text", navigate % "{view: 7}", "logs", []),
            ("sidebar foot", "document.querySelector('.sidebar-foot .nav-item').click();", "settings",
             ["unmount logs", "mount settings:settings"]),
            ("account chip when signed in", "document.getElementById('account-chip').click();", "settings", []),
            ("shell API", "window.__ravoShell.navigate('tools');", "connected-tools",
             ["unmount settings", "mount connected-tools:connected-tools"]),
        ]
        seen = len(state["log"])
        for name, action, view, logged in steps:
            with self.subTest(name):
                state = self.step(action)
                self.assertEqual((state["view"], state["log"][seen:], state["veil"]), (view, logged, False))
                seen = len(state["log"])
        self.assertTrue(self.driver.run("done(window.__ravoShell.isEmbedded)"))

        self.driver.click('.nav-item[data-view="activity"]')
        self.assertEqual(self.wait_for("s.view === 'inspector'")["active"], ["activity"])

    def test_asset_paths_are_percent_decoded_once(self):
        self.open("shell/index.html")
        result = self.driver.run("""
Promise.all(['/shell%2F', '/%2573hell/index.html', '/%73hell/index%2Ehtml'].map((p) =>
  fetch(p).then((r) => r.text().then((t) => [r.status, t.slice(0, 40)]), (e) => ['failed', String(e)])))
  .then(done);
""")
        self.assertEqual(result[0], [500, "asset not found: shell/"])
        self.assertEqual(result[1], [500, "asset not found: %73hell/index.html"])
        self.assertEqual(result[2][0], 200, result)

    def test_a_view_not_built_yet_shows_as_missing(self):
        _, state = self.boot("shell/index.html", menu(email="dev@example.com"), "s.view === 'connected-tools'")
        seen = len(state["log"])
        state = self.step("window.__ravoShell.navigate('diagnostics');")
        self.assertEqual((state["veil"], state["active"], state["log"][seen:], state["viewCss"]),
                         (True, ["diagnostics"], ["unmount connected-tools"], "../diagnostics/styles.css"))
        errors = self.page_record()["errors"]
        failures = [l for l in errors if l.startswith("view fragment load failed:")]
        self.assertEqual(len(failures), 1, errors)
        self.assertIn("../diagnostics/view.html", failures[0])
        self.assertIn("HTTP 500", failures[0])
        # The unmounted view is still current: choosing it again does nothing...
        again = self.step("window.__ravoShell.navigate('tools');")
        self.assertEqual((again["veil"], again["log"]), (True, state["log"]))
        # ...until another view has loaded.
        state = self.step("window.__ravoShell.navigate('logs');")
        self.assertEqual((state["view"], state["veil"]), ("logs", False))
        state = self.step("window.__ravoShell.navigate('tools');")
        self.assertEqual(state["view"], "connected-tools")

    def test_sheet_opens_for_the_signed_out_and_closes(self):
        _, state = self.boot("shell/index.html?view=logs", menu(proxy_state="stopped", keyed=False),
                             "s.log.includes('mount wizard:wizard')")
        self.assertEqual((state["sheet"], state["sheetFilled"], state["sheetCss"]),
                         (True, True, "../wizard/styles.css"))
        # The native side may change the view under the open sheet.
        state = self.step("await nativeBridge.invoke('harness_navigate', 'activity');")
        self.assertEqual((state["sheet"], state["view"]), (True, "inspector"))
        open_sheet = "document.getElementById('account-chip').click();"
        done_logs = "window.postMessage({type: 'ravo:wizard-done', view: 'logs'}, '*');"
        remount = ["unmount wizard", "unmount logs", "mount logs:logs"]
        closes = [
            ("wizard done with a view", done_logs, "logs", ["unmount wizard", "unmount inspector", "mount logs:logs"]),
            ("wizard done with the current view", done_logs, "logs", remount),
            ("wizard skip", "window.postMessage({type: 'ravo:wizard-skip'}, '*');", "logs", remount),
            ("Escape", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));",
             "logs", remount),
            ("scrim click", "document.getElementById('sheet-scrim').dispatchEvent(new MouseEvent('click', {bubbles: true}));",
             "logs", remount),
            ("closeSheet with a view", "window.__ravoShell.closeSheet('settings');",
             "settings", ["unmount wizard", "unmount logs", "mount settings:settings"]),
        ]
        for index, (name, action, view, logged) in enumerate(closes):
            with self.subTest(name):
                if index > 0:
                    state = self.step(open_sheet)
                    self.assertEqual((state["sheet"], state["log"][-1]), (True, "mount wizard:wizard"))
                seen = len(state["log"])
                state = self.step(action)
                self.assertEqual((state["sheet"], state["sheetFilled"], state["sheetCss"]), (False, False, None))
                self.assertEqual((state["view"], state["log"][seen:]), (view, logged))

        # Neither a click inside the dialog nor another message type closes it.
        state = self.step(open_sheet + """
document.querySelector('.sheet').dispatchEvent(new MouseEvent('click', {bubbles: true}));
window.postMessage({type: 'ravo:other'}, '*');""")
        self.assertTrue(state["sheet"])

    def test_the_address_keeps_the_view_and_the_sheet(self):
        # A window whose web process ended loads its page's last address
        # again: the view and the sheet come back from it.
        signed_out, signed_in = menu(proxy_state="stopped", keyed=False), menu(email="dev@example.com")
        # (page, menu, the view and sheet shown, the address once booted)
        boots = [
            ("shell/index.html", signed_out, ("connected-tools", True), "?view=tools&sheet=wizard"),
            ("shell/index.html?view=logs&sheet=none", signed_out, ("logs", False), "?view=logs&sheet=none"),
            ("shell/index.html?view=activity&sheet=wizard", signed_in, ("inspector", True),
             "?view=activity&sheet=wizard"),
            ("shell/index.html?x=1&view=bogus&sheet=bogus", signed_in, ("connected-tools", False),
             "?x=1&view=tools&sheet=none"),
        ]
        booted = "s.view !== null && s.sheet === s.sheetFilled && s.address.includes('sheet=')"
        for page, model, shown, address in boots:
            with self.subTest(page):
                _, state = self.boot(page, model, booted)
                self.assertEqual(((state["view"], state["sheet"]), state["address"]), (shown, address))

        # Each change the user makes is written at once.
        steps = [
            ("a view chosen", "document.querySelector('.nav-item[data-view=\"logs\"]').click();",
             "?x=1&view=logs&sheet=none"),
            ("the sheet opened", "await window.__ravoShell.refresh(); document.getElementById('account-chip').click();",
             "?x=1&view=logs&sheet=wizard"),
            ("a view changed under the sheet", "await nativeBridge.invoke('harness_navigate', 'activity');",
             "?x=1&view=activity&sheet=wizard"),
            ("the sheet closed with a view", "window.__ravoShell.closeSheet('settings');",
             "?x=1&view=settings&sheet=none"),
        ]
        self.set_menu(signed_out)  # signed out, the chip opens the sheet
        for name, action, address in steps:
            with self.subTest(name):
                self.assertEqual(self.step(action)["address"], address)

    def test_window_chrome_controls_call_the_window_builtins(self):
        self.open("__pages/chrome.html")
        marks = self.driver.run("""
const bar = document.querySelector('.titlebar');
const lights = Array.from(document.querySelectorAll('.light'));
done({
  dragRegions: Array.from(document.querySelectorAll('[data-drag-region]')).map((e) => e.className),
  lightsHidden: document.querySelector('.lights').getAttribute('aria-hidden'),
  lights: lights.map((e) => [e.getAttribute('role'), e.getAttribute('tabindex'), e.getAttribute('aria-label'),
                             e.classList.contains('light--interactive')]),
  embedded: [window.__ravoEmbedded === undefined, document.documentElement.classList.contains('embedded'),
             getComputedStyle(bar).display],
});
""")
        self.assertEqual(marks["dragRegions"], ["titlebar", "title", "step-counter"])
        self.assertIsNone(marks["lightsHidden"])
        self.assertEqual(marks["lights"], [["button", "0", "Close window", True],
                                           ["button", "0", "Minimize window", True],
                                           ["button", "0", "Zoom window", True]])
        self.assertEqual(marks["embedded"], [True, False, "flex"])

        presses = [
            (".light.y", "plugin:window|minimize"),
            (".light.g", "plugin:window|toggle_maximize"),
            (".light.r", "plugin:window|close"),
        ]
        for selector, builtin in presses:
            with self.subTest(selector):
                mark = len(self.output())
                self.driver.click(selector)
                self.assertEqual(self.wait_output(mark, "builtin "), "builtin %s from shell allowed" % builtin)
        self.assertIn("close requested shell", self.output())

        mark = len(self.output())
        self.driver.run("""
document.querySelector('.light.g').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
document.querySelector('.light.y').dispatchEvent(new KeyboardEvent('keydown', {key: ' ', bubbles: true}));
setTimeout(() => done(null), 300);
""")
        self.assertEqual([l for l in self.output_since(mark) if l.startswith("builtin ")],
                         ["builtin plugin:window|toggle_maximize from shell allowed",
                          "builtin plugin:window|minimize from shell allowed"])

        self.open("__pages/chrome.html?embedded=1")
        embedded = self.driver.run("done([window.__ravoEmbedded, document.documentElement.classList.contains('embedded'), "
                                   "getComputedStyle(document.querySelector('.titlebar')).display])")
        self.assertEqual(embedded, [True, True, "none"])

        # Last, since a move may hold the pointer: the bar itself starts one.
        self.open("__pages/chrome.html")
        mark = len(self.output())
        self.driver.click(".title")
        self.assertEqual(self.wait_output(mark, "builtin "), "builtin plugin:window|start_dragging from shell allowed")

    def wait_output(self, mark, prefix, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = [l for l in self.output_since(mark) if l.startswith(prefix)]
            if found:
                return found[0]
            time.sleep(0.05)
        self.fail("no line %r after the action:\n%s" % (prefix, "\n".join(self.output_since(mark))))


class WindowButtonTests(unittest.TestCase):
    """Each frameless window's own page in the harness as that window's row:
    the title bar draws only the buttons the window allows, and each one
    drawn is carried out."""

    def test_each_window_draws_only_the_buttons_it_allows(self):
        # (window, the buttons drawn, left to right)
        for label, drawn in [("settings", ["close"]), ("logs", ["close"]), ("wizard", ["close"]),
                             ("inspector", ["minimize", "close"]), ("diagnostics", ["minimize", "maximize", "close"])]:
            with self.subTest(label):
                self.check_window(label, drawn)

    def check_window(self, label, drawn):
        log = tempfile.TemporaryFile()
        driver_process, driver = launch(log)
        try:
            driver.start(HARNESS, ["--automation", "--window", label], HARNESS_ID)
            driver.go("%s/index.html" % label)
            buttons = driver.run("""
const deadline = Date.now() + 8000;
const tick = () => {
  const close = document.querySelector('.titlebar .light.r');
  if (close && close.classList.contains('light--interactive')) {
    const shown = Array.from(document.querySelectorAll('.titlebar .light'))
      .filter((e) => getComputedStyle(e).display !== 'none')
      .sort((a, b) => a.getBoundingClientRect().left - b.getBoundingClientRect().left);
    done(shown.map((e) => e.getAttribute('aria-label')));
  } else if (Date.now() > deadline) done(null);
  else setTimeout(tick, 40);
};
tick();""")
            names = {"Close window": "close", "Minimize window": "minimize", "Zoom window": "maximize"}
            self.assertEqual([names.get(b, b) for b in buttons or []], drawn)
            builtins = {"minimize": "plugin:window|minimize", "maximize": "plugin:window|toggle_maximize",
                        "close": "plugin:window|close"}
            selectors = {"minimize": ".light.y", "maximize": ".light.g", "close": ".light.r"}
            for button in drawn:
                driver.click(selectors[button])
                self.wait_line(log, "builtin %s from %s allowed" % (builtins[button], label))
            self.wait_line(log, "close requested " + label)
            record = driver.run("setTimeout(() => done(window.__pageRecord), 300);")
            refusals = [e for e in record["errors"] + record["warnings"] if "window" in e.lower()]
            self.assertEqual(refusals, [])
        finally:
            driver.end()
            driver_process.terminate()
            driver_process.wait(10)

    def wait_line(self, log, line, timeout=5):
        deadline = time.time() + timeout
        while True:
            log.seek(0)
            text = log.read().decode("utf-8", "replace")
            if line in text.splitlines():
                return
            if time.time() > deadline:
                self.fail("no line %r:\n%s" % (line, text))
            time.sleep(0.05)


if __name__ == "__main__":
    HARNESS = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
