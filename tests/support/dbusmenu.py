"""A tray's menu as a tray host reads and clicks it over com.canonical.dbusmenu
(python3-dbus, from /usr/bin/python3)."""
import os
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

IFACE = "com.canonical.dbusmenu"
PROPS = ["label", "type", "enabled", "toggle-state"]


def menu_path(tray_id):
    """Where AppIndicator exports the menu of the tray `tray_id`."""
    return "/org/ayatana/NotificationItem/%s/Menu" % tray_id.replace("-", "_")


def shown(label):
    """The text a host shows: DBusMenu marks mnemonics with "_" and writes a
    literal underscore as "__"."""
    if label is None:
        return None
    out, i = [], 0
    while i < len(label):
        if label[i] == "_" and i + 1 < len(label):
            i += 1
        out.append(label[i])
        i += 1
    return "".join(out)


def entries(node):
    """Children of a layout node as (id, label as sent, type, enabled, toggle-state, node)."""
    out = []
    for child_id, props, children in node[2]:
        toggle = props.get("toggle-state")
        out.append((int(child_id), props.get("label"), str(props.get("type", "standard")),
                    bool(props.get("enabled", True)), None if toggle is None else int(toggle),
                    (child_id, props, children)))
    return out


def labels(node):
    return [shown(e[1]) for e in entries(node)]


def by_label(node, label):
    for e in entries(node):
        if shown(e[1]) == label:
            return e
    raise AssertionError("no item %r" % label)


class Menu:
    def __init__(self, dest, path):
        self.proxy = dbus.SessionBus().get_object(dest, path)

    def layout(self):
        """The menu as nested (id, properties, children)."""
        return self.revision_and_layout()[1]

    def revision_and_layout(self):
        """The layout's revision, which grows whenever the menu gets a new
        layout, and the layout."""
        revision, root = self.proxy.GetLayout(0, -1, PROPS, dbus_interface=IFACE)
        return int(revision), root

    def click(self, item_id, ends_process=False):
        try:
            self.proxy.Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                             dbus_interface=IFACE)
        except dbus.exceptions.DBusException:
            # An item that ends the process may take the reply down with it.
            if not ends_process:
                raise

    def wait(self, predicate, timeout=10, what="menu"):
        """The first layout for which `predicate(layout)` holds."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.layout()
                if predicate(last):
                    return last
            except dbus.DBusException:
                pass
            time.sleep(0.05)
        raise AssertionError("%s not shown within %ss; last layout: %r" % (what, timeout, last))


class Signals:
    """The menu signals (LayoutUpdated, ItemsPropertiesUpdated) that `dest`
    sends from `path`, in arrival order as (member, arguments), on a
    connection of its own; the match rule is in place once this returns.
    The server sends them from idle callbacks, so one made before this may
    still arrive: LayoutUpdated carries the revision it announces."""

    def __init__(self, dest, path):
        self.context = GLib.MainContext.default()
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"],
                                          mainloop=dbus.mainloop.glib.DBusGMainLoop())
        self.seen = []
        self.bus.add_signal_receiver(lambda *args, member=None: self.seen.append((str(member), args)),
                                     dbus_interface=IFACE, path=path, sender_keyword=None,
                                     member_keyword="member", bus_name=dest)

    def received(self):
        while self.context.iteration(False):
            pass
        return list(self.seen)

    def names(self):
        """The members of the signals so far, in arrival order."""
        return [member for member, _ in self.received()]

    def wait(self, wanted, timeout=10, what="signal"):
        """The signals so far, once one satisfies `wanted(member, arguments)`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seen = self.received()
            if any(wanted(member, args) for member, args in seen):
                return seen
            time.sleep(0.02)
        raise AssertionError("%s not sent within %ss; seen %r" % (what, timeout, self.received()))


def layout_news(seen, revision):
    """The indices of the LayoutUpdated signals in `seen` that announce a
    layout past `revision`."""
    return [i for i, (member, args) in enumerate(seen) if member == "LayoutUpdated" and int(args[0]) > revision]


def sets_label(item_id, label):
    """A Signals.wait predicate: an ItemsPropertiesUpdated giving `item_id` the label `label`."""
    def wanted(member, args):
        return member == "ItemsPropertiesUpdated" and any(
            int(changed) == item_id and shown(props.get("label")) == label for changed, props in args[0])
    return wanted
