"""A W3C WebDriver client over plain HTTP for WebKitWebDriver, which drives
our own executables' web views (they are started with --automation)."""
import base64
import json
import socket
import subprocess
import time
import urllib.error
import urllib.request

DRIVER = "/usr/bin/WebKitWebDriver"
BASE = "ravo-app://localhost/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None
        self.app_id = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return json.loads(reply.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError("webdriver %s %s: %s" % (method, path, e.read().decode()))

    def start(self, app, args, app_id=None):
        """Starts `app` under the driver. With its application id, `end` returns
        only once the app is gone, so a next session's start is never handed
        over to it as a second instance."""
        options = {"binary": app, "args": args}
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}})
        self.session = value["sessionId"]
        self.app_id = app_id

    def attach(self):
        """A session on the application the driver was launched to reach
        (`launch(target=...)`): it drives the application's first open window."""
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
        self.session = value["sessionId"]

    def go(self, page):
        self.call("POST", "/session/%s/url" % self.session, {"url": BASE + page})

    def run(self, script):
        """Runs an async script body; `done(value)` ends it."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self.call("POST", "/session/%s/execute/async" % self.session, {"script": wrapped, "args": []})

    def release(self, command, timeout=8):
        """Answers the pages harness's held calls of `command` once the page has
        made at least one; returns how many were answered."""
        deadline = time.time() + timeout
        while True:
            released = self.run("nativeBridge.invoke('harness_release', {command: %s}).then(done);" % json.dumps(command))
            if released or time.time() > deadline:
                if not released:
                    raise AssertionError("no call of %s was held" % command)
                return released
            time.sleep(0.02)

    def click(self, selector):
        element = self.call("POST", "/session/%s/element" % self.session, {"using": "css selector", "value": selector})
        key = next(iter(element.values()))
        self.call("POST", "/session/%s/element/%s/click" % (self.session, key), {})

    def screenshot(self, path):
        """Writes a PNG of the session's web view to `path`."""
        data = self.call("GET", "/session/%s/screenshot" % self.session)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def end(self):
        if self.session:
            try:
                self.call("DELETE", "/session/%s" % self.session)
            except Exception:
                pass
            self.session = None
        if self.app_id:
            wait_name_released(self.app_id + ".SingleInstance")
            self.app_id = None


def wait_name_released(name, timeout=60):
    """Returns once no one owns `name` on the session bus."""
    import dbus
    bus = dbus.SessionBus()
    deadline = time.time() + timeout
    while bus.name_has_owner(name):
        if time.time() > deadline:
            raise AssertionError("%s still owned %d s after its session ended" % (name, timeout))
        time.sleep(0.02)


def launch(log, env=None, target=None):
    """Starts WebKitWebDriver on a free port; returns (process, client) once it
    answers. With `target` ("127.0.0.1:PORT") it drives an application that is
    already running with --automation and WEBKIT_INSPECTOR_SERVER at that
    address, instead of starting one."""
    port = free_port()
    argv = [DRIVER, "--port=%d" % port] + (["--target=%s" % target] if target else [])
    process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env)
    driver = WebDriver(port)
    deadline = time.time() + 60
    while True:
        try:
            driver.call("GET", "/status")
            return process, driver
        except (OSError, AssertionError):
            if process.poll() is not None or time.time() > deadline:
                raise AssertionError("WebKitWebDriver never answered on port %d" % port)
            time.sleep(0.05)
