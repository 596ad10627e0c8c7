"""The application's windows as the X server sees them (their properties and
place included), what they show, and the things a user does to a window from
outside: move or resize it, press its close button, bring it to the front and
turn to another window (the focus leaves), another program's window included.
There is no window manager in the test sandbox, so all of it goes straight
to the server (libX11 through ctypes)."""
import collections
import ctypes
import ctypes.util
import struct
import threading
import time
import zlib

_lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
IS_VIEWABLE = 2
CLIENT_MESSAGE = 33
ANY_PROPERTY_TYPE = 0


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Image(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


_lib.XOpenDisplay.restype = ctypes.c_void_p
_lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
_lib.XDefaultRootWindow.restype = Window
_lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_lib.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                            ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(_WindowAttributes)]
_lib.XInternAtom.restype = Atom
_lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_lib.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
_lib.XResizeWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_uint, ctypes.c_uint]
_lib.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(Window), ctypes.POINTER(ctypes.c_int)]
_lib.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
_lib.XGetAtomName.restype = ctypes.c_void_p
_lib.XGetAtomName.argtypes = [ctypes.c_void_p, Atom]
_lib.XMoveWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int]
_lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_lib.XFree.argtypes = [ctypes.c_void_p]
_lib.XGetImage.restype = ctypes.POINTER(_Image)
_lib.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
_lib.XDestroyImage.argtypes = [ctypes.POINTER(_Image)]
_lib.XRaiseWindow.argtypes = [ctypes.c_void_p, Window]
_lib.XCreateSimpleWindow.restype = Window
_lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_lib.XMapWindow.argtypes = [ctypes.c_void_p, Window]
_lib.XDestroyWindow.argtypes = [ctypes.c_void_p, Window]
_lib.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int),
                                    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_void_p)]
# A window that vanished between two calls is an error of the server, not
# of the test: the default handler would end the process.
_IGNORE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)
_lib.XSetErrorHandler(_IGNORE)


class Display:
    def __init__(self):
        self.dpy = _lib.XOpenDisplay(None)
        if not self.dpy:
            raise AssertionError("no X display")
        self.root = _lib.XDefaultRootWindow(self.dpy)

    def _children(self, window):
        root, parent, children, count = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
        if not _lib.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                               ctypes.byref(count)):
            return parent.value, []
        found = [children[i] for i in range(count.value)]
        if children:
            _lib.XFree(children)
        return parent.value, found

    def windows(self):
        """Top-level windows: {id: (width, height, viewable)}."""
        _lib.XSync(self.dpy, 0)
        found = {}
        for window in self._children(self.root)[1]:
            a = _WindowAttributes()
            if _lib.XGetWindowAttributes(self.dpy, window, ctypes.byref(a)) and not a.override_redirect:
                found[window] = (a.width, a.height, a.map_state == IS_VIEWABLE)
        return found

    def only_window(self):
        """The one viewable top-level window (a test program's), waited for."""
        return self.wait(lambda windows: (lambda shown: shown[0] if len(shown) == 1 else None)(
            [w for w, (_, _, viewable) in windows.items() if viewable]), "one viewable window")

    def input_focus(self):
        """The focus as the server holds it: a window, 0 (none) or 1 (the window under the pointer)."""
        focus, revert = Window(), ctypes.c_int()
        _lib.XGetInputFocus(self.dpy, ctypes.byref(focus), ctypes.byref(revert))
        return focus.value

    def focused(self):
        """The top-level window that holds the input focus, or None."""
        window = self.input_focus()
        while window > 1:  # 0 None, 1 PointerRoot
            parent = self._children(window)[0]
            if parent == self.root or not parent:
                return window
            window = parent
        return None

    def title(self, window):
        """The window's title as a window manager shows it (_NET_WM_NAME), or None."""
        name = _lib.XInternAtom(self.dpy, b"_NET_WM_NAME", 0)
        utf8 = _lib.XInternAtom(self.dpy, b"UTF8_STRING", 0)
        kind, size, count, left, data = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if _lib.XGetWindowProperty(self.dpy, window, name, 0, 1024, 0, utf8, ctypes.byref(kind), ctypes.byref(size),
                                   ctypes.byref(count), ctypes.byref(left), ctypes.byref(data)) != 0 or not data:
            return None
        try:
            return ctypes.string_at(data, count.value).decode() if kind.value == utf8 and size.value == 8 else None
        finally:
            _lib.XFree(data)

    def property(self, window, name):
        """A format-32 property as the server holds it, a list of numbers, or
        None when the window has none."""
        kind, size, count, left, data = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if _lib.XGetWindowProperty(self.dpy, window, _lib.XInternAtom(self.dpy, name.encode(), 0), 0, 1024, 0,
                                   ANY_PROPERTY_TYPE, ctypes.byref(kind), ctypes.byref(size), ctypes.byref(count),
                                   ctypes.byref(left), ctypes.byref(data)) != 0 or not data:
            return None
        try:
            # Xlib hands 32-bit items over as C longs.
            return list((ctypes.c_ulong * count.value).from_address(data.value)) if size.value == 32 else None
        finally:
            _lib.XFree(data)

    def atom_names(self, window, name):
        """The names of the atoms in a property such as _NET_WM_STATE."""
        names = []
        for atom in self.property(window, name) or []:
            text = _lib.XGetAtomName(self.dpy, atom)
            names.append(ctypes.string_at(text).decode())
            _lib.XFree(text)
        return names

    def position(self, window):
        """The window's place on the screen (no window manager: its parent is the root)."""
        a = _WindowAttributes()
        _lib.XGetWindowAttributes(self.dpy, window, ctypes.byref(a))
        return a.x, a.y

    def move(self, window, x, y):
        _lib.XMoveWindow(self.dpy, window, x, y)
        _lib.XSync(self.dpy, 0)

    def resize(self, window, width, height):
        _lib.XResizeWindow(self.dpy, window, width, height)
        _lib.XSync(self.dpy, 0)

    def request_close(self, window):
        """What a window manager's close button sends: WM_DELETE_WINDOW."""
        event = _Event()
        event.client.type = CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = _lib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = _lib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        _lib.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event))
        _lib.XSync(self.dpy, 0)

    def set_focus(self, focus=0):
        """The input focus goes to `focus` (as input_focus() gives it); to none,
        as when the user works in another program, without one."""
        _lib.XSetInputFocus(self.dpy, focus, 0, 0)  # RevertToNone, CurrentTime
        _lib.XSync(self.dpy, 0)

    def bring_forward(self, window):
        """What a window manager does when the user clicks a window's frame:
        it goes on top of the others (the focus stays where it was)."""
        _lib.XRaiseWindow(self.dpy, window)
        _lib.XSync(self.dpy, 0)

    def picture(self, window):
        """What the screen shows where `window` is: a Picture of its pixels."""
        a = _WindowAttributes()
        if not _lib.XGetWindowAttributes(self.dpy, window, ctypes.byref(a)):
            raise AssertionError("window %#x is gone" % window)
        image = _lib.XGetImage(self.dpy, self.root, a.x, a.y, a.width, a.height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise AssertionError("no picture of window %#x" % window)
        try:
            i = image.contents
            if i.bits_per_pixel != 32:
                raise AssertionError("a %d-bit screen; the pictures expect 32" % i.bits_per_pixel)
            rows = ctypes.string_at(i.data, i.bytes_per_line * i.height)
            return Picture(i.width, i.height, rows, i.bytes_per_line)
        finally:
            _lib.XDestroyImage(image)

    def steady_picture(self, window, what, timeout=15):
        """The window's picture once two taken 0.3 s apart are the same."""
        deadline = time.monotonic() + timeout
        last = self.picture(window)
        while True:
            time.sleep(0.3)
            now = self.picture(window)
            if now.pixels == last.pixels:
                return now
            if time.monotonic() > deadline:
                raise AssertionError("%s: the picture never stood still within %ss" % (what, timeout))
            last = now

    def other_program_window(self):
        """A small window of another client, mapped and holding the input
        focus, as when the user works in another program. Returns its id."""
        other = _lib.XCreateSimpleWindow(self.dpy, self.root, 1100, 900, 120, 80, 0, 0, 0x808080)
        _lib.XMapWindow(self.dpy, other)
        _lib.XSync(self.dpy, 0)
        self.wait(lambda windows: True if windows.get(other, (0, 0, False))[2] else None, "the other window mapped")
        self.set_focus(other)
        return other

    def destroy(self, window):
        _lib.XDestroyWindow(self.dpy, window)
        _lib.XSync(self.dpy, 0)

    def wait(self, predicate, what, timeout=10):
        """The first value of `predicate(windows())` that is not None."""
        deadline = time.monotonic() + timeout
        while True:
            windows = self.windows()
            value = predicate(windows)
            if value is not None:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("%s not seen within %ss; windows: %r" % (what, timeout, windows))
            time.sleep(0.05)


class FocusKeeper:
    """Keeps the input focus on `window` from another connection, taking it
    back within a millisecond or two whenever a program takes it, as a window
    manager that prevents focus stealing does. A context manager."""

    def __init__(self, window):
        self.window, self.stopped = window, threading.Event()
        self.thread = threading.Thread(target=self._keep, daemon=True)

    def _keep(self):
        screen = Display()
        while not self.stopped.is_set():
            if screen.input_focus() != self.window:
                screen.set_focus(self.window)
            time.sleep(0.001)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join(5)


class Picture:
    """Pixels of a window as the screen shows them (32 bits each, the colour in
    the low 24)."""

    def __init__(self, width, height, rows, stride):
        self.width, self.height = width, height
        self.pixels = [rows[y * stride:y * stride + 4 * width] for y in range(height)]

    def crop(self, x, y, width, height):
        part = Picture(0, 0, b"", 0)
        part.width, part.height = width, height
        part.pixels = [row[4 * x:4 * (x + width)] for row in self.pixels[y:y + height]]
        return part

    def save(self, path):
        """Writes the picture as a PNG, to look at when a check fails."""
        raw = b"".join(b"\0" + bytes(c for x in range(0, len(row), 4) for c in (row[x + 2], row[x + 1], row[x]))
                       for row in self.pixels)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

    def colours(self, top=0):
        """Each pixel's colour (an int), row by row, from row `top` down."""
        for row in self.pixels[top:]:
            for x in range(0, len(row), 4):
                yield int.from_bytes(row[x:x + 3], "little")

    def drawn_share(self, top=0):
        """The share of pixels, from row `top` down, that differ from the most
        common colour: about 0 for an empty page, a few per cent for text."""
        counts = collections.Counter(self.colours(top))
        total = sum(counts.values())
        return 1 - counts.most_common(1)[0][1] / total if total else 0.0

    def changed_share(self, other):
        """The share of pixels that differ from `other`'s (of the same size)."""
        if (self.width, self.height) != (other.width, other.height):
            return 1.0
        differ = sum(a != b for a, b in zip(self.colours(), other.colours()))
        return differ / (self.width * self.height)
