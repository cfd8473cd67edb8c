"""End-to-end: settings saves sent back to back from the real window take
effect in the order sent, on a local disk and on the tests' FUSE share
answering late; a save on a share that stops answering is answered within
its bound.

Run one case: settings_saves_e2e_test.py --exe <pellam> <SettingsSavesTest.test_name>
(the share cases need PELLAM_STALLING_FS, root and /dev/fuse).
"""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import Sandbox, invoke, wait_for  # noqa: E402

KEYS = ("scannerAppPath", "ioscannerAppPath", "dentalCadAppPath", "partialCadAppPath", "projectsPath")


def settings(projects):
    return {"scannerAppPath": "", "ioscannerAppPath": "", "dentalCadAppPath": "", "partialCadAppPath": "",
            "projectsPath": projects}


# set_settings for each of `values`, the first at once and each next one
# `gaps[i]` ms after the one before (0: in the same turn), and a get_settings
# right behind the last; their answers are kept in window.__saves and
# window.__after.
SEND_APART = """
var values = arguments[0], gaps = arguments[1], pi = window.pellamInternals, i = 0;
window.__saves = [];
window.__after = null;
function next() {
  window.__saves.push(pi.invoke('set_settings', {settings: values[i]}).then(
    function () { return 'ok'; }, function (e) { return e; }));
  i++;
  if (i >= values.length) {
    window.__after = pi.invoke('get_settings', {}).then(function (v) { return v; },
                                                       function (e) { return {failed: e}; });
    return;
  }
  if (gaps[i - 1] === 0) return next();
  setTimeout(next, gaps[i - 1]);
}
next();
"""

# The saves' answers once all `count` have been sent, and the read's behind them.
ANSWERS = """
var done = arguments[arguments.length - 1], count = arguments[0];
(function wait() {
  if (window.__saves.length < count || !window.__after) return setTimeout(wait, 5);
  Promise.all(window.__saves).then(function (saves) {
    window.__after.then(function (after) { done({saves: saves, after: after}); });
  });
})();
"""

# The page's own Save pressed twice, the projects folder changed between.
# Each press ends by setting the status line once; window.__told counts it.
SAVE_TWICE = """
var first = arguments[0], second = arguments[1];
var line = document.getElementById('settings-status');
if (!window.__watch) {
  window.__watch = new MutationObserver(function (records) { window.__told += records.length; });
  window.__watch.observe(line, {childList: true});
}
window.__told = 0;
for (var k of ['scannerAppPath', 'ioscannerAppPath', 'dentalCadAppPath', 'partialCadAppPath'])
  document.getElementById('settings-' + k).value = '';
var field = document.getElementById('settings-projectsPath'), save = document.getElementById('settings-save');
field.value = first;
save.click();
field.value = second;
save.click();
"""

# The status line once both presses have told their end.
SAVES_TOLD = """
var done = arguments[arguments.length - 1];
(function wait() {
  if (window.__told < 2) return setTimeout(wait, 5);
  done(document.getElementById('settings-status').textContent);
})();
"""


class SettingsSavesTest(e2e_test.SettingsFileTest):
    """Saves sent back to back: the file and a read sent after them hold
    the last one, every round."""

    ROUNDS = 100
    # Each case by name: the gaps between its saves in ms (0: the same
    # turn), or None for the page's Save pressed twice.
    CASES = {"two_in_one_turn": [0], "three_in_one_turn": [0, 0], "1_ms_apart": [1],
             "2_3_1_ms_apart": [2, 3, 1], "save_pressed_twice": None}

    def settings_in(self, folder):
        with open(os.path.join(folder, "settings.json")) as f:
            return json.load(f)

    def run_rounds(self, box, d, on_disk, cases):
        """Each of `cases` ROUNDS times; `on_disk` is the folder where the
        file's bytes are (the share's source for a share)."""
        folders = [os.path.join(box.home, "projects-%d" % i) for i in range(4)]
        for f in folders:
            os.makedirs(f, exist_ok=True)
        n = 0
        for what in cases:
            gaps = self.CASES[what]
            for r in range(self.ROUNDS):
                with self.subTest(case=what, round=r):
                    if gaps is None:
                        first, last = folders[n % 2], folders[(n + 1) % 2 + 2]
                        d.execute_script(SAVE_TWICE, first, last)
                        want = settings(last)
                        self.assertEqual(d.execute_async_script(SAVES_TOLD), "Saved")
                    else:
                        values = [settings("/saved/%d/%d" % (n, i)) for i in range(len(gaps) + 1)]
                        d.execute_script(SEND_APART, values, gaps)
                        want = values[-1]
                        got = d.execute_async_script(ANSWERS, len(values))
                        self.assertEqual(got["saves"], ["ok"] * len(values), got)
                        self.assertEqual(got["after"], want)
                    n += 1
                    self.assertEqual(self.settings_in(on_disk), want)
                    self.assertEqual(invoke(d, "get_settings"), {"ok": True, "value": want})

    def start_window(self, box):
        # The bounds stay out of a loaded machine's way: the order is tested here.
        box.env["PELLAM_TEST_SETTINGS_READ_MS"] = str(120 * 1000)
        box.env["PELLAM_TEST_SETTINGS_SAVE_MS"] = str(120 * 1000)
        d = self.start(box)
        d.set_script_timeout(e2e_test.PATIENCE)
        # The page's own first load has told its end, so the status line
        # the Save cases count is theirs alone.
        told = "return document.getElementById('settings-status').textContent"
        self.assertTrue(wait_for(lambda: d.execute_script(told) != "", e2e_test.PATIENCE))
        return d

    def test_saves_sent_back_to_back_keep_their_order_on_a_local_disk(self):
        box = Sandbox()
        self.boxes.append(box)
        box.write_settings()
        d = self.start_window(box)
        self.run_rounds(box, d, box.settings_dir, self.CASES)

    def saves_on_a_share_answering_late(self, case):
        # A round there takes seconds, so each case is a test of its own.
        box = Sandbox()
        self.boxes.append(box)
        self.mount_share(box, "--late-ms", "40")
        d = self.start_window(box)
        self.run_rounds(box, d, os.path.join(box.root, "share", "Pellam"), [case])

    def test_a_save_on_a_share_that_stops_answering_is_answered_within_its_bound(self):
        """The share holds every request until woken: the save is answered
        with the error that names the bound, a read after it does not claim
        its values, and the file keeps what it had; once the share answers,
        the next save is written."""
        box = Sandbox()
        self.boxes.append(box)
        share, unmount = self.mount_share(box)
        d = self.start(box)
        d.set_script_timeout(e2e_test.PATIENCE)
        share.send_signal(signal.SIGUSR1)
        self.assertEqual(share.stdout.readline().strip(), b"stalled")
        new = settings("/saved/while/stalled")
        start = time.monotonic()
        got = invoke(d, "set_settings", {"settings": new})
        took = time.monotonic() - start
        path = os.path.join(box.settings_dir, "settings.json")
        self.assertFalse(got["ok"], got)
        self.assertEqual(got["error"], {"kind": "error", "message": "can't save settings file: %s: its file system "
                                                                    "did not answer within 5 s" % path})
        # The bound is 5 s; the rest is a loaded machine's margin.
        self.assertLess(took, 30)
        after = invoke(d, "get_settings")
        self.assertTrue(after["ok"], after)
        self.assertNotEqual({k: after["value"][k] for k in KEYS}, new)
        source = os.path.join(box.root, "share", "Pellam")
        self.assertEqual(self.settings_in(source), self.SHARED)
        share.send_signal(signal.SIGUSR2)
        self.assertEqual(share.stdout.readline().strip(), b"woken")
        later = settings("/saved/once/woken")
        self.assertTrue(wait_for(lambda: invoke(d, "set_settings", {"settings": later})["ok"], 60))
        self.assertEqual(self.settings_in(source), later)
        self.assertEqual(invoke(d, "get_settings"), {"ok": True, "value": later})
        unmount()


for _case in SettingsSavesTest.CASES:
    setattr(SettingsSavesTest, "test_saves_sent_back_to_back_keep_their_order_on_a_share_answering_late__" + _case,
            lambda self, case=_case: self.saves_on_a_share_answering_late(case))


if __name__ == "__main__":
    e2e_test.run_cases(e2e_test.parse_args().cases)
