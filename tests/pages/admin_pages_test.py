"""The logs, diagnostics and settings pages in the real engine, driven by WebKitWebDriver
through the pages harness with canned command replies.

Usage: admin_pages_test.py PAGES_HARNESS SCREENSHOT_DIR  (inside Xvfb and a private session bus).
"""
import base64
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import dom_writes  # noqa: E402
from seen import SEEN  # noqa: E402
from webdriver import launch  # noqa: E402

HARNESS_ID = "com.ravo-labs.pages-harness"

HARNESS = None
SCREENSHOTS = None
ENTER, SHIFT, CONTROL, ESCAPE = "\ue007", "\ue008", "\ue009", "\ue00c"

INTERNAL_DOWN = {"code": "internal", "message": "daemon unreachable"}
TELEMETRY_STUB = {"code": "internal",
                  "message": "not implemented in desktop backend: set_telemetry — pending /api/settings (default off)"}

LOG_LINES = [
    {"ts": "2026-12-15T09:19:10.123Z", "level": "INFO", "message": "daemon started"},
    {"ts": "2026-12-15T09:19:11Z", "level": "warn", "message": "upstream slow"},
    {"ts": "2026-12-15T09:19:12Z", "level": "ERROR", "message": "connect refused"},
    {"ts": "2026-12-15T09:19:13Z", "level": "DEBUG", "message": "tick"},
    {"ts": "no-time", "level": "NOTICE", "message": "odd level"},
    {"ts": "2026-12-15T09:19:14Z", "message": "no level"},
]


def numbered_lines(first, count):
    """Log lines first..first+count-1, one second apart, every tenth a warning."""
    return [{"ts": "2026-12-15T%02d:%02d:%02dZ" % (n // 3600 % 24, n // 60 % 60, n % 60),
             "level": "WARN" if n % 10 == 0 else "INFO", "message": "request %d routed" % n}
            for n in range(first, first + count)]


def report(uptime=90061, reachable=True, latency=84, tls=None, tools=(), errors=()):
    return {"daemon_uptime_secs": uptime, "upstream_reachable": reachable, "upstream_latency_ms": latency,
            "upstream_tls_valid": tls, "tools_health": list(tools), "recent_errors": list(errors),
            "generated_at": "2026-12-15T09:20:00Z"}


def tool_row(tool, wired=True, drift=False, ts=None, outcome=None):
    return {"tool": tool, "wired": wired, "drift_detected": drift, "last_request_ts": ts,
            "last_request_outcome": outcome}


def wiring(tool_id, name=None):
    descriptor = None if name is None else {"id": tool_id, "name": name, "version": None,
                                            "config_path": "/home/dev/.config/" + tool_id, "extra_paths": []}
    return {"descriptor": descriptor, "id": tool_id, "status": "routed", "receipt": None}


TIERS = [
    {"id": "ravo-auto", "label": "Autopilot", "description": "Ravo picks per request", "recommended": True},
    {"id": "ravo-fast", "label": "Express Lane", "description": "Fastest + cheapest", "recommended": False},
    {"id": "ravo-standard", "label": "Daily Driver", "description": "Balanced cost/quality", "recommended": False},
]
STATUS = {"ipc_version": "1", "daemon_version": "1.4.0", "uptime_secs": 60, "api_key_configured": True,
          "upstream_base": "https://api.example.invalid", "listen_port": 7878, "proxy_state": "running"}
MENU = {"status": STATUS, "account_email": "dev@example.com", "spend_today_usd": 0.5, "savings_today_usd": 1.25,
        "tools": [], "last_route": None, "unread_notifications": 0, "built_at": "2026-12-21T16:00:00Z"}

# Reads the settings page's rendered state.
SETTINGS_STATE = """
const $ = (id) => document.getElementById(id);
const settingsState = () => {
  const tier = $('default-tier');
  const stored = localStorage.getItem('ravo.settings.v1');
  return {
    tier: tier ? tier.value : null,
    tierHint: tier ? tier.closest('.settings-section').querySelector('.settings-hint').textContent : null,
    cap: $('cost-cap') ? $('cost-cap').value : null,
    launch: $('launch-at-login') ? [$('launch-at-login').checked, $('launch-at-login').disabled] : null,
    stable: $('update-channel-stable') ? $('update-channel-stable').checked : null,
    beta: $('update-channel-beta') ? $('update-channel-beta').checked : null,
    telemetry: $('telemetry') ? $('telemetry').checked : null,
    tools: Array.from(document.querySelectorAll('.settings-list-row')).map((r) =>
      [r.querySelector('.settings-tool-name').textContent, r.querySelector('input').checked]),
    privacy: Array.from(document.querySelectorAll('.settings-section')).filter((s) =>
      s.querySelector('h2').textContent === 'Privacy').map((s) => s.textContent)[0] || null,
    about: Array.from(document.querySelectorAll('.settings-about dd')).map((d) => d.textContent),
    hints: Array.from(document.querySelectorAll('.settings-hint')).map((h) => h.textContent),
    toast: $('settings-toast').hidden ? null : [$('settings-toast').dataset.tone, $('settings-toast').textContent],
    stored: stored === null ? null : stored,
  };
};
"""


class AdminPages(unittest.TestCase):
    """One harness and driver per class; `harness_args` are added to the harness's own."""
    harness_args = ()

    @classmethod
    def setUpClass(cls):
        cls.replies_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False).name
        cls.menu_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False).name
        with open(cls.menu_file, "w") as f:
            json.dump(MENU, f)
        cls.set_replies({})
        cls.log = tempfile.TemporaryFile()
        cls.driver_process, cls.driver = launch(cls.log)
        cls.driver.start(HARNESS, ["--automation", "--replies", cls.replies_file, "--menu", cls.menu_file,
                                   *cls.harness_args], HARNESS_ID)

    @classmethod
    def tearDownClass(cls):
        cls.driver.end()
        cls.driver_process.terminate()
        cls.driver_process.wait(10)
        os.unlink(cls.replies_file)
        os.unlink(cls.menu_file)

    @classmethod
    def set_replies(cls, replies):
        """Canned replies: command -> value to resolve with, ("reject", value[, ms]) or ("delay", ms, value)."""
        table = {}
        for command, reply in replies.items():
            if isinstance(reply, tuple) and reply[0] == "reject":
                table[command] = {"reject": reply[1]}
                if len(reply) > 2:
                    table[command]["delay_ms"] = reply[2]
            elif isinstance(reply, tuple) and reply[0] == "delay":
                table[command] = {"resolve": reply[2], "delay_ms": reply[1]}
            else:
                table[command] = {"resolve": reply}
        with open(cls.replies_file + ".tmp", "w") as f:
            json.dump(table, f)
        os.replace(cls.replies_file + ".tmp", cls.replies_file)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def mark(self):
        return len(self.output())

    def calls(self, mark, command):
        """The JSON arguments of every call of `command` since `mark`."""
        prefix = "args %s " % command
        return [json.loads(line[len(prefix):]) for line in self.output()[mark:].splitlines()
                if line.startswith(prefix)]

    def open(self, page, wait_js="true"):
        mark = self.mark()
        self.driver.go(page)
        self.wait_js(wait_js)
        return mark

    def js(self, script):
        return self.driver.run(script)

    def wait_js(self, expression, timeout_ms=8000, settle_ms=150, prelude=""):
        """Polls a JS expression until it is truthy; returns its value after a short settle."""
        value = self.driver.run(prelude + """
const deadline = Date.now() + %d;
const test = () => { try { return (%s); } catch (e) { return undefined; } };
const tick = () => {
  const v = test();
  if (v) setTimeout(() => done({value: test()}), %d);
  else if (Date.now() > deadline) done({timedOut: String(v)});
  else setTimeout(tick, 40);
};
tick();
""" % (timeout_ms, expression, settle_ms))
        self.assertNotIn("timedOut", value, "%s never held" % expression)
        return value["value"]

    def act(self, script, settle_ms=250):
        """Runs statements in the page (await allowed), then lets the page settle."""
        result = self.driver.run("""
(async () => { %s })().then((v) => setTimeout(() => done({value: v === undefined ? null : v}), %d),
  (e) => done({failed: String(e && e.stack || e)}));
""" % (script, settle_ms))
        self.assertNotIn("failed", result, result)
        return result["value"]

    def press(self, *keys):
        """Real key presses: the keys go down in order and up in reverse."""
        actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.driver.call("POST", "/session/%s/actions" % self.driver.session,
                         {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def focus(self, element_id):
        self.act("document.getElementById(%s).focus();" % json.dumps(element_id), settle_ms=0)

    def type_into(self, selector, text):
        element = self.driver.call("POST", "/session/%s/element" % self.driver.session,
                                   {"using": "css selector", "value": selector})
        key = next(iter(element.values()))
        self.driver.call("POST", "/session/%s/element/%s/clear" % (self.driver.session, key), {})
        if text:
            self.driver.call("POST", "/session/%s/element/%s/value" % (self.driver.session, key), {"text": text})

    def screenshot(self, name, size=None):
        if size:
            self.driver.call("POST", "/session/%s/window/rect" % self.driver.session,
                             {"width": size[0], "height": size[1]})
            time.sleep(0.4)
        # The driver waits for a painted frame; a page at rest paints none, so one is asked for.
        self.driver.run("""
const tick = document.createElement('div');
tick.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none';
document.body.append(tick);
let n = 0;
const step = () => { tick.style.transform = 'translateX(' + (n++ % 2) + 'px)'; if (n < 120) requestAnimationFrame(step); else tick.remove(); };
requestAnimationFrame(step);
done(null);""")
        data = self.driver.call("GET", "/session/%s/screenshot" % self.driver.session)
        os.makedirs(SCREENSHOTS, exist_ok=True)
        with open(os.path.join(SCREENSHOTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(data))

    def resize(self, width, height):
        self.driver.call("POST", "/session/%s/window/rect" % self.driver.session, {"width": width, "height": height})
        time.sleep(0.3)

    def page_errors(self):
        return self.js("done(window.__pageRecord ? window.__pageRecord.errors : [])")


class AdminPageTests(AdminPages):
    # ---- pure formatters, in the engine ----

    def test_formatters(self):
        self.open("__pages/chrome.html")
        tables = self.act("""
const logs = await import('../logs/main.js');
const diag = await import('../diagnostics/main.js');
const settings = await import('../settings/main.js');
const map = (f, xs) => xs.map((x) => f(...x));
return {
  uptime: map(diag.formatUptime, [[null], [0], [59], [60], [3600], [3660], [90061], [-5], [12.9]]),
  money: map(diag.formatUsd, [[null], ['1'], [0.00005], [-2], [0.0042], [0.25], [1.5], [12]]),
  diagTs: map(diag.formatTs, [[null], [''], ['2026-12-15T09:19:10Z'], ['2026-12-15T09:19:10.5+01:00'],
                              ['2026-12-15T09:19:10-05:00'], ['yesterday'], ['2026-12-15T02:28:37.63759398Z'],
                              ['2026-12-15T02:30:57.319264479+00:00'], ['2026-12-15T02:30:57.1234']]),
  logsTs: map(logs.formatTs, [[undefined], [''], ['2026-12-15T09:19:10.123Z'], ['no-time'], ['2026-12-15T9:1']]),
  ranks: map(logs.levelRank, [['TRACE'], ['debug'], ['Info'], ['warn'], ['ERROR'], ['NOTICE'], [undefined]]),
  copy: map(logs.copyLine, [[{ts: '2026-12-15T09:19:10.123Z', level: 'warn', message: 'slow'}],
                            [{ts: 't', message: 'no level'}], [{level: 'ERROR'}]]),
  confidence: map(diag.confidenceText, [['code', 0.873], ['code', 0.876], ['code', null], [null, 0.5]]),
  diagErr: map(diag.errorText, [[{code: 'internal', message: 'm'}], ['plain'], [new Error('boom')]]),
  cap: map(settings.parseCostCap, [[''], ['  '], ['2.5'], ['0'], ['-1'], ['abc'], ['Infinity'], ['', true]]),
  lines: map(logs.lineCount, [['100'], ['0'], ['x'], ['500']]),
};
""")
        self.assertEqual(tables["uptime"], ["—", "0s", "59s", "1m", "1h 0m", "1h 1m", "1d 1h 1m", "0s", "12s"])
        self.assertEqual(tables["money"], ["—", "—", "<$0.0001", "<$0.0001", "$0.00420", "$0.2500", "$1.500", "$12.000"])
        self.assertEqual(tables["diagTs"], ["—", "—", "09:19:10", "09:19:10.5", "09:19:10", "yesterday", "02:28:37.637",
                                            "02:30:57.319", "02:30:57.123"])
        self.assertEqual(tables["logsTs"], ["", "", "09:19:10", "no-time", "2026-12-15T9:1"])
        self.assertEqual(tables["ranks"], [0, 1, 2, 3, 4, -1, -1])
        self.assertEqual(tables["copy"], ["2026-12-15T09:19:10.123Z warn  slow", "t ?     no level", " ERROR "])
        self.assertEqual(tables["confidence"], ["code · 87%", "code · 88%", "code", "—"])
        self.assertEqual(tables["diagErr"], ["m", "plain", "boom"])
        self.assertEqual(tables["cap"], [{"value": None}, {"value": None}, {"value": 2.5}, {"value": 0},
                                         {"invalid": True}, {"invalid": True}, {"invalid": True}, {"invalid": True}])
        self.assertEqual(tables["lines"], [100, 100, 100, 500])

    def test_money_at_the_edges_of_its_bands(self):
        """The estimated cost: just below, at and above each band's edge; the
        band is the amount's, so a value that rounds up to the next band keeps
        its own band's decimals."""
        cases = [
            (0, "<$0.0001"), (-0.0, "<$0.0001"), (-0.0042, "<$0.0001"), (0.0000999, "<$0.0001"),
            (0.0001, "$0.00010"), (0.000101, "$0.00010"),
            (0.00999, "$0.00999"), (0.009995, "$0.01000"), (0.01, "$0.0100"), (0.0100001, "$0.0100"),
            (0.9999, "$0.9999"), (0.99995, "$1.0000"), (1, "$1.000"), (1.0005, "$1.000"),
            (9.995, "$9.995"), (9.9995, "$9.999"), (float("nan"), "—"),
        ]
        self.open("__pages/chrome.html")
        got = self.act("const diag = await import('../diagnostics/main.js'); return %s.map((v) => diag.formatUsd(v));"
                       % "[%s]" % ", ".join("NaN" if v != v else repr(v) for v, _ in cases))
        self.assertEqual(list(zip([v for v, _ in cases], got)), [(v, text) for v, text in cases])

    # ---- logs ----

    # The rows shown: the filter hides the others.
    LOGS_ROWS = """
const rows = () => Array.from(document.querySelectorAll('#logs-body .logs-line:not([hidden])')).map((r) =>
  [r.dataset.level, r.querySelector('.logs-ts').textContent, r.querySelector('.logs-level').textContent,
   r.querySelector('.logs-msg').textContent]);
const logsView = () => ({rows: rows(), note: (document.querySelector('#logs-body .logs-empty') || {}).textContent || null,
                         status: document.getElementById('logs-status').textContent});
"""

    def logs_view(self):
        return self.act(self.LOGS_ROWS + "return logsView();", settle_ms=0)

    def test_logs_filter_search_and_copy(self):
        self.set_replies({"tail_logs": {"lines": LOG_LINES, "truncated": False}})
        mark = self.open("logs/index.html", "document.querySelectorAll('#logs-body .logs-line').length === 6")
        self.assertEqual(self.calls(mark, "tail_logs")[0], {"lines": 100})
        view = self.logs_view()
        self.assertEqual(view["rows"][:2], [["INFO", "09:19:10", "INFO", "daemon started"],
                                            ["WARN", "09:19:11", "warn", "upstream slow"]])
        self.assertEqual(view["rows"][4:], [["NOTICE", "no-time", "NOTICE", "odd level"],
                                            ["", "09:19:14", "?", "no level"]])
        self.assertEqual(view["status"], "Showing 6 of 6")

        set_filter = """
const level = document.getElementById('logs-level'), search = document.getElementById('logs-search');
level.value = %s; level.dispatchEvent(new Event('change'));
search.value = %s; search.dispatchEvent(new Event('input'));
"""
        filter_js = set_filter + self.LOGS_ROWS + "return logsView();"
        cases = [
            ("All shows every level", "ALL", "", ["daemon started", "upstream slow", "connect refused", "tick",
                                                  "odd level", "no level"]),
            ("Info+", "INFO", "", ["daemon started", "upstream slow", "connect refused"]),
            ("Warn+ keeps lower-case warn, drops unknown levels", "WARN", "", ["upstream slow", "connect refused"]),
            ("Error", "ERROR", "", ["connect refused"]),
            ("search matches the level name", "ALL", "  error ", ["connect refused"]),
            ("search matches the stamp", "ALL", "09:19:13", ["tick"]),
            ("search is case-insensitive on messages", "ALL", "DAEMON", ["daemon started"]),
            ("search within a level", "WARN", "slow", ["upstream slow"]),
        ]
        for name, level, search, messages in cases:
            with self.subTest(name):
                mark = self.mark()
                view = self.act(filter_js % (json.dumps(level), json.dumps(search)), settle_ms=0)
                self.assertEqual([r[3] for r in view["rows"]], messages)
                self.assertEqual(view["status"], "Showing %d of 6" % len(messages))
                self.assertEqual(self.calls(mark, "tail_logs"), [], "filtering must not fetch")
        view = self.act(filter_js % ('"ALL"', '"nothing like this"'), settle_ms=0)
        self.assertEqual((view["rows"], view["note"], view["status"]),
                         ([], "No lines match the current filter.", "Showing 0 of 6"))

        # Copy all: only the visible lines, full stamps, the level padded to five.
        copy_js = """
window.__copied = [];
Object.defineProperty(navigator, 'clipboard', {configurable: true, value: {
  writeText: (t) => window.__clipboardFails ? Promise.reject(new Error('denied')) : (window.__copied.push(t), Promise.resolve()),
}});
""" + (set_filter % ('"WARN"', '""')) + """
window.__clipboardFails = %s;
document.getElementById('logs-copy').click();
await new Promise((r) => setTimeout(r, 100));
const toast = document.getElementById('logs-toast');
return {copied: window.__copied, toast: [toast.dataset.tone, toast.textContent, toast.hidden]};
"""
        result = self.act(copy_js % "false")
        self.assertEqual(result["copied"], ["2026-12-15T09:19:11Z warn  upstream slow\n"
                                            "2026-12-15T09:19:12Z ERROR connect refused"])
        self.assertEqual(result["toast"], ["ok", "Copied 2 lines.", False])
        result = self.act(copy_js % "true")
        self.assertEqual(result["toast"], ["error", "Copy failed: denied", False])
        result = self.act((copy_js % "false").replace('search.value = ""', 'search.value = "zzz"'))
        self.assertEqual((result["copied"], result["toast"][:2]), ([], ["info", "Nothing to copy."]))

        # "Last" fetches at once with its count; unchecking auto-refresh stops the ticks.
        mark = self.mark()
        self.act("const s = document.getElementById('logs-lines'); s.value = '500'; s.dispatchEvent(new Event('change'));")
        self.assertEqual(self.calls(mark, "tail_logs")[0], {"lines": 500})
        self.act("const c = document.getElementById('logs-autorefresh'); c.checked = false; c.dispatchEvent(new Event('change'));")
        mark = self.mark()
        time.sleep(2.5)
        self.assertEqual(self.calls(mark, "tail_logs"), [])
        self.act("document.getElementById('logs-refresh').click();")
        time.sleep(2.3)
        self.assertEqual(self.calls(mark, "tail_logs"), [{"lines": 500}], "Refresh fetches once, no timer")

    def test_logs_write_only_what_changed(self):
        """At "Last 1000": a tail that brings nothing new writes nothing, one that brings ten lines writes
        those ten (and drops the ten oldest), a filter keystroke shows and hides rows and builds none, and a
        reply with more lines than asked is cut to the newest asked for."""
        tail = lambda first: {"tail_logs": {"lines": numbered_lines(first, 1000), "truncated": True}}
        self.set_replies(tail(0))
        self.open("logs/index.html", "document.querySelectorAll('#logs-body .logs-line').length === 100")
        self.act("const s = document.getElementById('logs-lines'); s.value = '1000'; s.dispatchEvent(new Event('change'));")
        self.wait_js("logsView().rows.length === 1000", prelude=self.LOGS_ROWS)
        last_message = "(() => { const rows = document.querySelectorAll('#logs-body .logs-line'); " \
                       "return rows[rows.length - 1].querySelector('.logs-msg').textContent; })()"

        # The same tail, then ten lines more: everything written is the second reply's.
        self.driver.run(dom_writes.START)
        self.act("document.getElementById('logs-refresh').click();")
        self.set_replies(tail(10))
        self.act("document.getElementById('logs-refresh').click();")
        self.wait_js("%s === 'request 1009 routed'" % last_message)
        writes = self.driver.run(dom_writes.READ)
        self.assertEqual(dom_writes.totals(writes, "#logs-body"), (10, 10, []), writes)
        self.assertEqual({w[0] for w in writes}, {"childList"})
        view = self.logs_view()
        self.assertEqual((view["rows"][0][3], view["status"]), ("request 10 routed",
                                                                "Showing 1000 of 1000 · older lines truncated"))

        # Typing in the search box: rows are hidden and shown, none is built.
        self.type_into("#logs-search", "request 10")
        view = self.wait_js("logsView().rows.length === 21 && logsView()", prelude=self.LOGS_ROWS)
        self.assertEqual(view["status"], "Showing 21 of 1000 · older lines truncated")
        writes = self.driver.run(dom_writes.READ)
        added, removed, _ = dom_writes.totals(writes, "#logs-body")
        self.assertEqual((added, removed), (0, 0), writes)
        self.assertEqual({w[0] for w in writes if w[1] == "#logs-body"}, {"attributes"})
        self.type_into("#logs-search", "")
        self.wait_js("logsView().rows.length === 1000", prelude=self.LOGS_ROWS)

        # A daemon that answers "Last 100" with 5000 lines: the newest 100 are shown.
        self.set_replies({"tail_logs": {"lines": numbered_lines(0, 5000), "truncated": False}})
        self.act("const s = document.getElementById('logs-lines'); s.value = '100'; s.dispatchEvent(new Event('change'));")
        view = self.wait_js("logsView().status === 'Showing 100 of 100' && logsView()", prelude=self.LOGS_ROWS)
        self.assertEqual((len(view["rows"]), view["rows"][0][3], view["rows"][-1][3]),
                         (100, "request 4900 routed", "request 4999 routed"))
        self.assertEqual(self.act("return document.querySelectorAll('#logs-body > *').length;", settle_ms=0), 100)

    def test_logs_follow_the_end_unless_scrolled_up(self):
        lines = lambda n: {"lines": [{"ts": "2026-12-15T09:19:%02dZ" % (i % 60), "level": "INFO", "message": "line %d" % i}
                                     for i in range(n)], "truncated": False}
        self.set_replies({"tail_logs": lines(60)})
        self.open("logs/index.html", "document.querySelectorAll('#logs-body .logs-line').length === 60")
        # Up to 150 lines are asked for: a longer tail than asked is cut.
        self.act("const s = document.getElementById('logs-lines'); s.value = '500'; s.dispatchEvent(new Event('change'));")
        place = """
const body = document.getElementById('logs-body');
return [body.querySelectorAll('.logs-line').length, Math.round(body.scrollHeight - body.clientHeight - body.scrollTop),
        body.scrollTop];"""
        refresh = "document.getElementById('logs-refresh').click(); await new Promise((r) => setTimeout(r, 250));"
        count, below, _ = self.act(place, settle_ms=0)
        self.assertEqual((count, below), (60, 0), "a first load shows the end")
        self.set_replies({"tail_logs": lines(90)})
        count, below, _ = self.act(refresh + place, settle_ms=0)
        self.assertEqual((count, below), (90, 0), "at the end, new lines are followed")
        # Scrolled up by the user: a refresh leaves the view where it is.
        self.act("const b = document.getElementById('logs-body'); b.scrollTop = 40; b.dispatchEvent(new Event('scroll'));"
                 "await new Promise((r) => setTimeout(r, 50));", settle_ms=0)
        self.set_replies({"tail_logs": lines(120)})
        count, below, top = self.act(refresh + place, settle_ms=0)
        self.assertEqual((count, top), (120, 40))
        self.assertGreater(below, 0)
        # Back within reach of the end: following again.
        self.act("const b = document.getElementById('logs-body'); b.scrollTop = b.scrollHeight - b.clientHeight - 10;"
                 "b.dispatchEvent(new Event('scroll')); await new Promise((r) => setTimeout(r, 50));", settle_ms=0)
        self.set_replies({"tail_logs": lines(150)})
        count, below, _ = self.act(refresh + place, settle_ms=0)
        self.assertEqual((count, below), (150, 0))

    def test_logs_status_truncation_and_failures(self):
        self.set_replies({"tail_logs": ("reject", INTERNAL_DOWN)})
        self.open("logs/index.html", "document.querySelector('#logs-body .logs-empty')")
        view = self.logs_view()
        self.assertEqual((view["rows"], view["note"], view["status"]),
                         ([], "Failed to load logs: internal: daemon unreachable", "Showing 0 of 0"))

        self.set_replies({"tail_logs": {"lines": LOG_LINES[:3], "truncated": True}})
        self.act("document.getElementById('logs-refresh').click();")
        view = self.wait_js("logsView().rows.length === 3 && logsView()", prelude=self.LOGS_ROWS)
        self.assertEqual(view["status"], "Showing 3 of 3 · older lines truncated")

        # A failed refresh keeps the lines on screen and says so.
        self.set_replies({"tail_logs": ("reject", "bridge refused")})
        self.act("document.getElementById('logs-refresh').click();")
        view = self.wait_js("logsView().status.includes('failed') && logsView()", prelude=self.LOGS_ROWS)
        self.assertEqual((len(view["rows"]), view["status"]),
                         (3, "Showing 3 of 3 · older lines truncated · last refresh failed"))

        self.set_replies({"tail_logs": {"lines": "not a list", "truncated": False}})
        self.act("document.getElementById('logs-refresh').click();")
        view = self.wait_js("logsView().note === 'No log lines yet.' && logsView()", prelude=self.LOGS_ROWS)
        self.assertEqual(view["status"], "Showing 0 of 0")

    # ---- diagnostics ----

    HEALTH = """
const pillOf = (row) => [row.querySelector('.diag-row-name').textContent,
  row.querySelector('.diag-pill').className.replace('diag-pill diag-pill-', ''),
  row.querySelector('.diag-pill-dot').textContent, row.querySelector('.diag-pill-label').textContent];
const health = () => ({
  status: document.getElementById('health-status').hidden ? null : [document.getElementById('health-status').className,
                                                                    document.getElementById('health-status').textContent],
  body: !document.getElementById('health-body').hidden,
  system: Array.from(document.querySelectorAll('#health-system .diag-row')).map(pillOf),
  tools: Array.from(document.querySelectorAll('#health-tools .diag-row')).map(pillOf),
  toolsEmpty: (document.querySelector('#health-tools .diag-empty') || {}).textContent || null,
  heading: document.getElementById('health-errors-heading').textContent,
  errors: Array.from(document.querySelectorAll('#health-errors .diag-err-row')).map((r) =>
    [r.className, r.querySelector('.diag-err-ts').textContent, r.querySelector('.diag-err-lvl').textContent,
     r.querySelector('.diag-err-msg').textContent]),
  errorsEmpty: (document.querySelector('#health-errors .diag-empty') || {}).textContent || null,
  toast: document.getElementById('diag-toast').hidden ? null : [document.getElementById('diag-toast').dataset.tone,
                                                               document.getElementById('diag-toast').textContent],
});
"""

    def test_diagnostics_health_rows(self):
        errors = [{"ts": "2026-12-15T09:00:%02dZ" % i, "level": "WARN" if i % 2 else "error", "message": "e%d" % i}
                  for i in range(25)]
        busy = report(tools=[tool_row("codex", ts="2026-12-15T09:19:10Z", outcome="OK 200"),
                             tool_row("cursor", drift=True, ts="2026-12-15T09:18:00Z", outcome="timeout"),
                             tool_row("aider", wired=False, drift=True),
                             tool_row("cline", wired=False),
                             tool_row("continue", ts="2026-12-15T09:17:00Z", outcome="timeout"),
                             tool_row("roo-code")],
                      errors=errors)
        quiet = report(uptime=0, reachable=False, latency=None, tls=False,
                       errors=[{"ts": "2026-12-15T08:00:00Z", "level": "INFO", "message": "one"}])
        unwired = report(tls=True, tools=[tool_row("codex", wired=False), tool_row("cursor", wired=False)])
        cases = [
            ("busy", busy, [["Daemon", "ok", "●", "Running · uptime 1d 1h 1m"],
                            ["Ravo API", "ok", "●", "Reachable · 84ms · TLS: unchecked"],
                            ["Manifest", "warn", "⚠", "4 of 6 wired · 2 drifted"],
                            ["Recent activity", "warn", "⚠", "25 errors in window"]]),
            ("quiet", quiet, [["Daemon", "warn", "⚠", "Running · uptime 0s"],
                              ["Ravo API", "err", "✗", "Unreachable · TLS invalid"],
                              ["Manifest", "idle", "○", "No tools wired"],
                              ["Recent activity", "warn", "⚠", "1 error in window"]]),
            ("unwired", unwired, [["Daemon", "ok", "●", "Running · uptime 1d 1h 1m"],
                                  ["Ravo API", "ok", "●", "Reachable · 84ms · TLS valid"],
                                  ["Manifest", "idle", "○", "0 of 2 wired"],
                                  ["Recent activity", "ok", "●", "No errors in window"]]),
        ]
        for name, data, system in cases:
            with self.subTest(name):
                self.set_replies({"get_diagnostics": data})
                mark = self.open("diagnostics/index.html", "!document.getElementById('health-body').hidden")
                self.assertEqual(self.calls(mark, "get_diagnostics"), [{"forceRefresh": False}])
                state = self.act(self.HEALTH + "return health();", settle_ms=0)
                self.assertEqual((state["status"], state["body"]), (None, True))
                self.assertEqual(state["system"], system)
                if name == "busy":
                    self.assertEqual(state["tools"], [
                        ["codex", "ok", "●", "last 09:19:10 · OK 200"],
                        ["cursor", "warn", "⚠", "drift · last 09:18:00 timeout"],
                        ["aider", "warn", "⚠", "drift · last —"],
                        ["cline", "err", "✗", "not wired"],
                        ["continue", "err", "✗", "last 09:17:00 · timeout"],
                        ["roo-code", "ok", "●", "wired · no traffic this session"]])
                    self.assertEqual(state["heading"], "Recent errors (last 20)")
                    self.assertEqual(len(state["errors"]), 20)
                    self.assertEqual(state["errors"][0], ["diag-err-row diag-err-error", "09:00:24", "ERROR", "e24"])
                    self.assertEqual(state["errors"][-1], ["diag-err-row diag-err-warn", "09:00:05", "WARN", "e5"])
                if name == "quiet":
                    self.assertEqual(state["toolsEmpty"],
                                     "No tools wired yet. Open Ravo from the tray to connect Codex, Cursor, Aider, etc.")
                    self.assertEqual(state["heading"], "Recent errors (last 1)")
                if name == "unwired":
                    self.assertEqual((state["heading"], state["errorsEmpty"]),
                                     ("Recent errors (last 0)", "No errors. Quiet is good."))

        # A failed load shows the message alone in the error form; the body stays hidden.
        self.set_replies({"get_diagnostics": ("reject", INTERNAL_DOWN)})
        self.act("document.querySelector('.diag-tab[data-tab=health]').click();")
        state = self.wait_js("health().status && health().status[0].includes('diag-err') && health()", prelude=self.HEALTH)
        self.assertEqual((state["status"], state["body"]),
                         (["diag-loading diag-err", "Failed to load diagnostics: daemon unreachable"], False))

    def test_diagnostics_refresh_twice_and_redetect(self):
        self.set_replies({"get_diagnostics": report()})
        self.open("diagnostics/index.html", "!document.getElementById('health-body').hidden")
        self.set_replies({"get_diagnostics": ("delay", 700, report())})
        mark = self.mark()
        state = self.act(self.HEALTH + """
document.getElementById('health-refresh').click();
document.getElementById('health-refresh').click();
return health();""", settle_ms=0)
        self.assertEqual(state["status"], ["diag-loading", "Refreshing diagnostics…"])
        self.wait_js("!document.getElementById('health-body').hidden")
        self.assertEqual(self.calls(mark, "get_diagnostics"), [{"forceRefresh": True}])

        self.set_replies({"detect_tools": [{"id": "codex"}, {"id": "cursor"}, {"id": "aider"}, {"id": "cline"}],
                          "get_diagnostics": ("delay", 500, report())})
        mark = self.mark()
        self.act("document.getElementById('health-redetect').click();", settle_ms=150)
        state = self.act(self.HEALTH + "return [health(), document.getElementById('health-redetect').textContent, "
                         "document.getElementById('health-redetect').disabled];", settle_ms=0)
        self.assertEqual(state[0]["toast"], ["ok", "Detected 4 tools."])
        self.assertEqual(state[0]["status"], ["diag-loading", "Refreshing diagnostics…"])
        self.assertEqual(state[1:], ["Re-detecting…", True])
        button = self.wait_js("!document.getElementById('health-redetect').disabled && "
                              "document.getElementById('health-redetect').textContent.trim()")
        self.assertEqual(button, "Force re-detect")
        self.assertEqual(self.calls(mark, "detect_tools"), [{}])
        self.assertEqual(self.calls(mark, "get_diagnostics"), [{"forceRefresh": True}])

        self.set_replies({"detect_tools": ("reject", {"code": "internal", "message": "scan failed"})})
        mark = self.mark()
        state = self.act(self.HEALTH + "document.getElementById('health-redetect').click(); "
                         "await new Promise((r) => setTimeout(r, 150)); return health();", settle_ms=0)
        self.assertEqual(state["toast"], ["error", "Re-detect failed: scan failed"])
        self.assertEqual(self.calls(mark, "get_diagnostics"), [])

    def test_diagnostics_routing_test(self):
        self.set_replies({"get_diagnostics": report()})
        self.open("diagnostics/index.html", "!document.getElementById('health-body').hidden")
        self.act("document.querySelector('.diag-tab[data-tab=routing]').click();")
        preview_js = """
const $ = (id) => document.getElementById(id);
$('rt-prompt').value = %s; $('rt-system').value = %s; $('rt-tier').value = %s;
%s
await new Promise((r) => setTimeout(r, 200));
const result = $('rt-result');
const toast = $('diag-toast');
return {hidden: result.hidden, cls: result.className, text: result.textContent,
        parts: Array.from(result.children, (c) => c.textContent),
        badge: (result.querySelector('.diag-badge') || {}).title || null,
        kv: Array.from(result.querySelectorAll('.diag-kv-v')).map((v) => v.textContent),
        toast: toast.hidden ? null : toast.textContent, focused: document.activeElement.id,
        button: [$('rt-preview').textContent, $('rt-preview').disabled]};
"""
        click = "$('rt-preview').click();"
        ctrl_enter = "$('rt-prompt').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', ctrlKey: true, bubbles: true}));"

        mark = self.mark()
        state = self.act(preview_js % ('"   "', '""', '""', click))
        self.assertEqual((state["toast"], state["focused"], state["hidden"]), ("Paste a prompt first.", "rt-prompt", True))
        self.assertEqual(self.calls(mark, "routing_preview"), [])

        self.set_replies({"routing_preview": {
            "would_route_to_tier": "ravo-standard", "would_route_to_model": "model-x", "classifier_category": "code",
            "classifier_confidence": 0.876, "estimated_cost_usd": 0.0042, "rationale": "short code task",
            "fallback_used": True}})
        mark = self.mark()
        state = self.act(preview_js % ('"  write a parser \\n"', '"   "', '""', click))
        self.assertEqual(self.calls(mark, "routing_preview"),
                         [{"req": {"prompt": "write a parser", "system_prompt": None, "tier_hint": None}}])
        self.assertEqual((state["hidden"], state["cls"], state["kv"]), (False, "diag-result", ["code · 88%", "$0.00420"]))
        self.assertIn("ravo-standard → model-x", state["text"])
        self.assertIn("short code task", state["text"])
        self.assertIn("Local heuristic was used because", state["text"])
        self.assertEqual(state["badge"], "Backend preview endpoint unavailable — Ravo fell back to a local approximation.")
        self.assertEqual(state["button"], ["Preview Route", False])

        self.set_replies({"routing_preview": {
            "would_route_to_tier": "", "would_route_to_model": "", "classifier_category": None,
            "classifier_confidence": 0.5, "estimated_cost_usd": None, "rationale": "", "fallback_used": False}})
        mark = self.mark()
        state = self.act(preview_js % ('"p"', '" be brief "', '"ravo-fast"', ctrl_enter))
        self.assertEqual(self.calls(mark, "routing_preview"),
                         [{"req": {"prompt": "p", "system_prompt": "be brief", "tier_hint": "ravo-fast"}}])
        self.assertEqual((state["kv"], state["badge"]), (["—", "—"], None))
        self.assertIn("— → —", state["text"])
        self.assertIn("(no rationale provided)", state["text"])
        self.assertNotIn("Local heuristic", state["text"])

        self.set_replies({"routing_preview": ("reject", {"code": "bad_request", "message": "prompt too long"})})
        state = self.act(preview_js % ('"p"', '""', '""', click))
        self.assertEqual((state["cls"], state["parts"]), ("diag-result diag-result-err",
                                                          ["Preview failed", "prompt too long"]))

    def test_diagnostics_export_and_terminal(self):
        self.set_replies({"get_diagnostics": report(),
                          "export_support_bundle": ("delay", 300, "/home/dev/Downloads/ravo-support-20261215T091910Z.zip")})
        self.open("diagnostics/index.html", "!document.getElementById('health-body').hidden")
        export_js = """
const $ = (id) => document.getElementById(id);
const button = $(%s);
button.click();
const during = [button.textContent, button.disabled, $('bundle-result').hidden];
await new Promise((r) => setTimeout(r, 600));
const result = $('bundle-result');
return {during, after: [button.textContent.trim(), button.disabled], cls: result.className,
        text: Array.from(result.children, (c) => c.textContent),
        code: (result.querySelector('code') || {}).textContent || null,
        toast: $('diag-toast').hidden ? null : [$('diag-toast').dataset.tone, $('diag-toast').textContent]};
"""
        mark = self.mark()
        state = self.act(export_js % '"health-export"')
        self.assertEqual(self.calls(mark, "export_support_bundle"), [{}])
        self.assertEqual(state["during"], ["Exporting…", True, True])
        self.assertEqual(state["after"], ["Export support bundle", False])
        self.assertEqual(state["toast"], ["ok",
                                          "Bundle written to ~/Downloads/ravo-support-20261215T091910Z.zip"])
        self.assertEqual((state["cls"], state["code"]), ("diag-result", "~/Downloads/ravo-support-20261215T091910Z.zip"))
        self.assertEqual(state["text"], ["Bundle exported", "Written to ~/Downloads/ravo-support-20261215T091910Z.zip"])

        self.set_replies({"export_support_bundle": ("reject", {"code": "internal",
                                                                "message": "no Downloads directory on this platform"})})
        self.act("document.querySelector('.diag-tab[data-tab=bundle]').click();")
        state = self.act(export_js % '"bundle-export"')
        self.assertEqual(state["toast"], ["error", "Export failed: no Downloads directory on this platform"])
        self.assertEqual((state["cls"], state["text"]),
                         ("diag-result diag-result-err", ["Export failed", "no Downloads directory on this platform"]))

        mark = self.mark()
        state = self.act("""
const $ = (id) => document.getElementById(id);
window.__copied = [];
Object.defineProperty(navigator, 'clipboard', {configurable: true, value: {
  writeText: (t) => (window.__copied.push(t), Promise.resolve())}});
$('bundle-terminal').click();
const label = $('bundle-terminal').textContent;
$('bundle-result').querySelector('button').click();
await new Promise((r) => setTimeout(r, 1000));
return {label, after: $('bundle-terminal').textContent.trim(), block: $('bundle-result').querySelector('pre').textContent,
        copied: window.__copied, toast: $('diag-toast').textContent};
""")
        self.assertEqual((state["label"], state["after"]), ("Shown ↓", "Open Terminal"))
        self.assertEqual(state["block"].split("\n")[1:4], ["export OPENAI_BASE_URL=http://127.0.0.1:7878/v1",
                                                          "export ANTHROPIC_BASE_URL=http://127.0.0.1:7878/v1",
                                                          "export RAVO_PROXY=http://127.0.0.1:7878"])
        self.assertEqual(state["copied"], [state["block"]])
        self.assertEqual(state["toast"], "Commands copied. Paste into a terminal.")
        self.assertNotIn("Terminal.app", self.js("done(document.body.textContent)"))
        self.assertEqual([l for l in self.output()[mark:].splitlines() if l.startswith("invoke ")], [],
                         "Open Terminal invokes nothing")

    def test_diagnostics_times_at_most_milliseconds(self):
        data = report(tools=[tool_row("codex", ts="2026-12-15T02:30:57.319264479Z", outcome="OK 200")],
                      errors=[{"ts": "2026-12-15T02:29:01.000000001Z", "level": "warn", "message": "slow"}])
        data["generated_at"] = "2026-12-15T02:28:37.63759398Z"
        self.set_replies({"get_diagnostics": data})
        self.open("diagnostics/index.html", "!document.getElementById('health-body').hidden")
        shown = self.act("""
const $ = (id) => document.getElementById(id);
return [$('metric-tools-sub').textContent, document.querySelector('#health-tools .diag-pill-label').textContent,
        document.querySelector('.diag-err-ts').textContent];""", settle_ms=0)
        self.assertEqual(shown, ["report at 02:28:37.637 UTC", "last 02:30:57.319 · OK 200", "02:29:01.000"])

    def test_diagnostics_open_terminal_pressed_twice(self):
        self.set_replies({"get_diagnostics": report()})
        self.open("diagnostics/index.html", "!document.getElementById('health-body').hidden")
        # The second press comes while the first still shows "Shown ↓".
        during = self.act("""
document.querySelector('.diag-tab[data-tab=bundle]').click();
const button = document.getElementById('bundle-terminal');
window.__ownLabel = button.innerHTML;
button.click();
await new Promise((r) => setTimeout(r, 100));
button.click();
return button.textContent;""", settle_ms=0)
        self.assertEqual(during, "Shown ↓")
        self.wait_js("document.getElementById('bundle-terminal').textContent !== 'Shown ↓'", settle_ms=300)
        self.assertEqual(self.js("done(document.getElementById('bundle-terminal').innerHTML === window.__ownLabel)"), True,
                         "the button gets back its own content, not the pressed label")

    def test_diagnostics_prompt_keys(self):
        self.set_replies({"get_diagnostics": report(), "routing_preview": {
            "would_route_to_tier": "ravo-fast", "would_route_to_model": "m", "classifier_category": None,
            "classifier_confidence": None, "estimated_cost_usd": None, "rationale": "", "fallback_used": False}})
        self.open("diagnostics/index.html", "!document.getElementById('health-body').hidden")
        self.act("document.querySelector('.diag-tab[data-tab=routing]').click();")
        self.focus("rt-prompt")
        cases = [
            ("plain Enter writes a line", ("a", ENTER), "a\n", 0),
            ("Shift+Enter writes a line", (SHIFT, ENTER), "a\n\n", 0),
            ("Ctrl+Enter previews", (CONTROL, ENTER), "a\n\n", 1),
        ]
        for name, keys, text, sent in cases:
            with self.subTest(name):
                mark = self.mark()
                self.press(*keys)
                self.act("", settle_ms=200)
                self.assertEqual(self.js("done(document.getElementById('rt-prompt').value)"), text)
                self.assertEqual(len(self.calls(mark, "routing_preview")), sent)

    # ---- settings ----

    def settings_replies(self, **extra):
        replies = {"list_tiers": TIERS, "list_tools": [wiring("codex"), wiring("cursor", "Cursor IDE"), wiring("zed")],
                   "daemon_status": STATUS, "launch_agent_status": "Unsupported"}
        replies.update(extra)
        self.set_replies(replies)

    def open_settings(self, stored=None):
        """Opens the settings window page with `stored` in page storage (None: empty)."""
        self.open("settings/index.html")
        self.act("localStorage.clear();" if stored is None else
                 "localStorage.setItem('ravo.settings.v1', %s);" % json.dumps(stored), settle_ms=0)
        mark = self.open("settings/index.html", "document.getElementById('default-tier')")
        return mark, self.settings()

    def settings(self):
        return self.act(SETTINGS_STATE + "return settingsState();", settle_ms=0)

    def test_settings_defaults_and_stored_records(self):
        self.settings_replies()
        mark, state = self.open_settings()
        self.assertEqual(sorted(c for c in ("list_tiers", "list_tools", "daemon_status", "launch_agent_status")
                                if self.calls(mark, c) == [{}]),
                         ["daemon_status", "launch_agent_status", "list_tiers", "list_tools"])
        self.assertEqual((state["tier"], state["tierHint"], state["cap"], state["stable"], state["beta"],
                          state["telemetry"]),
                         ("ravo-auto", "Recommended — Ravo picks per request.", "", True, False, False))
        self.assertEqual(state["launch"], [False, True], "launch at login cannot work here: off and disabled")
        self.assertTrue(any("Linux" in h for h in state["hints"]))
        self.assertEqual(state["tools"], [["Codex CLI", True], ["Cursor IDE", True], ["zed", True]])
        self.assertEqual(state["about"], ["0.2.5", "1.4.0", "1", "https://api.example.invalid"])
        self.assertEqual(self.js("done(document.getElementById('cost-cap').placeholder)"), "no cap")

        cases = [
            ("not JSON", "{not json", ("ravo-auto", True, False, "")),
            ("one field", json.dumps({"update_channel": "beta"}), ("ravo-auto", False, True, "")),
            ("unknown tier and a cap", json.dumps({"default_tier": "gone", "cost_cap_usd": 7.5,
                                                   "tool_data_share": {"zed": False}}),
             ("", True, False, "7.5")),
            ("unknown channel", json.dumps({"update_channel": "nightly"}), ("ravo-auto", False, False, "")),
        ]
        for name, stored, (tier, stable, beta, cap) in cases:
            with self.subTest(name):
                _, state = self.open_settings(stored)
                self.assertEqual((state["tier"], state["stable"], state["beta"], state["cap"]), (tier, stable, beta, cap))
                if name.startswith("unknown tier"):
                    self.assertEqual(state["tierHint"], "Pick a default tier.")
                    self.assertEqual(state["tools"][2], ["zed", False])

        # The daemon down: built-in tiers, the two "unavailable" hints.
        self.set_replies({k: ("reject", INTERNAL_DOWN) for k in ("list_tiers", "list_tools", "daemon_status")})
        _, state = self.open_settings()
        self.assertEqual(state["tier"], "ravo-auto")
        self.assertIn("Tool list unavailable — start the daemon to manage per-tool privacy.", state["privacy"])
        self.assertEqual(state["about"][1:], ["unavailable", "—", "—"])
        self.assertIn("Daemon unreachable — version info will refresh once it's running.", state["hints"])
        self.assertEqual(len(self.js("done(Array.from(document.querySelectorAll('#default-tier option'), (o) => o.textContent))")), 4)

    def test_settings_stub_rejections_revert(self):
        self.settings_replies(set_telemetry=("reject", TELEMETRY_STUB),
                              set_tool_data_share=("reject", {"code": "internal", "message": "pending"}),
                              set_default_tier=("reject", {"code": "internal", "message": "tier stub"}),
                              set_update_channel=("reject", {"code": "internal", "message": "channel stub"}))
        self.open_settings()
        steps = [
            ("telemetry", "set_telemetry", {"enabled": True},
             "const b = document.getElementById('telemetry'); b.click();",
             lambda s: s["telemetry"] is False, "internal: " + TELEMETRY_STUB["message"]),
            ("tool capture", "set_tool_data_share", {"toolId": "codex", "allow": False},
             "document.querySelector('.settings-list-row input').click();",
             lambda s: s["tools"][0] == ["Codex CLI", True], "internal: pending"),
            ("default tier", "set_default_tier", {"tier": "ravo-fast"},
             "const t = document.getElementById('default-tier'); t.value = 'ravo-fast'; t.dispatchEvent(new Event('change'));",
             lambda s: s["tier"] == "ravo-auto", "internal: tier stub"),
            ("channel", "set_update_channel", {"channel": "beta"},
             "document.getElementById('update-channel-beta').click();",
             lambda s: s["stable"] and not s["beta"], "internal: channel stub"),
        ]
        for name, command, args, action, reverted, message in steps:
            with self.subTest(name):
                mark = self.mark()
                self.act(action)
                state = self.settings()
                self.assertEqual(self.calls(mark, command), [args])
                self.assertTrue(reverted(state), state)
                self.assertEqual(state["toast"], ["warn", message])
                stored = json.loads(state["stored"])
                self.assertEqual((stored["telemetry_enabled"], stored["tool_data_share"].get("codex", True),
                                  stored["default_tier"], stored["update_channel"]), (False, True, "ravo-auto", "stable"))

    def test_settings_capture_refused_twice_keeps_what_was_rendered(self):
        # Untick and tick again at once; the stub refuses both, the first answer after the second change.
        refused = {"code": "internal", "message": "pending"}
        cases = [("ticked when shown", None, True),
                 ("unticked when shown", json.dumps({"tool_data_share": {"codex": False}}), False)]
        for name, stored, shown in cases:
            with self.subTest(name):
                self.settings_replies(set_tool_data_share=("reject", refused, 150),
                                      harness_sync=("reject", "sync", 900))
                self.open_settings(stored)
                mark = self.mark()
                self.act("""
const box = document.querySelector('.settings-list-row input');
box.click();
await new Promise((r) => setTimeout(r, 20));
box.click();
// Answered after both refusals.
await nativeBridge.invoke('harness_sync').catch(() => {});""", settle_ms=0)
                self.assertEqual([c["allow"] for c in self.calls(mark, "set_tool_data_share")], [not shown, shown])
                state = self.settings()
                self.assertEqual(state["tools"][0], ["Codex CLI", shown])
                self.assertEqual(json.loads(state["stored"])["tool_data_share"].get("codex", True), shown)
                # The next visit shows the same.
                self.open("settings/index.html", "document.querySelector('.settings-list-row input')")
                self.assertEqual(self.settings()["tools"][0], ["Codex CLI", shown])

    def test_settings_quit_rerun_and_sidebar(self):
        self.settings_replies(quit_app=None, open_wizard=None)
        self.open_settings()
        mark = self.mark()
        self.act("document.querySelector('.settings-quit-link').click();")
        self.assertEqual(self.calls(mark, "quit_app"), [{}])
        # Ctrl+Q asks the same; a Q typed into a field does not.
        self.focus("cost-cap")
        keys = [("q typed", ("q",), 0), ("Ctrl+Q", (CONTROL, "q"), 1), ("Ctrl+Shift+Q", (CONTROL, SHIFT, "q"), 0)]
        for name, pressed, asked in keys:
            with self.subTest(name):
                mark = self.mark()
                self.press(*pressed)
                self.act("", settle_ms=200)
                self.assertEqual(len(self.calls(mark, "quit_app")), asked)

        mark = self.mark()
        self.act("Array.from(document.querySelectorAll('.settings-about-actions button'))"
                 ".find((b) => b.textContent === 'Re-run setup').click();")
        self.assertEqual(self.calls(mark, "open_wizard"), [{}])
        self.settings_replies(open_wizard=("reject", {"code": "internal", "message": "no wizard"}))
        self.act("Array.from(document.querySelectorAll('.settings-about-actions button'))"
                 ".find((b) => b.textContent === 'Re-run setup').click();")
        self.assertEqual(self.settings()["toast"], ["error", "internal: no wizard"])

        # Each sidebar entry brings its own section to the top of the body.
        scroll = """
const item = document.querySelector('.settings-nav-item[data-panel=%s]');
item.click();
const body = document.getElementById('settings-body');
let last = -1;
while (body.scrollTop !== last) { last = body.scrollTop; await new Promise((r) => setTimeout(r, 120)); }
const top = (title) => Array.from(body.querySelectorAll('.settings-section')).find((n) => n.querySelector('h2').textContent === title)
  .getBoundingClientRect().top - body.getBoundingClientRect().top - parseFloat(getComputedStyle(body).paddingTop);
return [body.scrollTop, Math.round(top(%s)), item.classList.contains('active')];
"""
        seen = {}
        for panel, title in (("about", "About"), ("danger", "Danger Zone"), ("privacy", "Privacy"), ("general", "Default tier")):
            with self.subTest(panel):
                at, offset, active = self.act(scroll % (panel, json.dumps(title)), settle_ms=0)
                self.assertLessEqual(abs(offset), 1, "%s is not at the top" % title)
                self.assertTrue(active)
                seen[panel] = at
        self.assertEqual(len(set(seen.values())), 4, seen)

    def test_settings_cost_cap(self):
        self.settings_replies(set_cost_cap=("reject", {"code": "internal", "message": "cap stub"}))
        self.open_settings(json.dumps({"cost_cap_usd": 3}))
        for text in ("-1", "abc", "1e999"):
            with self.subTest(text):
                mark = self.mark()
                self.type_into("#cost-cap", text)
                self.act("document.querySelector('#cost-cap ~ button').click();")
                state = self.settings()
                self.assertEqual(state["toast"], ["error", "Cost cap must be a non-negative number."])
                self.assertEqual(self.calls(mark, "set_cost_cap"), [])
                self.assertEqual(json.loads(state["stored"])["cost_cap_usd"], 3)
        for text, sent in (("", None), ("2.5", 2.5)):
            with self.subTest(repr(text)):
                mark = self.mark()
                self.type_into("#cost-cap", text)
                self.act("document.querySelector('#cost-cap ~ button').click();")
                state = self.settings()
                self.assertEqual(self.calls(mark, "set_cost_cap"), [{"usdPerDay": sent}])
                self.assertEqual((state["toast"], state["cap"]), (["warn", "internal: cap stub"], "3"))

        self.settings_replies(set_cost_cap=None)
        self.type_into("#cost-cap", "")
        self.act("document.querySelector('#cost-cap ~ button').click();")
        self.assertIsNone(json.loads(self.settings()["stored"])["cost_cap_usd"], "a cleared cap is kept as no cap")

    def test_settings_reset_flow(self):
        stored = json.dumps({"update_channel": "beta", "telemetry_enabled": True})
        confirm = """
document.getElementById('settings-reset').click();
await new Promise((r) => setTimeout(r, 100));
const open = document.getElementById('reset-dialog').open;
document.getElementById(%s).click();
await new Promise((r) => setTimeout(r, 300));
return open;
"""
        summary_ok = {"disconnected": [{"tool": "codex", "restored_from_backup": True}], "failed": []}
        cases = [
            ("cancel", {}, "Cancel", None, [], False),
            ("reset_all rejects", {"reset_all": ("reject", INTERNAL_DOWN)}, "reset-confirm-btn",
             ["error", "internal: daemon unreachable"], ["reset_all"], False),
            ("a tool stays wired", {"reset_all": {"disconnected": [], "failed": [{"tool": "codex", "reason": "backup missing"},
                                                                                 {"tool": "zed", "reason": "busy"}]}},
             "reset-confirm-btn",
             ["error", "Reset stopped: could not unwire Codex CLI (backup missing), zed (busy). "
                       "The API key and local settings were kept."], ["reset_all"], False),
            ("clear_api_key rejects", {"reset_all": summary_ok,
                                       "clear_api_key": ("reject", {"code": "internal", "message": "keyring: locked"})},
             "reset-confirm-btn",
             ["error", "Every tool was unwired, but the API key could not be cleared: internal: keyring: locked"],
             ["reset_all", "clear_api_key"], False),
            ("both succeed", {"reset_all": summary_ok, "clear_api_key": {"configured": False, "key_tail": None}},
             "reset-confirm-btn", ["ok", "Ravo Desktop reset."], ["reset_all", "clear_api_key"], True),
        ]
        for name, replies, button, toast, commands, reset in cases:
            with self.subTest(name):
                self.settings_replies(**replies)
                self.open_settings(stored)
                mark = self.mark()
                button_id = "reset-confirm-btn" if button == "reset-confirm-btn" else None
                if button_id:
                    opened = self.act(confirm % json.dumps(button_id))
                else:
                    opened = self.act(confirm.replace("document.getElementById(%s)",
                                                      "document.querySelector('#reset-dialog button[value=cancel]')"))
                self.assertTrue(opened)
                state = self.settings()
                sent = [l.split()[1] for l in self.output()[mark:].splitlines()
                        if l.startswith("invoke ") and l.split()[1] in ("reset_all", "clear_api_key")]
                self.assertEqual((state["toast"], sent), (toast, commands))
                self.assertEqual((state["beta"], state["telemetry"]), (False, False) if reset else (True, True))
                self.assertFalse(self.js("done(document.getElementById('reset-confirm-btn').disabled)"))

    # ---- daemon text is text ----

    def test_daemon_text_stays_text(self):
        img = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">'
        script = '"><script>window.__pwned=(window.__pwned||0)+1</script>'
        evil = img + script
        check = """
await new Promise((r) => setTimeout(r, 400));
return {pwned: window.__pwned || 0, images: document.querySelectorAll('img').length,
        scripts: Array.from(document.querySelectorAll('script')).filter((s) => s.textContent.includes('__pwned')).length,
        text: document.body.textContent + ' ' + Array.from(document.querySelectorAll('[title]'), (e) => e.title).join(' ')};
"""
        # logs: stamp, level, message; and an error text.
        self.set_replies({"tail_logs": {"lines": [{"ts": evil, "level": img, "message": script}], "truncated": False}})
        self.open("logs/index.html", "document.querySelector('#logs-body .logs-line .logs-msg')")
        state = self.act(check, settle_ms=0)
        self.assertEqual((state["pwned"], state["images"], state["scripts"]), (0, 0, 0))
        self.assertIn(script, state["text"])
        self.assertIn(img, state["text"])
        self.set_replies({"tail_logs": ("reject", {"code": img, "message": script})})
        self.open("logs/index.html", "document.querySelector('#logs-body .logs-empty')")
        state = self.act(check, settle_ms=0)
        self.assertEqual((state["pwned"], state["images"]), (0, 0))
        self.assertIn("Failed to load logs: %s: %s" % (img, script), state["text"])

        # diagnostics: tool names, outcomes, stamps, error lines, the preview, the bundle path.
        self.set_replies({
            "get_diagnostics": report(tools=[tool_row(evil, outcome=evil, ts=evil)],
                                      errors=[{"ts": evil, "level": img, "message": script}]),
            "routing_preview": {"would_route_to_tier": img, "would_route_to_model": script, "classifier_category": evil,
                                "classifier_confidence": None, "estimated_cost_usd": 0.5, "rationale": evil,
                                "fallback_used": False},
            "export_support_bundle": "/tmp/" + evil + ".zip"})
        self.open("diagnostics/index.html", "!document.getElementById('health-body').hidden")
        state = self.act("""
document.querySelector('.diag-tab[data-tab=routing]').click();
document.getElementById('rt-prompt').value = 'x';
document.getElementById('rt-preview').click();
await new Promise((r) => setTimeout(r, 200));
document.getElementById('bundle-export').click();
""" + check, settle_ms=0)
        self.assertEqual((state["pwned"], state["images"], state["scripts"]), (0, 0, 0))
        self.assertIn(evil, state["text"])
        self.assertEqual(self.js("done(document.querySelector('#health-tools .diag-row-name').textContent)"), evil)
        self.set_replies({"get_diagnostics": ("reject", {"code": "internal", "message": evil})})
        self.act("document.querySelector('.diag-tab[data-tab=health]').click();")
        state = self.act(check, settle_ms=0)
        self.assertEqual((state["pwned"], state["images"]), (0, 0))
        self.assertIn("Failed to load diagnostics: " + evil, state["text"])

        # settings: tier texts, tool names and ids, daemon versions, a stub's error.
        self.settings_replies(list_tiers=[{"id": evil, "label": img, "description": script, "recommended": False}],
                              list_tools=[wiring(evil, evil), wiring(img)],
                              daemon_status=dict(STATUS, daemon_version=evil, ipc_version=img, upstream_base=script),
                              set_telemetry=("reject", {"code": img, "message": script}))
        self.open_settings()
        state = self.act("document.getElementById('telemetry').click();" + check, settle_ms=0)
        self.assertEqual((state["pwned"], state["images"], state["scripts"]), (0, 0, 0))
        state["text"] += " ".join(self.js("done(Array.from(document.querySelectorAll('option'), (o) => o.textContent))"))
        for shown in (evil, img + " — " + script, "%s: %s" % (img, script)):
            self.assertIn(shown, state["text"])
        self.assertEqual(self.page_errors(), [])

    # ---- screenshots ----

    def test_what_each_load_shows_is_seen(self):
        """Rows, notes and failure lines of the logs, diagnostics and settings
        pages as the user sees them, load after load."""
        failed = ("reject", INTERNAL_DOWN)
        lines = {"lines": LOG_LINES[:3], "truncated": False}
        wired = report(tools=[tool_row("codex", ts="2026-12-15T09:19:10Z", outcome="OK 200")])
        logs = SEEN + """done(Object.assign(seenParts({row: '#logs-body .logs-line', note: '#logs-body .logs-empty'}),
  {note_text: (document.querySelector('#logs-body .logs-empty') || {}).textContent || null,
   status: document.getElementById('logs-status').textContent}));"""
        diagnostics = SEEN + """done(seenParts({failure: '#health-status.diag-err', body: '#health-body',
  tool: '#health-tools .diag-row', no_tools: '#health-tools .diag-empty', no_errors: '#health-errors .diag-empty'},
  {scroll: true}));"""
        privacy = "'.settings-section[data-panel=privacy]"
        settings = SEEN + """done(Object.assign(seenParts({row: %s .settings-list-row', hint: %s .settings-hint'},
  {scroll: true}), {hint_text: document.querySelector(%s .settings-hint').textContent}));""" % ((privacy,) * 3)
        # (page, how a load after the first is started, the state read, [(replies, done when, seen)])
        pages = [
            ("logs/index.html", "document.getElementById('logs-refresh').click();", logs, [
                ({"tail_logs": failed}, "document.querySelector('#logs-body .logs-empty')",
                 {"row": False, "note": True, "note_text": "Failed to load logs: internal: daemon unreachable",
                  "status": "Showing 0 of 0"}),
                ({"tail_logs": lines}, "document.querySelectorAll('#logs-body .logs-line').length === 3",
                 {"row": True, "note": False, "note_text": None, "status": "Showing 3 of 3"}),
                ({"tail_logs": failed}, "document.getElementById('logs-status').textContent.includes('failed')",
                 {"row": True, "note": False, "note_text": None, "status": "Showing 3 of 3 · last refresh failed"}),
                ({"tail_logs": {"lines": [], "truncated": False}}, "!document.querySelector('#logs-body .logs-line')",
                 {"row": False, "note": True, "note_text": "No log lines yet.", "status": "Showing 0 of 0"}),
            ]),
            ("diagnostics/index.html", "document.getElementById('health-refresh').click();", diagnostics, [
                ({"get_diagnostics": failed}, "document.querySelector('#health-status.diag-err')",
                 {"failure": True, "body": False, "tool": False, "no_tools": False, "no_errors": False}),
                ({"get_diagnostics": wired}, "!document.getElementById('health-body').hidden",
                 {"failure": False, "body": True, "tool": True, "no_tools": False, "no_errors": True}),
                ({"get_diagnostics": report()}, "document.querySelector('#health-tools .diag-empty')",
                 {"failure": False, "body": True, "tool": False, "no_tools": True, "no_errors": True}),
                ({"get_diagnostics": failed}, "document.querySelector('#health-status.diag-err')",
                 {"failure": True, "body": False, "tool": False, "no_tools": False, "no_errors": False}),
            ]),
            ("settings/index.html", None, settings, [
                ({"list_tools": failed}, "document.querySelector(%s .settings-hint')" % privacy,
                 {"row": False, "hint": True,
                  "hint_text": "Tool list unavailable — start the daemon to manage per-tool privacy."}),
                ({"list_tools": [wiring("codex"), wiring("cursor", "Cursor IDE")]},
                 "document.querySelector(%s .settings-list-row')" % privacy,
                 {"row": True, "hint": True, "hint_text": "Disabling capture also hides this tool's traffic in the Inspector."}),
                ({"list_tools": []}, "document.querySelector(%s .settings-hint')" % privacy,
                 {"row": False, "hint": True,
                  "hint_text": "No tools wired yet. Connect a tool to manage per-tool data sharing."}),
            ]),
        ]
        base = {"list_tiers": TIERS, "daemon_status": STATUS, "launch_agent_status": "Unsupported"}
        for page, again, state, steps in pages:
            for n, (replies, ready, seen) in enumerate(steps):
                with self.subTest(page=page, load=n + 1):
                    self.set_replies(dict(base, **replies))
                    if n == 0 or again is None:
                        self.open(page, ready)
                    else:
                        self.act(again, settle_ms=0)
                        self.wait_js(ready)
                    self.assertEqual(self.js(state), seen)

    def test_screenshots(self):
        busy = report(tools=[tool_row("codex", ts="2026-12-15T09:19:10Z", outcome="OK 200"),
                             tool_row("cursor", drift=True, ts="2026-12-15T09:18:00Z"),
                             tool_row("aider", wired=False)],
                      errors=[{"ts": "2026-12-15T09:0%d:00Z" % i, "level": ("error", "warn", "info")[i % 3],
                               "message": "upstream returned 502 for /v1/chat/completions (attempt %d)" % i}
                              for i in range(6)])
        lines = [{"ts": "2026-12-15T09:19:%02d.%03dZ" % (i, i * 7), "level": ("INFO", "DEBUG", "WARN", "ERROR", "TRACE")[i % 5],
                  "message": ["proxy listening on 127.0.0.1:7878", "routing decision tier=ravo-standard model=model-x",
                              "upstream latency 912ms above budget", "connect to upstream failed: connection refused",
                              "heartbeat"][i % 5] + (" — a longer line that wraps onto the next row of the log view"
                                                     if i == 7 else "")}
                 for i in range(24)]
        pages = [
            ("logs", "logs/index.html", (720, 480), "document.querySelectorAll('#logs-body .logs-line').length > 5"),
            ("diagnostics", "diagnostics/index.html", (680, 500), "!document.getElementById('health-body').hidden"),
            ("settings", "settings/index.html", (460, 380), "document.getElementById('default-tier')"),
        ]
        replies = {"list_tiers": TIERS, "list_tools": [wiring("codex"), wiring("cursor", "Cursor"), wiring("aider")],
                   "daemon_status": STATUS, "launch_agent_status": "Unsupported",
                   "tail_logs": {"lines": lines, "truncated": True}, "get_diagnostics": busy}
        self.set_replies(replies)
        overflow = """
const over = [];
for (const e of document.querySelectorAll('body *')) {
  const r = e.getBoundingClientRect();
  if (r.width && (r.right > innerWidth + 1) && getComputedStyle(e).position !== 'fixed') over.push(e.className || e.tagName);
}
done({over: over.slice(0, 5), docScroll: [document.documentElement.scrollWidth > innerWidth,
                                          document.documentElement.scrollHeight > innerHeight]});
"""
        for name, page, size, ready in pages:
            with self.subTest(name):
                self.resize(*size)
                self.open(page, ready)
                time.sleep(0.3)
                self.screenshot(name)
                layout = self.js(overflow)
                self.assertEqual(layout, {"over": [], "docScroll": [False, False]}, name)
                record = self.js("done(window.__pageRecord)")
                self.assertEqual((record["errors"], record["warnings"]), ([], []), name)
                # The shared sheet's remote font import is refused; nothing else is.
                self.assertEqual([v for v in record["violations"] if "fonts.googleapis.com" not in v], [], name)
        self.resize(960, 680)
        for name in ("logs", "diagnostics", "settings"):
            with self.subTest(name + " in the shell"):
                ready = dict((p[0], p[3]) for p in pages)[name]
                self.open("shell/index.html?view=" + name, ready)
                time.sleep(0.4)
                self.screenshot(name + "-shell")
                self.assertEqual(self.js("done(document.querySelector('#content .view-root').dataset.view)"), name)
        # The routing and bundle tabs too, in the diagnostics window.
        self.resize(680, 500)
        self.open("diagnostics/index.html", "!document.getElementById('health-body').hidden")
        self.act("document.querySelector('.diag-tab[data-tab=bundle]').click(); document.getElementById('bundle-terminal').click();")
        self.screenshot("diagnostics-bundle")
        self.resize(960, 680)


# The share of their time the pages' polls and retries take in the class that waits for them.
POLL_SCALE = 0.1

DIAG_PARTS = """
const diagParts = () => Object.assign(seenParts({failure: '#health-status.diag-err', loading: '#health-status:not(.diag-err)',
                                                 body: '#health-body', system: '#health-system .diag-row',
                                                 tool: '#health-tools .diag-row'}),
                                      {status: document.getElementById('health-status').textContent,
                                       pill: (document.getElementById('proxy-label') || {}).textContent || null});
"""

# Every text the health status line takes from now on.
STATUS_TEXTS = """
window.__statusTexts = [];
const line = document.getElementById('health-status');
new MutationObserver(() => window.__statusTexts.push(line.hidden ? null : line.textContent))
  .observe(line, {childList: true, characterData: true, subtree: true, attributes: true});
done(null);
"""


class PollingPageTests(AdminPages):
    harness_args = ("--time-scale", str(POLL_SCALE))

    def set_menu(self, text):
        with open(self.menu_file + ".tmp", "w") as f:
            f.write(text)
        os.replace(self.menu_file + ".tmp", self.menu_file)

    def wait_calls(self, mark, command, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.calls(mark, command)) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.calls(mark, command)

    def test_diagnostics_shows_the_report_once_the_daemon_is_back(self):
        failing = "Failed to load diagnostics: daemon unreachable"
        back = report(tools=[tool_row("codex", ts="2026-12-15T09:19:10Z", outcome="OK 200")])
        for host, page in [("shell", "shell/index.html?view=diagnostics"), ("own window", "diagnostics/index.html")]:
            with self.subTest(host):
                self.set_menu("offline")
                self.set_replies({"get_diagnostics": ("reject", INTERNAL_DOWN)})
                self.open(page, "document.querySelector('#health-status.diag-err')")
                if host == "shell":
                    # Offline at boot, the shell lays its set-up sheet over the view; the user skips it.
                    self.wait_js("!document.getElementById('sheet-scrim').hidden")
                    self.js("window.__before = document.getElementById('health-status'); done(null);")
                    self.press(ESCAPE)
                    # Closed, the sheet mounts the view afresh, which fails again.
                    self.wait_js("document.getElementById('sheet-scrim').hidden && "
                                 "document.getElementById('health-status') !== window.__before && "
                                 "document.querySelector('#health-status.diag-err')")
                self.js(STATUS_TEXTS)
                mark = self.mark()
                # It keeps asking while it fails, and the failure stays on screen as it is.
                self.assertGreaterEqual(len(self.wait_calls(mark, "get_diagnostics", 2)), 2)
                parts = self.act(SEEN + DIAG_PARTS + "return diagParts();", settle_ms=0)
                self.assertEqual({k: parts[k] for k in ("failure", "loading", "body", "system", "status")},
                                 {"failure": True, "loading": False, "body": False, "system": False, "status": failing})
                if host == "shell":
                    self.assertEqual(parts["pill"], "Daemon offline")

                self.set_menu(json.dumps(MENU))
                self.set_replies({"get_diagnostics": back})
                parts = self.wait_js("diagParts().body && diagParts()", prelude=SEEN + DIAG_PARTS)
                self.assertEqual({k: parts[k] for k in ("failure", "loading", "body", "system", "tool")},
                                 {"failure": False, "loading": False, "body": True, "system": True, "tool": True})
                texts = self.js("done(window.__statusTexts)")
                self.assertEqual({t for t in texts if t is not None} - {failing}, set(),
                                 "the retries showed another text in place of the failure")
                if host == "shell":
                    self.wait_js("document.getElementById('proxy-label').textContent === 'Live'")
                    # Once it has a report it asks no more: the shell's own refresh
                    # every 4 s (scaled) marks the time.
                    mark = self.mark()
                    self.wait_calls(mark, "get_menu", 3)
                    self.assertEqual(self.calls(mark, "get_diagnostics"), [])

        # Left while it fails, the view asks no more.
        self.set_menu("offline")
        self.set_replies({"get_diagnostics": ("reject", INTERNAL_DOWN), "tail_logs": {"lines": [], "truncated": False}})
        self.open("shell/index.html?view=diagnostics", "document.querySelector('#health-status.diag-err')")
        self.act("window.__ravoShell.navigate('logs');", settle_ms=0)
        self.wait_js("document.querySelector('#content .view-root').dataset.view === 'logs'")
        mark = self.mark()
        self.wait_calls(mark, "get_menu", 3)
        self.assertEqual(self.calls(mark, "get_diagnostics"), [])


if __name__ == "__main__":
    HARNESS = os.path.realpath(sys.argv.pop(1))
    SCREENSHOTS = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
