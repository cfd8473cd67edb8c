"""The tray's icon file that a kill -9 leaves in the runtime folder is gone
once the program starts again. Runs inside dbus-run-session on a private
Xvfb display.

Run one case: tray_leftovers_test.py --exe <pellam> <Class.test_name>
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import TITLE, wait_for  # noqa: E402

ICON = "dental.norvik.pellam.app-tray-%d.png"


class TrayLeftoversTest(e2e_test.TrayTest):
    def icon(self, proc):
        return os.path.join(self.box.runtime, ICON % proc.pid)

    def test_a_start_removes_the_icon_a_kill_9_left(self):
        first = self.box.start(log_name="first")
        self.proc = first
        self.assertTrue(wait_for(lambda: os.path.exists(self.icon(first)), 60), self.box.output("first"))
        first.send_signal(signal.SIGKILL)
        first.wait(60)
        left = self.icon(first)
        self.assertTrue(os.path.exists(left), "nothing left to remove")

        self.proc = self.box.start(log_name="second")
        self.assertIsNotNone(wait_for(lambda: self.x.find(TITLE), 60), self.box.output("second"))
        self.assertTrue(wait_for(lambda: os.path.exists(self.icon(self.proc)), 60), self.box.output("second"))
        self.assertFalse(os.path.exists(left), os.listdir(self.box.runtime))
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(60), 0, self.box.output("second"))
        self.assertFalse(os.path.exists(self.icon(self.proc)))


if __name__ == "__main__":
    e2e_test.run_cases(e2e_test.parse_args().cases)
