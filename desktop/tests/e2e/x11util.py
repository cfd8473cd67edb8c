"""Small libX11 helpers over ctypes: find a top-level window by title, ask it
to close the way a window manager would, read whether it is mapped, grab the
screen into a PNG file, and type Return into a window. A tray icon's XEmbed
window (one a tray host takes in, titled with the program's name) is not a
window for these."""
import ctypes
import ctypes.util
import struct
import time
import zlib

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom), ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", Window), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
        ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
        ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
    ]


_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = Window
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                          ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
_x.XInternAtom.restype = Atom
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
_x.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                  ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                  ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
_x.XGetImage.restype = ctypes.POINTER(XImage)
_x.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                         ctypes.c_ulong, ctypes.c_int]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XKeysymToKeycode.restype = ctypes.c_ubyte
_x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_IGNORE_ERRORS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
_xtst = None


class Display:
    def __init__(self):
        self.d = _x.XOpenDisplay(None)
        if not self.d:
            raise RuntimeError("cannot open the X display")
        # A window can go away while the tree is walked or read (a dialog
        # that closes): Xlib's own handler would end the whole test process.
        _x.XSetErrorHandler(_IGNORE_ERRORS)
        self.root = _x.XDefaultRootWindow(self.d)

    def close(self):
        _x.XCloseDisplay(self.d)

    def _children(self, w):
        root, parent = Window(), Window()
        kids = ctypes.POINTER(Window)()
        n = ctypes.c_uint()
        if not _x.XQueryTree(self.d, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n)):
            return []
        out = [kids[i] for i in range(n.value)]
        if kids:
            _x.XFree(kids)
        return out

    def _has_property(self, w, name):
        kind, fmt, n, left = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        atom = _x.XInternAtom(self.d, name, 0)
        if _x.XGetWindowProperty(self.d, w, atom, 0, 0, 0, 0, ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(n),
                                 ctypes.byref(left), ctypes.byref(data)) != 0:
            return False
        if data:
            _x.XFree(data)
        return kind.value != 0

    def find(self, title):
        todo = [self.root]
        while todo:
            w = todo.pop()
            name = ctypes.c_char_p()
            if _x.XFetchName(self.d, w, ctypes.byref(name)) and name.value is not None:
                found = name.value.decode("utf-8", "replace") == title
                _x.XFree(name)
                if found and not self._has_property(w, b"_XEMBED_INFO"):
                    return w
            todo.extend(self._children(w))
        return None

    def is_mapped(self, w):
        a = XWindowAttributes()
        if not _x.XGetWindowAttributes(self.d, w, ctypes.byref(a)):
            return False
        return a.map_state == 2  # IsViewable

    def request_close(self, w):
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = w
        ev.xclient.message_type = _x.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = _x.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        _x.XSendEvent(self.d, w, 0, 0, ctypes.byref(ev))
        _x.XFlush(self.d)

    def press_return(self, w):
        """Gives window w the input focus and types Return there (XTest), as a
        user at the keyboard would."""
        self.press_key(w, 0xFF0D)  # XK_Return

    def press_key(self, w, keysym):
        """press_return for the key of `keysym` (XK_Tab is 0xFF09)."""
        global _xtst
        if _xtst is None:
            _xtst = ctypes.CDLL("libXtst.so.6")
            _xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        _x.XSetInputFocus(self.d, w, 1, 0)  # RevertToPointerRoot, CurrentTime
        _x.XSync(self.d, 0)
        time.sleep(0.5)
        code = _x.XKeysymToKeycode(self.d, keysym)
        _xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        _xtst.XTestFakeKeyEvent(self.d, code, 0, 0)
        _x.XFlush(self.d)

    def screenshot_png(self, path):
        a = XWindowAttributes()
        _x.XGetWindowAttributes(self.d, self.root, ctypes.byref(a))
        img = _x.XGetImage(self.d, self.root, 0, 0, a.width, a.height, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            raise RuntimeError("XGetImage failed")
        im = img.contents
        if im.bits_per_pixel != 32:
            raise RuntimeError("unexpected depth %d" % im.bits_per_pixel)
        raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        rows = []
        for y in range(im.height):
            line = raw[y * im.bytes_per_line:y * im.bytes_per_line + im.width * 4]
            rgb = bytearray(im.width * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(b"\0" + bytes(rgb))
        w, h = im.width, im.height
        _x.XFree(img)  # the image's data goes with the process

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(png)


_x.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
_x.XPending.argtypes = [ctypes.c_void_p]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
_PROPERTY_CHANGE_MASK = 1 << 22
_CLIENT_MESSAGE = 33


def parse_startup_message(text):
    """'remove: ID="a b" X=c\\ d' -> ("remove", {"ID": "a b", "X": "c d"}), as
    the start-up notification protocol writes them (quotes and backslashes)."""
    kind, _, rest = text.partition(":")
    fields, key, value, i = {}, None, None, 0
    while i < len(rest):
        while i < len(rest) and rest[i] == " ":
            i += 1
        eq = rest.find("=", i)
        if eq < 0:
            break
        key, i, value, quoted = rest[i:eq], eq + 1, [], False
        while i < len(rest):
            c = rest[i]
            if c == "\\" and i + 1 < len(rest):
                value.append(rest[i + 1])
                i += 2
                continue
            if c == '"':
                quoted = not quoted
            elif c == " " and not quoted:
                break
            else:
                value.append(c)
            i += 1
        fields[key] = "".join(value)
    return kind, fields


class StartupMessages:
    """Start-up notification messages as a launcher sees them: the
    _NET_STARTUP_INFO_BEGIN / _NET_STARTUP_INFO client messages sent to the
    root window, put together per sending window. A connection of its own;
    poll() reads what has come (no thread: Xlib is not set up for threads)."""

    def __init__(self):
        self.d = _x.XOpenDisplay(None)
        if not self.d:
            raise RuntimeError("cannot open the X display")
        self.begin = _x.XInternAtom(self.d, b"_NET_STARTUP_INFO_BEGIN", 0)
        self.more = _x.XInternAtom(self.d, b"_NET_STARTUP_INFO", 0)
        _x.XSelectInput(self.d, _x.XDefaultRootWindow(self.d), _PROPERTY_CHANGE_MASK)
        _x.XSync(self.d, 0)
        self.partial = {}
        self.messages = []  # (kind, fields) in the order they were completed

    def poll(self):
        ev = XEvent()
        while _x.XPending(self.d):
            _x.XNextEvent(self.d, ctypes.byref(ev))
            c = ev.xclient
            if c.type != _CLIENT_MESSAGE or c.format != 8 or c.message_type not in (self.begin, self.more):
                continue
            if c.message_type == self.begin:
                self.partial[c.window] = b""
            elif c.window not in self.partial:
                continue
            chunk = ctypes.string_at(ctypes.addressof(c.data), 20)
            end = chunk.find(b"\0")
            self.partial[c.window] += chunk if end < 0 else chunk[:end]
            if end >= 0:
                self.messages.append(parse_startup_message(self.partial.pop(c.window).decode("utf-8", "replace")))
        return self.messages

    def removed(self, startup_id):
        return ("remove", startup_id) in [(k, f.get("ID")) for k, f in self.poll()]

    def close(self):
        _x.XCloseDisplay(self.d)
