"""Pages of the fixture application in the real engine, driven by WebKitWebDriver.

Usage: page_tests.py FIXTURE_APP  (run inside Xvfb and a private session bus).
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from process_tree import web_processes  # noqa: E402
from webdriver import launch, wait_name_released  # noqa: E402

# Its single-instance name on the bus is free again once a primary is gone.
FIXTURE_NAME = "com.ravo-labs.fixture.SingleInstance"

APP = None


class Output:
    """Collects a process's standard output lines as they come."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, prefix, timeout=15, since=0, suffix=""):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                found = [l for l in self.lines[since:] if l.startswith(prefix) and l.endswith(suffix)]
                if found:
                    return found[0]
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no line %r in output:\n%s" % (prefix, "\n".join(self.lines)))
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(self.lines)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def since(self, mark):
        with self.cond:
            return self.lines[mark:]


SETTLE = """
const settle = (p) => p.then((v) => ({resolved: v}), (e) => ({rejected: e}));
"""


class PageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.log = tempfile.TemporaryFile()
        cls.driver_process, cls.driver = launch(cls.log)
        cls.driver.start(APP, ["--automation"], "com.ravo-labs.fixture")

    @classmethod
    def tearDownClass(cls):
        cls.driver.end()
        cls.driver_process.terminate()
        cls.driver_process.wait(10)

    def test_invoke_replies(self):
        self.driver.go("index.html")
        result = self.driver.run(SETTLE + """
Promise.all([
  settle(nativeBridge.invoke('echo', {toolId: 'codex', n: [1, 2]})),
  settle(nativeBridge.invoke('noop')),
  settle(nativeBridge.invoke('reject_object', {})),
  settle(nativeBridge.invoke('reject_text', {})),
  settle(nativeBridge.invoke('forget', {})),
  settle(nativeBridge.invoke('from_thread', {later: true})),
  settle(nativeBridge.invoke('no_such_command', {})),
  settle(nativeBridge.core.invoke('echo', {low: 1})),
  settle(nativeBridge.app.getVersion()),
]).then(done);
""")
        self.assertEqual(result, [
            {"resolved": {"toolId": "codex", "n": [1, 2]}},
            {"resolved": None},
            {"rejected": {"code": "internal", "message": "boom"}},
            {"rejected": "plain refusal"},
            {"rejected": "command forget ended without a reply"},
            {"resolved": {"later": True}},
            {"rejected": "command no_such_command not found"},
            {"resolved": {"low": 1}},
            {"resolved": "0.2.5-test"},
        ])

    def test_events_reach_listeners_until_unlisten(self):
        self.driver.go("index.html")
        result = self.driver.run(SETTLE + """
const seen = [];
nativeBridge.listen('fixture://ping', (e) => seen.push([e.event, e.payload])).then(async (unlisten) => {
  await nativeBridge.invoke('emit', {n: 1});
  await new Promise((r) => setTimeout(r, 200));
  await unlisten();
  await nativeBridge.invoke('emit', {n: 2});
  await new Promise((r) => setTimeout(r, 200));
  const forged = await settle(nativeBridge.invoke('plugin:event|emit', {event: 'x', payload: 1}));
  done({seen, forged});
});
""")
        self.assertEqual(result["seen"], [["fixture://ping", {"n": 1}]])
        self.assertIn("not available to pages", result["forged"]["rejected"])

    def test_inline_scripts_run_only_by_listed_hash(self):
        self.driver.go("csp.html")
        listed = self.driver.run("done([document.documentElement.dataset.listed || null, "
                                 "document.documentElement.dataset.unlisted || null])")
        self.assertEqual(listed, ["ran", None])
        # index.html lists no hash: its policy's 'unsafe-inline' must not admit the inline script.
        self.driver.go("index.html")
        unlisted = self.driver.run("done([document.documentElement.dataset.external || null, "
                                   "document.documentElement.dataset.unlisted || null])")
        self.assertEqual(unlisted, ["ran", None])

    def test_frame_cannot_invoke(self):
        self.driver.go("frame.html")
        report = self.driver.run("""
const frame = document.getElementById('inner');
const poll = () => {
  const report = frame.contentDocument && frame.contentDocument.documentElement.dataset.report;
  if (report) done(report); else setTimeout(poll, 50);
};
poll();
""")
        self.assertIn("refused", report)
        self.assertNotIn('{"from":"frame"}', self.app_output())

    def test_builtin_refused_by_capability(self):
        self.driver.go("index.html")
        result = self.driver.run(SETTLE + """
Promise.all([
  settle(nativeBridge.invoke('plugin:window|hide', {})),
  settle(nativeBridge.invoke('plugin:window|no_such_op', {})),
]).then(done);
""")
        self.assertEqual(result, [
            {"rejected": "plugin:window|hide not allowed on window `main`"},
            {"rejected": "command plugin:window|no_such_op not found"},
        ])

    def test_navigation_stays_in_the_application(self):
        self.driver.go("index.html")
        href = self.driver.run("""
const a = document.createElement('a');
a.href = 'https://example.com/page'; a.textContent = 'out'; a.id = 'out';
document.body.appendChild(a);
done(location.href);
""")
        element = self.driver.call("POST", "/session/%s/element" % self.driver.session,
                                   {"using": "css selector", "value": "#out"})
        key = next(iter(element.values()))
        self.driver.call("POST", "/session/%s/element/%s/click" % (self.driver.session, key), {})
        deadline = time.time() + 5
        while "browser https://example.com/page" not in self.app_output() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("browser https://example.com/page", self.app_output())
        self.assertEqual(self.driver.run("done(location.href)"), href)
    def test_hostile_calls_are_rejected_and_the_app_answers(self):
        """Every built-in, and application commands, with arguments no page of
        ours sends: each call is rejected, and the next call is answered."""
        self.driver.go("index.html")
        failures = self.driver.run(SETTLE + r"""
const deep = (n) => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };
const huge = 'x'.repeat(4 << 20);
const bytes = new Uint8Array([0xff, 0xfe, 0x00, 0x7b]);
const hostile = [
  ['huge number', {x: 1e20}], ['negative', {x: -1}], ['fractional', {x: 0.5}], ['text for a number', {x: '1'}],
  ['deep', {x: deep(5000)}], ['huge', {x: huge}], ['not UTF-8', {'\ud800': '\udfff'}], ['unknown key', {unknown: true}],
  ['a number', 42], ['an array', [1]], ['bytes', bytes],
];
const subscription = [
  ['huge id', {event: 'x', id: 1e20}], ['huger id', {event: 'x', id: 1e300}], ['negative id', {event: 'x', id: -1}],
  ['fractional id', {event: 'x', id: 1.5}], ['id as text', {event: 'x', id: '1'}], ['id as object', {event: 'x', id: {}}],
  ['event as number', {event: 5, id: 1}], ['event not UTF-8', {event: 'x\ud800', id: 1}],
  ['deep event', {event: deep(5000), id: 1}], ['huge event', {event: huge + '?', id: 1}],
  ['unknown key', {event: 'x', id: 1, extra: true}], ['no id', {event: 'x'}], ['a number', 7], ['bytes', bytes],
];
const commands = [
  'plugin:window|close', 'plugin:window|hide', 'plugin:window|show', 'plugin:window|set_focus',
  'plugin:window|minimize', 'plugin:window|maximize', 'plugin:window|unmaximize', 'plugin:window|toggle_maximize',
  'plugin:window|internal_toggle_maximize', 'plugin:window|start_dragging', 'plugin:app|version',
  'plugin:deep-link|get_current', 'plugin:event|emit', 'plugin:event|emit_to', 'no_such_command',
].map((c) => [c, hostile]).concat([
  ['plugin:event|listen', subscription], ['plugin:event|unlisten', subscription],
  // An application command that hands its arguments to the shell's event check.
  ['emit', [['deep', deep(5000)], ['deep member', {x: deep(5000)}]]],
]);
(async () => {
  const failures = [];
  for (const [command, cases] of commands) {
    for (const [name, args] of cases) {
      const result = await settle(nativeBridge.invoke(command, args));
      const next = await settle(nativeBridge.app.getVersion());
      // " failed" is the text of an exception caught on the way: the call
      // must be refused by reading its arguments.
      if (typeof result.rejected !== 'string' || / failed(:|$)/.test(result.rejected) ||
          next.resolved !== '0.2.5-test')
        failures.push([command, name, result, next]);
    }
  }
  done(failures);
})();
""")
        self.assertEqual(failures, [])
        self.assertEqual(self.driver.run("done(document.visibilityState)"), "visible")

    def app_output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")


class SingleInstanceTests(unittest.TestCase):
    def test_second_start_hands_over_and_exits_0(self):
        first = subprocess.Popen([APP], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = Output(first.stdout)
        try:
            out.wait_for("ready")
            with tempfile.TemporaryDirectory() as cwd:
                started = time.time()
                second = subprocess.run([APP, "RAVO://auth?token=t1&state=s1"], cwd=cwd,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
                self.assertEqual(second.returncode, 0, second.stdout.decode())
                self.assertNotIn(b"ready", second.stdout)
                self.assertLess(time.time() - started, 10)
                line = out.wait_for("second-instance")
                self.assertEqual(line, "second-instance cwd=%s arg=%s arg=RAVO://auth?token=t1&state=s1"
                                 % (os.path.realpath(cwd), APP))
                self.assertEqual(out.wait_for("deep-link"), 'deep-link ["ravo://auth?token=t1&state=s1"]')
            # Two arguments: handed over, but no link forwarded.
            subprocess.run([APP, "ravo://auth?token=t2", "extra"], timeout=20, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            out.wait_for("second-instance cwd=%s arg=%s arg=ravo://auth?token=t2 arg=extra" % (os.getcwd(), APP))
            self.assertNotIn("t2", "\n".join(l for l in out.lines if l.startswith("deep-link")))
        finally:
            first.terminate()
            first.wait(10)
            wait_name_released(FIXTURE_NAME)

    def test_a_hook_that_throws_in_a_signal_handler_is_logged(self):
        first = subprocess.Popen([APP], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = Output(first.stdout)
        try:
            out.wait_for("ready")
            subprocess.run([APP, "--throw"], timeout=20, check=True, stdout=subprocess.DEVNULL)
            subprocess.run([APP, "ravo://auth?after=throw"], timeout=20, check=True, stdout=subprocess.DEVNULL)
            out.wait_for('deep-link ["ravo://auth?after=throw"]')
            # Hand-overs are handled in turn, so the warning came before.
            self.assertIn("signal command-line failed: fixture hook threw", out.text())
        finally:
            first.terminate()
            first.wait(10)
            wait_name_released(FIXTURE_NAME)
        self.assertEqual(first.returncode, -15)

    def test_failing_setup_exits_101(self):
        env = dict(os.environ, FIXTURE_FAIL_SETUP="1")
        run = subprocess.run([APP], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(run.returncode, 101)
        self.assertIn(b"Failed to setup app: error encountered during setup hook: fixture asked to fail", run.stderr)


WINDOWS = ["main", "second", "third"]
REFUSED_KEY = '1"the command bridge refused a message it did not issue"'


# Every near miss of the view's key `key` in a message to the handler, posted
# as a page's own script would: each row's reply text, or what the post threw.
NEAR_MISSES = """
const key = %(key)s, other = %(other)s;
const changed = (i) => key.slice(0, i) + (key[i] === '0' ? '1' : '0') + key.slice(i + 1);
const post = window.webkit.messageHandlers.nativeBridge.postMessage.bind(window.webkit.messageHandlers.nativeBridge);
const rows = [
  ['the key itself', [key, 'noop', '{}']],
  ['changed at the start', [changed(0), 'noop', '{}']],
  ['changed in the middle', [changed(key.length >> 1), 'noop', '{}']],
  ['changed at the end', [changed(key.length - 1), 'noop', '{}']],
  ['one shorter', [key.slice(0, -1), 'noop', '{}']],
  ['its first 16 characters', [key.slice(0, 16), 'noop', '{}']],
  ['one longer', [key + '0', 'noop', '{}']],
  ['followed by a NUL', [key + '\\u0000', 'noop', '{}']],
  ['followed by a NUL and more', [key + '\\u0000' + key, 'noop', '{}']],
  ['in capitals', [key.toUpperCase(), 'noop', '{}']],
  ['empty', ['', 'noop', '{}']],
  ['undefined', [undefined, 'noop', '{}']],
  ['left out', ['noop', '{}']],
  ['a hole', [, 'noop', '{}']],
  ['a number', [42, 'noop', '{}']],
  ['null', [null, 'noop', '{}']],
  ['an object', [{}, 'noop', '{}']],
  ['an object holding it', [{key}, 'noop', '{}']],
  ['an array holding it', [[key], 'noop', '{}']],
  ['a String object', [new String(key), 'noop', '{}']],
  ['true', [true, 'noop', '{}']],
  ['false', [false, 'noop', '{}']],
  ['its bytes', [new TextEncoder().encode(key), 'noop', '{}']],
  ["another window's key", [other, 'noop', '{}']],
  ['no envelope', 'noop'],
  ['an object envelope', {0: key, 1: 'noop', 2: '{}', length: 3}],
  ['an empty envelope', []],
];
(async () => {
  const replies = {};
  for (const [name, message] of rows) {
    try {
      replies[name] = await post(message);
    } catch (e) {
      replies[name] = 'threw ' + String(e && e.message || e);
    }
  }
  done(replies);
})();
"""


class SharedProcessTests(unittest.TestCase):
    """Three windows of the fixture: one web process serves them all, each
    bridge still takes only its own view's key, and when the process ends the
    end is reported once and every window loads its page again."""

    maxDiff = None

    env = dict(os.environ, FIXTURE_WINDOWS=" ".join(WINDOWS[1:]))

    @staticmethod
    def keys(lines):
        return dict(l.split(" ")[1::2] for l in lines if l.startswith("window "))

    def drive(self):
        """The fixture under the driver: the driver's process, its log (the
        fixture's output), the driver and each window's key."""
        log = tempfile.TemporaryFile()
        driver_process, driver = launch(log, env=self.env)
        self.addCleanup(driver_process.wait, 10)
        self.addCleanup(driver_process.terminate)
        driver.start(APP, ["--automation"], "com.ravo-labs.fixture")
        self.addCleanup(driver.end)
        log.seek(0)
        lines = log.read().decode("utf-8", "replace").splitlines()
        keys = self.keys(lines)
        self.assertEqual(sorted(keys), sorted(WINDOWS), lines)
        return driver_process, log, driver, keys

    def test_each_bridge_refuses_another_windows_key(self):
        driver_process, log, driver, keys = self.drive()
        self.assertEqual(len(set(keys.values())), 3, "each window has a key of its own")
        self.assertEqual(len(web_processes(driver_process.pid)), 1)

        handles = driver.call("GET", "/session/%s/window/handles" % driver.session)
        self.assertEqual(len(handles), 3)
        seen = {}
        for handle in handles:
            driver.call("POST", "/session/%s/window" % driver.session, {"handle": handle})
            result = driver.run("""
const post = (key) => window.webkit.messageHandlers.nativeBridge.postMessage([key, 'noop', '{}']);
const keys = %s;
Promise.all(Object.values(keys).map(post)).then((replies) => done({
  label: nativeBridge.currentWindow().label,
  replies: Object.fromEntries(Object.keys(keys).map((w, i) => [w, replies[i]])),
}));
""" % json.dumps(keys))
            seen[result["label"]] = result["replies"]
        expected = {own: {w: "0null" if w == own else REFUSED_KEY for w in WINDOWS} for own in WINDOWS}
        self.assertEqual(seen, expected)
        # Each accepted call reached the dispatcher once, from its own window.
        log.seek(0)
        invoked = [l for l in log.read().decode("utf-8", "replace").splitlines() if l.startswith("invoke noop")]
        self.assertEqual(sorted(invoked), ["invoke noop from " + w for w in WINDOWS])

    def test_each_bridge_takes_its_own_key_whole_and_nothing_near_it(self):
        """Messages posted to the handler straight from a page's script world,
        the main frame's and a subframe's, with every near miss of the view's
        key: each is refused before any command runs; the key itself passes."""
        _, log, driver, keys = self.drive()
        driver.go("frame.html")
        self.assertEqual(driver.run("done(nativeBridge.currentWindow().label)"), "main")
        table = NEAR_MISSES % {"key": json.dumps(keys["main"]), "other": json.dumps(keys["second"])}
        main = driver.run(table)
        self.assertEqual(main.pop("the key itself"), "0null")
        # The frame is of the same origin: the key is all that keeps it out.
        driver.call("POST", "/session/%s/frame" % driver.session, {"id": 0})
        self.assertEqual(driver.run("done([window.top !== window, typeof window.nativeBridge])"), [True, "undefined"])
        frame = driver.run(table.replace("['the key itself', [key, 'noop', '{}']],", ""))
        for world, replies in (("main frame", main), ("subframe", frame)):
            self.assertEqual(replies, {name: REFUSED_KEY for name in replies}, world)
            self.assertEqual(len(replies), 26, world)
        # Only the message that carried the key reached the dispatcher.
        log.seek(0)
        invoked = [l for l in log.read().decode("utf-8", "replace").splitlines() if l.startswith("invoke ")]
        self.assertEqual(invoked, ["invoke noop from main"])

    def test_an_ended_web_process_is_reported_once_and_every_window_reloads(self):
        app = subprocess.Popen([APP], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(HostileLinkTests.end, app)
        out = Output(app.stdout)
        for label in WINDOWS:
            out.wait_for("loaded " + label)
        served = web_processes(app.pid)
        self.assertEqual(len(served), 1, out.text())
        mark = out.mark()
        os.kill(served[0], signal.SIGKILL)
        out.wait_for("web-process-ended crashed", since=mark)
        for label in WINDOWS:
            out.wait_for("loaded " + label, since=mark)
        after = out.since(mark)
        self.assertEqual([l for l in after if l.startswith("web-process-ended")], ["web-process-ended crashed"])
        self.assertEqual(sorted(l for l in after if l.startswith("loaded ")), ["loaded " + w for w in WINDOWS])
        again = web_processes(app.pid)
        self.assertEqual(len(again), 1, "the reloaded windows share one new process")
        self.assertNotEqual(again, served)


HUGE_LINK = "ravo://auth?token=" + "a" * 100000
REFUSED = "refused"
# (name, link, outcome): REFUSED, None (not a link: ignored) or the link the
# pages receive.
HOSTILE_LINKS = [
    ("empty", "", None),
    ("scheme only", "ravo:", "ravo:"),
    ("hostless, dot segments to //", "ravo:/.//", REFUSED),
    ("relative, dot segments to //", "ravo:a/..//b", REFUSED),
    ("dot segments under a host", "ravo://auth/a/../../b", "ravo://auth/b"),
    ("empty host and // path", "ravo:////evil", "ravo:////evil"),
    ("bad escape", "ravo://auth?token=%zz", REFUSED),
    ("lone percent", "ravo://auth/%", REFUSED),
    ("huge", HUGE_LINK, HUGE_LINK),
    ("huge, dot segments to //", "ravo:/" + "./" * 50000 + "/", REFUSED),
    ("not UTF-8", b"ravo://auth/\xff\xfe", REFUSED),
]


class HostileLinkTests(unittest.TestCase):
    """Links through each way one arrives: a first start, a second start and
    the desktop's handler of the scheme. The application refuses or ignores
    each one and goes on answering."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        root = cls.home.name
        cls.env = dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"),
                       XDG_CONFIG_HOME=os.path.join(root, "config"), FIXTURE_REGISTER_SCHEME="1")
        cls.alive = 0

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    def start(self, *args):
        process = subprocess.Popen([APP, *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.end, process)
        out = Output(process.stdout)
        out.wait_for("ready")
        return process, out

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.terminate()
        process.wait(10)
        wait_name_released(FIXTURE_NAME)

    def assert_answers(self, process, out, send):
        """A good link still arrives, so the hand-over and the pages work. The
        probe's hand-over line is the last it prints: awaited, nothing of the
        probe can land after the next link's mark and pass for that link's."""
        HostileLinkTests.alive += 1
        link = "ravo://auth?alive=%d" % HostileLinkTests.alive
        send(link)
        out.wait_for("deep-link " + json.dumps([link]))
        out.wait_for("second-instance ", suffix=" arg=" + link)
        self.assertIsNone(process.poll())

    def assert_outcome(self, name, link, outcome, lines):
        size = len(link if isinstance(link, bytes) else link.encode())
        refusals = [l for l in lines if "deep link of %d bytes refused" % size in l]
        arrived = [l for l in lines if l.startswith("deep-link ") and "?alive=" not in l]
        if outcome == REFUSED:
            self.assertEqual((len(refusals), arrived), (1, []), "%s: %s" % (name, lines))
        else:
            self.assertEqual(refusals, [], name)
            self.assertEqual(arrived, [] if outcome is None else ["deep-link " + json.dumps([outcome])], name)
        self.assertFalse([l for l in lines if "CRITICAL" in l], name)

    def hand_over(self, link):
        second = subprocess.run([APP, link], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=20)
        self.assertEqual(second.returncode, 0, second.stdout.decode("utf-8", "replace")[-2000:])

    def gio_open(self, link):
        return subprocess.run(["gio", "open", link], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=20).returncode

    def test_first_start(self):
        for name, link, outcome in HOSTILE_LINKS:
            process, out = self.start(link)
            self.assert_answers(process, out, self.hand_over)
            self.assert_outcome(name, link, outcome, out.since(0))
            self.end(process)
            self.assertEqual(process.returncode, -15, name)  # still running when asked to end

    def test_second_start(self):
        process, out = self.start()
        for name, link, outcome in HOSTILE_LINKS:
            mark = out.mark()
            self.hand_over(link)
            self.assert_answers(process, out, self.hand_over)
            self.assert_outcome(name, link, outcome, out.since(mark))

    def test_desktop_handler(self):
        process, out = self.start()
        out.wait_for("registered ")
        for name, link, outcome in HOSTILE_LINKS:
            mark = out.mark()
            # gio starts the handler and returns: its hand-over is awaited, so
            # the next link cannot overtake it. gio itself refuses some (to it
            # an empty argument is a file).
            if self.gio_open(link) == 0:
                out.wait_for("second-instance", since=mark)
            self.assert_answers(process, out, self.gio_open)
            self.assert_outcome(name, link, outcome, out.since(mark))


if __name__ == "__main__":
    APP = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
