"""A StatusNotifierWatcher that accepts every item and prints each
registration as "registered <sender> <path>" on its standard output.
With --refuse N it answers the first N registrations with an error and
prints "refused <sender> <path>" for each: icons the tray host never took in."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, refusals):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.refusals = refusals

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        if self.refusals:
            self.refusals -= 1
            print("refused", sender, path, flush=True)
            raise dbus.exceptions.DBusException("not now", name="org.freedesktop.DBus.Error.Failed")
        self.items.append(sender + path)
        print("registered", sender, path, flush=True)
        self.StatusNotifierItemRegistered(sender + path)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    args = sys.argv[1:]
    watcher = Watcher(bus, int(args[args.index("--refuse") + 1]) if "--refuse" in args else 0)
    name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
    print("watching", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
