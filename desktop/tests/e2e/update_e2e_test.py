"""End-to-end tests of the update check: the real program copied into an
installation folder, the feed over HTTPS on 127.0.0.1:47480 (the test build's
feed address), the update question answered through X11.

Run one case: update_e2e_test.py --exe <pellam> --pki <dir> <Class.test_name>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as base  # noqa: E402
import x11util  # noqa: E402
from e2e_test import TITLE, Sandbox, read, wait_for  # noqa: E402

PKI = None
FEED_PORT = 47480
FEED_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update_checker", "feed_server.py")
DIALOG_TITLE = "Pellam"
NOT_FOUND = "Error in getting update configs: Update server returned error: 404 Not Found"

def feed_xml(version):
    return ("<Updates><ApplicationName>{AnyApplication}</ApplicationName><PackageUpdate><Name>app</Name>"
            "<Version>%s</Version></PackageUpdate></Updates>" % version)


class Feed:
    """The feed server on the test build's address; Updates.xml served from `folder`."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        # The port is fixed, so whatever holds it for a while is waited out.
        self.proc = base.start_on_fixed_port(
            ["/usr/bin/python3", FEED_SCRIPT, folder, os.path.join(PKI, "leaf-chain.pem"), os.path.join(PKI, "leaf.key"),
             str(FEED_PORT)], str(FEED_PORT).encode())

    def serve(self, version):
        with open(os.path.join(self.folder, "Updates.xml"), "w") as f:
            f.write(feed_xml(version))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Installation:
    """<root>/inst/bin/pellam with update.js; components.xml and a recording
    maintenancetool one folder up."""

    def __init__(self, root, exe):
        self.maint = os.path.join(root, "inst")
        self.bin = os.path.join(self.maint, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "pellam")
        shutil.copy2(exe, self.exe)
        self.script = os.path.join(self.bin, "update.js")
        with open(self.script, "w") as f:
            f.write("// update\n")
        with open(os.path.join(self.maint, "components.xml"), "w") as f:
            f.write("<Packages><Package><Name>app</Name><Version>1.9</Version></Package></Packages>")
        self.record = os.path.join(root, "tool.json")
        tool = os.path.join(self.maint, "maintenancetool")
        with open(tool, "w") as f:
            f.write("#!/usr/bin/python3\nimport json, os, sys, time\n"
                    "open(%r, 'w').write(json.dumps({'argv': sys.argv[1:], 'pid': os.getpid()}))\n"
                    "time.sleep(30)\n" % (self.record + ".tmp"))
        os.chmod(tool, 0o755)

    def tool_run(self):
        p = self.record + ".tmp"
        if not os.path.exists(p):
            return None
        try:
            return json.loads(read(p))
        except ValueError:
            return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


class UpdateWindowTest(unittest.TestCase):
    """A newer feed asks at start-up."""

    def setUp(self):
        self.box = Sandbox()
        self.inst = Installation(self.box.root, base.EXE)
        self.feed = Feed(os.path.join(self.box.root, "feed"))
        self.feed.serve("2.0")
        self.x = x11util.Display()
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(base.PATIENCE)
        run = self.inst.tool_run()
        if run and alive(run["pid"]):
            os.kill(run["pid"], 15)
        self.feed.stop()
        self.x.close()
        self.box.cleanup()

    def start(self):
        with open(os.path.join(self.box.root, "pellam.out"), "wb") as out:
            self.proc = subprocess.Popen([self.inst.exe], cwd=self.box.root, env=self.box.env, stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def dialog(self):
        w = wait_for(lambda: self.x.find(DIALOG_TITLE), 60)
        self.assertIsNotNone(w, self.box.output())
        self.assertTrue(wait_for(lambda: self.x.is_mapped(w), 30), "the question was never shown")
        return w

    def test_return_starts_the_tool_and_exits_0(self):
        self.start()
        self.x.press_return(self.dialog())
        self.assertEqual(self.proc.wait(60), 0, self.box.output())
        run = wait_for(self.inst.tool_run, 20)
        self.assertIsNotNone(run, self.box.output())
        self.assertEqual(run["argv"], ["--updater", "--script", self.inst.script])
        # The tool outlives the program it updates.
        self.assertTrue(alive(run["pid"]))

    def test_closing_the_question_starts_nothing_and_runs_on(self):
        self.start()
        w = self.dialog()
        self.x.request_close(w)
        self.assertTrue(wait_for(lambda: not self.x.find(DIALOG_TITLE), 20))
        time.sleep(2)
        self.assertIsNone(self.proc.poll(), self.box.output())
        self.assertIsNone(self.inst.tool_run())
        self.assertIsNotNone(self.x.find(TITLE))

    def test_without_update_js_the_reason_goes_to_stderr(self):
        os.remove(self.inst.script)
        self.start()
        self.x.press_return(self.dialog())
        self.assertTrue(wait_for(lambda: "Updater failed: Maintenance update file not found" in self.box.output(), 30),
                        self.box.output())
        time.sleep(1)
        self.assertIsNone(self.proc.poll())
        self.assertIsNone(self.inst.tool_run())


class UpdateTrayTest(base.TrayTest):
    """Quit from the tray asks first when an update has come meanwhile."""

    def start_installed(self, inst):
        """Starts the installed copy; once its start-up check has found no
        feed yet, the tray menu's owner, path and ids by label."""
        out = open(os.path.join(self.box.root, "pellam.out"), "wb")
        self.proc = subprocess.Popen([inst.exe], cwd=self.box.root, env=self.box.env, stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        self.assertTrue(wait_for(lambda: "Update server returned error: 404 Not Found" in self.box.output(), 60),
                        self.box.output())
        found = wait_for(self.menu_owner, 30, step=0.3)
        self.assertIsNotNone(found, self.box.output())
        owner, menu = found
        return owner, menu, {label: i for i, label in self.menu_items(owner, menu)}

    def test_quit_with_an_update_asks_then_exits_0(self):
        inst = Installation(self.box.root, base.EXE)
        feed = Feed(os.path.join(self.box.root, "feed"))
        try:
            owner, menu, ids = self.start_installed(inst)
            feed.serve("2.0")
            self.click(owner, menu, ids["Quit"])
            w = wait_for(lambda: self.x.find(DIALOG_TITLE), 60)
            self.assertIsNotNone(w, self.box.output())
            time.sleep(2)
            self.assertIsNone(self.proc.poll(), "quit did not wait for the answer")
            self.assertTrue(wait_for(lambda: self.x.is_mapped(w), 30))
            self.x.request_close(w)
            self.assertEqual(self.proc.wait(60), 0, self.box.output())
            self.assertIsNone(inst.tool_run())
        finally:
            feed.stop()

    def test_update_found_while_hidden_asks_without_showing_the_window(self):
        inst = Installation(self.box.root, base.EXE)
        feed = Feed(os.path.join(self.box.root, "feed"))
        try:
            owner, menu, ids = self.start_installed(inst)
            win = wait_for(lambda: self.x.find(TITLE), 60)
            self.assertIsNotNone(win, self.box.output())
            self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 30))
            self.x.request_close(win)
            self.assertTrue(wait_for(lambda: not self.x.is_mapped(win), 20))
            feed.serve("2.0")
            self.click(owner, menu, ids["Check for Updates"])
            w = wait_for(lambda: self.x.find(DIALOG_TITLE), 60)
            self.assertIsNotNone(w, self.box.output())
            self.assertTrue(wait_for(lambda: self.x.is_mapped(w), 30), "the question was never shown")
            time.sleep(1)
            self.assertFalse(self.x.is_mapped(win), "asking showed the hidden window")
            self.x.request_close(w)
            self.assertTrue(wait_for(lambda: not self.x.find(DIALOG_TITLE), 20))
            time.sleep(1)
            self.assertIsNone(self.proc.poll(), self.box.output())
            self.assertFalse(self.x.is_mapped(win))
            self.assertIsNone(inst.tool_run())
        finally:
            feed.stop()


class UpdatePageTest(base.PageTest):
    """check_for_updates from the page."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pellam-e2e-inst-")
        self.inst = Installation(self.root, base.EXE)
        self.out = os.path.join(self.root, "pellam.out")
        # Keeps the program's own path (exec) and its log lines.
        wrapper = os.path.join(self.root, "pellam-logged")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec '%s' \"$@\" >>'%s'\n" % (self.inst.exe, self.out))
        os.chmod(wrapper, 0o755)
        self.saved_exe = base.EXE
        base.EXE = wrapper
        self.feed = Feed(os.path.join(self.root, "feed"))
        super().setUp()

    def tearDown(self):
        super().tearDown()
        base.EXE = self.saved_exe
        self.feed.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def lines_with(self, text):
        return [line for line in read(self.out).splitlines() if text in line]

    def test_check_for_updates_on_404_answers_null(self):
        self.wait_ready()
        self.assertEqual(self.invoke("check_for_updates"), {"ok": True, "value": None})
        # One from the start-up check, one from the command; the log is
        # written by a thread of its own, so the lines may come after the answer.
        self.assertTrue(wait_for(lambda: len(self.lines_with(NOT_FOUND)) >= 2, 30), read(self.out))

    def answers_null_with_components_xml_as(self, make, error):
        self.wait_ready()
        # The start-up check has ended (the feed had nothing yet).
        self.assertTrue(wait_for(lambda: self.lines_with(NOT_FOUND), 60), read(self.out))
        self.feed.serve("2.0")
        components = os.path.join(self.inst.maint, "components.xml")
        os.remove(components)
        make(components)
        self.assertEqual(self.invoke("check_for_updates"), {"ok": True, "value": None})
        line = "Error in getting update configs: XML read error: " + error
        lines = wait_for(lambda: self.lines_with(line), 30)
        self.assertEqual(len(lines), 1, read(self.out))
        self.assertIn("ERROR", lines[0])
        # Nothing else went wrong in that check, and the program runs on.
        errors = [line for line in self.lines_with("ERROR") if "update_checker" in line]
        self.assertEqual(len(errors), 2, read(self.out))
        self.assertEqual(self.invoke("check_for_updates"), {"ok": True, "value": None})
        self.assertTrue(wait_for(lambda: len(self.lines_with(line)) == 2, 30), read(self.out))

    def test_check_for_updates_with_a_folder_as_components_xml_answers_null(self):
        self.answers_null_with_components_xml_as(os.mkdir, "Is a directory (os error 21)")

    def test_check_for_updates_with_a_fifo_as_components_xml_answers_null(self):
        # Another program's FIFO, no writer: a blocking open would wait for ever.
        self.answers_null_with_components_xml_as(os.mkfifo, "not a regular file")

if __name__ == "__main__":
    a = base.parse_args("pki")
    PKI = a.pki
    base.run_cases(a.cases)
