"""Pages of the fixture application in the real engine, driven by WebKitWebDriver.

Usage: page_tests.py FIXTURE_APP  (run inside Xvfb and a private session bus).
"""
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from webdriver import launch  # noqa: E402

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

    def wait_for(self, prefix, timeout=15):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                found = [l for l in self.lines if l.startswith(prefix)]
                if found:
                    return found[0]
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no line %r in output:\n%s" % (prefix, "\n".join(self.lines)))
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


SETTLE = """
const settle = (p) => p.then((v) => ({resolved: v}), (e) => ({rejected: e}));
"""


class PageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.log = tempfile.TemporaryFile()
        cls.driver_process, cls.driver = launch(cls.log)
        cls.driver.start(APP, ["--automation"])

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

    def test_failing_setup_exits_101(self):
        env = dict(os.environ, FIXTURE_FAIL_SETUP="1")
        run = subprocess.run([APP], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(run.returncode, 101)
        self.assertIn(b"Failed to setup app: error encountered during setup hook: fixture asked to fail", run.stderr)


if __name__ == "__main__":
    APP = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
