"""An installed ravo-desktop with no ravo-daemon beside it, started on a fresh
home with nothing on the daemon port: one warning naming the missing file,
the offline menu, no daemon started and nothing of the daemon's written.

Usage (inside tests/support/desktop_sandbox.sh): installed_app.py RAVO_DESKTOP"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import desktop_session as ds  # noqa: E402


def main(app):
    with ds.Session(app, None) as s:
        if s.api.listening():
            sys.exit("FAIL: something already listens on the daemon port")
        s.start_app()
        missing = ds.log_line("WARN", "ravo_desktop", "bundled ravo-daemon not found; daemon will not start")
        line = s.log.wait_for(missing, 20)
        expected = "path=" + os.path.join(os.path.dirname(app), "ravo-daemon")
        if not line.endswith(expected):
            sys.exit("FAIL: the warning names another file: " + line)
        s.tray.wait(lambda entries: entries == ds.offline_menu(), 20, "offline menu")
        problems = []
        if len(s.log.matching(missing)) != 1:
            problems.append("the warning is not logged once")
        if s.log.matching("started bundled ravo-daemon"):
            problems.append("a daemon was started")
        if s.api.listening():
            problems.append("something listens on the daemon port")
        written = [name for name in ("socket-token", "manifest.json", "daemon.log")
                   if os.path.exists(os.path.join(s.home, ".ravo", name))]
        if written:
            problems.append("daemon files written: %s" % ", ".join(written))
        if s.app.poll() is not None:
            problems.append("the application ended")
        if problems:
            sys.exit("FAIL: %s\napplication output:\n%s" % ("; ".join(problems), s.log.text()))
        print("the installed application without a daemon shows the offline menu")


if __name__ == "__main__":
    main(os.path.realpath(sys.argv[1]))
