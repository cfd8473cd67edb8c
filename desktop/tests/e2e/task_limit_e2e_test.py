"""The program, its web processes and the driver inside a pids cgroup with a
task limit of 400, as a service manager or a container sets one, under
Xvfb. Needs root and a pids controller; skipped otherwise.

Run one case: task_limit_e2e_test.py --exe <pellam> <Class.test_name>
"""
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import wait_for  # noqa: E402

LIMIT = 400
CALLS = 2000


def pids_cgroup():
    """A new pids cgroup below a hierarchy's root (v1 mount, else the unified
    one), as (its folder, the root's folder); None with the reason."""
    if os.geteuid() != 0:
        return None, "needs root"
    v1, v2 = [], []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            head, _, tail = line.partition(" - ")
            fields, kind = head.split(), tail.split()
            if len(fields) < 5 or len(kind) < 3:
                continue
            if kind[0] == "cgroup" and "pids" in kind[2].split(","):
                v1.append(fields[4])
            elif kind[0] == "cgroup2":
                v2.append(fields[4])
    name = "pellam-e2e-%d" % os.getpid()
    for root in v1 + v2:
        if root in v2:
            try:
                with open(os.path.join(root, "cgroup.subtree_control"), "w") as f:
                    f.write("+pids")
            except OSError:
                pass
        folder = os.path.join(root, name)
        try:
            os.mkdir(folder)
        except OSError:
            continue
        if os.path.exists(os.path.join(folder, "pids.max")):
            return (folder, root), None
        os.rmdir(folder)
    return None, "no pids cgroup can be made here"


def refusals(folder):
    """How often the cgroup refused a task (pids.events' "max"), if it says."""
    try:
        with open(os.path.join(folder, "pids.events")) as f:
            for line in f:
                key, _, n = line.partition(" ")
                if key == "max":
                    return int(n)
    except OSError:
        pass
    return None


def peak(folder):
    """The most tasks the cgroup held at once (pids.peak), if it says."""
    try:
        with open(os.path.join(folder, "pids.peak")) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


class SilentCloud:
    """The test build's cloud port: takes each connection and says nothing
    until let go; from then on closes each at once, so calls fail fast."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.held = []
        self.stop = threading.Event()
        self.released = threading.Event()

    def bind(self):
        try:
            self.sock.bind(("127.0.0.1", 47443))
            return True
        except OSError:  # another run's cloud still has the port
            return False

    def start(self):
        self.sock.listen(256)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.stop.is_set():
            if self.released.is_set():
                for c in self.held:
                    c.close()
                self.held = []
            try:
                c = self.sock.accept()[0]
            except OSError:
                continue
            if self.released.is_set():
                c.close()
            else:
                self.held.append(c)

    def close(self):
        self.stop.set()
        self.thread.join()
        for c in self.held:
            c.close()
        self.sock.close()


class TaskLimitPageTest(e2e_test.PageTest):
    """The page tests' driver and sandbox, started inside the cgroup."""

    def setUp(self):
        made, why = pids_cgroup()
        if not made:
            self.skipTest(why)
        self.cgroup, root = made
        with open(os.path.join(self.cgroup, "pids.max"), "w") as f:
            f.write(str(LIMIT))
        # Into the cgroup only while the driver and the program start: they
        # and the web processes stay in it.
        with open(os.path.join(self.cgroup, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
        try:
            super().setUp()
        finally:
            with open(os.path.join(root, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    def tearDown(self):
        super().tearDown()
        if hasattr(self, "cgroup"):
            def removed():
                try:
                    os.rmdir(self.cgroup)
                    return True
                except OSError:  # its processes are still ending
                    return False
            wait_for(removed, 60, step=0.5)

    def test_a_burst_of_calls_leaves_the_page_alive_and_answers_every_call(self):
        cloud = SilentCloud()
        self.assertTrue(wait_for(cloud.bind, 120, step=0.5))
        cloud.start()
        try:
            self.wait_ready()
            # 2,000 calls that wait on the cloud, and a cheap one after them.
            self.d.execute_script(
                "var pi = window.pellamInternals; window.__answered = 0; window.__cheap = null;"
                "for (var i = 0; i < arguments[0]; i++) pi.invoke('get_file_content', {token: 't',"
                "  folderPath: arguments[1], file: {id: 'f' + i, name: 'a.stl'}}).then("
                "  function () { window.__answered++; }, function () { window.__answered++; });"
                "pi.invoke('has_pending_sync_items', {}).then("
                "  function (v) { window.__cheap = {ok: true, value: v, before: window.__answered}; },"
                "  function (e) { window.__cheap = {ok: false, error: e}; });",
                CALLS, self.box.home)
            # The cheap call gets a thread while the burst still waits.
            cheap = wait_for(lambda: self.d.execute_script("return window.__cheap"), 120)
            self.assertEqual(cheap and {k: cheap[k] for k in ("ok", "value")}, {"ok": True, "value": False}, cheap)
            self.assertLess(cheap["before"], CALLS)
            # The calls press on the limit while the cloud holds them: each
            # gets its thread once the one before it waits.
            if peak(self.cgroup) is not None:
                wait_for(lambda: peak(self.cgroup) > LIMIT // 2, 120, step=0.5)
            cloud.released.set()
            answered = wait_for(lambda: self.d.execute_script("return window.__answered") == CALLS, 300, step=0.5)
            self.assertTrue(answered, self.d.execute_script("return window.__answered"))
            # The page is still the same live page, and no task in the
            # cgroup (web processes, GLib, the program) was ever refused.
            self.assertTrue(self.d.execute_script("return !!window.pellamInternals"))
            self.assertEqual(self.invoke("has_pending_sync_items"), {"ok": True, "value": False})
            self.assertIn(refusals(self.cgroup), (0, None))
            # The burst did press on the limit: the program grew well past
            # its threads at rest.
            most = peak(self.cgroup)
            if most is not None:
                self.assertGreater(most, LIMIT // 2)
        finally:
            cloud.close()


if __name__ == "__main__":
    e2e_test.run_cases(e2e_test.parse_args().cases)
