"""One offline store, one process: two copies with the same data folder but
different runtime folders, under Xvfb.

Run one case: store_lock_test.py --exe <pellam> <Class.test_name>
"""
import fcntl
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import TITLE, wait_for  # noqa: E402


class StoreLockTest(e2e_test.WindowTest):
    """The window tests' sandbox and clean-up; only its own cases are run."""

    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.box.data, "Norvik", "Pellam", "db")

    def start_other_runtime(self, name):
        """The same data folder, another runtime folder."""
        runtime = os.path.join(self.box.root, name)
        os.makedirs(runtime, mode=0o700)
        saved = self.box.env["XDG_RUNTIME_DIR"]
        self.box.env["XDG_RUNTIME_DIR"] = runtime
        try:
            p = self.box.start(["/some/file"], log_name=name)
        finally:
            self.box.env["XDG_RUNTIME_DIR"] = saved
        self.procs.append(p)
        return p

    def test_second_copy_of_the_store_hands_over_to_the_first(self):
        first = self.box.start()
        self.procs.append(first)
        win = wait_for(lambda: self.x.find(TITLE), 60)
        self.assertIsNotNone(win, self.box.output())
        self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 30))
        self.assertTrue(os.path.exists(os.path.join(self.store, "pellam.sqlite")))
        self.x.request_close(win)
        self.assertTrue(wait_for(lambda: not self.x.is_mapped(win), 20))

        second = self.start_other_runtime("run2")
        self.assertEqual(second.wait(60), 0, self.box.output("run2"))
        self.assertTrue(wait_for(lambda: self.x.is_mapped(win), 20), "the hand-over did not show the window")
        self.assertIsNone(first.poll())
        self.assertEqual(self.x.find(TITLE), win)
        self.assertNotIn("Recovered", self.box.output("run2"))

    def test_holder_that_never_answers_stops_the_second_without_touching_the_store(self):
        os.makedirs(self.store, mode=0o700)
        lock = os.path.join(self.store, "pellam.lock")
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            p = self.start_other_runtime("run2")
            self.assertEqual(p.wait(60), 1, self.box.output("run2"))
        out = self.box.output("run2")
        self.assertIn("is in use by another running copy, which did not answer within 5 s", out)
        self.assertEqual(sorted(os.listdir(self.store)), ["pellam.lock"])
        self.assertIsNone(self.x.find(TITLE))


if __name__ == "__main__":
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("rest", nargs="*")
    a = ap.parse_args()
    e2e_test.EXE = a.exe
    unittest.main(argv=[sys.argv[0]] + a.rest)
