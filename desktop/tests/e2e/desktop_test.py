"""How the program sits on a Linux desktop: closing without a tray host,
Ctrl+C in the terminal, the files it removes at every exit, and the window
class the launcher entry names. Runs inside dbus-run-session (a session bus
without any tray host) on a private Xvfb display.

Run one case: desktop_test.py --exe <pellam> --desktop-file <entry> <Class.test_name>
"""
import glob
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import TITLE, read, wait_for  # noqa: E402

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
        if not app or app.get_name() != "pellam":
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

    def test_damaged_store_is_told_in_a_dialog_and_ends_with_1(self):
        # A store that lost its project table while 3 creations wait in its
        # queue: the program neither opens it nor writes it.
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
        before = read_bytes(store)

        self.proc = self.box.start()
        dialog = wait_for(lambda: self.x.find("Pellam"), 60)
        self.assertIsNotNone(dialog, self.box.output())
        self.assertTrue(wait_for(lambda: self.x.is_mapped(dialog), 30))
        texts = wait_for(lambda: dialog_texts("Pellam could not start"), 60)
        self.assertTrue(texts, "the dialog's text was never read")
        text = "\n".join(texts)
        self.assertIn("Failed to initialize Offline sqlite database: Database error: the store is damaged "
                      "(table project missing while the others are there)", text)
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
        # WM_CLASS(STRING) = "pellam", "Pellam"
        classes = [c.strip().strip('"') for c in out.stdout.split("=", 1)[1].split(",")]
        self.assertIn(entry["StartupWMClass"], classes)
        self.assertEqual(entry["Exec"], "pellam")


if __name__ == "__main__":
    a = e2e_test.parse_args("desktop-file")
    DESKTOP_FILE = a.desktop_file
    e2e_test.run_cases(a.cases)
