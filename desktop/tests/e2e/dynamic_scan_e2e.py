"""End-to-end tests of the project-manager link: the real program, its page's
dynamic-scan panel and the stand-in service (node's own gRPC stack).

Run one case: dynamic_scan_e2e.py --exe <pellam> --service-dir <dir> <Class.test_name>
"""
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as base  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SERVICE_DIR = None
UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"


class Service:
    """service.js on host:60084, driven over its stdin; reports collected."""

    def __init__(self, host):
        env = dict(os.environ, NODE_PATH=os.path.join(SERVICE_DIR, "node_modules"))
        for k in ("http_proxy", "https_proxy"):
            env.pop(k, None)
        self.p = subprocess.Popen(
            ["node", os.path.join(SOURCE, "desktop/tests/projectmanagerservice/service/service.js"), "--host", host,
             "--port", "60084", "--proto", os.path.join(SOURCE, "desktop/proto")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.reports = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        assert base.wait_for(lambda: self.count("listening"), 60), "the service did not start"

    def _read(self):
        for line in self.p.stdout:
            try:
                r = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.reports.append((time.monotonic(), r))

    def count(self, ev):
        with self.lock:
            return sum(1 for _, r in self.reports if r.get("ev") == ev)

    def last(self, ev):
        with self.lock:
            return next(((t, r) for t, r in reversed(self.reports) if r.get("ev") == ev), None)

    def send(self, cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()

    def stop(self):
        try:
            self.p.stdin.close()
        except Exception:
            pass
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()


class DynamicScanTest(base.PageTest):
    """The panel's three commands and the three events against the service."""

    HOST = "127.0.0.40"
    SESSION_BUS = False

    def setUp(self):
        plain = base.Sandbox

        def sandbox():
            box = plain(session_bus=self.SESSION_BUS)
            box.env["PELLAM_LOG"] = "info"
            return box

        base.Sandbox = sandbox
        try:
            super().setUp()
        finally:
            base.Sandbox = plain
        self.service = Service(self.HOST)

    def tearDown(self):
        super().tearDown()
        self.service.stop()

    def click(self, id_):
        self.d.execute_script("document.getElementById(arguments[0]).click()", id_)

    def fill(self, id_, value):
        self.d.execute_script("document.getElementById(arguments[0]).value = arguments[1]", id_, value)

    def status(self):
        return self.d.execute_script("return document.getElementById('dynamic-scan-status').textContent")

    def events(self):
        return self.d.execute_script(
            "return Array.from(document.querySelectorAll('#dynamic-scan-events li')).map("
            "function (li) { return [li.dataset.event, li.dataset.payload]; })")

    def connect_and_add(self):
        self.wait_ready()
        self.assertTrue(base.wait_for(lambda: self.d.execute_script(
            "return !!document.getElementById('dynamic-scan-connect')"), 30))
        self.fill("dynamic-scan-address", self.HOST)
        self.click("dynamic-scan-connect")
        self.assertTrue(base.wait_for(lambda: self.status() == "Connected", 20), self.status())
        self.fill("dynamic-scan-project-id", "(" + UUID + ")")
        self.fill("dynamic-scan-project-name", "Ann")
        self.fill("dynamic-scan-action", "1")
        calls = self.service.count("call")
        self.click("dynamic-scan-send")
        self.assertTrue(base.wait_for(lambda: self.status() == "Handed over", 20), self.status())
        self.assertTrue(base.wait_for(lambda: self.service.count("call") > calls, 20))
        self.assertTrue(base.wait_for(lambda: self.service.count("recv") > calls, 20))

    def test_link_events_and_disconnect(self):
        self.connect_and_add()
        self.service.send({"cmd": "push", "event": {"request": {"action": 4, "project": {"id": UUID}}}})
        self.assertTrue(base.wait_for(lambda: ["dynamic_scan_project", json.dumps("(" + UUID + ")")] in self.events(),
                                      20), self.events())
        self.service.send({"cmd": "push", "event": {"request": {
            "action": 5, "project": {"id": "n1", "name": "Case 1", "color": "#00ff00"}}}})
        self.assertTrue(base.wait_for(lambda: ["create_new_case_intraoral", '{"name":"Case 1","color":"#00ff00"}']
                                      in self.events(), 20), self.events())
        self.service.send({"cmd": "end"})
        self.assertTrue(base.wait_for(lambda: ["dynamic_scan_reset", '"0"'] in self.events(), 20), self.events())

        # A new link, then Disconnect: the service sees the call cancelled and
        # the connection closed (within a second; a loaded machine gets more).
        self.connect_and_add()
        opened = self.service.count("conn_open")
        cancelled = self.service.count("cancelled")
        start = time.monotonic()
        self.click("dynamic-scan-disconnect")
        self.assertTrue(base.wait_for(lambda: self.service.count("cancelled") > cancelled, 10))
        self.assertTrue(base.wait_for(lambda: self.service.count("conn_close") >= opened, 10))
        print("disconnect to connection close: %.3f s" % (self.service.last("conn_close")[0] - start), file=sys.stderr)
        self.assertTrue(base.wait_for(lambda: self.status() == "Disconnected", 10), self.status())


class DynamicScanQuitTest(DynamicScanTest):
    """Tray Quit while a stream is live: the program ends cleanly (runs
    inside dbus-run-session, where the tray is reached)."""

    HOST = "127.0.0.41"
    SESSION_BUS = True

    def menu(self):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        bus_daemon = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
        names = base.bus_call(bus, *bus_daemon, "ListNames", None, "(as)")[0]
        for n in names:
            if not n.startswith(":") or n == bus.get_unique_name():
                continue
            try:
                menu = base.bus_call(bus, n, base.TrayTest.ITEM, "org.freedesktop.DBus.Properties", "Get",
                                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)",
                                     probe=True)[0]
                pid = base.bus_call(bus, *bus_daemon, "GetConnectionUnixProcessID", GLib.Variant("(s)", (n,)),
                                    "(u)")[0]
                layout = base.bus_call(bus, n, menu, "com.canonical.dbusmenu", "GetLayout",
                                       GLib.Variant("(iias)", (0, -1, ["label"])), "(u(ia{sv}av))")[1]
                quit_id = next(c[0] for c in layout[2] if c[1].get("label") == "Quit")
                return bus, n, menu, pid, quit_id
            except Exception:
                continue
        return None

    def test_tray_quit_with_a_live_stream_exits_cleanly(self):
        self.connect_and_add()
        found = base.wait_for(self.menu, 30, step=0.3)
        self.assertIsNotNone(found)
        bus, owner, menu, pid, quit_id = found
        from gi.repository import GLib
        base.bus_call(bus, owner, menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("i", 0), 0)), "()")
        self.assertTrue(base.wait_for(lambda: base.process_ended(pid), 60), "still running")
        # The service sees the live call end with the program.
        self.assertTrue(base.wait_for(lambda: self.service.count("conn_close") >= 1, 20))
        err = base.read(os.path.join(self.box.root, "page.err"))
        for bad in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
            self.assertNotIn(bad, err)


if __name__ == "__main__":
    a = base.parse_args("service-dir")
    SERVICE_DIR = a.service_dir
    base.run_cases(a.cases)
