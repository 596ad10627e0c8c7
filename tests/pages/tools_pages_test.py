"""The connected-tools, drift and routing-inspector pages in the real engine, through the pages harness
with canned daemon replies.

Usage: tools_pages_test.py PAGES_HARNESS [SCREENSHOT_DIR]  (inside Xvfb and a private session bus).
"""
import base64
import json
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import dom_writes  # noqa: E402
import x11  # noqa: E402
from seen import SEEN  # noqa: E402
from webdriver import launch  # noqa: E402

HARNESS_ID = "com.ravo-labs.pages-harness"

HARNESS = None
SHOTS = None
# Local times are checked in a zone that is neither UTC nor a whole hour away from it.
ZONE = "Asia/Kolkata"
ESCAPE, CONTROL = "\ue00c", "\ue009"
IMG = '<img src=x onerror="window.__pwned=1">'
SCRIPT = '"><script>window.__pwned=2</script>'


def menu(keyed=True, email="dev@example.com"):
    return {
        "status": {"ipc_version": "1", "daemon_version": "1.4.0", "uptime_secs": 60, "api_key_configured": keyed,
                   "upstream_base": "https://api.example.invalid", "listen_port": 7878, "proxy_state": "running"},
        "account_email": email, "spend_today_usd": 0.5, "savings_today_usd": 1.25, "tools": [], "last_route": None,
        "unread_notifications": 0, "built_at": "2026-12-21T16:00:00Z",
    }


def tool(id, status, name=None, version=None, path=None, receipt_path=None, installed=None, digest="ab" * 32):
    descriptor = None if name is None else {"id": id, "name": name, "version": version, "config_path": path,
                                            "extra_paths": []}
    receipt = None if receipt_path is None else {
        "tool": id, "managed_hash": digest, "config_path": receipt_path, "backup_dir": "/home/ann/.ravo/backups/" + id,
        "proxy_base": "http://127.0.0.1:7878", "installed_at": installed}
    return {"descriptor": descriptor, "id": id, "status": status, "receipt": receipt}


TOOLS = [
    tool("aider", "unconfigured", "Aider", None, "/home/ann/.aider.conf.yml"),
    tool("cursor", "drifted", "Cursor", "0.42.3", "/home/ann/.cursor/config.json", "/home/ann/.cursor/config.json",
         "2026-12-21T16:05:00Z"),
    tool("cline", "orphaned"),
    tool("zed", "routed", "Zed", None, "/opt/zed/settings.json"),
    tool("codex", "routed", "Codex CLI", "1.2.0", "/home/ann/.codex/config.toml", "/home/ann/.codex/config.toml",
         "2026-12-20T18:40:00Z"),
    tool("continue", "disconnected", "Continue", "0.9", "/home/ann/.continue/config.json"),
    tool("mystery", "paused", "Mystery"),
]


def entry(n, tool_id, model, tier, cost, latency, code=200, ts="2026-12-21T16:00:05Z", error=None):
    return {"summary": {"id": "req-%d" % n, "tool_id": tool_id, "model_used": model, "tier_used": tier, "cost_usd": cost,
                        "latency_ms": latency, "ts": ts},
            "tokens_in": 1200 + n, "tokens_out": 300, "status_code": code, "error_message": error}


ACTIVITY = [
    entry(1, "codex", "claude-sonnet-4-6", "ravo-standard", 0.0042, 812),
    entry(2, "cursor", "gpt-5-mini", "ravo-fast", 0.5, 230),
    entry(3, "aider", "o3", "ravo-reasoning", 1.25, 4210, 503, error="upstream unavailable"),
    entry(4, {"0": "zed"}, "claude-sonnet-4-6", "pinned-claude-sonnet-4-6", 0, None, 404),
]
SPEND = {"today_usd": 1.7542, "month_usd": 41.3, "today_count": 1247, "month_count": 30211, "savings_today_usd": 3.1,
         "savings_month_usd": -0.02,
         "by_tier_today": [{"tier": "ravo-fast", "count": 800, "spend_usd": 0.3, "fraction": 0.64},
                           {"tier": "ravo-standard", "count": 300, "spend_usd": 0.9, "fraction": 0.24},
                           {"tier": "ravo-reasoning", "count": 100, "spend_usd": 0.5, "fraction": 0.08},
                           {"tier": "pinned-claude-sonnet-4-6", "count": 47, "spend_usd": 0.05, "fraction": 0.04}]}
TIERS = [{"id": "ravo-fast", "label": "Express Lane", "description": "", "recommended": False},
         {"id": "ravo-standard", "label": "Daily Driver", "description": "", "recommended": True},
         {"id": "ravo-reasoning", "label": "Deep Thought", "description": "", "recommended": False}]


def detail(of, **extra):
    record = {"entry": of, "classifier_category": "code_edit", "classifier_confidence": 0, "engines_applied": ["classifier", "budget"],
              "candidates_considered": ["gpt-5-mini", "claude-sonnet-4-6"], "rationale": "Small edit: the standard tier is enough.",
              "cost_vs_flagship_usd": 0.0381, "baseline_flagship_model": "claude-opus-4"}
    record.update(extra)
    return record


def ok(value, delay_ms=0, hold=False):
    """A canned reply; with `hold` it waits for the driver's `release`."""
    reply = {"resolve": value}
    if delay_ms:
        reply["delay_ms"] = delay_ms
    if hold:
        reply["hold"] = True
    return reply


def fail(value, delay_ms=0, hold=False):
    reply = {"reject": value}
    if delay_ms:
        reply["delay_ms"] = delay_ms
    if hold:
        reply["hold"] = True
    return reply


# The pages' polls, toasts and pauses run at this share of their time; a poll
# of N ms comes every N * TIME_SCALE ms.
TIME_SCALE = 0.4


def period(ms):
    """A page period in seconds of this run."""
    return ms * TIME_SCALE / 1000


DAEMON_DOWN = fail({"code": "internal", "message": "daemon unreachable"})

INSPECTOR_REPLIES = {"list_activity": ok(ACTIVITY), "get_spend": ok(SPEND), "list_tiers": ok(TIERS),
                     "get_activity_detail": ok(detail(ACTIVITY[0]))}

# Waits until a JS expression is truthy, then returns its value.
UNTIL = """
const deadline = Date.now() + %d;
const probe = () => { try { return (%s); } catch (e) { return undefined; } };
const tick = () => {
  const value = probe();
  if (value) done(value);
  else if (Date.now() > deadline) done({timedOut: String(value)});
  else setTimeout(tick, 40);
};
tick();
"""

TEXT = "(id) => { const e = document.getElementById(id); return e ? e.textContent : null; }"


class Session:
    """One harness for every test: a second harness on the same bus would hand over to the first."""
    menu_file = replies_file = log = driver_process = driver = None


def setUpModule():
    Session.menu_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False).name
    Session.replies_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False).name
    with open(Session.menu_file, "w") as f:
        json.dump(menu(), f)
    PagesTestCase.set_replies({})
    Session.log = tempfile.TemporaryFile()
    Session.driver_process, Session.driver = launch(Session.log, dict(os.environ, TZ=ZONE))
    Session.driver.start(HARNESS, ["--automation", "--menu", Session.menu_file, "--replies", Session.replies_file,
                                   "--time-scale", str(TIME_SCALE)], HARNESS_ID)


def tearDownModule():
    Session.driver.end()
    Session.driver_process.terminate()
    Session.driver_process.wait(10)
    os.unlink(Session.menu_file)
    os.unlink(Session.replies_file)


class PagesTestCase(unittest.TestCase):
    @property
    def driver(self):
        return Session.driver

    @property
    def log(self):
        return Session.log

    @property
    def menu_file(self):
        return Session.menu_file

    @staticmethod
    def set_replies(replies):
        with open(Session.replies_file + ".new", "w") as f:
            json.dump(replies, f)
        os.replace(Session.replies_file + ".new", Session.replies_file)

    def setUp(self):
        self.resize(960, 680)

    def set_menu(self, model):
        with open(self.menu_file, "w") as f:
            json.dump(model, f)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def mark(self):
        return len(self.output())

    def calls(self, mark, command):
        """The JSON arguments of every call of `command` since `mark`."""
        prefix = "args %s " % command
        return [json.loads(l[len(prefix):]) for l in self.output()[mark:].splitlines() if l.startswith(prefix)]

    def lines(self, mark, prefix):
        return [l for l in self.output()[mark:].splitlines() if l.startswith(prefix)]

    def open(self, page, ready):
        self.driver.go(page)
        return self.until(ready)

    def js(self, body):
        return self.driver.run(body)

    def value(self, expression):
        return self.driver.run("done((%s));" % expression)

    def until(self, expression, timeout_ms=8000):
        value = self.driver.run(UNTIL % (timeout_ms, expression))
        self.assertFalse(isinstance(value, dict) and "timedOut" in value, "never held: %s (%s)" % (expression, value))
        return value

    def text(self, element_id):
        return self.value("(%s)(%s)" % (TEXT, json.dumps(element_id)))

    def press(self, *keys):
        """Real key presses: the keys go down in order and up in reverse."""
        actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.driver.call("POST", "/session/%s/actions" % self.driver.session,
                         {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def resize(self, width, height):
        self.driver.call("POST", "/session/%s/window/rect" % self.driver.session, {"width": width, "height": height})
        self.until("innerWidth === %d && innerHeight === %d" % (width, height))

    def screenshot(self, name):
        # The engine answers a screenshot after its next paint; a still page never paints again, so a
        # one-pixel animation, running even in a window at rest, keeps it painting while the picture is taken.
        self.js("""
const tick = document.createElement('style');
tick.id = 'shot-tick';
tick.textContent = '@keyframes shot-tick { to { opacity: 0.99; } } #shot-dot { position: fixed; left: 0; top: 0;'
  + ' width: 1px; height: 1px; animation: shot-tick 0.5s infinite alternate; animation-play-state: running !important; }';
const dot = document.createElement('i');
dot.id = 'shot-dot';
document.head.append(tick);
document.body.append(dot);
setTimeout(() => done(null), 60);
""")
        picture = self.driver.call("GET", "/session/%s/screenshot" % self.driver.session)
        self.js("document.getElementById('shot-tick').remove(); document.getElementById('shot-dot').remove(); done(null);")
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(picture))

    def record(self):
        return self.value("window.__pageRecord || null")

    def wait_calls(self, mark, command, count, action=None, timeout=4):
        """Runs `action`, then waits until `command` was called `count` times since `mark`."""
        if action:
            action()
        deadline = time.time() + timeout
        while len(self.calls(mark, command)) < count and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(self.calls(mark, command)), count, "%s was not called" % command)

    def wait_line(self, mark, prefix, timeout=3):
        deadline = time.time() + timeout
        while not self.lines(mark, prefix) and time.time() < deadline:
            time.sleep(0.02)
        return self.lines(mark, prefix)


ROWS = """Array.from(document.querySelectorAll('#ct-tbody .ct-row')).map((r) => ({
  id: r.dataset.id, cls: r.className,
  name: r.querySelector('.ct-td-name').textContent,
  badge: r.querySelector('.ct-badge').textContent, badgeCls: r.querySelector('.ct-badge').className,
  drift: r.querySelector('.ct-drift-link') ? r.querySelector('.ct-drift-link').textContent : null,
  path: r.querySelector('.ct-td-path').textContent, pathTitle: r.querySelector('.ct-td-path').title,
  installed: r.querySelector('.ct-td-installed').textContent,
  buttons: Array.from(r.querySelectorAll('.ct-td-actions button')).map((b) => b.textContent + (b.disabled ? ' (off)' : '')),
}))"""

TOAST = "(() => { const t = document.getElementById('ct-toast'); return t.hidden ? null : [t.dataset.tone, t.textContent]; })()"


def toast_starting(prefix):
    return "(() => { const t = %s; return t && t[1].startsWith(%s) && t; })()" % (TOAST, json.dumps(prefix))


class FormatterTests(PagesTestCase):
    """The pure formatters of the three modules, as tables run in the engine."""

    def test_formatters(self):
        self.open("connected-tools/view.html", "document.readyState === 'complete'")
        cases = {
            "inspector": [
                ("fmtUsd", [None], "$0.00"), ("fmtUsd", ["1.5"], "$0.00"), ("fmtUsd", [0], "$0.00"),
                ("fmtUsd", [0.0042], "$0.0042"), ("fmtUsd", [0.01], "$0.01"), ("fmtUsd", [0.5], "$0.50"),
                ("fmtUsd", [1234.5], "$1234.50"), ("fmtUsd", [-0.0042], "$-0.0042"), ("fmtUsd", [-2], "$-2.00"),
                ("fmtUsdSigned", [None], "+$0.00"), ("fmtUsdSigned", [0], "+$0.00"), ("fmtUsdSigned", [3.1], "+$3.10"),
                ("fmtUsdSigned", [-0.02], "\u2212$0.02"), ("fmtUsdSigned", [-0.004], "\u2212$0.0040"),
                ("fmtCount", [None], "0"), ("fmtCount", [0], "0"), ("fmtCount", [999], "999"),
                ("fmtCount", [1247], "1,247"), ("fmtCount", [1234567], "1,234,567"),
                ("fmtConfidence", [0], "0.00"), ("fmtConfidence", [0.876], "0.88"), ("fmtConfidence", [None], None),
                ("fmtTime", ["2026-12-21T16:00:05Z"], "21:30:05"), ("fmtTime", ["2026-12-21T18:31:00.25+00:00"], "00:01:00"),
                ("fmtTime", ["yesterday"], "—"), ("fmtTime", [None], "—"),
                ("toolIdOf", [{"tool_id": "codex"}], "codex"), ("toolIdOf", [{"tool_id": {"0": "zed"}}], "zed"),
                ("toolIdOf", [{"tool_id": 7}], None), ("toolIdOf", [{}], None),
                ("tierColor", ["ravo-fast"], "#34c759"), ("tierColor", ["ravo-standard"], "#0a84ff"),
                ("tierColor", ["ravo-reasoning"], "#af52de"), ("tierColor", ["ravo-auto"], "#ff9f0a"),
                ("tierColor", ["pinned-claude-sonnet-4-6"], "#8e8e93"), ("tierColor", ["other"], "#c7c7cc"),
                ("tierColor", [None], "#c7c7cc"),
                ("reasonOf", [{"code": "internal", "message": "daemon unreachable"}], "daemon unreachable"),
                ("reasonOf", [{"code": "busy", "message": ""}], "busy"), ("reasonOf", ["refused"], "refused"),
                ("reasonOf", [None], "unknown"),
            ],
            "page": [
                ("shortPath", ["/home/ann/.codex/config.toml"], "~/.codex/config.toml"), ("shortPath", ["/home/ann"], "~"),
                ("shortPath", ["/homework/notes"], "/homework/notes"), ("shortPath", ["/Users/ann/x"], "/Users/ann/x"),
                ("shortPath", ["/etc/home/ann"], "/etc/home/ann"), ("shortPath", [None], "—"), ("shortPath", [7, ""], ""),
                ("errorText", [None], "Unknown error."), ("errorText", [None, {"unknown": "unknown"}], "unknown"),
                ("errorText", ["plain"], "plain"),
                ("errorText", [{"code": "drift", "message": "changed on disk"}], "drift: changed on disk"),
                ("errorText", [{"code": "drift", "message": "changed on disk"}, {"bare": True}], "changed on disk"),
                ("errorText", [{"code": "busy", "message": ""}, {"bare": True}], "busy"),
                ("errorText", [{"message": "only a message"}], "only a message"), ("errorText", [[1, 2]], "[1,2]"),
                ("errorText", [{"other": 1}], '{"other":1}'),
                # A number is no daemon code: a DOM exception's own code stays out of the text.
                ("errorText", [{"code": 0, "message": "denied"}], "denied"),
                ("toolName", ["codex", None], "Codex CLI"), ("toolName", ["roo-code", {"name": ""}], "Roo Code"),
                ("toolName", ["codex", {"name": "Codex (beta)"}], "Codex (beta)"),
                ("toolName", ["codex", None, {"known": False}], "codex"), ("toolName", ["constructor", None], "constructor"),
                ("toolName", [None, None, {"otherwise": "this tool"}], "this tool"), ("toolName", ["", None], ""),
                ("toolIdText", ["codex"], "codex"), ("toolIdText", [{"value": "codex"}], "codex"),
                ("toolIdText", [{"0": "zed"}], "zed"), ("toolIdText", [7], None), ("toolIdText", [None], None),
            ],
            "connected-tools": [
                ("fmtInstalled", ["2026-12-21T16:05:00Z"], "Dec 21, 21:35"),
                ("fmtInstalled", ["2026-12-20T18:40:00Z"], "Dec 21, 00:10"),
                ("fmtInstalled", ["not a time"], "—"), ("fmtInstalled", [None], "—"),
                ("statusLine", [0], "0 tools found"), ("statusLine", [1], "1 tool found"), ("statusLine", [2], "2 tools found"),
                ("statusOf", [{"status": {"drifted": {"since": 1}}}], "drifted"), ("statusOf", [{"status": None}], "unknown"),
                ("toolIdOf", [{"id": {"value": "codex"}}], "codex"), ("toolIdOf", [{"id": 12}], "12"),
                ("displayName", [{"id": "codex", "descriptor": None}], "codex"), ("displayName", [{}], "Unknown tool"),
            ],
            "drift": [
                ("shortHash", ["0123456789abcdef" * 4], "01234567…cdef"), ("shortHash", ["0123456789ab"], "0123456789ab"),
                ("shortHash", ["0123456789abc"], "01234567…9abc"), ("shortHash", [None], "—"),
                ("displayName", ["codex", None], "Codex CLI"), ("displayName", ["roo-code", {"descriptor": None}], "Roo Code"),
                ("displayName", ["codex", {"descriptor": {"name": "Codex (beta)"}}], "Codex (beta)"),
                ("displayName", ["constructor", None], "constructor"), ("displayName", [None, None], "this tool"),
                ("statusText", ["drifted"], "drifted"), ("statusText", [{"orphaned": {}}], "orphaned"),
                ("statusText", [None], "modified"), ("fmtInstalled", ["bogus"], "bogus"), ("fmtInstalled", [None], "—"),
                ("toolIdFrom", ["?tool=%20codex%20"], "codex"),
                ("toolIdFrom", ["?tool=%20"], None), ("toolIdFrom", [""], None),
            ],
        }
        results = self.js("""
const cases = %s;
const paths = {inspector: '../inspector/main.js', 'connected-tools': './main.js', drift: '../drift/main.js', page: '../page.js'};
(async () => {
  const out = {};
  for (const [module, rows] of Object.entries(cases)) {
    const m = await import(paths[module]);
    out[module] = rows.map(([fn, args]) => m[fn](...args));
  }
  done(out);
})().catch((e) => done({failed: String(e && e.stack || e)}));
""" % json.dumps({k: [[fn, args] for fn, args, _ in rows] for k, rows in cases.items()}))
        self.assertNotIn("failed", results, results)
        for module, rows in cases.items():
            for (fn, args, expected), got in zip(rows, results[module]):
                with self.subTest(module=module, fn=fn, args=args):
                    self.assertEqual(got, expected)

    def test_money_at_the_edges_of_its_bands(self):
        """Money and signed money just below, at and above 0.01 (the edge of
        four decimals), at 0 and -0, for negative amounts, and where rounding
        reaches the next band or the next whole number."""
        cases = [
            ("fmtUsd", 0, "$0.00"), ("fmtUsd", -0.0, "$0.00"), ("fmtUsd", 0.00004999, "$0.0000"),
            ("fmtUsd", 0.00005, "$0.0001"), ("fmtUsd", 0.0049999, "$0.0050"), ("fmtUsd", 0.009995, "$0.0100"),
            ("fmtUsd", 0.009999, "$0.0100"), ("fmtUsd", 0.01, "$0.01"), ("fmtUsd", 0.0100001, "$0.01"),
            ("fmtUsd", 0.994, "$0.99"), ("fmtUsd", 0.995, "$0.99"), ("fmtUsd", 9.995, "$9.99"),
            ("fmtUsd", 9.9951, "$10.00"), ("fmtUsd", -0.009999, "$-0.0100"), ("fmtUsd", -0.01, "$-0.01"),
            ("fmtUsdSigned", 0, "+$0.00"), ("fmtUsdSigned", -0.0, "+$0.00"), ("fmtUsdSigned", 0.009999, "+$0.0100"),
            ("fmtUsdSigned", 0.01, "+$0.01"), ("fmtUsdSigned", -0.009999, "\u2212$0.0100"),
            ("fmtUsdSigned", -0.01, "\u2212$0.01"), ("fmtUsdSigned", -9.995, "\u2212$9.99"),
        ]
        self.open("connected-tools/view.html", "document.readyState === 'complete'")
        got = self.js("""
import('../inspector/main.js').then((m) => done(%s.map(([fn, v]) => m[fn](v))), (e) => done({failed: String(e)}));
""" % "[%s]" % ", ".join("[%s, %r]" % (json.dumps(fn), v) for fn, v, _ in cases))
        self.assertEqual([(fn, v, text) for (fn, v, _), text in zip(cases, got)], cases)

    def test_chart_geometry(self):
        self.open("connected-tools/view.html", "document.readyState === 'complete'")
        slice_ = lambda tier, fraction, spend=0: {"tier": tier, "count": 1, "spend_usd": spend, "fraction": fraction}
        donuts = [
            ("fractions below 1 close in light grey",
             [slice_("ravo-standard", 0.4), slice_("ravo-fast", 0.5)],
             "#34c759 0.000% 50.000%, #0a84ff 50.000% 90.000%, #c7c7cc 90.000% 100%"),
            ("fractions above 1 stop at the full circle",
             [slice_("ravo-fast", 0.7), slice_("ravo-auto", 0.2), slice_("ravo-standard", 0.6)],
             "#34c759 0.000% 70.000%, #0a84ff 70.000% 100.000%"),
            ("one small slice", [slice_("pinned-x", 0.005)], "#8e8e93 0.000% 0.500%, #c7c7cc 0.500% 100%"),
            ("empty slices draw nothing", [slice_("ravo-fast", 1), slice_("ravo-auto", 0)], "#34c759 0.000% 100.000%"),
        ]
        bars = [
            ("spend order, largest fraction fills its track",
             [slice_("ravo-fast", 0.64, 0.3), slice_("ravo-standard", 0.24, 0.9), slice_("ravo-auto", 0.12, 0.3)],
             [["ravo-standard", "37.5%"], ["ravo-fast", "100.0%"], ["ravo-auto", "18.8%"]]),
            ("the scale's floor is 0.01", [slice_("ravo-fast", 0.005, 0.1)], [["ravo-fast", "50.0%"]]),
            ("missing spend counts as 0", [{"tier": "a", "fraction": 0.5}, slice_("b", 0.5, 0.2)],
             [["b", "100.0%"], ["a", "100.0%"]]),
        ]
        got = self.js("""
import('../inspector/main.js').then((m) => done({
  donuts: %s.map((s) => m.donutStops(s)),
  bars: %s.map((s) => m.barRows(s).map((r) => [r.slice.tier, r.width])),
}), (e) => done({failed: String(e)}));
""" % (json.dumps([d[1] for d in donuts]), json.dumps([b[1] for b in bars])))
        for (name, _, expected), value in zip(donuts, got["donuts"]):
            with self.subTest(name):
                self.assertEqual(value, expected)
        for (name, _, expected), value in zip(bars, got["bars"]):
            with self.subTest(name):
                self.assertEqual(value, expected)


class ConnectedToolsTests(PagesTestCase):
    def open_tools(self, replies, page="shell/index.html"):
        self.set_replies(replies)
        mark = self.mark()
        self.open(page, "document.getElementById('ct-status-line') && document.getElementById('ct-status-line').textContent")
        return mark

    def test_table_sorted_and_formatted_in_the_shell(self):
        self.open_tools({"list_tools": ok(TOOLS)})
        rows = self.value(ROWS)
        self.assertEqual([(r["id"], r["badge"], r["buttons"], r["drift"]) for r in rows], [
            ("codex", "Routed", ["Refresh", "Disconnect"], None),
            ("zed", "Routed", ["Refresh", "Disconnect"], None),
            ("cursor", "Drifted", ["Refresh", "Disconnect"], "Resolve drift"),
            ("continue", "Disconnected", ["Refresh"], None),
            ("cline", "Orphaned", [], None),
            ("aider", "Unconfigured", ["Refresh"], None),
            ("mystery", "paused", ["Refresh"], None),
        ])
        first = rows[0]
        self.assertEqual((first["name"], first["path"], first["pathTitle"], first["installed"]),
                         ("Codex CLI v1.2.0", "~/.codex/config.toml", "~/.codex/config.toml", "Dec 21, 00:10"))
        self.assertEqual((rows[1]["name"], rows[1]["path"], rows[1]["installed"]), ("Zed", "/opt/zed/settings.json", "—"))
        self.assertEqual((rows[4]["name"], rows[4]["path"]), ("cline", "—"))
        self.assertEqual((rows[6]["cls"], rows[6]["badgeCls"]), ("ct-row ct-row-unknown", "ct-badge ct-badge-unknown"))
        self.assertEqual(self.text("ct-status-line"), "7 tools found")
        self.assertRegex(self.text("ct-last-refresh"), r"^Last refresh: \d\d:\d\d:\d\d$")
        self.assertEqual(self.value("[document.getElementById('ct-loading').hidden, document.getElementById('ct-empty').hidden]"),
                         [True, True])

        cases = [
            ("no tools", ok([]), "0 tools found", None),
            ("one tool, id and status as objects", ok([{"descriptor": None, "id": {"value": "codex"}, "status": {"routed": {}},
                                                         "receipt": None}]), "1 tool found", None),
            ("a later load fails", DAEMON_DOWN, "Failed to load: internal: daemon unreachable",
             ["error", "Could not load tools: internal: daemon unreachable"]),
        ]
        for name, reply, status, toast in cases:
            with self.subTest(name):
                self.set_replies({"list_tools": reply})
                self.js("document.getElementById('ct-refresh-all').click(); done(null);")
                self.until("document.getElementById('ct-status-line').textContent === %s" % json.dumps(status))
                if toast:
                    self.assertEqual(self.until(TOAST), toast)
        # The failed load kept the last list: one row, and the empty note stays hidden.
        self.assertEqual([r["id"] for r in self.value(ROWS)], ["codex"])

    def test_a_failing_first_load_shows_the_empty_note(self):
        self.open_tools({"list_tools": DAEMON_DOWN}, "connected-tools/index.html")
        self.assertEqual(self.text("ct-status-line"), "Failed to load: internal: daemon unreachable")
        self.assertEqual(self.value("[document.getElementById('ct-empty').hidden, document.getElementById('ct-table').hidden, "
                                    "document.getElementById('ct-empty').textContent]"),
                         [False, True, "No tools detected. Open Ravo from the tray to connect Codex, Cursor, Aider, and others."])
        self.assertEqual(self.until(TOAST), ["error", "Could not load tools: internal: daemon unreachable"])
        self.assertEqual(self.text("ct-last-refresh"), "")

    def test_what_each_load_shows_is_seen(self):
        """The table, its rows, the empty note and the loading line as the user
        sees them, load after load: a failed load keeps what was on screen."""
        parts = SEEN + """done(seenParts({table: '#ct-table', row: '#ct-tbody .ct-row', empty: '#ct-empty',
                                         loading: '#ct-loading', status: '#ct-status-line'}));"""
        table_shown = {"table": True, "row": True, "empty": False, "loading": False, "status": True}
        note_shown = {"table": False, "row": False, "empty": True, "loading": False, "status": True}
        # (the reply of each load in turn, the status line it ends with, what is seen)
        steps = [
            (DAEMON_DOWN, "Failed to load: internal: daemon unreachable", note_shown),
            (ok(TOOLS), "7 tools found", table_shown),
            (DAEMON_DOWN, "Failed to load: internal: daemon unreachable", table_shown),
            (ok([]), "0 tools found", note_shown),
        ]
        for n, (reply, status, seen) in enumerate(steps):
            with self.subTest(status=status, load=n + 1):
                self.set_replies({"list_tools": reply})
                if n == 0:
                    self.open("shell/index.html?view=tools", "document.getElementById('ct-status-line') && "
                              "document.getElementById('ct-status-line').textContent === %s" % json.dumps(status))
                else:
                    self.js("document.getElementById('ct-refresh-all').click(); done(null);")
                    self.until("document.getElementById('ct-status-line').textContent === %s" % json.dumps(status))
                self.assertEqual(self.js(parts), seen)

    def test_row_actions_reach_the_daemon(self):
        mark = self.open_tools({"list_tools": ok(TOOLS), "connect_tool": ok(None), "disconnect_tool": ok(None),
                                "open_drift_modal": ok(None)}, "connected-tools/index.html")
        self.js("window.__samePage = true; done(null);")
        button = lambda row, label: "Array.from(document.querySelectorAll('.ct-row[data-id=\"%s\"] button'))" \
            ".find((b) => b.textContent === '%s')" % (row, label)

        loads = len(self.calls(mark, "list_tools"))
        self.js("%s.click(); done(null);" % button("codex", "Refresh"))
        self.assertEqual(self.until(TOAST), ["ok", "Codex CLI re-wired."])
        self.assertEqual(self.calls(mark, "connect_tool"), [{"id": "codex"}])
        self.wait_calls(mark, "list_tools", loads + 1)

        self.set_replies({"list_tools": ok(TOOLS), "connect_tool": fail({"code": "drift", "message": "config changed on disk"},
                                                                        hold=True)})
        self.js("%s.click(); done(null);" % button("cursor", "Refresh"))
        self.assertEqual(self.value("%s === undefined && %s.disabled" % (button("cursor", "Refresh"), button("cursor", "…"))), True)
        self.driver.release("connect_tool")
        self.assertEqual(self.until(toast_starting("Refresh failed")),
                         ["error", "Refresh failed: drift: config changed on disk"])
        self.assertEqual(self.value("!%s.disabled" % button("cursor", "Refresh")), True)

        # The confirmation: Escape and Cancel send nothing; Disconnect does.
        self.set_replies({"list_tools": ok(TOOLS), "disconnect_tool": ok(None)})
        dialog = """(() => { const o = document.querySelector('.ct-confirm-overlay'); if (!o) return null;
          const d = o.querySelector('.ct-confirm-dialog');
          return [d.getAttribute('role'), d.getAttribute('aria-modal'), d.querySelector('p').textContent,
                  Array.from(d.querySelectorAll('button')).map((b) => b.className + ':' + b.textContent),
                  document.activeElement.textContent]; })()"""
        for answer in ("escape", "cancel"):
            with self.subTest(answer):
                self.js("%s.click(); done(null);" % button("codex", "Disconnect"))
                self.assertEqual(self.until(dialog), [
                    "alertdialog", "true",
                    "Disconnect Codex CLI from Ravo? Ravo's managed block will be removed from its config. "
                    "The pre-install backup remains on disk but cannot be restored through this UI.",
                    ["btn secondary:Cancel", "btn primary ct-btn-danger:Disconnect"], "Cancel"])
                if answer == "escape":
                    self.press(ESCAPE)
                else:
                    self.driver.click(".ct-confirm-overlay .secondary")
                self.until("!document.querySelector('.ct-confirm-overlay')")
        time.sleep(0.3)
        self.assertEqual(self.calls(mark, "disconnect_tool"), [])
        self.assertEqual(self.lines(mark, "builtin plugin:window|close"), [], "Escape in the dialog closes no window")

        self.js("%s.click(); done(null);" % button("codex", "Disconnect"))
        self.until(dialog)
        self.driver.click(".ct-confirm-overlay .ct-btn-danger")
        self.assertEqual(self.until(toast_starting("Codex CLI disconnected")), ["ok", "Codex CLI disconnected."])
        self.assertEqual(self.calls(mark, "disconnect_tool"), [{"id": "codex"}])

        self.set_replies({"list_tools": ok(TOOLS), "disconnect_tool": fail("daemon busy")})
        self.js("%s.click(); done(null);" % button("zed", "Disconnect"))
        self.until(dialog)
        self.driver.click(".ct-confirm-overlay .ct-btn-danger")
        self.assertEqual(self.until(toast_starting("Disconnect failed")), ["error", "Disconnect failed: daemon busy"])
        self.assertEqual(self.value("!%s.disabled" % button("zed", "Disconnect")), True)

        # "Resolve drift" asks the native opener for the drift window of that tool.
        self.driver.click('.ct-row[data-id="cursor"] .ct-drift-link')
        self.wait_calls(mark, "open_drift_modal", 1)
        self.assertEqual(self.calls(mark, "open_drift_modal"), [{"toolId": "cursor"}])

        # Ctrl+R reloads the list, not the page.
        self.wait_calls(mark, "list_tools", len(self.calls(mark, "list_tools")) + 1, lambda: self.press(CONTROL, "r"))
        self.assertTrue(self.value("window.__samePage === true"))

    def test_a_poll_writes_only_the_rows_that_changed(self):
        """A poll with the same tools writes nothing but the time of the refresh; one where a tool changed
        and one was added builds those two rows, and the others stay the nodes they were."""
        self.open_tools({"list_tools": ok(TOOLS)}, "connected-tools/index.html")
        self.js("window.__zed = document.querySelector('.ct-row[data-id=\"zed\"]'); done(null);")
        self.driver.run(dom_writes.START)
        self.js("document.getElementById('ct-refresh-all').click(); done(null);")
        changed = [dict(t, descriptor=dict(t["descriptor"], version="1.3.0")) if t["id"] == "codex" else t for t in TOOLS]
        self.set_replies({"list_tools": ok(changed + [tool("roo-code", "unconfigured", "Roo Code")])})
        self.js("document.getElementById('ct-refresh-all').click(); done(null);")
        self.until("document.getElementById('ct-status-line').textContent === '8 tools found'")
        writes = [w for w in self.driver.run(dom_writes.READ) if w[1] != "#ct-last-refresh"]
        added, removed, elsewhere = dom_writes.totals(writes, "#ct-tbody")
        self.assertEqual((added, removed), (2, 1), writes)
        self.assertEqual([w[0] for w in elsewhere], ["childList"], "only the status line: %r" % elsewhere)
        self.assertEqual(elsewhere[0][1], "#ct-status-line")
        rows = self.value(ROWS)
        self.assertEqual([(r["id"], r["name"]) for r in rows][:2], [("codex", "Codex CLI v1.3.0"), ("zed", "Zed")])
        self.assertEqual(rows[-2]["id"], "roo-code")
        self.assertTrue(self.value("window.__zed === document.querySelector('.ct-row[data-id=\"zed\"]')"))

    def test_polls_every_five_seconds_until_unmounted(self):
        poll = period(5000)
        before = time.time()
        self.open_tools({"list_tools": ok(TOOLS)})
        # After the view's first load; the window's own first page may still have been loading before it.
        mark = self.mark()
        self.wait_calls(mark, "list_tools", 1, timeout=poll + 8)
        # The poll cannot come sooner after the mount, which is after `before`;
        # a poll twice as slow would come after the upper bound.
        taken = time.time() - before
        self.assertTrue(poll <= taken < 1.8 * poll, "second load %.2f s after the open, poll %.2f s" % (taken, poll))
        self.js("window.__ravoShell.navigate('logs'); done(null);")
        self.until("!document.getElementById('ct-status-line')")
        left = self.mark()
        time.sleep(1.2 * poll)
        self.assertEqual(self.calls(left, "list_tools"), [])

        # Leaving while the first load is on its way starts no poll once it lands.
        self.set_replies({"list_tools": ok(TOOLS, hold=True)})
        self.js("window.__ravoShell.navigate('tools'); done(null);")
        self.wait_line(left, "held list_tools")
        self.js("window.__ravoShell.navigate('logs'); done(null);")
        self.until("!document.getElementById('ct-status-line')")
        self.driver.release("list_tools")
        left = self.mark()
        time.sleep(1.2 * poll)
        self.assertEqual(self.calls(left, "list_tools"), [])


DRIFT_STATE = """(() => ({
  title: document.getElementById('drift-title').textContent,
  error: (document.querySelector('.drift-error') || {}).textContent || null,
  lede: (document.querySelector('.drift-lede') || {}).textContent || null,
  panes: Array.from(document.querySelectorAll('.drift-pane')).map((p) => [p.className,
    p.querySelector('.drift-pane-title').textContent,
    Array.from(p.querySelectorAll('.drift-pair')).map((r) => r.querySelector('dt').textContent + '=' + r.querySelector('dd').textContent),
    p.querySelector('.drift-placeholder').textContent]),
  note: (document.querySelector('.drift-note') || {}).textContent || null,
  keep: document.getElementById('drift-keep').disabled,
  force: document.getElementById('drift-force').disabled,
  focused: document.activeElement && document.activeElement.id,
  toast: document.getElementById('drift-toast').hidden ? null
    : [document.getElementById('drift-toast').dataset.tone, document.getElementById('drift-toast').textContent],
}))()"""


class DriftPageTests(PagesTestCase):
    def setUp(self):
        self.resize(480, 460)

    def open_drift(self, query, replies):
        self.set_replies(replies)
        mark = self.mark()
        self.open("drift/index.html" + query, "document.getElementById('drift-title').textContent !== 'Drift detected' "
                  "&& !document.querySelector('.drift-loading')")
        return mark, self.value(DRIFT_STATE)

    def test_renders_what_it_could_load(self):
        receipt_pairs = ["Path=/home/ann/.cursor/config.json", "Hash=abababab…abab", "Installed=%s"]
        cases = [
            ("no tool id", "", ok(TOOLS), {
                "title": "A tool's config moved", "error": "Couldn't load tool info: Missing tool id in window URL (?tool=<id>).",
                "keep": True, "force": True, "panes": []}),
            ("a blank tool id", "?tool=%20%20", ok(TOOLS), {"title": "A tool's config moved", "keep": True}),
            ("list_tools fails", "?tool=codex", DAEMON_DOWN, {
                "title": "Your Codex CLI config moved", "error": "Couldn't load tool info: internal: daemon unreachable",
                "keep": False, "force": False, "panes": [], "focused": "drift-force"}),
            ("a tool the daemon does not list", "?tool=roo-code", ok(TOOLS), {
                "title": "Your Roo Code config moved", "error": None, "keep": False, "force": False,
                "panes": [["drift-pane drift-pane--managed", "Ravo-managed", ["Path=(install receipt not loaded)", "Hash=—"],
                           "# Ravo-managed block\n# (compact diff lands post-v1)"],
                          ["drift-pane drift-pane--current", "Current on disk", ["Path=(install receipt not loaded)", "Hash=—"],
                           "# Your current config\n# (compact diff lands post-v1)"]]}),
            ("a drifted tool with its receipt", "?tool=cursor", ok(TOOLS), {
                "title": "Your Cursor config moved",
                "lede": "Cursor's config was edited outside Ravo. You can keep your edits, sync back to Ravo's version, "
                        "or compare side-by-side first.",
                "note": "Ravo only manages the lines it wrote. Your other edits are safe.",
                "panes": [["drift-pane drift-pane--managed", "Ravo-managed", receipt_pairs, "# Ravo-managed block\n# (compact diff lands post-v1)"],
                          ["drift-pane drift-pane--current", "Current on disk",
                           ["Path=/home/ann/.cursor/config.json", "Status=drifted", "Hash=(current on-disk — diff WIP)"],
                           "# Your current config\n# (compact diff lands post-v1)"]]}),
        ]
        self.open("drift/index.html", "document.readyState === 'complete'")
        installed = self.value("new Date('2026-12-21T16:05:00Z').toLocaleString()")
        receipt_pairs[2] %= installed
        for name, query, reply, expected in cases:
            with self.subTest(name):
                _, state = self.open_drift(query, {"list_tools": reply})
                self.assertEqual({k: state[k] for k in expected}, expected)

    def test_actions(self):
        hint = "Daemon refused overwrite (no force flag in IPC v1.0). Run: ravo remove cursor && ravo add cursor"
        mark, state = self.open_drift("?tool=cursor", {"list_tools": ok(TOOLS), "connect_tool": fail(
            {"code": "drift", "message": "config changed on disk"})})
        self.driver.click("#drift-force")
        state = self.until("(%s).toast && (%s)" % (DRIFT_STATE, DRIFT_STATE))
        self.assertEqual((state["toast"], state["keep"], state["force"]), (["error", hint], False, False))
        self.assertEqual(self.calls(mark, "connect_tool"), [{"id": "cursor"}])

        self.set_replies({"list_tools": ok(TOOLS), "connect_tool": fail({"code": "internal", "message": "disk full"})})
        self.driver.click("#drift-force")
        self.assertEqual(self.until("(%s).toast[1] !== %s && (%s).toast" % (DRIFT_STATE, json.dumps(hint), DRIFT_STATE)),
                         ["error", "internal: disk full"])

        # A success closes the window 700 ms later; a second click meanwhile does nothing.
        self.set_replies({"list_tools": ok(TOOLS), "disconnect_tool": ok(None, delay_ms=300)})
        action = self.mark()
        clicked = time.time()
        self.js("const b = document.getElementById('drift-keep'); b.click(); b.click(); "
                "document.getElementById('drift-force').click(); done(null);")
        state = self.until("(%s).toast && (%s).toast[0] === 'ok' && (%s)" % (DRIFT_STATE, DRIFT_STATE, DRIFT_STATE))
        self.assertEqual((state["toast"], state["keep"], state["force"]), (["ok", "Cursor disconnected."], True, True))
        self.assertEqual(self.calls(action, "disconnect_tool"), [{"id": "cursor"}])
        self.assertEqual(self.calls(action, "connect_tool"), [])
        while not self.lines(action, "close requested") and time.time() - clicked < 5:
            time.sleep(0.02)
        # The reply's delay and the pause after the toast both lie between the click and the close.
        self.assertGreater(time.time() - clicked, period(300 + 700))
        self.assertEqual(self.lines(action, "builtin plugin:window|close"), ["builtin plugin:window|close from shell allowed"])

        self.set_replies({"list_tools": ok(TOOLS), "connect_tool": ok(None)})
        self.open("drift/index.html?tool=codex", "!document.getElementById('drift-force').disabled")
        action = self.mark()
        self.driver.click("#drift-force")
        self.assertEqual(self.until("(%s).toast" % DRIFT_STATE), ["ok", "Codex CLI re-wired."])
        self.assertEqual(self.wait_line(action, "close requested"), ["close requested shell"])

        # The close button closes at once.
        action = self.mark()
        self.driver.click("#drift-cancel")
        self.wait_line(action, "close requested")
        self.assertEqual(self.lines(action, "builtin plugin:window|close"), ["builtin plugin:window|close from shell allowed"])

    def test_both_sizes_keep_the_buttons_in_the_window(self):
        inside = """(() => Array.from(document.querySelectorAll('.drift-foot button')).map((b) => {
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return [b.textContent, r.right <= innerWidth && r.bottom <= innerHeight && r.top >= 0 && (hit === b || b.contains(hit))];
        }))()"""
        mark, _ = self.open_drift("?tool=cursor", {"list_tools": ok(TOOLS)})
        self.assertEqual(self.value(inside), [["Keep my edits", True], ["Show me the diff", True], ["Apply Ravo's version", True]])
        self.assertEqual(self.value(DRIFT_FIT), [True, True, True])
        self.assertEqual(self.value("[document.body.offsetWidth, document.body.offsetHeight, document.body.dataset.state, "
                                    "document.documentElement.scrollHeight <= innerHeight]"), [480, 460, "compact", True])
        self.screenshot("drift")

        self.driver.click("#drift-toggle-diff")
        self.until("document.body.offsetWidth === 560 && document.body.offsetHeight === 500")
        self.assertEqual(self.value("[document.body.dataset.state, document.getElementById('drift-toggle-diff').textContent]"),
                         ["expanded", "Hide diff"])
        # The page asks the shell for the larger window, and gets it.
        self.assertEqual(self.lines(mark, "builtin plugin:window|set_size"), ["builtin plugin:window|set_size from shell allowed"])
        self.until("innerWidth === 560 && innerHeight === 500")
        self.assertEqual(self.value(inside), [["Keep my edits", True], ["Hide diff", True], ["Apply Ravo's version", True]])
        self.screenshot("drift-expanded")
        self.assertEqual(self.value(DRIFT_FIT), [True, True, True])
        self.driver.click("#drift-toggle-diff")
        self.until("document.body.offsetWidth === 480 && document.getElementById('drift-toggle-diff').textContent === 'Show me the diff'")
        self.until("innerWidth === 480")
        self.assertEqual(self.value(DRIFT_FIT), [True, True, True])
        self.assertEqual(len(self.lines(mark, "builtin plugin:window|set_size")), 2)


# Both cards lie inside the drift body, which has nothing to scroll sideways.
DRIFT_FIT = """(() => {
  const body = document.getElementById('drift-body');
  const box = body.getBoundingClientRect();
  const inside = (e) => { const r = e.getBoundingClientRect(); return r.left >= box.left && r.right <= box.right - 1; };
  const panes = Array.from(document.querySelectorAll('.drift-pane'));
  return [panes.length === 2 && panes.every(inside), body.scrollWidth <= body.clientWidth,
          Array.from(document.querySelectorAll('.drift-placeholder')).every((p) => p.scrollWidth <= p.clientWidth)];
})()"""

INSPECTOR = """(() => {
  const $ = (id) => document.getElementById(id);
  const all = (sel) => Array.from(document.querySelectorAll(sel));
  return {
    tabs: all('.inspector-tab').map((t) => t.dataset.tab + ':' + t.getAttribute('aria-selected')),
    panels: all('.inspector-tab-panel').filter((p) => !p.hidden).map((p) => p.dataset.tab),
    status: $('status-line').textContent,
    live: [$('live-toggle').checked, document.querySelector('.live-dot').dataset.state],
    list: all('#activity-list > *').map((r) => r.classList.contains('activity-row')
      ? [r.dataset.id, r.getAttribute('aria-selected'), r.className,
         Array.from(r.children).map((c) => c.className.split(' ')[0] + '=' + c.textContent)]
      : r.textContent),
    detail: $('detail-pane').textContent,
    detailLines: all('#detail-pane .detail-li').map((l) => [l.querySelector('.detail-key').textContent, l.querySelector('.detail-val').textContent]),
    picked: all('#detail-pane .candidate-pill-picked').map((p) => p.textContent),
    banner: ($('detail-pane').querySelector('.detail-banner') || {}).textContent || null,
    meta: all('#detail-pane .detail-meta span').map((s) => s.textContent),
    errorLine: ($('detail-pane').querySelector('.detail-error-line') || {}).textContent || null,
    spend: ['spend-today-usd', 'spend-today-count', 'spend-today-savings', 'spend-month-usd', 'spend-month-count',
            'spend-month-savings'].map((id) => $(id).textContent),
    bars: all('#spend-bars .bar-row').map((r) => [r.querySelector('.bar-label').textContent, r.querySelector('.bar-fill').style.width,
      r.querySelector('.bar-sub').textContent]),
    barsText: $('spend-bars').textContent,
    pie: [$('pie-count').textContent, $('pie').style.background],
    bytier: all('#bytier-list .bytier-row').map((r) => Array.from(r.children).slice(1).map((c) => c.textContent)),
    bytierText: $('bytier-list').textContent,
    counter: $('pane-counter').textContent,
  };
})()"""


class InspectorTests(PagesTestCase):
    def setUp(self):
        self.resize(820, 560)

    def open_inspector(self, replies, page="inspector/index.html"):
        self.set_replies(replies)
        mark = self.mark()
        self.open(page, "document.getElementById('status-line') && document.getElementById('status-line').textContent"
                        ".startsWith('Last refresh:') && document.getElementById('live-toggle').checked")
        return mark

    def state(self):
        return self.value(INSPECTOR)

    def refresh_until(self, condition):
        self.driver.click("#activity-refresh")
        return self.until("(() => { const s = %s; return (%s) && s; })()" % (INSPECTOR, condition))

    def test_tabs_and_their_panels(self):
        mark = self.open_inspector(INSPECTOR_REPLIES)
        s = self.state()
        self.assertEqual((s["tabs"], s["panels"], s["live"]),
                         (["activity:true", "spend:false", "by-tier:false"], ["activity"], [True, "on"]))
        self.assertRegex(s["status"], r"^Last refresh: \d\d:\d\d:\d\d$")
        self.assertEqual(self.calls(mark, "list_activity")[0], {"limit": 50})
        self.assertEqual(s["list"][0], ["req-1", "false", "activity-row", [
            "activity-ts=21:30:05", "activity-tool=codex", "activity-arrow=→", "activity-model=claude-sonnet-4-6",
            "activity-cost=$0.0042", "activity-latency=812ms", "activity-chevron=▸"]])
        self.assertEqual([(r[0], r[2]) for r in s["list"][1:]],
                         [("req-2", "activity-row"), ("req-3", "activity-row activity-row-error"),
                          ("req-4", "activity-row activity-row-error")])
        self.assertEqual(s["list"][3][3][1:6:4], ["activity-tool=zed", "activity-latency=—"])
        self.assertEqual(s["counter"], "$1.75 today")
        self.screenshot("inspector")

        self.driver.click('.inspector-tab[data-tab="spend"]')
        s = self.state()
        self.assertEqual((s["tabs"], s["panels"]), (["activity:false", "spend:true", "by-tier:false"], ["spend"]))
        self.assertEqual(s["spend"], ["$1.75", "1,247", "+$3.10", "$41.30", "30,211", "\u2212$0.02"])
        self.assertEqual(s["bars"], [
            ["ravo-standard (Daily Driver)", "37.5%", "300 req · $0.90 · 24%"],
            ["ravo-reasoning (Deep Thought)", "12.5%", "100 req · $0.50 · 8%"],
            ["ravo-fast (Express Lane)", "100%", "800 req · $0.30 · 64%"],
            ["pinned-claude-sonnet-4-6 (Locked)", "6.3%", "47 req · $0.05 · 4%"],
        ])
        self.screenshot("inspector-spend")

        self.driver.click('.inspector-tab[data-tab="by-tier"]')
        s = self.state()
        self.assertEqual((s["tabs"], s["panels"]), (["activity:false", "spend:false", "by-tier:true"], ["by-tier"]))
        self.assertEqual(s["pie"][0], "1,247")
        self.assertIn("conic-gradient", s["pie"][1])
        self.assertEqual(s["bytier"], [
            ["ravo-fast (Express Lane)", "800 req", "$0.30", "64.0%"],
            ["ravo-standard (Daily Driver)", "300 req", "$0.90", "24.0%"],
            ["ravo-reasoning (Deep Thought)", "100 req", "$0.50", "8.0%"],
            ["pinned-claude-sonnet-4-6 (Locked)", "47 req", "$0.05", "4.0%"],
        ])
        self.screenshot("inspector-by-tier")
        self.resize(720, 480)
        self.screenshot("inspector-by-tier-min")

        # No traffic today: both charts say so while the cards keep their figures.
        quiet = dict(SPEND, today_count=0)
        self.set_replies(dict(INSPECTOR_REPLIES, get_spend=ok(quiet)))
        s = self.refresh_until("s.pie[0] === '0'")
        self.assertEqual((s["bytierText"], s["pie"][1]), ("No traffic yet today.", "var(--elevated)"))
        self.driver.click('.inspector-tab[data-tab="spend"]')
        s = self.state()
        self.assertEqual((s["barsText"], s["spend"][0]), ("No traffic yet today.", "$1.75"))

    def test_refresh_names_the_parts_that_failed(self):
        self.open_inspector(INSPECTOR_REPLIES)
        self.js("document.querySelector('.activity-row').click(); done(null);")
        cases = [
            ("spend fails", {"get_spend": DAEMON_DOWN}, "Last refresh: partial (spend: daemon unreachable)"),
            ("all three fail", {"list_activity": fail({"code": "busy", "message": ""}), "get_spend": fail("refused"),
                                "list_tiers": fail(None)},
             "Last refresh: partial (activity: busy; spend: refused; tiers: unknown)"),
        ]
        for name, failing, status in cases:
            with self.subTest(name):
                self.set_replies(dict(INSPECTOR_REPLIES, **failing))
                s = self.refresh_until("s.status === %s" % json.dumps(status))
                # The rows, the figures and the selection stay.
                self.assertEqual([r[0] for r in s["list"]], ["req-1", "req-2", "req-3", "req-4"])
                self.assertEqual(s["list"][0][1], "true")
                self.assertEqual(s["counter"], "$1.75 today")
        self.set_replies(INSPECTOR_REPLIES)
        s = self.refresh_until("!s.status.includes('partial')")
        self.assertRegex(s["status"], r"^Last refresh: \d\d:\d\d:\d\d$")

        # A first visit with the daemon down shows the empty states.
        self.set_replies({k: DAEMON_DOWN for k in INSPECTOR_REPLIES})
        self.driver.go("inspector/index.html")
        s = self.until("(() => { const s = %s; return s.status.includes('partial') && s; })()" % INSPECTOR)
        self.assertEqual(s["status"], "Last refresh: partial (activity: daemon unreachable; spend: daemon unreachable; "
                                      "tiers: daemon unreachable)")
        self.assertEqual(s["list"], ["No routing activity yet. Send a request through a wired tool and it will show up here."])
        self.assertEqual(s["spend"], ["$0.00", "0", "+$0.00", "$0.00", "0", "+$0.00"])

    def test_what_each_load_shows_is_seen(self):
        """The activity list and the spend bars as the user sees them: their
        notes on a first visit with the daemon down, the rows once a load
        succeeds, and the rows kept when a later load fails."""
        parts = SEEN + """const list = seenParts({row: '#activity-list .activity-row', note: '#activity-list .activity-empty'});
document.querySelector('.inspector-tab[data-tab=spend]').click();
const spend = seenParts({bar: '#spend-bars .bar-row', none: '#spend-bars .chart-empty', list: '#activity-list'});
document.querySelector('.inspector-tab[data-tab=activity]').click();
done(Object.assign(list, {bar: spend.bar, none: spend.none, listBehindTab: spend.list}));"""
        down = {k: DAEMON_DOWN for k in INSPECTOR_REPLIES}
        rows = {"row": True, "note": False, "bar": True, "none": False, "listBehindTab": False}
        # (replies, what the status line must say once the load is done, what is seen)
        steps = [
            (down, "partial (activity: daemon unreachable; spend: daemon unreachable; tiers: daemon unreachable)",
             {"row": False, "note": True, "bar": False, "none": True, "listBehindTab": False}),
            (INSPECTOR_REPLIES, None, rows),
            (down, "partial (activity: daemon unreachable; spend: daemon unreachable; tiers: daemon unreachable)", rows),
        ]
        for n, (replies, status, seen) in enumerate(steps):
            with self.subTest(load=n + 1):
                done = ("s.status.includes(%s)" % json.dumps(status) if status else "!s.status.includes('partial')")
                if n == 0:
                    self.set_replies(replies)
                    self.open("inspector/index.html", "(() => { const s = %s; return %s; })()" % (INSPECTOR, done))
                else:
                    self.set_replies(replies)
                    self.refresh_until(done)
                self.assertEqual(self.js(parts), seen)

    def test_detail_pane(self):
        mark = self.open_inspector(INSPECTOR_REPLIES)
        self.assertEqual(self.state()["detail"], "Select a request on the left to see why Ravo picked the model it did.")
        self.driver.click('.activity-row[data-id="req-1"]')
        s = self.until("(() => { const s = %s; return s.banner && s; })()" % INSPECTOR)
        self.assertEqual(self.calls(mark, "get_activity_detail"), [{"id": "req-1"}])
        self.assertEqual(s["banner"], "21:30:05codex→claude-sonnet-4-6")
        self.assertEqual(s["detailLines"], [
            ["Classified as", "code_edit (confidence 0.00)"],
            ["Tier selected", "ravo-standard (Daily Driver)"],
            ["Engines applied", "classifier, budget"],
            ["Candidates considered", "gpt-5-mini, claude-sonnet-4-6"],
            ["Picked", "claude-sonnet-4-6 (cost $0.0042)"],
            ["Cost vs flagship (claude-opus-4 @ $0.04)", "saved $0.04"],
        ])
        self.assertEqual((s["picked"], s["meta"], s["errorLine"]),
                         (["claude-sonnet-4-6"], ["tokens 1201→300", "status 200", "latency 812ms"], None))
        self.assertEqual(s["list"][0][1:3], ["true", "activity-row activity-row-selected"])
        self.screenshot("inspector-detail")

        # Another shape: no confidence, no engines, a pricier choice, a pinned tier, a failed request.
        other = detail(ACTIVITY[3], classifier_confidence=None, engines_applied=[], candidates_considered=[],
                       cost_vs_flagship_usd=-0.25, baseline_flagship_model="", rationale="")
        other["entry"] = dict(ACTIVITY[3], error_message="not found upstream", tokens_in=None)
        self.set_replies(dict(INSPECTOR_REPLIES, get_activity_detail=ok(other)))
        self.driver.click('.activity-row[data-id="req-4"]')
        s = self.until("(() => { const s = %s; return s.banner && s.banner.includes('zed') && s; })()" % INSPECTOR)
        self.assertEqual(s["detailLines"], [
            ["Classified as", "code_edit"], ["Tier selected", "pinned-claude-sonnet-4-6 (Locked)"],
            ["Picked", "claude-sonnet-4-6 (cost $0.00)"], ["Cost vs flagship (flagship baseline)", "cost $0.25 more"]])
        self.assertEqual((s["meta"], s["errorLine"]), (["tokens —→300", "status 404", "latency —ms"], "not found upstream"))
        self.assertNotIn("Rationale", s["detail"])

        # A failed detail, and choosing the same row again sends nothing.
        self.set_replies(dict(INSPECTOR_REPLIES, get_activity_detail=fail({"code": "tool_not_found", "message": "no such request"})))
        self.driver.click('.activity-row[data-id="req-2"]')
        self.assertEqual(self.until("(() => { const s = %s; return s.detail.startsWith('Failed') && s.detail; })()" % INSPECTOR),
                         "Failed to load: no such request")
        before = len(self.calls(mark, "get_activity_detail"))
        self.driver.click('.activity-row[data-id="req-2"]')
        time.sleep(0.3)
        self.assertEqual(len(self.calls(mark, "get_activity_detail")), before)

        # A slow answer for a row no longer chosen is dropped.
        self.set_replies(dict(INSPECTOR_REPLIES, get_activity_detail=ok(detail(ACTIVITY[0]), hold=True)))
        self.driver.click('.activity-row[data-id="req-1"]')
        self.assertEqual(self.state()["detail"], "Loading detail…")
        self.set_replies(dict(INSPECTOR_REPLIES, get_activity_detail=ok(detail(ACTIVITY[2]))))
        self.driver.click('.activity-row[data-id="req-3"]')
        self.until("(() => { const s = %s; return s.banner && s.banner.includes('aider'); })()" % INSPECTOR)
        self.driver.release("get_activity_detail")
        s = self.state()
        self.assertEqual((s["banner"], s["errorLine"]), ("21:30:05aider→o3", "upstream unavailable"))
        self.assertEqual([r[0] for r in s["list"] if r[1] == "true"], ["req-3"])

        # The chosen request drops out of the last 50: the selection clears.
        self.set_replies(dict(INSPECTOR_REPLIES, list_activity=ok(ACTIVITY[:2])))
        s = self.refresh_until("s.list.length === 2")
        self.assertEqual(s["detail"], "Select a request on the left to see why Ravo picked the model it did.")
        self.assertEqual([r[1] for r in s["list"]], ["false", "false"])

    def test_row_arrow_and_error_boundary(self):
        entries = [entry(1, "codex", "model-a", "ravo-fast", 0.1, 10, code=399),
                   entry(2, "cursor", None, "ravo-fast", 0.1, 10, code=400),
                   entry(3, "aider", "", "ravo-fast", 0.1, 10, code=0)]
        self.open_inspector(dict(INSPECTOR_REPLIES, list_activity=ok(entries)))
        rows = self.value("""Array.from(document.querySelectorAll('.activity-row')).map((r) => {
          const drawn = r.querySelector('.activity-arrow'), model = r.querySelector('.activity-model').getBoundingClientRect();
          const arrow = drawn && drawn.getClientRects().length > 0 ? drawn : null;
          const a = arrow ? arrow.getBoundingClientRect() : null;
          return [r.className, arrow !== null, r.querySelector('.activity-model').textContent,
                  a ? [Math.round(model.left - a.right), Math.abs((a.top + a.bottom) - (model.top + model.bottom)) < 4] : null];
        })""")
        # The arrow leads straight to its model on the same line, and stands nowhere without one.
        self.assertEqual([r[:3] for r in rows], [["activity-row", True, "model-a"],
                                                 ["activity-row activity-row-error", False, "—"],
                                                 ["activity-row", False, "—"]])
        gap, same_line = rows[0][3]
        self.assertTrue(0 <= gap <= 12 and same_line, rows[0])

    def test_activity_push_follows_live(self):
        mark = self.open_inspector(INSPECTOR_REPLIES)
        push = "nativeBridge.invoke('harness_emit', {event: 'ravo://activity-pushed', payload: {}}).then(() => " \
               "setTimeout(() => done(null), 300));"
        self.driver.click(".live-pill")
        self.assertEqual(self.state()["live"], [False, "off"])
        quiet = self.mark()
        self.js(push)
        self.assertEqual(self.calls(quiet, "list_activity"), [], "a push while Live is off fetches nothing")
        self.driver.click(".live-pill")
        pushed = self.mark()
        self.wait_calls(pushed, "list_activity", 1, lambda: self.js(push), timeout=1)
        self.assertEqual(self.calls(pushed, "list_activity")[0], {"limit": 50})

    def test_ctrl_r_refreshes_and_a_plain_r_does_not(self):
        self.open_inspector(INSPECTOR_REPLIES)
        self.driver.click(".live-pill")  # Live off: no poll comes in between
        plain = self.mark()
        self.press("r")
        self.js("setTimeout(() => done(null), 300);")
        self.assertEqual(self.calls(plain, "list_activity"), [], "a plain R refreshed")
        ctrl = self.mark()
        self.wait_calls(ctrl, "list_activity", 1, lambda: self.press(CONTROL, "r"))

    def writes_of_a_refresh(self, until="true"):
        """The DOM writes of refreshes run with the Refresh button, until one
        ends (it sets its footer dot) with `until` true: one line per mutation
        record, "<type> <target>" with the target's id or class."""
        return self.js(r"""
const name = (n) => {
  const e = n.nodeType === 1 ? n : n.parentElement;
  return (n.nodeType === 1 ? '' : '#text in ') + (e.id ? '#' + e.id : '.' + String(e.className).split(' ')[0]);
};
const records = [];
const observer = new MutationObserver((seen) => records.push(...seen));
observer.observe(document.documentElement, {subtree: true, childList: true, attributes: true, characterData: true});
const beat = () => new Promise((resolve) => {
  const toggle = DOMTokenList.prototype.toggle;
  const dot = document.querySelector('.footer-dot').classList;
  DOMTokenList.prototype.toggle = function (...args) {
    if (this === dot) {
      DOMTokenList.prototype.toggle = toggle;
      setTimeout(resolve, 0);  // the rest of the refresh runs in the same task
    }
    return toggle.apply(this, args);
  };
});
(async () => {
  // The harness takes up new replies within a moment, not at once.
  for (const end = Date.now() + 5000; Date.now() < end;) {
    const beaten = beat();
    document.getElementById('activity-refresh').click();
    await beaten;
    if (%s) break;
  }
  records.push(...observer.takeRecords());
  const writes = records.map((r) => [r.type, name(r.target), r.attributeName,
    Array.from(r.addedNodes).map(name), r.removedNodes.length]);
  observer.disconnect();
  done(writes);
})();""" % until)

    def test_a_refresh_writes_only_what_changed(self):
        self.open_inspector(INSPECTOR_REPLIES)
        self.driver.click(".live-pill")  # only the refreshes the test runs
        self.until("document.querySelector('.live-dot').dataset.state === 'off'")
        # The status line carries the time of the refresh: the one write an
        # unchanged refresh makes, on every tab.
        status = [["childList", "#status-line", None, ["#text in #status-line"], 1]]
        for tab in ["activity", "spend", "by-tier"]:
            self.driver.click('.inspector-tab[data-tab="%s"]' % tab)
            writes = self.writes_of_a_refresh()
            self.assertEqual([w for w in writes if w != status[0]], [], tab)

        # Live traffic: one new request and a new total. The new row goes in
        # above the others, the oldest past the limit goes, the counter changes.
        self.driver.click('.inspector-tab[data-tab="activity"]')
        new = entry(9, "codex", "gpt-5-mini", "ravo-fast", 0.02, 120)
        self.set_replies(dict(INSPECTOR_REPLIES, list_activity=ok([new] + ACTIVITY[:3]),
                              get_spend=ok(dict(SPEND, today_usd=1.7742))))
        writes = self.writes_of_a_refresh("document.querySelector('.activity-row[data-id=\"req-9\"]')")
        self.assertEqual(sorted(w for w in writes if w != status[0]), sorted([
            ["childList", "#activity-list", None, [".activity-row"], 0],
            ["childList", "#activity-list", None, [], 1],
            ["childList", "#pane-counter", None, ["#text in #pane-counter"], 1],
        ]))
        rows = self.value("Array.from(document.querySelectorAll('.activity-row')).map((r) => r.dataset.id)")
        self.assertEqual(rows, ["req-9", "req-1", "req-2", "req-3"])
        self.assertEqual(self.text("pane-counter"), "$1.77 today")

    def test_live_polling_and_keys(self):
        poll = period(3000)
        before = time.time()
        mark = self.open_inspector(INSPECTOR_REPLIES)
        loaded = self.mark()
        self.wait_calls(loaded, "list_activity", 1, timeout=poll + 8)
        taken = time.time() - before
        self.assertTrue(poll <= taken < 1.8 * poll, "one timed refresh 3 s after the first: %.2f s, poll %.2f s"
                        % (taken, poll))
        self.assertEqual(len(self.lines(mark, "builtin plugin:event|listen")), 1)
        self.driver.click(".live-pill")
        self.assertEqual(self.state()["live"], [False, "off"])
        quiet = self.mark()
        time.sleep(1.2 * poll)
        self.assertEqual(self.calls(quiet, "list_activity"), [])
        before = time.time()
        self.driver.click(".live-pill")
        self.assertEqual(self.state()["live"], [True, "on"])
        self.wait_calls(quiet, "list_activity", 1, timeout=poll + 8)
        taken = time.time() - before
        self.assertTrue(poll <= taken < 1.8 * poll, "a refresh 3 s after live is back on: %.2f s" % taken)

        self.js("window.__samePage = true; done(null);")
        keyed = self.mark()
        self.wait_calls(keyed, "list_activity", 1, lambda: self.press(CONTROL, "r"), timeout=1.5)
        self.assertTrue(self.value("window.__samePage === true"))

        self.press(ESCAPE)
        self.wait_line(keyed, "close requested")
        self.assertEqual(self.lines(keyed, "builtin plugin:window|close"), ["builtin plugin:window|close from shell allowed"])

    def test_in_the_shell_escape_closes_the_sheet_first(self):
        self.resize(960, 680)
        self.set_menu(menu(keyed=False, email=None))
        try:
            mark = self.open_inspector(INSPECTOR_REPLIES, "shell/index.html?view=activity")
            self.until("!document.getElementById('sheet-scrim').hidden")
            self.press(ESCAPE)
            self.until("document.getElementById('sheet-scrim').hidden")
            time.sleep(0.3)
            self.assertEqual(self.lines(mark, "builtin plugin:window|close"), [])
            self.press(ESCAPE)
            self.assertEqual(self.wait_line(mark, "close requested"), ["close requested shell"])
        finally:
            self.set_menu(menu())

        # Leaving the view ends its polling and its subscription; coming back opens on Activity with live on.
        leaving = self.mark()
        self.js("window.__ravoShell.navigate('tools'); done(null);")
        self.assertEqual(self.wait_line(leaving, "builtin plugin:event|unlisten"), ["builtin plugin:event|unlisten from shell allowed"])
        left = self.mark()
        time.sleep(period(3000) * 1.2)
        self.assertEqual(self.calls(left, "list_activity"), [])
        self.js("window.__ravoShell.navigate('activity'); done(null);")
        s = self.until("(() => { const s = %s; return s.live[0] && s; })()" % INSPECTOR)
        self.assertEqual((s["tabs"][0], s["panels"]), ("activity:true", ["activity"]))

        # Leaving while the first refresh is on its way starts no timer once it lands.
        self.set_replies(dict(INSPECTOR_REPLIES, list_activity=ok(ACTIVITY, hold=True)))
        self.js("window.__ravoShell.navigate('tools'); done(null);")
        self.until("document.getElementById('ct-status-line')")
        leaving = self.mark()
        self.js("window.__ravoShell.navigate('activity'); done(null);")
        self.wait_line(leaving, "held list_activity")
        self.js("window.__ravoShell.navigate('tools'); done(null);")
        self.until("document.getElementById('ct-status-line')")
        self.driver.release("list_activity")
        left = self.mark()
        time.sleep(period(3000) * 1.2)
        self.assertEqual(self.calls(left, "list_activity"), [])


class ShellAndInjectionTests(PagesTestCase):
    def test_views_in_the_shell(self):
        self.set_replies(dict(INSPECTOR_REPLIES, list_tools=ok(TOOLS)))
        self.open("shell/index.html", "document.querySelectorAll('#ct-tbody .ct-row').length === 7")
        layout = self.value("""[document.documentElement.dataset.os,
          getComputedStyle(document.querySelector('.chrome')).paddingLeft,
          document.getElementById('ct-main').scrollWidth <= document.getElementById('ct-main').clientWidth]""")
        self.assertEqual(layout, ["linux", "16px", True])
        self.screenshot("tools-shell")
        self.resize(820, 560)
        self.assertTrue(self.value("document.getElementById('ct-main').scrollWidth <= document.getElementById('ct-main').clientWidth"))
        self.screenshot("tools-shell-min")
        self.resize(960, 680)
        self.js("window.__ravoShell.navigate('activity'); done(null);")
        self.until("document.querySelectorAll('.activity-row').length === 4")
        self.driver.click('.activity-row[data-id="req-1"]')
        self.until("document.querySelector('#detail-pane .detail-banner')")
        self.screenshot("activity-shell")
        self.open("connected-tools/index.html", "document.querySelectorAll('#ct-tbody .ct-row').length === 7")
        self.assertEqual(self.value("getComputedStyle(document.querySelector('.lights')).display"), "flex")
        self.screenshot("connected-tools")
        record = self.record()
        self.assertEqual(record["violations"], [])

    def test_daemon_text_is_text(self):
        both = IMG + SCRIPT
        tools = [
            {"descriptor": {"id": SCRIPT, "name": IMG, "version": SCRIPT, "config_path": "/home/ann/" + both, "extra_paths": []},
             "id": SCRIPT, "status": IMG, "receipt": None},
            {"descriptor": {"id": "x", "name": SCRIPT, "version": None, "config_path": "/x", "extra_paths": []},
             "id": both, "status": "drifted", "receipt": {"tool": "x", "managed_hash": both, "config_path": both,
                                                          "backup_dir": "/b", "proxy_base": "p", "installed_at": IMG}},
        ]
        evil = {"code": SCRIPT, "message": IMG}
        trap = """(() => {
          const roots = Array.from(document.querySelectorAll('.view-root, .ct-confirm-overlay, #detail-pane'));
          return {pwned: window.__pwned === undefined ? null : window.__pwned,
                  markup: roots.reduce((n, r) => n + r.querySelectorAll('img, script').length, 0),
                  text: document.body.textContent};
        })()"""
        # Tools: names, versions, paths, statuses, ids, the toast and the confirmation.
        self.set_replies({"list_tools": ok(tools), "connect_tool": fail(evil)})
        self.open("connected-tools/index.html", "document.querySelectorAll('#ct-tbody .ct-row').length === 2")
        self.js("document.querySelector('.ct-btn-refresh').click(); done(null);")
        self.until("!document.getElementById('ct-toast').hidden")
        self.js("document.querySelector('.ct-btn-disconnect').click(); done(null);")
        self.until("document.querySelector('.ct-confirm-overlay')")
        seen = self.value(trap)
        self.assertEqual((seen["pwned"], seen["markup"]), (None, 0))
        for typed in (IMG, SCRIPT, "~/" + both, " v" + SCRIPT, "Refresh failed: %s: %s" % (SCRIPT, IMG),
                      "Disconnect %s from Ravo?" % SCRIPT):
            self.assertIn(typed, seen["text"])
        self.assertEqual(self.value("Array.from(document.querySelectorAll('.ct-row')).map((r) => r.dataset.id)"), [both, SCRIPT])
        self.press(ESCAPE)

        # Drift: the tool id from the address, the name, receipt fields and the refusal hint.
        self.resize(480, 460)
        self.set_replies({"list_tools": ok(tools), "connect_tool": fail({"code": "drift", "message": IMG})})
        self.open("drift/index.html?tool=" + urllib_quote(both), "document.querySelector('.drift-pane')")
        self.driver.click("#drift-force")
        self.until("!document.getElementById('drift-toast').hidden")
        seen = self.value(trap)
        self.assertEqual((seen["pwned"], seen["markup"]), (None, 0))
        for typed in ("Your %s config moved" % SCRIPT, both, "ravo remove %s && ravo add %s" % (both, both)):
            self.assertIn(typed, seen["text"])

        # Inspector: tools, models, tiers and their labels, the detail's texts, the status line.
        self.resize(820, 560)
        entries = [entry(1, IMG, SCRIPT, IMG, 0.1, 5), entry(2, SCRIPT, IMG, "ravo-fast", 0.2, 6)]
        spend = dict(SPEND, by_tier_today=[{"tier": SCRIPT, "count": 3, "spend_usd": 0.1, "fraction": 1}])
        evil_detail = detail(entries[0], classifier_category=IMG, engines_applied=[SCRIPT], candidates_considered=[IMG, SCRIPT],
                             rationale=both, baseline_flagship_model=SCRIPT)
        evil_detail["entry"] = dict(entries[0], error_message=IMG)
        self.set_replies({"list_activity": ok(entries), "get_spend": ok(spend), "get_activity_detail": ok(evil_detail),
                          "list_tiers": fail({"code": "internal", "message": IMG}),
                          })
        self.open("inspector/index.html", "document.querySelectorAll('.activity-row').length === 2")
        self.driver.click(".activity-row")
        self.until("document.querySelector('.detail-banner')")
        texts = [self.value(trap)]
        for tab in ("spend", "by-tier"):
            self.driver.click('.inspector-tab[data-tab="%s"]' % tab)
            texts.append(self.value(trap))
        for seen in texts:
            self.assertEqual((seen["pwned"], seen["markup"]), (None, 0))
        shown = "".join(seen["text"] for seen in texts)
        for typed in ("partial (tiers: %s)" % IMG, "%s (confidence 0.00)" % IMG, "Cost vs flagship (%s @ $0.14)" % SCRIPT,
                      both, SCRIPT + " (cost $0.10)", "3 req"):
            self.assertIn(typed, shown)
        self.assertEqual(self.record()["violations"], [])


# What a toast may not lie over, and where it lies.
TOAST_PLACE = """(() => {
  const toast = Array.from(document.querySelectorAll('.toast')).find((t) => !t.hidden);
  if (!toast) return null;
  const t = toast.getBoundingClientRect();
  // The part of an element its scrolling ancestors let show.
  const shown = (e) => {
    let r = e.getBoundingClientRect();
    r = {left: r.left, top: r.top, right: r.right, bottom: r.bottom};
    for (let a = e.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflow === 'visible') continue;
      const c = a.getBoundingClientRect();
      r = {left: Math.max(r.left, c.left), top: Math.max(r.top, c.top), right: Math.min(r.right, c.right),
           bottom: Math.min(r.bottom, c.bottom)};
    }
    return r;
  };
  const covered = Array.from(document.querySelectorAll(
    'button, input, select, textarea, a[href], label, [role=button], [role=tab], [tabindex]')).filter((c) => {
    if (toast.contains(c) || getComputedStyle(c).visibility === 'hidden') return false;
    const r = shown(c);
    return r.right > r.left && r.bottom > r.top && r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
  }).map((c) => c.id || c.className || c.tagName);
  return {text: toast.textContent, covered,
          inside: t.left >= 0 && t.top >= 0 && t.right <= innerWidth && t.bottom <= innerHeight};
})()"""

# When the page's toast was first shown and then hidden, and the pages' time scale.
TOAST_CLOCK = """
window.__toastClock = {shown: null, hidden: null, scale: 0};
import('../time-scale.js').then((m) => { window.__toastClock.scale = m.scaled(1000) / 1000; });
new MutationObserver(() => {
  const toast = document.querySelector('.toast');
  const clock = window.__toastClock;
  if (!toast.hidden && clock.shown === null) clock.shown = performance.now();
  if (toast.hidden && clock.shown !== null && clock.hidden === null) clock.hidden = performance.now();
}).observe(document.body, {subtree: true, attributes: true, attributeFilter: ['hidden']});
"""

# The window's page holds only a host; the view's markup, from view.html, is in it.
MOTION = """
const [selector, property, pseudo] = %s || [null, null, null];
const want = %d;
const node = selector && document.querySelector(selector);
const seen = new Set();
(async () => {
  for (const end = Date.now() + (want ? 5000 : 1200); Date.now() < end && (!want || seen.size < want);) {
    if (node) seen.add(getComputedStyle(node, pseudo)[property]);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const running = document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => a.animationName || a.transitionProperty || a.constructor.name);
  const stepped = Boolean(node && node.style.getPropertyValue('--pulse'));
  done({values: Array.from(seen), running, stepped});
})();
"""

# From now on, every timer callback the page runs is logged: which timer it
# was, when it ran, and the pulse's `--pulse` if the callback drew a new one.
PULSE_WAKES = """
const node = document.querySelector(%s);
const observer = new MutationObserver(() => {});
observer.observe(node, {attributes: true, attributeFilter: ['style']});
const timers = new Map();
const wakes = window.__pulseWakes = [];
const logged = (fn) => function (...args) {
  observer.takeRecords();
  const start = performance.now();
  fn.apply(this, args);
  const drawn = observer.takeRecords().length > 0;
  if (!timers.has(fn)) timers.set(fn, timers.size);
  wakes.push({timer: timers.get(fn), start, end: performance.now(),
              value: drawn ? node.style.getPropertyValue('--pulse') : null});
};
for (const name of ['setTimeout', 'setInterval']) {
  const plain = window[name];
  window[name] = (fn, ...rest) => plain.call(window, typeof fn === 'function' ? logged(fn) : fn, ...rest);
}
done(null);
"""

# The wakes logged until the pulse drew each of its `steps` at least twice
# (or 10 s went by), with the pages' time scale.
PULSE_WAKES_SEEN = """
const steps = %d;
import('../time-scale.js').then(({scaled}) => {
  const end = Date.now() + 10000;
  const tick = () => {
    const drawn = window.__pulseWakes.filter((w) => w.value !== null);
    if ((new Set(drawn.map((w) => w.value)).size >= steps && drawn.length >= 2 * steps) || Date.now() > end)
      done({wakes: window.__pulseWakes, scale: scaled(1000) / 1000});
    else setTimeout(tick, 50);
  };
  tick();
});
"""

MARKUP_ONCE = """
const ids = (html) => new Set(Array.from(new DOMParser().parseFromString(html, 'text/html').querySelectorAll('[id]'), (e) => e.id));
Promise.all([fetch(location.href), fetch('view.html')].map((r) => r.then((reply) => reply.text()))).then(([page, view]) => {
  const own = ids(page);
  done({hosted: document.querySelector('[data-view-host] > .view-root') !== null,
        twice: Array.from(ids(view)).filter((id) => own.has(id))});
});
"""

# The frame a frameless window draws itself.
FRAME = """(() => {
  const body = getComputedStyle(document.body);
  const probe = document.createElement('i');
  probe.style.color = 'var(--border)';
  document.body.append(probe);
  const border = getComputedStyle(probe).color;
  probe.remove();
  const r = document.body.getBoundingClientRect();
  const meta = document.querySelector('meta[name=color-scheme]');
  return {edges: ['Top', 'Right', 'Bottom', 'Left'].map((e) => body['border' + e + 'Width'] + ' ' +
                  (body['border' + e + 'Color'] === border ? 'border colour' : body['border' + e + 'Color'])),
          fills: [r.left, r.top, Math.round(r.right), Math.round(r.bottom)].join(' ') === [0, 0, innerWidth, innerHeight].join(' '),
          scheme: [getComputedStyle(document.documentElement).colorScheme, meta ? meta.content : null]};
})()"""


class EveryPageTests(PagesTestCase):
    """What every page shares: its frame, its colour scheme, where its toast goes, and a look at its smallest size."""

    # page, its smallest window, ready, a click or key that brings a toast (or None)
    WINDOWS = [
        ("connected-tools/index.html", (820, 560), "document.querySelectorAll('.ct-row').length === 7",
         "document.getElementById('ct-refresh-all').click();", 4500),
        ("inspector/index.html", (720, 480), "document.querySelectorAll('.activity-row').length === 4", None, None),
        ("logs/index.html", (720, 480), "document.querySelectorAll('.logs-line').length === 2",
         "const s = document.getElementById('logs-search'); s.value = 'zzz'; s.dispatchEvent(new Event('input'));"
         "document.getElementById('logs-copy').click();", 2500),
        ("diagnostics/index.html", (600, 400), "!document.getElementById('health-body').hidden",
         "document.querySelector('.diag-tab[data-tab=routing]').click(); document.getElementById('rt-preview').click();", 4500),
        ("settings/index.html", (460, 380), "document.getElementById('cost-cap')",
         "document.getElementById('cost-cap').value = '-1'; document.querySelector('#cost-cap ~ button').click();", 3200),
        ("drift/index.html?tool=cursor", (480, 460), "!document.getElementById('drift-force').disabled",
         "document.getElementById('drift-force').click();", 2500),
        ("wizard/index.html", (540, 560), "document.querySelector('[data-screen=found]:not([hidden])')", None, None),
    ]
    REPLIES = dict(INSPECTOR_REPLIES, list_tools=ok(TOOLS),
                   tail_logs=ok({"lines": [{"ts": "2026-12-21T16:00:00Z", "level": "INFO", "message": "up"},
                                           {"ts": "2026-12-21T16:00:01Z", "level": "WARN", "message": "slow"}],
                                 "truncated": False}),
                   get_diagnostics=ok({"daemon_uptime_secs": 60, "upstream_reachable": True, "upstream_latency_ms": 9,
                                       "upstream_tls_valid": True, "tools_health": [], "recent_errors": [],
                                       "generated_at": "2026-12-21T16:00:00Z"}),
                   daemon_status=ok(menu()["status"]), launch_agent_status=ok("Unsupported"),
                   detect_tools=ok([{"id": "codex", "name": "Codex CLI", "config_path": "/home/ann/.codex/config.toml"}]),
                   get_api_key_status=ok({"configured": False, "key_tail": None}),
                   connect_tool=fail({"code": "internal", "message": "busy"}))

    def test_windows_of_their_own(self):
        for page, size, ready, toast, lifetime in self.WINDOWS:
            with self.subTest(page):
                self.resize(*size)
                self.set_replies(self.REPLIES)
                self.open(page, ready)
                self.assertEqual(self.js(MARKUP_ONCE), {"hosted": True, "twice": []})
                frame = self.value(FRAME)
                self.assertEqual(frame["edges"], ["1px border colour"] * 4)
                self.assertTrue(frame["fills"])
                self.assertEqual(frame["scheme"], ["dark", "dark"])
                name = "min-" + page.split("/")[0]
                self.screenshot(name)
                if lifetime:
                    if page.startswith("connected-tools"):
                        self.set_replies(dict(self.REPLIES, list_tools=DAEMON_DOWN))
                    self.js(TOAST_CLOCK + toast + " done(null);")
                    place = self.until(TOAST_PLACE)
                    self.assertEqual((place["covered"], place["inside"]), ([], True), place["text"])
                    self.screenshot(name + "-toast")
                    self.assert_lifetime(lifetime)
                self.assertEqual(self.record()["violations"], [])

    def assert_lifetime(self, lifetime):
        """The shown toast goes after its lifetime (through the pages' time scale), not before."""
        scale = self.until("window.__toastClock.scale")
        shown, hidden = self.until("window.__toastClock.hidden !== null && [window.__toastClock.shown, window.__toastClock.hidden]",
                                   timeout_ms=int(lifetime * scale * 3) + 4000)
        self.assertGreaterEqual(hidden - shown, lifetime * scale - 20)

    # What pulses on each page (a view of the shell, or a window of its own),
    # and the style the engine draws it with.
    PULSES = {"shell/index.html": (".route-mark .route-node-b", "opacity", None),
              "inspector/index.html": (".live-dot", "opacity", "::after"),
              "logs/index.html": (".logs-tail-dot", "boxShadow", None)}

    def motion(self, pulse, distinct):
        """Samples the pulse's drawn style every 50 ms until it took `distinct`
        values (or for 1.2 s when it must stand still); with the animations the
        engine runs and whether the pulse's node carries a step."""
        return self.js(MOTION % (json.dumps(pulse), distinct))

    def test_nothing_animates_at_rest_and_pulses_step_only_in_a_focused_window(self):
        screen = x11.Display()
        self.addCleanup(screen.set_focus, screen.input_focus())
        focus = screen.only_window()
        for page, size, ready, _, _ in [("shell/index.html", (960, 680), "document.body.classList.contains('is-live')",
                                         None, None)] + self.WINDOWS:
            pulse = self.PULSES.get(page)
            with self.subTest(page):
                screen.set_focus(focus)
                self.resize(*size)
                self.set_replies(self.REPLIES)
                self.open(page, ready)
                self.until("!document.documentElement.classList.contains('at-rest')")
                focused = self.motion(pulse, 3 if pulse else 0)
                self.assertEqual(focused["running"], [])
                if pulse:
                    self.assertGreaterEqual(len(focused["values"]), 3, focused)
                screen.set_focus()
                self.until("document.documentElement.classList.contains('at-rest')")
                resting = self.motion(pulse, 0)
                self.assertEqual((resting["running"], resting["stepped"]), ([], False), resting)
                if pulse:
                    self.assertEqual(len(resting["values"]), 1, resting)

    # Each pulse's own look: the node that carries its step, its cycle (ms at
    # a time scale of 1) and the frames it is drawn in over the cycle.
    STEPPED = [("shell/index.html", "document.body.classList.contains('is-live')", ".route-mark", 2400, 4),
               ("inspector/index.html", WINDOWS[1][2], ".live-dot", 1800, 6),
               ("logs/index.html", WINDOWS[2][2], ".logs-tail-dot", 1600, 5)]

    def test_each_pulse_draws_its_own_steps_on_the_page_clock_and_wakes_only_for_them(self):
        screen = x11.Display()
        self.addCleanup(screen.set_focus, screen.input_focus())
        focus = screen.only_window()
        for page, ready, selector, cycle, steps in self.STEPPED:
            with self.subTest(page):
                screen.set_focus(focus)
                self.set_replies(self.REPLIES)
                self.open(page, ready)
                self.js(PULSE_WAKES % json.dumps(selector))
                # Out of focus and back: the pulse starts again on the timers logged from now.
                screen.set_focus()
                self.until("document.documentElement.classList.contains('at-rest')")
                screen.set_focus(focus)
                self.until("!document.documentElement.classList.contains('at-rest')")
                seen = self.js(PULSE_WAKES_SEEN % steps)
                frame = cycle * seen["scale"] / steps
                step_at = lambda t: int(t % (frame * steps) // frame)
                drawn = [w for w in seen["wakes"] if w["value"] is not None]
                pulse_timers = {w["timer"] for w in drawn}
                self.assertTrue(drawn, "the pulse never stepped")
                idle = [w for w in seen["wakes"] if w["timer"] in pulse_timers and w["value"] is None]
                self.assertEqual(idle, [], "the pulse's timer woke with no new frame to draw")
                for wake in drawn:
                    share = float(wake["value"]) * steps
                    self.assertAlmostEqual(share, round(share), 6, "%s is none of the %d steps" % (wake["value"], steps))
                    self.assertIn(round(share), {step_at(wake["start"]), step_at(wake["end"])},
                                  "%s drawn at %.1f ms, in frame %d of %.1f ms" %
                                  (wake["value"], wake["start"], step_at(wake["start"]), frame))
                self.assertEqual({round(float(w["value"]) * steps) for w in drawn}, set(range(steps)))

    def test_a_toast_shown_again_lives_from_then(self):
        self.resize(460, 380)
        self.set_replies(self.REPLIES)
        self.open("settings/index.html", "document.getElementById('cost-cap')")
        save = "document.getElementById('cost-cap').value = '-1'; document.querySelector('#cost-cap ~ button').click();"
        self.js(TOAST_CLOCK + save + " done(null);")
        scale = self.until("window.__toastClock.scale")
        # Again at half its life: it now stays a whole lifetime from the second showing.
        again = self.js("setTimeout(() => { %s done(performance.now()); }, %d);" % (save, 1600 * scale))
        shown, hidden = self.until("window.__toastClock.hidden !== null && [window.__toastClock.shown, window.__toastClock.hidden]",
                                   timeout_ms=int(3200 * scale * 4) + 4000)
        self.assertGreaterEqual(hidden - again, 3200 * scale - 20)
        self.assertGreaterEqual(hidden - shown, 4800 * scale - 20)

    def test_views_in_the_shell_at_the_smallest_size(self):
        self.set_replies(self.REPLIES)
        self.resize(820, 560)
        views = [("tools", "document.querySelectorAll('.ct-row').length === 7", "document.getElementById('ct-refresh-all').click();"),
                 ("activity", "document.querySelectorAll('.activity-row').length === 4", None),
                 ("logs", "document.querySelectorAll('.logs-line').length === 2",
                  "const s = document.getElementById('logs-search'); s.value = 'zzz'; s.dispatchEvent(new Event('input'));"
                  "document.getElementById('logs-copy').click();"),
                 ("diagnostics", "!document.getElementById('health-body').hidden",
                  "document.querySelector('.diag-tab[data-tab=routing]').click(); document.getElementById('rt-preview').click();"),
                 ("settings", "document.getElementById('cost-cap')",
                  "document.getElementById('cost-cap').value = '-1'; document.querySelector('#cost-cap ~ button').click();")]
        for view, ready, toast in views:
            with self.subTest(view):
                self.set_replies(self.REPLIES)
                self.open("shell/index.html?view=" + view, ready)
                self.assertEqual(self.value("getComputedStyle(document.body).borderTopWidth"), "0px",
                                 "the shell's window has the desktop's frame")
                self.screenshot("min-shell-" + view)
                if toast:
                    if view == "tools":
                        self.set_replies(dict(self.REPLIES, list_tools=DAEMON_DOWN))
                    self.js(toast + " done(null);")
                    place = self.until(TOAST_PLACE)
                    self.assertEqual((place["covered"], place["inside"]), ([], True), place["text"])
                    self.screenshot("min-shell-%s-toast" % view)


def urllib_quote(text):
    from urllib.parse import quote
    return quote(text, safe="")


if __name__ == "__main__":
    HARNESS = os.path.realpath(sys.argv.pop(1))
    # An optional directory for the screenshots; test names may follow.
    SHOTS = os.path.realpath(sys.argv.pop(1)) if len(sys.argv) > 1 and os.sep in sys.argv[1] else \
        os.path.join(os.path.dirname(os.path.dirname(HARNESS)), "screenshots")
    unittest.main(verbosity=2)
