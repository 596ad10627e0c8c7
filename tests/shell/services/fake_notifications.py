"""A notification server that appends each Notify call to a file as one JSON
line and answers with ids from 42 on. Prints "serving" once it owns its name."""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.next_id = 42

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        call = {"app_name": str(app_name), "replaces_id": int(replaces_id), "icon": str(icon),
                "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                "hints": sorted(str(k) for k in hints), "timeout": int(timeout)}
        strings = {str(k): str(v) for k, v in hints.items() if isinstance(v, dbus.String)}
        if strings:
            call["string_hints"] = strings
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(call, ensure_ascii=False) + "\n")
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return os.environ.get("FAKE_NOTIFICATION_CAPS", "body").split(",")

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "test", "1", "1.2")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, sys.argv[1])
    name = dbus.service.BusName(IFACE, bus)
    print("serving", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
