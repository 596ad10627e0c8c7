"""A tray's menu as a tray host reads and clicks it over com.canonical.dbusmenu
(python3-dbus, from /usr/bin/python3)."""
import time

import dbus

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
        _, root = self.proxy.GetLayout(0, -1, PROPS, dbus_interface=IFACE)
        return root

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
