"""Reads and clicks the probe's tray menu over D-Bus as a tray host does.
Run inside xvfb-run and a private dbus-run-session: tray_test.py <tray_probe>."""
import os
import queue
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from dbusmenu import Menu, Signals, by_label, entries, labels, layout_news, menu_path, sets_label  # noqa: E402

TRAY_ID = "probe-tray"
LOST_BUS = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"


def write_icon(path):
    """A 32 x 32 orange square as PNG."""
    row = b"\x00" + b"\xff\x6b\x35\xff" * 32
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 32, 32, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(row * 32)) + chunk(b"IEND", b""))


class Lines:
    """The lines a child prints, readable with a time-out."""
    def __init__(self, proc):
        self.q = queue.Queue()
        threading.Thread(target=self._pump, args=(proc.stdout,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.q.put(line.rstrip("\n"))

    def expect(self, wanted, timeout=10, anywhere=False):
        end = time.monotonic() + timeout
        seen = []
        while time.monotonic() < end:
            try:
                line = self.q.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            seen.append(line)
            if (wanted in line) if anywhere else line.startswith(wanted):
                return line
        raise AssertionError(f"no line {wanted!r}; saw {seen}")


def main():
    probe_exe = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="tray-test-")
    icon = os.path.join(tmp, "icon.png")
    write_icon(icon)
    env = dict(os.environ, NO_AT_BRIDGE="1")
    watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_watcher.py")],
                               stdout=subprocess.PIPE, text=True)
    probe = None
    try:
        watched = Lines(watcher)
        watched.expect("watching")
        probe = subprocess.Popen([probe_exe, TRAY_ID, icon], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, env=env)
        said = Lines(probe)
        sender = said.expect("ready ").split()[1]
        item_path = "/org/ayatana/NotificationItem/probe_tray"
        try:
            assert watched.expect("registered").split()[1:] == [sender, item_path]
        except AssertionError:
            # On a loaded machine the indicator library can lose the race for
            # its own bus connection at start and never register (the
            # application makes such an icon again); its objects are exported.
            said.expect(LOST_BUS, anywhere=True, timeout=1)

        item = dbus.SessionBus().get_object(sender, item_path)
        title = item.Get("org.kde.StatusNotifierItem", "Title", dbus_interface="org.freedesktop.DBus.Properties")
        assert title == "Ravo Probe", title
        tray = Menu(sender, menu_path(TRAY_ID))

        first = ["Ravo Router  \u22ef initializing", None, "Autopilot", "Express Lane",
                 "    Tier \u00b7 Autopilot \u25be", "Relabel", "\U0001F7E2 Replace menu", "Quit Ravo"]
        menu = tray.wait(lambda m: labels(m) == first, what="first menu")
        kinds = [(e[2], e[3], e[4]) for e in entries(menu)]
        assert kinds == [("standard", False, None), ("separator", True, None),
                         ("standard", True, 1), ("standard", True, 0),
                         ("standard", True, None), ("standard", True, None),
                         ("standard", True, None), ("standard", True, None)], kinds
        sub = by_label(menu, "    Tier \u00b7 Autopilot \u25be")[5]
        assert labels(sub) == ["snake_case_label", "Pinned\u2026"], labels(sub)
        # No mnemonics: every underscore is a literal one.
        assert entries(sub)[0][1] == "snake__case__label", entries(sub)[0][1]

        # A click reaches the handler with the item's id; check marks keep the
        # state the menu was built with.
        for label, item_id, state in [("Express Lane", "probe.check.off", 0),
                                      ("Autopilot", "probe.check.on", 1)]:
            tray.click(by_label(menu, label)[0])
            said.expect("clicked " + item_id)
            after = by_label(tray.layout(), label)
            assert after[4] == state, (label, after[4])
        tray.click(by_label(sub, "snake_case_label")[0])
        said.expect("clicked probe.sub.child")

        # The same items with new labels, enabled and check states, from a
        # worker thread: the items change in place, the layout stays.
        signals = Signals(sender, menu_path(TRAY_ID))
        revision, _ = tray.revision_and_layout()
        ids = [e[0] for e in entries(menu)]
        tray.click(by_label(menu, "Relabel")[0])
        said.expect("clicked probe.relabel")
        said.expect("relabelled")
        relabelled = ["Ravo Router   \u25cf ON", None, "Autopilot", "Express Lane",
                      "    Tier \u00b7 Autopilot \u25be", "Relabel", "\U0001F7E2 Replace menu", "Quit Ravo"]
        menu = tray.wait(lambda m: labels(m) == relabelled and entries(m)[0][3], what="relabelled menu")
        assert [(e[3], e[4]) for e in entries(menu)][:4] == [(True, None), (True, None), (True, 0), (True, 1)], \
            entries(menu)
        sub = by_label(menu, "    Tier \u00b7 Autopilot \u25be")[5]
        assert [(shown, e[4]) for shown, e in zip(labels(sub), entries(sub))] == [("renamed", None), ("Pinned\u2026", 1)]
        relabel = sets_label(ids[0], relabelled[0])
        signals.wait(relabel, what="the new header label as a property update")
        now, _ = tray.revision_and_layout()
        assert (now, [e[0] for e in entries(menu)]) == (revision, ids), (revision, now)
        # A click keeps the check state the new menu gave.
        tray.click(by_label(menu, "Express Lane")[0])
        said.expect("clicked probe.check.off")
        assert by_label(tray.layout(), "Express Lane")[4] == 1

        # Replaced whole from a worker thread: a new layout, the first since
        # the relabelling.
        tray.click(by_label(menu, "\U0001F7E2 Replace menu")[0])
        said.expect("clicked probe.replace")
        said.expect("replaced")
        offline = ["\u26a0 Ravo daemon offline", "Reconnecting\u2026", None, "Quit Ravo"]
        menu = tray.wait(lambda m: labels(m) == offline, what="replaced menu")
        replaced, _ = tray.revision_and_layout()
        seen = signals.wait(lambda member, args: member == "LayoutUpdated" and int(args[0]) >= replaced,
                            what="the replaced layout's LayoutUpdated")
        # The start-up's LayoutUpdated may come only now (sent once the
        # probe's loop is idle): a revision not past the one read before the
        # relabelling is old news. A change cut over turns may send several.
        news = layout_news(seen, revision)
        relabelled_at = next(i for i, (member, args) in enumerate(seen) if relabel(member, args))
        assert replaced > revision and news and relabelled_at < news[0], (revision, replaced, seen)
        tray.click(by_label(menu, "Quit Ravo")[0], ends_process=True)
        said.expect("clicked probe.quit")
        assert probe.wait(timeout=10) == 0
        print("tray test passed")
    finally:
        for p in (probe, watcher):
            if p and p.poll() is None:
                p.terminate()
                p.wait(timeout=10)


if __name__ == "__main__":
    main()
