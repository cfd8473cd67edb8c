"""End-to-end tests of the real program in window mode, under Xvfb.

Run one case: e2e_test.py --exe <pellam> --artifacts <dir> <Class.test_name>
The page is driven through WebKitWebDriver; window handling through X11.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11util  # noqa: E402

EXE = None
ARTIFACTS = None
TITLE = "Pellam (v1.9.2)"


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


# Every wait below is for something that must happen, so its bound only ends
# a broken run; a loaded machine gets at least this long whatever the figure.
# A killed program too may take long to go while its threads finish a write.
PATIENCE = 90


def wait_for(pred, timeout, step=0.1):
    end = time.monotonic() + max(timeout, PATIENCE)
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def process_ended(pid):
    """The process is gone or a zombie; it may be reaped between two looks."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


class Terminal:
    """A pseudo-terminal for the program's standard output or error, stopped
    (Ctrl+S) or not; what it shows is read as it comes."""

    def __init__(self, test, stopped):
        import termios
        self.master, self.slave = os.openpty()
        test.addCleanup(os.close, self.master)
        test.addCleanup(os.close, self.slave)
        if stopped:
            termios.tcflow(self.slave, termios.TCOOFF)
        self._shown = bytearray()
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def name(self):
        return os.ttyname(self.slave)

    def go_on(self):
        import termios
        termios.tcflow(self.slave, termios.TCOON)

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self._lock:
                self._shown += chunk

    def shown(self):
        with self._lock:
            return bytes(self._shown)


def bus_call(bus, dest, path, iface, method, args, reply, probe=False):
    """One method call over the session bus, its reply unpacked. A call the
    peer must answer gets the whole patience: a loaded program may answer
    late. A probe of a name that may never answer (another connection of the
    program) is given up soon; the poll around it tries again."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    return bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                         (2 if probe else PATIENCE) * 1000, None).unpack()


def start_on_fixed_port(argv, first_line, **popen):
    """Starts a stand-in that listens on one of the test build's fixed ports
    and prints `first_line` once it does. While another run of the tests
    holds that port, the stand-in ends at once; it is started again until the
    port is free."""
    started = []

    def start():
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, **popen)
        if p.stdout.readline().strip() == first_line:
            started.append(p)
            return True
        p.wait(30)
        p.stdout.close()
        if p.stdin:
            p.stdin.close()
        return False
    if not wait_for(start, 120, step=0.5):
        raise RuntimeError("%s did not start: its port stayed taken" % os.path.basename(argv[0]))
    return started[0]


class Sandbox:
    """Private HOME / XDG folders and the environment of one program run."""

    def __init__(self, session_bus=False):
        self.root = tempfile.mkdtemp(prefix="pellam-e2e-")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.root, "config")
        self.data = os.path.join(self.root, "data")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.home, self.config, self.data, self.runtime, os.path.join(self.root, "cache")):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.env = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": self.data,
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "DISPLAY": os.environ.get("DISPLAY", ""),  # none for a Wayland run
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            # No session bus: the run does not depend on the machine's desktop.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-bus"),
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "print_stacktrace=1",
        }
        if session_bus:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        if "XAUTHORITY" in os.environ:
            self.env["XAUTHORITY"] = os.environ["XAUTHORITY"]
        if os.geteuid() == 0:
            self.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"

    @property
    def settings_dir(self):
        return os.path.join(self.config, "Norvik", "Pellam")

    def write_settings(self, **members):
        s = {"scannerAppPath": "", "ioscannerAppPath": "", "dentalCadAppPath": "", "partialCadAppPath": "",
             "projectsPath": os.path.join(self.home, "projects")}
        s.update(members)
        os.makedirs(self.settings_dir, exist_ok=True)
        with open(os.path.join(self.settings_dir, "settings.json"), "w") as f:
            json.dump(s, f)

    def scanner_stub(self, env=()):
        """A stand-in scanner program that records each start's arguments and
        folder, and the variables named in `env` as NAME=value ("unset" for
        one it does not have)."""
        folder = os.path.join(self.root, "scanner dir")
        os.makedirs(folder, exist_ok=True)
        stub = os.path.join(folder, "scanner")
        record = os.path.join(self.root, "scanner.log")
        variables = "".join(" | %s=${%s-unset}" % (name, name) for name in env)
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nexec 2>/dev/null\necho \"$* | $(pwd)%s\" >> '%s'\n" % (variables, record))
        os.chmod(stub, 0o755)
        return stub, record

    def start(self, args=(), log_name="pellam", preexec_fn=None):
        with open(os.path.join(self.root, log_name + ".out"), "wb") as out:
            return subprocess.Popen([EXE, *args], cwd=self.root, env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)

    def output(self, log_name="pellam"):
        with open(os.path.join(self.root, log_name + ".out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class WindowTest(unittest.TestCase):
    """The program started directly: close, second start, session end."""

    def setUp(self):
        self.box = Sandbox()
        self.procs = []
        self.x = x11util.Display()

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(PATIENCE)
        self.x.close()
        self.box.cleanup()

    def start_first(self):
        p = self.box.start()
        self.procs.append(p)
        win = wait_for(lambda: self.x.find(TITLE), 60)
        self.assertIsNotNone(win, self.box.output())
        self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 30), "window never shown")
        return p, win

    def test_close_hides_and_second_start_shows(self):
        p, win = self.start_first()
        self.x.request_close(win)
        self.assertTrue(wait_for(lambda: not self.x.is_mapped(win), 20), "close did not hide the window")
        time.sleep(0.5)
        self.assertIsNone(p.poll(), "the program ended on close")

        second = self.box.start(["/some/file", "mode=local"], log_name="second")
        self.assertEqual(second.wait(60), 0, self.box.output("second"))
        self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 20), "a second start did not show the window")
        self.assertIsNone(p.poll())
        # Only one window, in the first process.
        self.assertEqual(self.x.find(TITLE), win)

    def test_session_end_quits_the_scanner_and_exits_0(self):
        stub, record = self.box.scanner_stub()
        self.box.write_settings(scannerAppPath=stub)
        p, _ = self.start_first()
        # The start-up run of the stub ("--hidden") is written before the window shows.
        self.assertTrue(wait_for(lambda: os.path.exists(record), 20))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(60), 0, self.box.output())
        folder = os.path.dirname(stub)
        self.assertTrue(wait_for(lambda: "--quit | " + folder in read(record), 20), read(record))
        with open(record) as f:
            self.assertEqual(f.read().splitlines(), ["--hidden | " + folder, "--quit | " + folder])
        self.assertIn("desktop_lib:\x1b[0m Windows is preparing to shut down..", self.box.output())
        # The lock is released: a new start is a first start again.
        self.assertFalse(os.path.exists(os.path.join(self.box.runtime, "dental.norvik.pellam.app.sock")))

    def test_an_orderly_exit_writes_the_wal_into_the_store(self):
        # The store runs with a write-ahead log; the exit closes its
        # connections, the last of which writes the log into the file and
        # removes it, so the next start has no log to check a copy of.
        store = os.path.join(self.box.data, "Norvik", "Pellam", "db", "pellam.sqlite")
        p, _ = self.start_first()
        self.assertTrue(wait_for(lambda: os.path.exists(store + "-wal"), 20), self.box.output())
        self.assertGreater(os.path.getsize(store + "-wal"), 0)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(PATIENCE), 0, self.box.output())
        self.assertEqual(sorted(f for f in os.listdir(os.path.dirname(store)) if f.startswith("pellam.sqlite")),
                         ["pellam.sqlite"])
        with open(store, "rb") as f:
            self.assertEqual(f.read(20)[18:20], b"\x02\x02", "not in WAL mode")
        r = subprocess.run(["sqlite3", store, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stdout, "5\n", r.stderr)

    def test_closed_standard_descriptors_are_opened_on_dev_null(self):
        # A launcher may start the program with one of them closed (">&-"):
        # no file it opens may take that number, or the console's lines (or
        # what it reads as input) would be that file's.
        file_line = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +(ERROR|WARN|INFO|DEBUG|TRACE) ThreadId\(\d+\) ")
        started = "Logging initialised"
        for closed in (0, 1, 2):
            with self.subTest(closed=closed):
                self.box.cleanup()
                self.box = Sandbox()
                p = self.box.start(preexec_fn=lambda fd=closed: os.close(fd))
                self.procs.append(p)
                win = wait_for(lambda: self.x.find(TITLE), 60)
                self.assertIsNotNone(win, self.box.output())
                out = os.path.join(self.box.root, "pellam.out")
                given = {0: "/dev/null", 1: out, 2: out}
                given[closed] = "/dev/null"
                self.assertEqual({n: os.readlink("/proc/%d/fd/%d" % (p.pid, n)) for n in (0, 1, 2)}, given)
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(PATIENCE), 0, self.box.output())

                folder = os.path.join(self.box.data, "Norvik", "Pellam", "logs")
                text = "".join(read(os.path.join(folder, n)) for n in sorted(os.listdir(folder)))
                self.assertNotIn("\x1b", text)
                self.assertEqual(text.count(started), 1, text)
                # Every line a record of the file's own form: none of the console's or of standard error's.
                for line in text.splitlines():
                    self.assertRegex(line, file_line)
                # The console's records reach standard output when it is open, and nowhere else.
                self.assertEqual(self.box.output().count(started), 0 if closed == 1 else 1, self.box.output())

    def test_signals_its_parent_left_reach_neither_it_nor_what_it_starts(self):
        # A parent as nohup, a job-control shell or a service manager can be.
        def hostile_parent():
            for sig in (signal.SIGQUIT, signal.SIGUSR2, signal.SIGHUP, signal.SIGINT):
                signal.signal(sig, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGALRM, signal.SIGTSTP, signal.SIGWINCH})

        folder = os.path.join(self.box.root, "scanner dir")
        os.makedirs(folder, exist_ok=True)
        stub = os.path.join(folder, "scanner")
        with open(stub, "w") as f:
            # The shell reads its own mask with its read builtin: while it
            # waits for a child of its own (a grep), dash blocks every signal.
            f.write("#!/bin/sh\nexec 2>/dev/null\nout='%s'.$1\n"
                    "while read -r key value; do\n"
                    "  case $key in SigBlk:) blk=$value;; SigIgn:) ign=$value;; esac\n"
                    "done < /proc/$$/status\n"
                    "{ echo \"SigBlk: $blk\"; echo \"SigIgn: $ign\"; cut -d' ' -f19 /proc/$$/stat; } > \"$out.tmp\"\n"
                    "mv \"$out.tmp\" \"$out\"\n" % os.path.join(self.box.root, "scanner"))
        os.chmod(stub, 0o755)
        self.box.write_settings(scannerAppPath=stub)
        p = self.box.start(preexec_fn=hostile_parent)
        self.procs.append(p)
        win = wait_for(lambda: self.x.find(TITLE), 60)
        self.assertIsNotNone(win, self.box.output())
        # Starting a program blocks every signal for the moment of the fork, so
        # the mask is read until that moment has passed.
        def own_mask():
            with open("/proc/%d/status" % p.pid) as f:
                return dict(line.split(":", 1) for line in f if line.startswith("Sig"))["SigBlk"].strip()
        wait_for(lambda: own_mask() == "0000000000000000", 20)
        self.assertEqual(own_mask(), "0000000000000000")
        nice = os.getpriority(os.PRIO_PROCESS, p.pid)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(60), 0, self.box.output())
        for arg in ("--hidden", "--quit"):
            record = os.path.join(self.box.root, "scanner." + arg)
            self.assertTrue(wait_for(lambda: os.path.exists(record), 20), arg)
            self.assertEqual(read(record).split(), ["SigBlk:", "0000000000000000", "SigIgn:", "0000000000000000",
                                                    str(nice)], arg)

    def test_store_that_cannot_open_stops_before_any_command(self):
        store = os.path.join(self.box.data, "Norvik", "Pellam", "db")
        os.makedirs(os.path.dirname(store), exist_ok=True)
        with open(store, "w") as f:
            f.write("a file where the store folder belongs")
        p = self.box.start()
        self.procs.append(p)
        # The reason is shown in a dialog; the program ends with 1 once it is
        # closed.
        dialog = wait_for(lambda: self.x.find("Pellam"), 60)
        self.assertIsNotNone(dialog, self.box.output())
        self.assertTrue(wait_for(lambda: self.x.is_mapped(dialog), 30))
        self.assertIsNone(p.poll())
        self.x.press_return(dialog)
        self.assertEqual(p.wait(60), 1)
        out = self.box.output()
        self.assertIn("Failed to initialize Offline sqlite database: Failed to create app data directory: ", out)
        self.assertIn("failed to set up the application: Failed to initialize Offline sqlite database: "
                      "Failed to create app data directory: ", out)
        self.assertIn("The offline store's folder " + store + " could not be made.", out)


class StatusNotifierHost:
    """A panel's tray host on the test's session bus: it owns the
    StatusNotifierWatcher name and keeps the items that register with it, as
    (bus name, object path). It answers only while pump() runs (no thread:
    its calls arrive on the default main context)."""

    XML = """<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>"""

    def __init__(self, bus):
        from gi.repository import Gio, GLib
        self.bus, self.GLib = bus, GLib
        self.items = []
        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        self.object = bus.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
        owned = []
        self.name = Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                                   lambda *_: owned.append(True), None)
        if not wait_for(lambda: self.pump() or owned, 30, step=0.05):
            raise RuntimeError("the watcher's name could not be had")

    def _call(self, bus, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            item = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            self.items.append(item)
            bus.emit_signal(None, path, iface, "StatusNotifierItemRegistered",
                            self.GLib.Variant("(s)", ("%s%s" % item,)))
        invocation.return_value(None)

    def _get(self, bus, sender, path, iface, prop):
        return {"RegisteredStatusNotifierItems": self.GLib.Variant("as", ["%s%s" % i for i in self.items]),
                "IsStatusNotifierHostRegistered": self.GLib.Variant("b", True),
                "ProtocolVersion": self.GLib.Variant("i", 0)}[prop]

    def pump(self):
        context = self.GLib.MainContext.default()
        while context.iteration(False):
            pass
        return None

    def close(self):
        from gi.repository import Gio
        Gio.bus_unown_name(self.name)
        self.bus.unregister_object(self.object)
        self.pump()


class TrayTest(unittest.TestCase):
    """The tray menu, reached the way a desktop panel reaches it: over the
    session bus (the test runs inside dbus-run-session)."""

    ITEM = "/org/ayatana/NotificationItem/dental_norvik_pellam_app"

    def setUp(self):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.box = Sandbox(session_bus=True)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.x = x11util.Display()
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(PATIENCE)
        self.x.close()
        self.box.cleanup()

    def call(self, dest, path, iface, method, args, reply, probe=False):
        return bus_call(self.bus, dest, path, iface, method, args, reply, probe)

    def menu_owner(self):
        names = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                          None, "(as)")[0]
        for n in names:
            if not n.startswith(":"):
                continue
            try:
                pid = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetConnectionUnixProcessID", self.GLib.Variant("(s)", (n,)), "(u)")[0]
                if pid != self.proc.pid:
                    continue
                menu = self.call(n, self.ITEM, "org.freedesktop.DBus.Properties", "Get",
                                 self.GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)",
                                 probe=True)[0]
                return n, menu
            except Exception:
                continue
        return None

    def menu_items(self, owner, menu):
        """The tray menu's (id, label) pairs in their order."""
        layout = self.call(owner, menu, "com.canonical.dbusmenu", "GetLayout",
                           self.GLib.Variant("(iias)", (0, -1, ["label"])), "(u(ia{sv}av))")[1]
        return [(child[0], child[1].get("label")) for child in layout[2]]

    def click(self, owner, menu, item_id):
        self.call(owner, menu, "com.canonical.dbusmenu", "Event",
                  self.GLib.Variant("(isvu)", (item_id, "clicked", self.GLib.Variant("i", 0), 0)), "()")

    def test_menu_order_show_and_quit(self):
        stub, record = self.box.scanner_stub()
        self.box.write_settings(scannerAppPath=stub)
        self.proc = self.box.start()
        win = wait_for(lambda: self.x.find(TITLE), 60)
        self.assertIsNotNone(win, self.box.output())
        self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 30))
        found = wait_for(self.menu_owner, 30, step=0.3)
        self.assertIsNotNone(found, self.box.output())
        owner, menu = found
        items = self.menu_items(owner, menu)
        self.assertEqual([label for _, label in items], ["Show", "Check for Updates", "Quit"])
        ids = {label: i for i, label in items}

        self.x.request_close(win)
        self.assertTrue(wait_for(lambda: not self.x.is_mapped(win), 20))
        self.click(owner, menu, ids["Show"])
        self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 20), "Show did not show the window")

        self.click(owner, menu, ids["Quit"])
        self.assertEqual(self.proc.wait(60), 0, self.box.output())
        folder = os.path.dirname(stub)
        self.assertTrue(wait_for(lambda: "--quit | " + folder in read(record), 20), read(record))


    def test_a_tray_host_shows_the_product_name(self):
        # What a panel that shows titles shows: the item's Title is the
        # product's name; its Id stays the identifier.
        host = StatusNotifierHost(self.bus)
        self.addCleanup(host.close)
        self.proc = self.box.start()
        self.assertTrue(wait_for(lambda: host.pump() or host.items, 60, step=0.05), self.box.output())
        owner, path = host.items[0]
        item = {}
        for prop in ("Title", "Id"):
            item[prop] = self.call(owner, path, "org.freedesktop.DBus.Properties", "Get",
                                   self.GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")[0]
        self.assertEqual(item, {"Title": "Pellam", "Id": "dental.norvik.pellam.app"})
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(PATIENCE), 0, self.box.output())


def page_driver(box, console=None, errors=None):
    """WebKitWebDriver with the program of `box` behind it. The driver starts
    the program with this process's environment, so that becomes the box's;
    the caller puts the old one back. With `console`, the program's standard
    output goes there, and its pid and exit status are kept in the box's
    "pellam.pid" and "pellam.status". Its standard error goes to `errors`,
    else to the box's "page.err"."""
    from selenium import webdriver
    from selenium.webdriver.webkitgtk.options import Options

    # WebKitWebDriver passes "--automation"; the first argument decides
    # command-line mode, so the wrapper starts the program without it.
    wrapper = os.path.join(box.root, "pellam-automation")
    err = errors or os.path.join(box.root, "page.err")
    with open(wrapper, "w") as f:
        if console is None:
            f.write("#!/bin/sh\nPELLAM_AUTOMATION=1 exec '%s' 2>>'%s'\n" % (EXE, err))
        else:
            # The program as the wrapper's child, which keeps its status.
            f.write("#!/bin/sh\nPELLAM_AUTOMATION=1 '%s' >'%s' 2>>'%s' &\necho $! > '%s/pellam.pid'\n"
                    "wait $!\necho $? > '%s/pellam.status.tmp'\nmv '%s/pellam.status.tmp' '%s/pellam.status'\n"
                    % (EXE, console, err, box.root, box.root, box.root, box.root))
    os.chmod(wrapper, 0o755)
    os.environ.clear()
    os.environ.update(box.env)
    o = Options()
    o.binary_location = wrapper
    o.set_capability("browserName", "Pellam")  # the name the program gives its automation session
    d = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=o)
    d.set_script_timeout(30)
    return d


def invoke(d, cmd, args=None):
    """One page call: {"ok": True, "value": ...} or {"ok": False, "error": ...}."""
    return d.execute_async_script(
        "var done = arguments[arguments.length - 1];"
        "window.pellamInternals.invoke(arguments[0], arguments[1]).then("
        "function (v) { done({ok: true, value: v === undefined ? null : v}); },"
        "function (e) { done({ok: false, error: e}); });",
        cmd, args if args is not None else {})


class PageTest(unittest.TestCase):
    """The page in window `main`, driven through WebKitWebDriver."""

    # The program's standard output and error, for a case that gives them (see page_driver).
    def console(self):
        return None

    def errors(self):
        return None

    def setUp(self):
        self.box = Sandbox()
        # Which call of which page load starts its body, and when a load ends.
        if self._testMethodName == "test_a_reload_drops_the_old_pages_calls_before_their_bodies_start":
            self.box.env["PELLAM_LOG"] = "warn,desktop_lib::command=debug"
        if self._testMethodName == "test_a_store_a_first_start_left_half_made_is_completed":
            self.plant_half_made_store()
        self.saved_env = dict(os.environ)
        self.d = page_driver(self.box, console=self.console(), errors=self.errors())

    def tearDown(self):
        try:
            self.d.quit()
        except Exception:
            pass
        os.environ.clear()
        os.environ.update(self.saved_env)
        self.box.cleanup()

    def wait_for_new_page(self):
        """After a reload of a page that set window.__before: the new document is up."""
        def reloaded():
            try:
                return self.d.execute_script("return document.readyState === 'complete'"
                                             " && !!window.pellamInternals && !window.__before")
            except Exception:  # between the documents
                return False
        self.assertTrue(wait_for(reloaded, 60))

    def invoke(self, cmd, args=None):
        return invoke(self.d, cmd, args)

    def store_file(self):
        return os.path.join(self.box.data, "Norvik", "Pellam", "db", "pellam.sqlite")

    def plant_half_made_store(self):
        """The first two tables only, as a first start cut short between its
        statements left them (company's columns shortened: nothing here reads
        them)."""
        import sqlite3
        os.makedirs(os.path.dirname(self.store_file()), mode=0o700)
        db = sqlite3.connect(self.store_file())
        db.executescript(
            "CREATE TABLE user_profile (id TEXT PRIMARY KEY, email TEXT NOT NULL, role INTEGER NOT NULL,"
            " surname TEXT NOT NULL, firstname TEXT NOT NULL, companyId TEXT, companyIsPractice INTEGER NOT NULL,"
            " companyIsLaboratory INTEGER NOT NULL, companyIsManufacturer INTEGER NOT NULL,"
            " createdAt DATETIME DEFAULT CURRENT_TIMESTAMP);"
            "CREATE TABLE company (id TEXT PRIMARY KEY, name TEXT UNIQUE NOT NULL,"
            " is_manufacturer INTEGER NOT NULL DEFAULT 0, is_laboratory INTEGER NOT NULL DEFAULT 0,"
            " is_practice INTEGER NOT NULL DEFAULT 0, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
            " updated_at DATETIME);")
        db.close()

    def store_sql(self, query):
        # The program may be inside a write; wait for its lock as its own connections do.
        r = subprocess.run(["sqlite3", "-cmd", ".timeout 10000", self.store_file(), query], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def invoke_text(self, cmd, args=None):
        """The reply as the page's JSON text, so member order shows."""
        return self.d.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "window.pellamInternals.invoke(arguments[0], arguments[1]).then("
            "function (v) { done(JSON.stringify(v)); }, function (e) { done('failed: ' + JSON.stringify(e)); });",
            cmd, args if args is not None else {})

    def post_message(self, msg):
        """A message of our own straight to the bridge: its error text, or ['answered', value]."""
        return self.d.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.pellam.postMessage(JSON.stringify(arguments[0])).then("
            "function (v) { done(['answered', v]); }, function (e) { done(e.message); });", msg)

    def wait_ready(self):
        self.assertTrue(wait_for(lambda: self.d.execute_script(
            "return document.readyState === 'complete' && !!window.pellamInternals"), 30))

    def test_page_loads_from_the_custom_scheme(self):
        self.wait_ready()
        self.assertTrue(self.d.current_url.startswith("pellam://localhost/"), self.d.current_url)
        self.assertEqual(self.d.title, "Pellam")
        info = self.d.execute_script(
            "return {invoke: typeof window.pellamInternals.invoke, dialog: typeof window.pellam.dialog,"
            " shell: typeof window.pellam.shell, keys: Object.keys(window.pellam).indexOf('dialog'),"
            " module: Array.from(document.scripts).map(function (s) { return s.type; })}")
        self.assertEqual(info["invoke"], "function")
        self.assertEqual(info["dialog"], "object")
        self.assertEqual(info["shell"], "object")
        self.assertEqual(info["keys"], -1)  # attached value-only, not enumerable
        # A client-side route falls back to the entry document; a style sheet
        # and a module script arrive with their types.
        fetched = self.d.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "Promise.all(['/settings', '/assets/app.css', '/assets/main.js', '/no/such.png'].map(function (p) {"
            "  return fetch(p).then(function (r) { return [p, r.status, r.headers.get('content-type')]; },"
            "                       function (e) { return [p, 'failed', String(e)]; }); })).then(done);")
        by_path = {f[0]: f for f in fetched}
        self.assertEqual(by_path["/settings"][1], 200)
        self.assertIn("text/html", by_path["/settings"][2])
        self.assertIn("text/css", by_path["/assets/app.css"][2])
        self.assertIn("javascript", by_path["/assets/main.js"][2])
        self.assertEqual(by_path["/no/such.png"][1], 200)  # the entry document, as for every unknown path
        ARTIFACTS and os.makedirs(ARTIFACTS, exist_ok=True)
        if ARTIFACTS:
            shot = os.path.join(ARTIFACTS, "window-main.png")
            x = x11util.Display()
            try:
                x.screenshot_png(shot)
            finally:
                x.close()
            self.assertGreater(os.path.getsize(shot), 1000)

    # Calls and the answers the page gets for them, values and error forms.
    REPLY_CASES = [
        ("connect_scanner", {"deviceId": "ab"}, {"ok": True, "value": True}),
        ("connect_scanner", {"deviceId": "a"}, {"ok": True, "value": False}),
        ("connect_scanner", {"deviceId": "\u00e9"}, {"ok": True, "value": True}),
        ("connect_scanner", {}, {"ok": False, "error": "invalid args `deviceId` for command `connect_scanner`: "
                                                      "command connect_scanner missing required key deviceId"}),
        ("connect_scanner", {"deviceId": 5}, {"ok": False, "error": "invalid args `deviceId` for command "
                                                                    "`connect_scanner`: invalid type: integer `5`, "
                                                                    "expected a string"}),
        ("scan ", {}, {"ok": False, "error": "Command scan  not found"}),
        ("Scan", {}, {"ok": False, "error": "Command Scan not found"}),
        ("", {}, {"ok": False, "error": "Command  not found"}),
        ("plugin:window|close", {}, {"ok": False, "error": "Command plugin:window|close not allowed by ACL"}),
        ("plugin:app", {}, {"ok": False, "error": "Command plugin:app not allowed by ACL"}),
        ("plugin:core:app|name", {}, {"ok": False, "error": "Command plugin:core:app|name not allowed by ACL"}),
        ("plugin:shell|execute", {}, {"ok": False, "error": "Command plugin:shell|execute not allowed by ACL"}),
        ("plugin:shell|open", {"path": "/"}, {"ok": False, "error": "plugin shell not found"}),
        ("plugin:app|version", {}, {"ok": True, "value": "0.1.0"}),
        ("plugin:app|name", {}, {"ok": True, "value": "Pellam"}),
        ("trigger_sync", {}, {"ok": True, "value": None}),
        ("set_sync_token", {"token": "t"}, {"ok": True, "value": None}),
        ("has_pending_sync_items", {}, {"ok": True, "value": False}),
    ]

    def test_replies_and_error_forms(self):
        self.wait_ready()
        cases = self.REPLY_CASES
        for cmd, args, want in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(self.invoke(cmd, args), want)

    def test_calls_of_one_turn_each_get_their_own_answer(self):
        self.wait_ready()
        # Made in one turn, the calls travel together; each still settles
        # with its own value or error.
        got = self.d.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map(function (c) {"
            "  return window.pellamInternals.invoke(c[0], c[1]).then("
            "    function (v) { return {ok: true, value: v === undefined ? null : v}; },"
            "    function (e) { return {ok: false, error: e}; });"
            "})).then(done);", [[cmd, args] for cmd, args, _ in self.REPLY_CASES])
        self.assertEqual(got, [want for _, _, want in self.REPLY_CASES])
        # A message with one call that cannot be answered is refused whole:
        # the good call beside it does not run.
        before = self.invoke("get_settings")
        changed = dict(before["value"], projectsPath="/changed")
        good = {"cmd": "set_settings", "callback": 900001, "page": 9, "args": {"settings": changed}}
        for batch in ([good, {"cmd": "plugin:app|name", "callback": 900002}], []):
            with self.subTest(batch=batch):
                self.assertEqual(self.post_message(batch), '"malformed page call"')
        self.assertEqual(self.invoke("get_settings"), before)

    def test_answers_reach_only_the_page_load_that_called(self):
        self.wait_ready()
        # Callback ids start again at 1 after a reload: an answer marked for
        # another page load (the one before) must not settle this load's
        # call of the same id, which still gets its own answer.
        got = self.d.execute_async_script(
            "var done = arguments[arguments.length - 1]; var pi = window.pellamInternals;"
            "var probe = pi.transformCallback(function () {}, true); pi.unregisterCallback(probe);"
            "var p = pi.invoke('plugin:app|name', {});"
            "pi.deliverEvents([{reply: probe + 1, page: 12345, ok: true, text: '\"from the page before\"'}]);"
            "p.then(function (v) { done(v); }, function (e) { done(['failed', e]); });")
        self.assertEqual(got, "Pellam")
        # A call without its callback or page mark is refused as malformed.
        for msg in ({"cmd": "plugin:app|name", "callback": 9}, {"cmd": "plugin:app|name", "page": 9}):
            with self.subTest(msg=msg):
                self.assertEqual(self.post_message(msg), '"malformed page call"')

    def test_settings_round_trip_through_the_file(self):
        self.wait_ready()
        got = self.invoke_text("get_settings")
        self.assertEqual(list(json.loads(got).keys()),
                         ["scannerAppPath", "ioscannerAppPath", "dentalCadAppPath", "partialCadAppPath",
                          "projectsPath"], got)
        new = {"scannerAppPath": "/opt/scan", "ioscannerAppPath": "/opt/io", "dentalCadAppPath": "/opt/cad",
               "partialCadAppPath": "/opt/partial", "projectsPath": "/data/projects"}
        self.assertEqual(self.invoke("set_settings", {"settings": new}), {"ok": True, "value": None})
        with open(os.path.join(self.box.settings_dir, "settings.json")) as f:
            self.assertEqual(json.load(f), new)
        self.assertEqual(self.invoke("get_settings"), {"ok": True, "value": new})
        # A save that fails answers the error report object.
        shutil.rmtree(self.box.settings_dir)
        with open(self.box.settings_dir, "w") as f:
            f.write("not a folder")
        bad = self.invoke("set_settings", {"settings": new})
        self.assertFalse(bad["ok"])
        self.assertEqual(bad["error"]["kind"], "error")
        self.assertIn("settings", bad["error"]["message"])

    def test_events_arrive_through_listen(self):
        self.wait_ready()
        got = self.d.execute_async_script(
            "var done = arguments[arguments.length - 1]; var seen = [];"
            "window.pellam.event.listen('ping', function (e) { seen.push([e.event, e.payload]); }).then(function (un) {"
            "  return window.pellam.event.emit('ping', {text: '</script>\\u2028\"quoted\"'}).then(function () {"
            "    return new Promise(function (r) { setTimeout(r, 300); }); }).then(function () {"
            "    return un(); }).then(function () {"
            "    return window.pellam.event.emit('ping', 2); }).then(function () {"
            "    setTimeout(function () { done(seen); }, 300); });"
            "}, function (e) { done(['failed', e]); });")
        self.assertEqual(got, [["ping", {"text": "</script>\u2028\"quoted\""}]])

        # A program event: sync_project queues the message and the download
        # task tells the page with project_synced and the id as payload.
        project = {"id": "p-7", "state": 2, "patient_first_name": "Ann", "patient_last_name": "Lee",
                   "case_number": "7", "case_name": "Crown", "case_type": 0, "creator_id": "c1", "files": [],
                   "notes": "", "teeth": [], "bridges": [], "created_at": "1700000000000", "actions": [],
                   "pickup_date": "", "delivery_date": "", "transfers": [], "scanner_data_source": ""}
        got = self.d.execute_async_script(
            "var done = arguments[arguments.length - 1]; var msg = arguments[0];"
            "window.pellam.event.listen('project_synced', function (e) { done({event: e.payload}); }).then(function () {"
            "  return window.pellamInternals.invoke('sync_project', {msg: msg}); }).then(function (r) {"
            "  window.__sync = r; }, function (e) { done({failed: e}); });",
            {"project": project, "token": "tok"})
        self.assertEqual(got, {"event": "p-7"})
        self.assertEqual(wait_for(lambda: self.d.execute_script("return window.__sync || null"), 20), "Ok")

    def test_a_reload_leaves_the_new_page_only_what_it_asked_for(self):
        self.wait_ready()
        # The page queues thousands of calls, the last a listen, and reloads
        # at once: callback ids start again at 1, so whatever of the page
        # before still reaches the page would land on the new page's own.
        self.d.execute_script(
            "var pi = window.pellamInternals; window.__before = true;"
            "for (var i = 0; i < arguments[0]; i++) pi.invoke('plugin:app|name', {}).then(null, function () {});"
            "window.pellam.event.listen('ping', function () {});"
            "setTimeout(function () { location.reload(); }, 0);", 20000)

        self.wait_for_new_page()
        # Every free callback id of the new page records what reaches it;
        # the page's own listen and emit queue behind anything left of the
        # page before, so they run after it.
        got = self.d.execute_async_script(
            "var done = arguments[arguments.length - 1]; var pi = window.pellamInternals; var stray = [];"
            "for (var i = 0; i < 40000; i++) (function () {"
            "  var id = pi.transformCallback(function (d) { stray.push([id, d]); }, false); })();"
            "var seen = [];"
            "window.pellam.event.listen('ping', function (e) { seen.push(e.payload); }).then(function () {"
            "  return window.pellam.event.emit('ping', 'new'); }).then(function () {"
            "  setTimeout(function () { done({stray: stray.slice(0, 3), seen: seen}); }, 1000);"
            "}, function (e) { done(['failed', e]); });")
        self.assertEqual(got, {"stray": [], "seen": ["new"]})

    def test_a_reload_drops_the_old_pages_calls_before_their_bodies_start(self):
        # A cloud that takes the connection and never answers: every call of
        # the page before is still waiting when the page reloads.
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

        def bound():
            try:
                silent.bind(("127.0.0.1", 47443))
                return True
            except OSError:  # another run's cloud still has the port
                return False
        self.assertTrue(wait_for(bound, 120, step=0.5))
        silent.listen(64)
        held = []
        stop = threading.Event()

        def hold():
            silent.settimeout(0.2)
            while not stop.is_set():
                try:
                    held.append(silent.accept()[0])
                except OSError:
                    pass
        holder = threading.Thread(target=hold)
        holder.start()
        try:
            self.wait_ready()
            # The reload comes as soon as the calls have left the page's
            # queue for their threads: the answer of a call made after them.
            self.d.execute_script(
                "var pi = window.pellamInternals; window.__before = true;"
                "for (var i = 0; i < arguments[0]; i++) pi.invoke('get_file_content', {token: 't',"
                "  folderPath: arguments[1], file: {id: 'f' + i, name: 'a.stl'}}).then(null, function () {});"
                "pi.invoke('get_settings', {}).then(function () { location.reload(); });",
                300, self.box.home)

            self.wait_for_new_page()
            first = self.invoke("has_pending_sync_items")
            self.assertEqual(first, {"ok": True, "value": False})

            def log_lines():
                folder = os.path.join(self.box.data, "Norvik", "Pellam", "logs")
                out = []
                for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                    with open(os.path.join(folder, name), errors="replace") as f:
                        out += f.read().splitlines()
                return out
            # The page load of the old page's calls; it has ended before the
            # new page's call started, and the log keeps the order.
            lines = log_lines()
            loads = [int(m.group(1)) for m in (re.search(r"get_file_content of page load (\d+) ", l) for l in lines) if m]
            self.assertTrue(loads, "no call of the old page was logged")
            old = loads[0]
            new_calls = [i for i, l in enumerate(lines) if ("has_pending_sync_items of page load %d starts" % (old + 1)) in l]
            ended = [i for i, l in enumerate(lines) if ("Page load %d ended" % old) in l]
            self.assertEqual(len(ended), 1, "\n".join(lines[-20:]))
            self.assertTrue(new_calls and new_calls[0] > ended[0])
            old_starts = [i for i, l in enumerate(lines) if ("get_file_content of page load %d starts" % old) in l]
            old_dropped = [i for i, l in enumerate(lines) if ("get_file_content of page load %d dropped" % old) in l]
            self.assertEqual([i for i in old_starts if i > ended[0]], [])
            self.assertEqual([i for i in old_dropped if i < ended[0]], [])
            self.assertLessEqual(len(old_starts) + len(old_dropped), 300)
        finally:
            stop.set()
            holder.join()
            for c in held:
                c.close()
            silent.close()

    def test_dialogs_answer_through_the_reply_and_navigation_away_is_refused(self):
        self.wait_ready()
        x = x11util.Display()
        try:
            cases = [
                ("plugin:dialog|open", {"options": {"title": "Pick mesh", "multiple": True,
                                                    "filters": [{"name": "Mesh Files", "extensions": ["ply", "stl"]}]}},
                 "Pick mesh", None),
                ("plugin:dialog|save", {"options": {"title": "Save as"}}, "Save as", None),
                ("plugin:dialog|ask", {"message": "Proceed?", "title": "Question"}, "Question", False),
                ("plugin:dialog|confirm", {"message": "Sure?", "title": "Confirm it"}, "Confirm it", False),
                ("plugin:dialog|message", {"message": "Done", "title": "Note"}, "Note", None),
            ]
            for cmd, args, title, want in cases:
                with self.subTest(cmd=cmd):
                    self.d.execute_script(
                        "window.__reply = undefined;"
                        "window.pellamInternals.invoke(arguments[0], arguments[1]).then("
                        "function (v) { window.__reply = {ok: true, value: v === undefined ? null : v}; },"
                        "function (e) { window.__reply = {ok: false, error: e}; });", cmd, args)
                    dlg = wait_for(lambda: x.find(title), 20)
                    self.assertIsNotNone(dlg, "dialog %r not shown" % title)
                    self.assertIsNone(self.d.execute_script("return window.__reply === undefined ? null : 1"))
                    x.request_close(dlg)
                    reply = wait_for(lambda: self.d.execute_script("return window.__reply || null"), 20)
                    self.assertEqual(reply, {"ok": True, "value": want})
        finally:
            x.close()
        before = self.d.current_url
        self.d.execute_script("window.location.href = 'http://127.0.0.1:9/elsewhere';")
        time.sleep(1.0)
        self.assertEqual(self.d.current_url, before)
        self.assertTrue(self.d.execute_script("return !!window.pellamInternals"))


    def test_a_store_a_first_start_left_half_made_is_completed(self):
        # The program starts on it and the page saves into it.
        self.wait_ready()
        profile = {"id": "u1", "email": "ann@lab.example", "role": 2, "surname": "Lee", "firstname": "Ann",
                   "companyId": "comp-1", "companyIsLaboratory": True}
        self.assertEqual(self.invoke("save_offline_profile", {"profile": profile}), {"ok": True, "value": None})
        made = self.invoke("create_offline_project", {"project": {
            "id": "p1", "patientFirstName": "Ann", "patientLastName": "Lee", "caseName": "Crown", "notes": ""}})
        self.assertTrue(made["ok"], made)
        listed = self.invoke("list_offline_projects")
        self.assertTrue(listed["ok"], listed)
        self.assertEqual([p["id"] for p in listed["value"]], ["p1"])
        self.assertEqual(self.store_sql("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
                         "company\nproject\nsqlite_sequence\nsync_queue\nuser_profile\n")
        self.assertEqual(self.store_sql("SELECT name FROM sqlite_master WHERE name LIKE 'idx_%' ORDER BY name"),
                         "idx_company_name\nidx_profile_id\nidx_project_created_at\nidx_project_creator\n"
                         "idx_sync_queue_status\n")
        self.assertEqual(self.store_sql("SELECT project_id, action FROM sync_queue"), "p1|create_project\n")
        self.assertEqual([f for f in os.listdir(os.path.dirname(self.store_file())) if ".damaged-" in f], [])


class StoppedErrorsTest(PageTest):
    """Standard error a terminal whose output is stopped (Ctrl+S), as a
    program started from a shell may have it. GTK's and GLib's messages go
    to the log's queues instead: the file chooser's settings, which find no
    session bus to save to here, warn on every close of it (on dconf's
    thread), and the window goes on answering and ends when asked. Written
    there, the warning held standard error's lock for good: the next message
    of any thread, the main one's too, and the exit's flush waited on it."""

    def console(self):
        # Standard output a file, for the pid and the exit status it brings.
        return os.path.join(self.box.root, "console.out")

    def tearDown(self):
        try:
            os.kill(int(read(os.path.join(self.box.root, "pellam.pid"))), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        super().tearDown()

    def errors(self):
        self.terminal = Terminal(self, stopped=True)
        return self.terminal.name()

    def log(self):
        folder = os.path.join(self.box.data, "Norvik", "Pellam", "logs")
        return "".join(read(os.path.join(folder, n)) for n in sorted(os.listdir(folder)))

    def test_glib_warnings_hold_no_window_with_standard_error_stopped(self):
        self.wait_ready()
        x = x11util.Display()
        try:
            # Each round's dialog shows only if the last one's warnings held nothing.
            for title in ("Pick mesh", "Pick again", "Pick once more"):
                self.d.execute_script(
                    "window.__reply = undefined;"
                    "window.pellamInternals.invoke('plugin:dialog|open', {options: {title: arguments[0]}}).then("
                    "function (v) { window.__reply = {ok: true, value: v === undefined ? null : v}; },"
                    "function (e) { window.__reply = {ok: false, error: e}; });", title)
                dlg = wait_for(lambda: x.find(title), 20)
                self.assertIsNotNone(dlg, "dialog %r not shown\n%s" % (title, self.log()))
                x.request_close(dlg)
                reply = wait_for(lambda: self.d.execute_script("return window.__reply || null"), 20)
                self.assertEqual(reply, {"ok": True, "value": None})
        finally:
            x.close()
        self.assertEqual(invoke(self.d, "plugin:app|name"), {"ok": True, "value": "Pellam"})
        os.kill(int(read(os.path.join(self.box.root, "pellam.pid"))), signal.SIGTERM)
        status = os.path.join(self.box.root, "pellam.status")
        self.assertTrue(wait_for(lambda: os.path.exists(status), 30), "the program did not end on SIGTERM")
        self.assertEqual(read(status).strip(), "0")
        # The warnings are in the log, as records of their GLib domain.
        warned = wait_for(lambda: re.findall(r" WARN ThreadId\(\d+\) dconf: failed to commit changes to dconf",
                                             self.log()), 30)
        self.assertTrue(warned, self.log())
        self.assertEqual(self.terminal.shown(), b"")


class UnreadConsoleTest(unittest.TestCase):
    """Standard output a pipe that no one reads (a launcher that never
    drains it, a stopped pager), with every record written to it."""

    CALLS = 3000
    # The log's 3 s release bound and the rest of the exit, with room for a
    # loaded machine; unfixed, the exit never ended.
    EXIT_WITHIN = 15

    def setUp(self):
        self.box = Sandbox()
        self.box.env["PELLAM_LOG"] = "debug"
        self.console = os.path.join(self.box.root, "console")
        os.mkfifo(self.console, 0o600)
        # Held open and never read: the program's writes fill the pipe, then block.
        self.reader = os.open(self.console, os.O_RDONLY | os.O_NONBLOCK)
        self.saved_env = dict(os.environ)
        self.d = page_driver(self.box, console=self.console)

    def tearDown(self):
        try:
            os.kill(self.pid(), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        try:
            self.d.quit()
        except Exception:  # its program has ended
            pass
        os.environ.clear()
        os.environ.update(self.saved_env)
        os.close(self.reader)
        self.box.cleanup()

    def pid(self):
        return int(read(os.path.join(self.box.root, "pellam.pid")))

    def status(self):
        path = os.path.join(self.box.root, "pellam.status")
        return read(path).strip() if os.path.exists(path) else None

    def test_an_unread_console_does_not_hold_the_exit(self):
        import fcntl
        import struct
        import termios
        self.assertTrue(wait_for(lambda: self.d.execute_script(
            "return document.readyState === 'complete' && !!window.pellamInternals"), 60))
        # Each call logs at debug as it starts.
        self.d.execute_script(
            "var pi = window.pellamInternals; window.__answered = 0;"
            "for (var i = 0; i < arguments[0]; i++) pi.invoke('has_pending_sync_items', {}).then("
            "  function () { window.__answered++; }, function () { window.__answered++; });", self.CALLS)
        self.assertTrue(wait_for(lambda: self.d.execute_script("return window.__answered") == self.CALLS, 120,
                                 step=0.5), self.d.execute_script("return window.__answered"))
        # The pipe is full: the program's console writer is stuck in a write.
        def unread():
            return struct.unpack("i", fcntl.ioctl(self.reader, termios.FIONREAD, b"\0" * 4))[0]
        self.assertTrue(wait_for(lambda: unread() > 48 << 10, 30), unread())
        start = time.monotonic()
        os.kill(self.pid(), signal.SIGTERM)
        status = wait_for(self.status, self.EXIT_WITHIN, step=0.05)
        took = time.monotonic() - start
        self.assertEqual(status, "0", read(os.path.join(self.box.root, "page.err")))
        self.assertLess(took, self.EXIT_WITHIN)


class SettingsFileTest(unittest.TestCase):
    """Files a neighbour may leave where settings.json belongs, at start-up
    and while the window runs: the window comes up and answers at once with
    the defaults, logs the warning, and leaves the file as it was."""

    KINDS = ("fifo", "link to /dev/zero", "100 MiB of [", "100 MiB of valid JSON")
    # The bound is a second; the rest is a loaded machine's page round trip.
    ANSWER_WITHIN = 10

    def setUp(self):
        self.saved_env = dict(os.environ)
        self.boxes = []
        self.drivers = []

    def tearDown(self):
        for d in self.drivers:
            self.quit(d)
        os.environ.clear()
        os.environ.update(self.saved_env)
        for box in self.boxes:
            box.cleanup()

    @staticmethod
    def quit(d):
        try:
            d.quit()
        except Exception:  # the session may end without its window
            pass

    def start(self, box):
        d = page_driver(box)
        self.drivers.append(d)
        self.assertTrue(wait_for(lambda: d.execute_script(
            "return document.readyState === 'complete' && !!window.pellamInternals"), 60))
        return d

    @staticmethod
    def plant(box, kind):
        os.makedirs(box.settings_dir, exist_ok=True)
        path = os.path.join(box.settings_dir, "settings.json")
        if kind == "fifo":
            os.mkfifo(path, 0o600)
        elif kind == "link to /dev/zero":
            os.symlink("/dev/zero", path)
        elif kind == "100 MiB of [":
            with open(path, "wb") as f:
                f.write(b"[" * (100 << 20))
        else:
            members = {k: "/x" for k in ("scannerAppPath", "ioscannerAppPath", "dentalCadAppPath",
                                         "partialCadAppPath", "projectsPath")}
            members["padding"] = "p" * (100 << 20)
            with open(path, "w") as f:
                json.dump(members, f)
        st = os.lstat(path)
        return path, (st.st_ino, st.st_mode, st.st_size, st.st_mtime_ns)

    def answers_defaults(self, d, box, path, seen, kind):
        """get_settings answers soon, the file is as it was and the warning is logged; gives the answer
        without the reason the defaults stand in, which names the file."""
        start = time.monotonic()
        got = invoke(d, "get_settings")
        took = time.monotonic() - start
        self.assertTrue(got["ok"], (kind, got))
        self.assertLess(took, self.ANSWER_WITHIN, kind)
        self.assertTrue(got["value"].pop("defaultsBecause", "").startswith("can't read settings file at " + path + ": "),
                        (kind, got))
        st = os.lstat(path)
        self.assertEqual((st.st_ino, st.st_mode, st.st_size, st.st_mtime_ns), seen, "%s was changed" % kind)
        logs = os.path.join(box.data, "Norvik", "Pellam", "logs")
        warning = "Can't get settings: can't read settings file at " + path
        self.assertTrue(wait_for(lambda: any(warning in read(os.path.join(logs, n)) for n in os.listdir(logs)), 30),
                        kind)
        return got["value"]

    def test_planted_files_at_start_up(self):
        for kind in self.KINDS:
            with self.subTest(kind=kind):
                box = Sandbox()
                self.boxes.append(box)
                path, seen = self.plant(box, kind)
                d = self.start(box)
                value = self.answers_defaults(d, box, path, seen, kind)
                os.remove(path)
                self.assertEqual(invoke(d, "get_settings"), {"ok": True, "value": value}, kind)
                self.drivers.remove(d)
                self.quit(d)
                box.cleanup()

    def test_planted_files_while_running(self):
        box = Sandbox()
        self.boxes.append(box)
        d = self.start(box)
        defaults = invoke(d, "get_settings")
        self.assertTrue(defaults["ok"], defaults)
        for kind in self.KINDS:
            with self.subTest(kind=kind):
                path, seen = self.plant(box, kind)
                self.assertEqual(self.answers_defaults(d, box, path, seen, kind), defaults["value"], kind)
                os.remove(path)
        # And a file the page saves is read again.
        new = dict(defaults["value"], projectsPath="/data/projects")
        self.assertEqual(invoke(d, "set_settings", {"settings": new}), {"ok": True, "value": None})
        self.assertEqual(invoke(d, "get_settings"), {"ok": True, "value": new})

    def test_a_share_that_stalls_at_start_up_and_while_running(self):
        """settings.json on a share that stops answering: the window comes up,
        every get_settings answers with the defaults however often it is
        asked, and the end is not held either."""
        box = Sandbox()
        self.boxes.append(box)
        share, unmount = self.mount_share(box, "--stalled")
        try:
            d = self.start(box)
            for i in range(4):
                start = time.monotonic()
                got = invoke(d, "get_settings")
                self.assertLess(time.monotonic() - start, self.ANSWER_WITHIN, i)
                self.assertTrue(got["ok"], got)
                self.assertNotEqual(got["value"]["projectsPath"], "/from/the/share", i)
            logs = os.path.join(box.data, "Norvik", "Pellam", "logs")
            warning = "Can't get settings: can't read settings file at " + os.path.join(box.settings_dir,
                                                                                        "settings.json")
            self.assertTrue(wait_for(lambda: any(warning in read(os.path.join(logs, n)) for n in os.listdir(logs)),
                                     30))
            self.drivers.remove(d)
            start = time.monotonic()
            self.quit(d)
            self.assertLess(time.monotonic() - start, PATIENCE)
        finally:
            unmount()

    SHARED = {k: "/from/the/share" for k in ("scannerAppPath", "ioscannerAppPath", "dentalCadAppPath",
                                             "partialCadAppPath", "projectsPath")}

    def mount_share(self, box, *flags, at=None, subtree="/Pellam"):
        """The settings folder's parent on a FUSE share of the tests
        (pellam-stalling-fs with `flags`, the stall on `subtree`),
        settings.json holding SHARED; or, with `at`, a share mounted there
        (`subtree` an empty folder) and the settings left local. Gives the
        share's process and what wakes and unmounts it (also run at the
        test's end)."""
        program = os.environ.get("PELLAM_STALLING_FS", "")
        if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("needs root and /dev/fuse to mount a FUSE file system")
        self.assertTrue(os.path.exists(program), "pellam-stalling-fs was not built")
        source = os.path.join(box.root, "share")
        mount = at or os.path.join(box.config, "Norvik")
        os.makedirs(os.path.join(source, subtree.lstrip("/")))
        os.makedirs(mount)
        if at is None:
            with open(os.path.join(source, "Pellam", "settings.json"), "w") as f:
                json.dump(self.SHARED, f)
        share = subprocess.Popen([program, source, mount, subtree, *flags], stdout=subprocess.PIPE)
        done = []

        def unmount():
            if done:
                return
            done.append(True)
            share.send_signal(signal.SIGUSR2)
            if subprocess.run(["umount", mount]).returncode != 0:
                subprocess.run(["umount", "-l", mount])
            try:
                share.wait(timeout=60)
            except subprocess.TimeoutExpired:
                share.kill()
                share.wait()
        self.addCleanup(unmount)
        self.assertEqual(share.stdout.readline().strip(), b"ready")
        return share, unmount

    @staticmethod
    def burst(d):
        """Twenty get_settings at once and a cheap call behind them: the cheap
        call's answer, how long it took on the page's clock, and how many of
        the twenty had been answered by then. The twenty stay in
        window.__settings."""
        return d.execute_async_script(
            "var done = arguments[arguments.length - 1], pi = window.pellamInternals, settled = 0;"
            "window.__settings = [];"
            "for (var i = 0; i < 20; i++) window.__settings.push(pi.invoke('get_settings', {}).then("
            "  function (v) { settled++; return {ok: true, value: v}; },"
            "  function (e) { settled++; return {ok: false, error: e}; }));"
            "var start = performance.now();"
            "pi.invoke('has_pending_sync_items', {}).then("
            "  function (v) { done({value: v, ms: performance.now() - start, settled: settled}); },"
            "  function (e) { done({error: e}); });")

    @staticmethod
    def burst_answers(d):
        return d.execute_async_script(
            "var done = arguments[arguments.length - 1]; Promise.all(window.__settings).then(done);")

    def test_the_window_waits_for_no_settings_read(self):
        """settings.json on a share that holds every read until it is woken,
        the read's bound lengthened so that none is given up meanwhile: the
        window comes up and draws while the start-up's read is held, a cheap
        call made behind twenty get_settings is answered before any of them,
        and once the share answers each one gets the file."""
        box = Sandbox()
        self.boxes.append(box)
        box.env["PELLAM_TEST_SETTINGS_READ_MS"] = str(3600 * 1000)
        share, unmount = self.mount_share(box, "--stalled", "--reads-only")
        d = self.start(box)
        x = x11util.Display()
        try:
            win = wait_for(lambda: x.find(TITLE), 60)
            self.assertIsNotNone(win)
            self.assertTrue(wait_for(lambda: x.is_mapped(win), 30), "window never shown")
        finally:
            x.close()
        self.assertTrue(d.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });"))
        # The page's own load of the settings is still waiting at the share.
        field = "return document.getElementById('settings-projectsPath').value"
        self.assertEqual(d.execute_script(field), "")
        got = self.burst(d)
        self.assertEqual(got.get("value"), False, got)
        self.assertEqual(got["settled"], 0, got)
        share.send_signal(signal.SIGUSR2)
        self.assertEqual(share.stdout.readline().strip(), b"woken")
        self.assertEqual(self.burst_answers(d), [{"ok": True, "value": self.SHARED}] * 20)
        self.assertTrue(wait_for(lambda: d.execute_script(field) == "/from/the/share", 30))
        self.assertEqual(d.execute_script("return document.getElementById('settings-unread').hidden"), True)

    def test_a_share_that_answers_late_holds_no_cheap_call_and_the_defaults_are_told(self):
        """Each read of settings.json answered 2.5 s late, past the read's
        bound: twenty get_settings at once do not hold a cheap call made
        behind them; they answer the defaults with the reason, and the
        settings section tells it."""
        box = Sandbox()
        self.boxes.append(box)
        self.mount_share(box, "--reads-only", "--late-ms", "2500")
        d = self.start(box)
        got = self.burst(d)
        self.assertEqual(got.get("value"), False, got)
        # Alone it takes milliseconds; behind a single read held for its
        # bound it would take 2 s.
        self.assertLess(got["ms"], 1500, got)
        path = os.path.join(box.settings_dir, "settings.json")
        for answer in self.burst_answers(d):
            self.assertTrue(answer["ok"], answer)
            because = answer["value"].pop("defaultsBecause", "")
            self.assertTrue(because.startswith("can't read settings file at " + path + ": "), answer)
            self.assertNotEqual(answer["value"], self.SHARED)
        d.execute_script("document.getElementById('settings-load').click()")
        notice = ("var n = document.getElementById('settings-unread');"
                  "return n.hidden ? '' : n.textContent")
        told = wait_for(lambda: d.execute_script(notice), 30)
        self.assertIn("could not be read", told)
        self.assertIn("can't read settings file at " + path + ": ", told)

    def test_a_save_with_the_projects_folder_on_a_share_that_stopped_holds_nothing(self):
        """The projects folder and a program on a share that has stopped
        answering: neither the projects folder's Browse nor the Save's checks
        hold the window or a cheap call; the chooser opens, the paths are
        told as not checked (not as missing) and the save goes through;
        SIGTERM then ends the program, all but what the kernel holds in the
        share's wait, within its bound."""
        box = Sandbox()
        self.boxes.append(box)
        box.write_settings()
        lab = os.path.join(box.root, "lab")
        share, unmount = self.mount_share(box, "--stalled", at=lab, subtree="/cases")
        try:
            self.save_on_a_share_that_stopped(box, share, lab)
        finally:
            unmount()

    def answers_while_the_share_sleeps(self, d, button):
        """Presses `button`; then the window draws two frames and a cheap
        call is answered within the bound."""
        def press_and_call():
            d.execute_script("document.getElementById(arguments[0]).click();", button)
            return d.execute_async_script(
                "var done = arguments[arguments.length - 1];"
                "requestAnimationFrame(function () { requestAnimationFrame(function () {"
                "  var start = performance.now();"
                "  window.pellamInternals.invoke('has_pending_sync_items', {}).then("
                "    function (v) { done({value: v, ms: performance.now() - start}); },"
                "    function (e) { done({error: e}); });"
                "}); });")
        # A window held by the share holds the driver too: its calls go
        # through the window's main loop, which the share's wake frees.
        answers = []
        helper = threading.Thread(target=lambda: answers.append(press_and_call()), daemon=True)
        helper.start()
        helper.join(PATIENCE)
        self.assertFalse(helper.is_alive(), "the window waits for the share (%s)" % button)
        got = answers[0] if answers else {}
        self.assertEqual(got.get("value"), False, (button, got))
        self.assertLess(got["ms"], self.ANSWER_WITHIN * 1000, (button, got))

    def save_on_a_share_that_stopped(self, box, share, lab):
        projects, cad = os.path.join(lab, "cases", "projects"), os.path.join(lab, "cases", "cad")
        d = page_driver(box, console=os.devnull)
        self.drivers.append(d)
        self.assertTrue(wait_for(lambda: d.execute_script(
            "return document.readyState === 'complete' && !!window.pellamInternals"), 60))
        status = "return document.getElementById('settings-status').textContent"
        self.assertTrue(wait_for(lambda: d.execute_script(status) == "Loaded", 30), d.execute_script(status))
        d.execute_script(
            "document.getElementById('settings-projectsPath').value = arguments[0];"
            "document.getElementById('settings-dentalCadAppPath').value = arguments[1];", projects, cad)

        # Browse opens the chooser at the field's folder, if it can be looked at.
        x = x11util.Display()
        try:
            self.answers_while_the_share_sleeps(d, "settings-projectsPath-browse")
            dlg = wait_for(lambda: x.find("Select Folder"), 60)
            self.assertIsNotNone(dlg, "the folder chooser did not open")
            x.request_close(dlg)
            self.assertTrue(wait_for(lambda: x.find("Select Folder") is None, 30), "the chooser stayed open")
        finally:
            x.close()
        self.assertEqual(d.execute_script("return document.getElementById('settings-projectsPath').value"), projects)

        d.execute_script("document.getElementById('settings-status').textContent = '';")
        self.answers_while_the_share_sleeps(d, "settings-save")
        self.assertTrue(wait_for(lambda: d.execute_script(status) != "", 60))
        self.assertEqual(d.execute_script(status), "Saved (see the warnings below)")
        self.assertEqual(d.execute_script(
            "return Array.from(document.querySelectorAll('#settings-warnings li')).map(function (n) {"
            "  return n.textContent; })"),
            ["Dental CAD program: %s could not be checked: the share does not answer" % cad,
             "Projects folder: The projects folder %s could not be checked: the share does not answer" % projects])
        with open(os.path.join(box.settings_dir, "settings.json")) as f:
            saved = json.load(f)
        self.assertEqual((saved["projectsPath"], saved["dentalCadAppPath"]), (projects, cad))

        # A thread still in the share's wait is the kernel's until the share
        # answers (a FUSE request it has taken is not given up, even for a
        # kill): the program has ended once its main thread has.
        pid = int(read(os.path.join(box.root, "pellam.pid")))

        # The share sleeps until it is woken below: an exit that waited on
        # it would never come, so the wait is only a loaded machine's.
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: process_ended(pid), PATIENCE, step=0.05), "SIGTERM waited for the share")
        share.send_signal(signal.SIGUSR2)
        self.assertEqual(share.stdout.readline().strip(), b"woken")
        code = wait_for(lambda: os.path.exists(os.path.join(box.root, "pellam.status")) and
                        read(os.path.join(box.root, "pellam.status")).strip(), 60)
        self.assertEqual(code, "0", read(os.path.join(box.root, "page.err"))[-4000:])


def parse_args(*paths):
    """--exe, then each of `paths` as a required --option, all made absolute;
    sets EXE (and ARTIFACTS from the optional --artifacts). The rest are the
    names of the cases to run."""
    global EXE, ARTIFACTS
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--artifacts")
    for name in paths:
        ap.add_argument("--" + name, required=True)
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    for name in ("exe",) + paths:
        attr = name.replace("-", "_")
        setattr(a, attr, os.path.abspath(getattr(a, attr)))
    EXE = a.exe
    ARTIFACTS = a.artifacts
    return a


def run_cases(cases):
    unittest.main(argv=[sys.argv[0]] + cases, verbosity=2)


if __name__ == "__main__":
    run_cases(parse_args().cases)
