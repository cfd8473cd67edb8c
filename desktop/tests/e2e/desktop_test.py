"""How the program sits on a Linux desktop: closing without a tray host,
Ctrl+C in the terminal, the files it removes at every exit, the window class
and id the launcher entry names, the start-up notification of a second start
and the session's end from the first moment of a start. DesktopTest runs
inside dbus-run-session (a session bus without any tray host) on a private
Xvfb display; WaylandTest starts a headless Weston of its own.

Run one case: desktop_test.py --exe <pellam> --desktop-file <entry> <Class.test_name>
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
import x11util  # noqa: E402
from e2e_test import PATIENCE, TITLE, read, wait_for  # noqa: E402

DESKTOP_FILE = None
SOCKET = "dental.norvik.pellam.app.sock"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def dialog_texts(heading):
    """The texts of the program's dialog whose heading is `heading`, read
    over the accessibility bus as a screen reader reads them; None until it
    is there."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if not app or app.get_name() != launcher_id():  # the program name, as GTK tells it
            continue
        texts, todo = [], [app]
        while todo:
            node = todo.pop()
            try:
                if node.get_role() == Atspi.Role.LABEL:
                    texts.append(node.get_name())
                todo.extend(node.get_child_at_index(k) for k in range(node.get_child_count()))
            except Exception:  # a node that went away meanwhile
                continue
        if heading in texts:
            return texts
    return None


class DesktopTest(e2e_test.TrayTest):
    """The tray test's set-up (sandbox on the private session bus, display),
    with the log at INFO."""

    def setUp(self):
        super().setUp()
        self.box.env["PELLAM_LOG"] = "info"

    def start(self):
        self.proc = self.box.start()
        win = wait_for(lambda: self.x.find(TITLE), 60)
        self.assertIsNotNone(win, self.box.output())
        self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 30))
        return win

    def runtime_files(self):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.box.runtime, "*"))
                      if not p.endswith(".lock"))

    def test_close_without_tray_host_says_how_to_show_it(self):
        del self.box.env["PELLAM_LOG"]  # the log as a user has it
        win = self.start()
        self.x.request_close(win)
        self.assertTrue(wait_for(lambda: not self.x.is_mapped(win), 20))
        line = wait_for(lambda: [l for l in self.box.output().splitlines() if "No tray on this desktop" in l], 20)
        self.assertTrue(line, self.box.output())
        self.assertEqual(len(line), 1)
        self.assertIn("WARN", line[0])
        self.assertIn("start pellam again", line[0])
        self.assertIsNone(self.proc.poll(), "the program ended on close")
        # ...and starting it again does bring the window back.
        second = self.box.start(log_name="second")
        self.assertEqual(second.wait(60), 0)
        self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 20))

    def test_ctrl_c_ends_like_session_end_and_removes_its_files(self):
        stub, record = self.box.scanner_stub()
        self.box.write_settings(scannerAppPath=stub)
        self.start()
        self.assertTrue(wait_for(lambda: os.path.exists(record), 20))
        files = wait_for(lambda: [f for f in self.runtime_files() if f.endswith(".png")] and self.runtime_files(), 20)
        self.assertIn(SOCKET, files)
        self.assertTrue(any(f.endswith(".png") for f in files), files)  # the tray's icon file
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.proc.wait(60), 0, self.box.output())
        folder = os.path.dirname(stub)
        self.assertTrue(wait_for(lambda: "--quit | " + folder in read(record), 20), read(record))
        self.assertEqual(self.runtime_files(), [])

    def test_fatal_stop_removes_its_files(self):
        # A store that cannot open stops the program after its socket and
        # tray icon exist, once its dialog is closed.
        store = os.path.join(self.box.data, "Norvik", "Pellam", "db")
        os.makedirs(os.path.dirname(store), exist_ok=True)
        with open(store, "w") as f:
            f.write("a file where the store folder belongs")
        self.proc = self.box.start()
        dialog = wait_for(lambda: self.x.find("Pellam"), 60)
        self.assertIsNotNone(dialog, self.box.output())
        self.x.request_close(dialog)
        self.assertEqual(self.proc.wait(60), 1)
        self.assertIn("Failed to initialize Offline sqlite database", self.box.output())
        self.assertEqual(self.runtime_files(), [])

    def damaged_store(self):
        """A store that lost its project table while 3 creations wait in its
        queue: its folder and file."""
        import sqlite3
        folder = os.path.join(self.box.data, "Norvik", "Pellam", "db")
        os.makedirs(folder, mode=0o700)
        store = os.path.join(folder, "pellam.sqlite")
        db = sqlite3.connect(store)
        db.executescript(
            "CREATE TABLE user_profile (id TEXT PRIMARY KEY); CREATE TABLE company (id TEXT PRIMARY KEY, name TEXT);"
            "CREATE TABLE sync_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL, "
            "action TEXT NOT NULL, payload TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending');"
            "INSERT INTO sync_queue (project_id, action, payload) VALUES "
            "('a', 'create_project', '{}'), ('b', 'create_project', '{}'), ('c', 'create_project', '{}');")
        db.close()
        return folder, store

    def failure_dialog(self):
        dialog = wait_for(lambda: self.x.find("Pellam"), 60)
        self.assertIsNotNone(dialog, self.box.output())
        self.assertTrue(wait_for(lambda: self.x.is_mapped(dialog), 30))
        return dialog

    def test_damaged_store_is_told_in_a_dialog_and_ends_with_1(self):
        # The program neither opens the store nor writes it.
        folder, store = self.damaged_store()
        before = read_bytes(store)

        self.proc = self.box.start()
        dialog = self.failure_dialog()
        texts = wait_for(lambda: dialog_texts("Pellam could not start"), 60)
        self.assertTrue(texts, "the dialog's text was never read")
        text = "\n".join(texts)
        self.assertIn("Failed to initialize Offline sqlite database: Database error: the store is damaged "
                      "(table project missing while sync_queue holds 3 queued items)", text)
        self.assertIn("The offline store " + store + " is damaged. Pellam has not changed it", text)
        copies = [f for f in os.listdir(folder) if f.startswith("pellam.sqlite.damaged-")]
        self.assertEqual(len(copies), 1, os.listdir(folder))
        self.assertIn("a copy of it as found is kept at " + os.path.join(folder, copies[0]), text)
        self.assertIsNone(self.proc.poll(), "the program ended before the dialog was closed")

        self.x.press_return(dialog)
        self.assertEqual(self.proc.wait(60), 1, self.box.output())
        out = self.box.output()
        self.assertIn("Failed to initialize Offline sqlite database: Database error: the store is damaged", out)
        self.assertIn("failed to set up the application: Failed to initialize Offline sqlite database: ", out)
        self.assertEqual(read_bytes(store), before)
        self.assertEqual(read_bytes(os.path.join(folder, copies[0])), before)
        # The accessibility bus's own socket is the test's reader's.
        self.assertEqual([f for f in self.runtime_files() if not f.startswith("at-spi")], [])

    def test_a_store_deleted_with_its_wal_left_is_told_and_the_wal_kept(self):
        # An administrator deleted the store after a crash and left its
        # write-ahead log: the dialog names the log as what may hold the
        # work, and the program makes no file in the store's place.
        import sqlite3
        folder = os.path.join(self.box.data, "Norvik", "Pellam", "db")
        os.makedirs(folder, mode=0o700)
        store = os.path.join(folder, "pellam.sqlite")
        wal = store + "-wal"
        db = sqlite3.connect(store)
        db.executescript("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE company (id TEXT PRIMARY KEY, name TEXT);"
                         "INSERT INTO company VALUES ('c1', 'Lab');")
        log = read_bytes(wal)  # what the close would fold into the file
        db.close()
        os.remove(store)
        with open(wal, "wb") as f:
            f.write(log)

        self.proc = self.box.start()
        dialog = self.failure_dialog()
        texts = wait_for(lambda: dialog_texts("Pellam could not start"), 60)
        self.assertTrue(texts, "the dialog's text was never read")
        text = "\n".join(texts)
        copies = [f for f in os.listdir(folder) if f.startswith("pellam.sqlite.damaged-")]
        self.assertEqual(len(copies), 1, os.listdir(folder))
        self.assertTrue(copies[0].endswith("-wal"), copies)
        copy = os.path.join(folder, copies[0])
        self.assertIn("Failed to initialize Offline sqlite database: Database error: the store is damaged "
                      "(the store's file is missing beside its write-ahead log pellam.sqlite-wal)", text)
        self.assertIn("The offline store " + store + " is missing, and its write-ahead log " + wal +
                      " is left beside it. Pellam has not changed the log, and a copy of it as it was found is kept at "
                      + copy + ". Projects and work saved while offline may be in that log: keep it", text)
        self.x.press_return(dialog)
        self.assertEqual(self.proc.wait(60), 1, self.box.output())
        self.assertFalse(os.path.exists(store), os.listdir(folder))
        self.assertEqual(read_bytes(wal), log)
        self.assertEqual(read_bytes(copy), log)

    def test_session_end_while_the_set_up_failure_is_shown_exits_0(self):
        # The dialog runs a loop of its own; the session's end still ends
        # the process at once, and its files go with it.
        self.damaged_store()
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.proc = self.box.start()
                self.failure_dialog()
                self.assertIsNone(self.proc.poll(), self.box.output())
                self.proc.send_signal(sig)
                self.assertEqual(self.proc.wait(PATIENCE), 0, self.box.output())
                self.assertIn("failed to set up the application: ", self.box.output())
                self.assertEqual([f for f in self.runtime_files() if not f.startswith("at-spi")], [])
                self.assertTrue(wait_for(lambda: self.x.find("Pellam") is None, 30))

    def test_window_class_matches_the_launcher_entry(self):
        win = self.start()
        entry = {}
        with open(DESKTOP_FILE) as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    entry[k] = v
        out = subprocess.run(["xprop", "-id", str(win), "WM_CLASS"], env=dict(os.environ), capture_output=True,
                             text=True)
        if out.returncode != 0:
            self.skipTest("xprop is not installed")
        # WM_CLASS(STRING) = "dental.norvik.pellam.app", "Pellam": the class
        # is what StartupWMClass names, the instance the entry's own id.
        classes = [c.strip().strip('"') for c in out.stdout.split("=", 1)[1].split(",")]
        self.assertEqual(classes, [launcher_id(), entry["StartupWMClass"]])
        self.assertEqual(entry["Exec"], "pellam")

    def start_with(self, log_name, **env):
        saved = dict(self.box.env)
        self.box.env.update(env)
        try:
            return self.box.start(log_name=log_name)
        finally:
            self.box.env = saved

    def test_second_starts_complete_their_startup_notification(self):
        # What a launcher's busy cursor waits for: a "remove" message with its
        # start's id on the root window.
        launcher = x11util.StartupMessages()
        self.addCleanup(launcher.close)
        self.proc = self.start_with("pellam", DESKTOP_STARTUP_ID="pellam-e2e-first_TIME100")
        win = wait_for(lambda: self.x.find(TITLE), 60)
        self.assertIsNotNone(win, self.box.output())
        self.assertTrue(wait_for(lambda: launcher.removed("pellam-e2e-first_TIME100"), 30), launcher.messages)

        # A second start while the window is shown, then one while it is
        # hidden to the tray (the message then comes as it maps again).
        for n, hide in ((2, False), (3, True)):
            if hide:
                self.x.request_close(win)
                self.assertTrue(wait_for(lambda: not self.x.is_mapped(win), 20))
            sid = "pellam-e2e-start \"%d\"_TIME%d" % (n, n * 100)
            second = self.start_with("second%d" % n, DESKTOP_STARTUP_ID=sid, XDG_ACTIVATION_TOKEN="token-%d" % n)
            self.assertEqual(second.wait(60), 0, self.box.output("second%d" % n))
            self.assertTrue(wait_for(lambda: launcher.removed(sid), 30), launcher.messages)
            self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 20))
        # A start without an id still shows the window, and ends no one's
        # notification.
        self.x.request_close(win)
        self.assertTrue(wait_for(lambda: not self.x.is_mapped(win), 20))
        before = len(launcher.poll())
        plain = self.box.start(log_name="plain")
        self.assertEqual(plain.wait(60), 0, self.box.output("plain"))
        self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 20))
        time.sleep(1)
        self.assertEqual([m for m in launcher.poll()[before:] if m[0] == "remove"], [])
        self.assertIsNone(self.proc.poll())

    def test_launch_ids_stay_with_its_own_window(self):
        # The launcher's ids are for this program's window: the scanner program
        # started before the window ("--hidden") and at the end ("--quit"),
        # and the command line's helpers, see neither; the window still ends
        # the launcher's notification.
        names = ("DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN")
        ids = {"DESKTOP_STARTUP_ID": "pellam-e2e-own_TIME100", "XDG_ACTIVATION_TOKEN": "pellam-e2e-token"}
        unset = "".join(" | %s=unset" % n for n in names)
        stub, record = self.box.scanner_stub(env=names)
        self.box.write_settings(scannerAppPath=stub)
        launcher = x11util.StartupMessages()
        self.addCleanup(launcher.close)
        self.proc = self.start_with("pellam", **ids)
        self.assertIsNotNone(wait_for(lambda: self.x.find(TITLE), 60), self.box.output())
        self.assertTrue(wait_for(lambda: launcher.removed(ids["DESKTOP_STARTUP_ID"]), 30), launcher.messages)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(PATIENCE), 0, self.box.output())
        self.assertTrue(wait_for(lambda: os.path.exists(record) and "--quit" in read(record), 30))
        folder = os.path.dirname(stub)
        self.assertEqual(read(record).splitlines(), ["--hidden | " + folder + unset, "--quit | " + folder + unset])

        bin_dir = os.path.join(self.box.root, "bin")
        os.makedirs(bin_dir)
        seen = os.path.join(self.box.root, "ping.log")
        with open(os.path.join(bin_dir, "ping"), "w") as f:
            f.write("#!/bin/sh\necho \"%s\" >> '%s'\nexit 1\n"
                    % (" ".join("%s=${%s-unset}" % (n, n) for n in names), seen))
        os.chmod(os.path.join(bin_dir, "ping"), 0o755)
        env = dict(self.box.env, PATH=bin_dir + ":/usr/bin:/bin", **ids)
        r = subprocess.run([e2e_test.EXE, "check", "-u", "127.0.0.1", "-p", "1", "--no-trace", "--no-cert"],
                           cwd=self.box.root, env=env, capture_output=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(read(seen).splitlines(), [" ".join("%s=unset" % n for n in names)])

    def test_end_signals_from_the_first_moment_exit_0_and_leave_nothing(self):
        # A scanner program that, started with "--hidden", runs until it is
        # asked to quit: one left behind would still be in the session.
        folder = os.path.join(self.box.root, "scanner dir")
        os.makedirs(folder, exist_ok=True)
        stub = os.path.join(folder, "scanner")
        state = os.path.join(self.box.root, "scanner")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nexec 2>/dev/null\nstate='%s'\n"
                    "case $1 in\n"
                    "  --hidden) echo $$ > \"$state.tmp\"; mv \"$state.tmp\" \"$state.pid\"; exec sleep 600;;\n"
                    "  --quit) i=0; while [ ! -s \"$state.pid\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                    "          kill $(cat \"$state.pid\"); rm -f \"$state.pid\";;\n"
                    "esac\n" % state)
        os.chmod(stub, 0o755)
        self.box.write_settings(scannerAppPath=stub)
        tmp = os.path.join(self.box.root, "tmp")
        os.makedirs(tmp)
        self.box.env["TMPDIR"] = tmp

        def in_session(sid):
            out = []
            for d in os.listdir("/proc"):
                if d.isdigit():
                    try:
                        with open("/proc/%s/stat" % d) as f:
                            fields = f.read().rsplit(")", 1)[1].split()
                    except OSError:
                        continue
                    if int(fields[3]) == sid and fields[0] != "Z":
                        out.append(int(d))
            return out

        # Moments from the first sign that main runs (a handler for the signal
        # in place, or the log folder made, whichever shows first): before the
        # set-up, around the scanner's start and the shell's, with the window.
        logs = os.path.join(self.box.data, "Norvik", "Pellam", "logs")
        moments = [0, 0.02, 0.05, 0.1, 0.2, 0.35, 0.5, 0.75, 1.0, 1.3, 1.6, 2.0]
        runs = [(sig, t) for sig in (signal.SIGTERM, signal.SIGHUP) for t in moments]
        runs += [(signal.SIGINT, 0), (signal.SIGINT, 0.5)]
        for sig, delay in runs:
            with self.subTest(signal=sig.name, after=delay):
                log = "run-%s-%s" % (sig.name, delay)
                shutil.rmtree(logs, ignore_errors=True)
                with open(os.path.join(self.box.root, log + ".out"), "wb") as out:
                    self.proc = subprocess.Popen([e2e_test.EXE], cwd=self.box.root, env=self.box.env, stdout=out,
                                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                                 start_new_session=True)
                self.assertTrue(wait_for(lambda: caught_or_gone(self.proc, sig) or os.path.isdir(logs), 30,
                                         step=0.001))
                time.sleep(delay)
                self.proc.send_signal(sig)
                self.assertEqual(self.proc.wait(PATIENCE), 0, self.box.output(log))
                self.assertTrue(wait_for(lambda: not in_session(self.proc.pid), 60),
                                "still running: %s" % in_session(self.proc.pid))
                self.assertFalse(os.path.exists(state + ".pid"), "the scanner program was not asked to quit")
                self.assertEqual(self.runtime_files(), [])
                self.assertEqual(os.listdir(tmp), [])

    def test_end_signals_stop_the_command_line_as_any_command(self):
        # A diagnostic busy with its first step (a ping that takes its time):
        # the signals that window mode holds end it as they end any command.
        bin_dir = os.path.join(self.box.root, "bin")
        os.makedirs(bin_dir)
        started = os.path.join(self.box.root, "ping-started")
        with open(os.path.join(bin_dir, "ping"), "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\nexec sleep 60\n" % started)
        os.chmod(os.path.join(bin_dir, "ping"), 0o755)
        self.box.env["PATH"] = bin_dir + ":/usr/bin:/bin"
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                if os.path.exists(started):
                    os.unlink(started)
                p = subprocess.Popen([e2e_test.EXE, "check", "-u", "127.0.0.1", "-p", "1", "--no-trace"],
                                     cwd=self.box.root, env=self.box.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, start_new_session=True)
                self.addCleanup(kill_group, p.pid)  # the ping it started
                self.assertTrue(wait_for(lambda: os.path.exists(started) or p.poll() is not None, 60))
                p.send_signal(sig)
                self.assertEqual(p.wait(PATIENCE), -sig)


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def caught_or_gone(proc, sig):
    """Whether `proc` has a handler for `sig` in place (or has ended)."""
    if proc.poll() is not None:
        return True
    try:
        with open("/proc/%d/status" % proc.pid) as f:
            mask = [line.split()[1] for line in f if line.startswith("SigCgt:")][0]
    except (OSError, IndexError):
        return False
    return bool(int(mask, 16) & (1 << (sig - 1)))


def launcher_id():
    """The launcher entry's id: its file name without ".desktop"."""
    name = os.path.basename(DESKTOP_FILE)
    assert name.endswith(".desktop"), name
    return name[:-len(".desktop")]


class WaylandTest(unittest.TestCase):
    """The program on a headless Weston: what the window tells the compositor,
    read from the Wayland requests it sends (WAYLAND_DEBUG)."""

    def setUp(self):
        self.box = e2e_test.Sandbox()
        self.proc = None
        with open(os.path.join(self.box.root, "weston.log"), "wb") as log:
            self.weston = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", "--socket=wayland-pellam", "--idle-time=0",
                 "--no-config", "--shell=kiosk-shell.so"],
                env={"XDG_RUNTIME_DIR": self.box.runtime, "PATH": os.environ["PATH"]}, stdout=log,
                stderr=subprocess.STDOUT)
        socket_file = os.path.join(self.box.runtime, "wayland-pellam")
        self.assertTrue(wait_for(lambda: os.path.exists(socket_file) or self.weston.poll() is not None, 30))
        self.assertIsNone(self.weston.poll(), read(os.path.join(self.box.root, "weston.log")))
        del self.box.env["DISPLAY"]  # no fallback to X11 either: GDK_BACKEND names one
        self.box.env.update(WAYLAND_DISPLAY="wayland-pellam", GDK_BACKEND="wayland", WAYLAND_DEBUG="client")

    def tearDown(self):
        for p in (self.proc, self.weston):
            if p and p.poll() is None:
                p.kill()
                p.wait(PATIENCE)
        self.box.cleanup()

    def test_app_id_is_the_launcher_entry_id(self):
        self.proc = self.box.start()
        pattern = re.compile(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)')
        ids = wait_for(lambda: pattern.findall(self.box.output()) or self.proc.poll() is not None, 60)
        self.assertIsNone(self.proc.poll(), self.box.output()[-4000:])
        self.assertEqual(set(pattern.findall(self.box.output())), {launcher_id()})
        self.assertTrue(ids)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(PATIENCE), 0)


if __name__ == "__main__":
    a = e2e_test.parse_args("desktop-file")
    DESKTOP_FILE = a.desktop_file
    e2e_test.run_cases(a.cases)
