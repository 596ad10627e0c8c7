"""Runs tray_installs (bench/tray_bench.cpp) twice beside a tray host: first a
host that only registers the icon, so the figures are the menu edits' own;
then one that reads the menu as a panel does (the whole layout at start and
after every new layout), whose reads run on the application's GUI thread too.
Counts what the exported menu sent: new layouts (LayoutUpdated) and property
updates (ItemsPropertiesUpdated, sent only for items a host has read).

  tray_bench.py TRAY_INSTALLS [TOOLS...]

Run inside tests/support/desktop_sandbox.sh."""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from dbusmenu import Menu, Signals, menu_path  # noqa: E402

WATCHER = os.path.join(ROOT, "tests", "shell", "services", "fake_watcher.py")


def run(argv, reads):
    watcher = subprocess.Popen(["/usr/bin/python3", WATCHER], stdout=subprocess.PIPE, text=True)
    try:
        assert watcher.stdout.readline().startswith("watching")
        signals = Signals(None, menu_path("bench-tray"))
        bench = subprocess.Popen(argv)
        _, sender, _ = watcher.stdout.readline().split()
        menu, read = Menu(sender, menu_path("bench-tray")), 0
        while bench.poll() is None:
            layouts = signals.names().count("LayoutUpdated")
            if reads and (layouts > read or read == 0):
                try:
                    menu.layout()
                    read = max(layouts, 1)
                except Exception:  # the menu is not exported yet, or the program has ended
                    pass
            time.sleep(0.05)
        seen = signals.names()
        print("exported menu: %d new layouts (LayoutUpdated), %d property updates (ItemsPropertiesUpdated)"
              % (seen.count("LayoutUpdated"), seen.count("ItemsPropertiesUpdated")))
        return bench.returncode
    finally:
        watcher.terminate()
        watcher.wait(5)


def main():
    argv = [sys.argv[1]] + sys.argv[2:]
    print("-- menu edits alone (the host reads nothing)", flush=True)
    rc = run(argv, False)
    print("-- with a host that reads the whole layout after each new one", flush=True)
    return rc or run(argv + ["--host-reads"], True)


if __name__ == "__main__":
    sys.exit(main())
