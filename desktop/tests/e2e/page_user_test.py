"""The page as a lab user sees it, through the real window (WebKitWebDriver,
Xvfb), with the test build's cloud on its fixed endpoint for the sync states.

Run one case: page_user_test.py --exe <pellam> --cloud <test cloud> <Class.test_name>
"""
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
import x11util  # noqa: E402
from e2e_test import wait_for  # noqa: E402

CLOUD = None


def press_return(window):
    """Gives `window` the input focus and presses Return there (XTest)."""
    x = x11util.Display()
    try:
        x.press_return(window)
    finally:
        x.close()


class BerlinSandbox(e2e_test.Sandbox):
    """A zone away from UTC, so local times show."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.env["TZ"] = "Europe/Berlin"


PROFILE = {"id": "u1", "email": "ann@lab.example", "role": 2, "surname": "Lee", "firstname": "Ann",
           "companyId": "comp-1", "companyIsLaboratory": True}
COMPANY = {"id": "comp-1", "name": "North Lab", "isManufacturer": True}


def project(pid, case, created=1700000000000):
    return {"id": pid, "patientFirstName": "Ann", "patientLastName": "Lee", "caseName": case, "caseNumber": "N-" + pid,
            "createdAt": created, "notes": "",
            "projectType": {"oneofKind": "impression", "impression": {"impressionType": 2}}}


class ReaderSandbox(BerlinSandbox):
    """The test's session bus, where the accessibility bus is found (the test
    runs inside dbus-run-session)."""

    def __init__(self):
        super().__init__(session_bus=True)


READER_CASES = {"test_the_table_reads_as_one_and_focus_follows_the_last_press"}

HEADERS = ["Case number", "Patient / case", "Type", "Created", "State", "Sync"]


def atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def reader_table(name):
    """The table named `name` as a screen reader finds it on the
    accessibility bus, or None."""
    Atspi = atspi()
    desktop = Atspi.get_desktop(0)
    todo = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    while todo:
        node = todo.pop()
        try:
            role = node.get_role()
            if role == Atspi.Role.TABLE and node.get_name() == name:
                return node
            # Neither a table's rows nor a form's fields hold another table.
            if role not in (Atspi.Role.TABLE_ROW, Atspi.Role.PUSH_BUTTON, Atspi.Role.ENTRY, Atspi.Role.LIST):
                todo.extend(node.get_child_at_index(k) for k in range(node.get_child_count()))
        except Exception:  # a node that went away meanwhile
            continue
    return None


def reader_text(node):
    Atspi = atspi()
    return node.get_name() or Atspi.Text.get_text(node, 0, -1)


class UserPageTest(e2e_test.PageTest):
    def setUp(self):
        e2e_test.Sandbox = ReaderSandbox if self._testMethodName in READER_CASES else BerlinSandbox
        super().setUp()
        self.cloud = None
        self.wait_ready()
        self.assertTrue(wait_for(lambda: self.d.execute_script("return !!document.getElementById('sync-now')"), 20))
        # Events sent before the page listens are not for it.
        self.assertTrue(wait_for(lambda: self.d.execute_script(
            "return document.getElementById('root').dataset.listening === 'all'"), 40))

    def tearDown(self):
        self.stop_cloud()
        super().tearDown()

    # ---- helpers ----
    def start_cloud(self, *args):
        self.stop_cloud()
        self.cloud = e2e_test.start_on_fixed_port([CLOUD, *args], b"ready", stdin=subprocess.PIPE)

    def stop_cloud(self):
        if self.cloud:
            self.cloud.stdin.close()
            self.cloud.wait(30)
            self.cloud = None

    def el(self, id_):
        from selenium.webdriver.common.by import By
        return self.d.find_element(By.ID, id_)

    def text(self, id_):
        return self.d.execute_script("return document.getElementById(arguments[0]).textContent", id_)

    def wait_text(self, id_, pred, timeout=40):
        got = wait_for(lambda: pred(self.text(id_)), timeout, step=0.2)
        self.assertTrue(got, "%s: %r" % (id_, self.text(id_)))

    def ok(self, cmd, args):
        r = self.invoke(cmd, args)
        self.assertTrue(r["ok"], r)
        return r["value"]

    def rows(self):
        return self.d.execute_script(
            "return Array.from(document.querySelectorAll('#offline-projects > :not(.next-page) tr')).map(function (tr) {"
            " return {id: tr.getAttribute('data-project-id'), cells: Array.from(tr.cells).map(function (c) {"
            " return c.textContent; }), syncClass: tr.cells[5].className}; });")

    def row(self, pid):
        for r in self.rows():
            if r["id"] == pid:
                return r
        return None

    def refresh(self):
        self.el("offline-refresh").click()

    def create_projects(self, projects, at_once=1):
        """Stores `projects` through the page, `at_once` calls in flight; a
        few hundred a script, so that none outlasts the script time-out."""
        for k in range(0, len(projects), 500):
            part = projects[k:k + 500]
            made = self.d.execute_async_script(
                "var done = arguments[arguments.length - 1]; var all = arguments[0], n = arguments[1];"
                "(async function () { for (var i = 0; i < all.length; i += n)"
                " await Promise.all(all.slice(i, i + n).map(function (p) {"
                "  return window.pellamInternals.invoke('create_offline_project', {project: p}); }));"
                " return all.length; })().then(done, function (e) { done(String(e)); });", part, at_once)
            self.assertEqual(made, len(part))

    def shown_ids(self):
        return self.d.execute_script("return Array.from(document.querySelectorAll('#offline-projects > :not(.next-page) tr'))"
                                     ".map(function (tr) { return tr.getAttribute('data-project-id'); });")

    def resize(self, width, height):
        self.d.set_window_size(width, height)
        self.assertTrue(wait_for(lambda: self.d.execute_script("return [window.outerWidth, window.outerHeight]")
                                 == [width, height], 20), self.d.execute_script("return window.outerWidth"))

    def set_field(self, id_, value):
        e = self.el(id_)
        e.clear()
        if value:
            e.send_keys(value)

    # ---- sync ----
    def test_sync_sent_and_failed_projects_in_words(self):
        self.start_cloud()
        self.ok("save_offline_profile", {"profile": PROFILE})
        for pid, case in (("p1", "Crown"), ("p2", "Bridge")):
            self.ok("create_offline_project", {"project": project(pid, case)})
        self.refresh()
        self.assertTrue(wait_for(lambda: len(self.rows()) == 2, 20), self.rows())
        self.assertEqual(self.row("p1")["cells"][5], "Waiting to be sent")

        self.set_field("sync-token", "tok")
        self.el("sync-now").click()
        self.wait_text("sync-status", lambda t: t == "Sent 2 projects")
        self.assertIn("ok", self.el("sync-status").get_attribute("class"))
        # Sent projects leave the store but stay listed as sent.
        self.refresh()
        time.sleep(1)
        for pid in ("p1", "p2"):
            self.assertEqual(self.row(pid)["cells"][5], "Sent", self.rows())

        # The cloud now refuses the creation: the project reads as failed,
        # with the error, and not like one that merely waits.
        self.start_cloud("--refuse-create")
        self.ok("create_offline_project", {"project": project("p3", "Inlay")})
        self.refresh()
        self.assertTrue(wait_for(lambda: self.row("p3") is not None, 20))
        waiting = self.row("p3")
        self.el("sync-now").click()
        self.wait_text("sync-status", lambda t: t.startswith("1 project not sent: gRPC create_project failed: "))
        # The outcome stays once the wait for a first event has run out.
        time.sleep(9)
        self.assertIn("case number already taken", self.text("sync-status"))
        self.assertIn("error", self.el("sync-status").get_attribute("class"))
        failed = self.row("p3")
        self.assertTrue(failed["cells"][5].startswith("Failed: gRPC create_project failed: "), failed)
        self.assertIn("sync-failed", failed["syncClass"])
        self.assertNotEqual(failed["syncClass"], waiting["syncClass"])

    def test_sync_without_token_and_with_the_cloud_away(self):
        self.ok("save_offline_profile", {"profile": PROFILE})
        self.ok("create_offline_project", {"project": project("p9", "Onlay")})
        self.el("sync-now").click()
        self.wait_text("sync-status", lambda t: t == "No sync token set", 10)
        self.assertIn("warn", self.el("sync-status").get_attribute("class"))
        # No cloud listens on the test endpoint: the worker skips the pass
        # without a word, the page tells the user.
        self.set_field("sync-token", "tok")
        self.el("sync-now").click()
        self.wait_text("sync-status", lambda t: t == "Cloud not reachable — will retry", 60)
        self.refresh()
        self.assertTrue(wait_for(lambda: self.row("p9") is not None, 20))
        self.assertEqual(self.row("p9")["cells"][5], "Waiting to be sent")

    # ---- records ----
    def test_records_as_fields_a_table_and_local_times(self):
        self.wait_text("offline-profile", lambda t: t == "No profile saved for offline work", 20)
        self.ok("save_offline_profile", {"profile": PROFILE})
        self.ok("create_offline_company", {"company": COMPANY})
        self.ok("create_offline_project", {"project": project("p5", "Crown", created=1700000000000)})
        self.refresh()
        self.assertTrue(wait_for(lambda: self.row("p5") is not None, 20))
        fields = self.d.execute_script(
            "function pairs(id) { var out = {}; var dts = document.querySelectorAll('#' + id + ' dt');"
            " dts.forEach(function (dt) { out[dt.textContent] = dt.nextElementSibling.textContent; }); return out; }"
            " return {profile: pairs('offline-profile'), company: pairs('offline-company')};")
        self.assertEqual(fields["profile"]["Name"], "Ann Lee")
        self.assertEqual(fields["profile"]["Email"], "ann@lab.example")
        self.assertEqual(fields["profile"]["Company kind"], "Laboratory")
        self.assertEqual(fields["company"]["Name"], "North Lab")
        self.assertEqual(fields["company"]["Kind"], "Manufacturer")
        self.assertNotIn("Address", fields["company"])  # empty fields are left out
        cells = self.row("p5")["cells"]
        self.assertEqual(cells[:3], ["N-p5", "Ann Lee — Crown", "Impression"])
        # 1700000000000 is 22:13 UTC; Berlin shows 23:13 with its zone.
        self.assertRegex(cells[3], r"2023")
        self.assertRegex(cells[3], r"(23:13|11:13\sPM)")
        self.assertRegex(cells[3], r"(CET|GMT\+1)")
        self.assertEqual(cells[4], "Draft")
        first_screen = self.d.execute_script("return document.getElementById('offline').textContent")
        self.assertNotIn("null", first_screen)
        self.assertNotIn("{", first_screen)
        self.assertRegex(fields["profile"]["Saved"], r"(CET|GMT\+1)")

    def test_event_log_is_readable_with_the_payload_folded(self):
        self.d.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "window.pellam.event.emit('sync_offline_project_synced_failed', {error: 'Bad payload: x', projectId: 'p7'})"
            ".then(function () { setTimeout(done, 300); });")
        self.assertTrue(wait_for(lambda: self.d.execute_script(
            "return document.querySelectorAll('#event-log li').length"), 60))
        item = self.d.execute_script(
            "var li = document.querySelector('#event-log li[data-event=sync_offline_project_synced_failed]');"
            "return {summary: li.querySelector('summary').textContent, open: li.querySelector('details').open,"
            " payload: li.querySelector('pre').textContent};")
        self.assertRegex(item["summary"], r"^\d\d?:\d\d:\d\d(\s[AP]M)?\s(CET|GMT\+1) Offline project not sent$")
        self.assertFalse(item["open"])
        self.assertEqual(json.loads(item["payload"]), {"error": "Bad payload: x", "projectId": "p7"})
        from selenium.webdriver.common.by import By
        entry = "#event-log li[data-event=sync_offline_project_synced_failed]"
        pre = self.d.find_element(By.CSS_SELECTOR, entry + " pre")
        self.assertFalse(pre.is_displayed())

        # A click that lands while the page above the log is still moving
        # (the sync status and the project list redraw on sync events) can
        # miss the summary; only a click unfolds it, so one that missed is
        # made again, and one that landed is never undone.
        def unfold():
            if not self.d.execute_script("return document.querySelector(arguments[0]).open", entry + " details"):
                self.d.find_element(By.CSS_SELECTOR, entry + " summary").click()
            return pre.is_displayed()
        self.assertTrue(wait_for(unfold, 60))

    # ---- a long list ----
    def test_newest_projects_first_and_every_one_reachable(self):
        self.ok("save_offline_profile", {"profile": PROFILE})
        self.create_projects([project("p%03d" % i, "Case %d" % i, created=1700000000000 + i * 1000)
                              for i in range(300)])
        ids = self.shown_ids

        def listed():
            return [p["id"] for p in self.ok("list_offline_projects", {})]

        def more():
            return self.d.execute_script("var b = document.getElementById('offline-projects-more');"
                                         " return b.hidden ? null : b.textContent;")
        self.refresh()
        self.assertTrue(wait_for(lambda: ids()[:1] == ["p299"] and len(ids()) == 200, 30), ids()[:3])

        # Made while the page is open, without a creation time: the newest.
        late = project("late", "Made later")
        del late["createdAt"]
        self.ok("create_offline_project", {"project": late})
        self.refresh()
        self.assertTrue(wait_for(lambda: ids()[:1] == ["late"], 30), ids()[:3])
        order = listed()
        self.assertEqual(order[0], "late")
        self.assertEqual(ids(), order[:200])
        self.assertEqual(more(), "Show 101 more of 101 not shown")

        # The rows the next press shows are made ahead, out of sight: the
        # button stands right below the last row shown.
        self.assertTrue(wait_for(lambda: self.d.execute_script(
            "return document.querySelectorAll('#offline-projects > .next-page tr').length") == 101, 30))
        gap = self.d.execute_script(
            "var rows = document.querySelectorAll('#offline-projects > :not(.next-page) tr');"
            "return document.getElementById('offline-projects-more').getBoundingClientRect().top"
            " - rows[rows.length - 1].getBoundingClientRect().bottom;")
        self.assertLess(gap, 40)

        # A press adds the rest below and draws none of the rows shown again.
        self.d.execute_script("document.querySelectorAll('#offline-projects > :not(.next-page) tr')"
                              ".forEach(function (tr) { tr.__drawnBefore = true; });")
        self.el("offline-projects-more").click()
        self.assertTrue(wait_for(lambda: len(ids()) == 301, 30), len(ids()))
        self.assertEqual(ids(), order)
        self.assertEqual(self.d.execute_script(
            "return Array.from(document.querySelectorAll('#offline-projects > :not(.next-page) tr'))"
            ".filter(function (tr) { return tr.__drawnBefore; }).length"), 200)
        self.assertIsNone(more())
        # The rows of every page stand under the header's columns.
        edges = self.d.execute_script(
            "function lefts(tr) { return Array.from(tr.cells).map(function (c) {"
            " return Math.round(c.getBoundingClientRect().left); }); }"
            "var rows = document.querySelectorAll('#offline-projects > :not(.next-page) tr');"
            "return [lefts(document.querySelector('#offline-projects-table tr')), lefts(rows[0]),"
            " lefts(rows[rows.length - 1])];")
        self.assertEqual(edges[1], edges[0])
        self.assertEqual(edges[2], edges[0])

        # A newer project and a sync event for the oldest row, one the press
        # added: the event updates that row, and the list reloaded at the
        # pass's end comes in the list's order again.
        late2 = project("late2", "Made later still")
        del late2["createdAt"]
        self.ok("create_offline_project", {"project": late2})
        self.d.execute_script(
            "window.pellam.event.emit('sync_offline_project_synced_failed', {error: 'Bad payload: x', projectId: 'p000'});")
        self.wait_text("sync-status", lambda t: t == "1 project not sent: Bad payload: x")
        self.assertTrue(wait_for(lambda: ids()[:1] == ["late2"], 30), ids()[:3])
        self.assertEqual(ids(), listed())
        self.assertEqual(self.row("p000")["cells"][5], "Failed: Bad payload: x")
        self.assertIn("sync-failed", self.row("p000")["syncClass"])

    def test_the_keyboard_pages_through_10000_rows_with_the_focus_in_sight(self):
        total = 10000
        self.resize(1280, 900)
        self.ok("save_offline_profile", {"profile": PROFILE})
        self.create_projects([project("p%05d" % i, "Case %d" % i, created=1700000000000 + i * 1000)
                              for i in range(total)], at_once=50)
        shown = "return document.querySelectorAll('#offline-projects > :not(.next-page) tr').length"
        self.refresh()
        self.assertTrue(wait_for(lambda: self.d.execute_script(shown) == 200, 60), self.d.execute_script(shown))

        # The focused element, where it lies in the view, and the view's height.
        focus = ("var f = document.activeElement, box = f.getBoundingClientRect();"
                 "return {id: f.id, row: f.getAttribute('data-project-id'), top: box.top, bottom: box.bottom,"
                 " view: document.documentElement.clientHeight};")
        # The keys come from the X server, as a user's do.
        x = x11util.Display()
        try:
            window = wait_for(lambda: x.find(e2e_test.TITLE), 20)
            self.assertIsNotNone(window, "no main window")
            # From the Refresh button, Tab reaches the button below the rows.
            self.d.execute_script("document.getElementById('offline-refresh').focus();")
            x.press_key(window, 0xFF09)  # XK_Tab
            self.assertTrue(wait_for(lambda: self.d.execute_script(focus)["id"] == "offline-projects-more", 20),
                            self.d.execute_script(focus))

            # Return on whatever has focus, until every row is shown: after
            # each press what has focus lies wholly in the view, the button
            # while it stays and then the first of the rows the last press
            # showed.
            presses = 0
            while self.d.execute_script(shown) < total:
                had = self.d.execute_script(shown)
                x.press_return(window)
                presses += 1
                self.assertTrue(wait_for(lambda: self.d.execute_script(shown) == min(had + 200, total), 30),
                                "press %d: %d rows shown" % (presses, self.d.execute_script(shown)))
                f = self.d.execute_script(focus)
                if had + 200 < total:
                    self.assertEqual(f["id"], "offline-projects-more", "press %d" % presses)
                else:
                    self.assertEqual(f["row"], "p%05d" % (total - 1 - had), "press %d" % presses)
                self.assertTrue(0 <= f["top"] and f["bottom"] <= f["view"], "press %d: %r" % (presses, f))
        finally:
            x.close()
        self.assertEqual(presses, 49)
        self.assertTrue(self.d.execute_script("return document.getElementById('offline-projects-more').hidden"))

    def test_long_names_stay_within_their_cells(self):
        # Case names of one word, as German and Dutch labs write them, a
        # long case number, and a failure whose text has no blank either.
        self.ok("save_offline_profile", {"profile": PROFILE})
        long_ones = [
            dict(project("de", "Zirkonoxidvollkeramikbrückenkonstruktion"), caseNumber="Z-99999999999"),
            dict(project("nl", "Kroonbrugconstructiewerkzaamhedenplanning"), patientFirstName="Maximiliane",
                 patientLastName="Oberhausen-Wichtelmann", caseNumber="NL2024000000017"),
            dict(project("sp", "Bridge 13-15, upper jaw, zirconia with porcelain on the buccal side"),
                 projectType={"oneofKind": "fullDenture", "fullDenture": {}}),
        ]
        self.create_projects(long_ones)
        self.refresh()
        self.assertTrue(wait_for(lambda: len(self.rows()) == 3, 30), self.rows())
        self.d.execute_script(
            "window.pellam.event.emit('sync_offline_project_synced_failed', {projectId: 'nl',"
            " error: 'https://cloud.example/api/v1/projects/NL2024000000017/attachments/scan_upper_jaw.stl'});")
        self.assertTrue(wait_for(lambda: self.row("nl")["cells"][5].startswith("Failed: https://"), 30))

        # Every cell's text, header and rows, as its line boxes lie: none
        # reaches past the cell's content box.
        outside = ("var out = [];"
                   "document.querySelectorAll('#offline-projects-table th, #offline-projects > :not(.next-page) td')"
                   ".forEach(function (c) {"
                   " var box = c.getBoundingClientRect(), st = getComputedStyle(c);"
                   " var left = box.left + parseFloat(st.paddingLeft), right = box.right - parseFloat(st.paddingRight);"
                   " var r = document.createRange(); r.selectNodeContents(c);"
                   " var ext = Array.from(r.getClientRects()).reduce(function (a, q) {"
                   "  return [Math.min(a[0], q.left), Math.max(a[1], q.right)]; }, [left, right]);"
                   " if (ext[0] < left - 0.5 || ext[1] > right + 0.5 || c.scrollWidth > c.clientWidth)"
                   "  out.push([c.textContent, Math.round(ext[1] - ext[0]), Math.round(right - left)]); });"
                   "return out;")
        for width, height in ((1024, 600), (1280, 900)):
            self.resize(width, height)
            self.assertTrue(wait_for(lambda: self.d.execute_script(outside) == [], 10),
                            "%dx%d: %r" % (width, height, self.d.execute_script(outside)))
            # The whole text stays, and the header still stands over the rows.
            self.assertEqual(self.row("nl")["cells"][:2],
                             ["NL2024000000017", "Maximiliane Oberhausen-Wichtelmann — "
                              "Kroonbrugconstructiewerkzaamhedenplanning"])
            self.assertEqual(self.row("de")["cells"][:2],
                             ["Z-99999999999", "Ann Lee — Zirkonoxidvollkeramikbrückenkonstruktion"])
            edges = self.d.execute_script(
                "function lefts(tr) { return Array.from(tr.cells).map(function (c) {"
                " return Math.round(c.getBoundingClientRect().left); }); }"
                "return [lefts(document.querySelector('#offline-projects-table tr')),"
                " lefts(document.querySelector('#offline-projects tr'))];")
            self.assertEqual(edges[1], edges[0])

    def test_the_table_reads_as_one_and_focus_follows_the_last_press(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        Atspi = atspi()
        self.ok("save_offline_profile", {"profile": PROFILE})
        self.create_projects([project("p%03d" % i, "Case %d" % i, created=1700000000000 + i * 1000)
                              for i in range(301)])
        self.refresh()
        self.assertTrue(wait_for(lambda: len(self.shown_ids()) == 200, 30))
        # The 101 rows of the next press are made ahead, out of the reader's way.
        self.assertTrue(wait_for(lambda: self.d.execute_script(
            "return document.querySelectorAll('#offline-projects > .next-page tr').length") == 101, 30))
        table = wait_for(lambda: reader_table("Projects"), 60)
        self.assertIsNotNone(table, "no table named Projects on the accessibility bus")

        def rows():
            table.clear_cache()
            return Atspi.Table.get_n_rows(table)

        def read(row):
            """The texts of the cells of a row as a reader has them, each
            with its column header's."""
            out = []
            for col in range(Atspi.Table.get_n_columns(table)):
                cell = Atspi.Table.get_accessible_at(table, row, col)
                out.append((reader_text(cell), [reader_text(h) for h in Atspi.TableCell.get_column_header_cells(cell)]))
            return out

        def expect(row, pid):
            cells = read(row)
            self.assertEqual([h for _, h in cells], [[h] for h in HEADERS], "row %d" % row)
            self.assertEqual([t for t, _ in cells][:2], ["N-" + pid, "Ann Lee — Case %d" % int(pid[1:])], "row %d" % row)

        self.assertTrue(wait_for(lambda: rows() == 201, 30), rows())  # the header's and the rows shown
        self.assertEqual(Atspi.Table.get_n_columns(table), 6)
        self.assertEqual([t for t, _ in read(0)], HEADERS)
        expect(1, "p300")
        expect(200, "p101")

        # The last press, from the keyboard: its rows join the table, and
        # focus goes to the first of them, not back to the page's top.
        more = self.el("offline-projects-more")
        self.d.execute_script("arguments[0].focus();", more)
        more.send_keys(Keys.ENTER)
        self.assertTrue(wait_for(lambda: len(self.shown_ids()) == 301, 30), len(self.shown_ids()))
        self.assertTrue(self.d.execute_script("return document.getElementById('offline-projects-more').hidden"))
        self.assertEqual(self.d.execute_script("return document.activeElement.getAttribute('data-project-id')"), "p100")
        self.assertTrue(wait_for(lambda: rows() == 302, 30), rows())
        expect(201, "p100")
        expect(301, "p000")
        row = table.get_child_at_index(201)
        self.assertEqual(reader_text(row.get_child_at_index(0)), "N-p100")

        def focused():
            row.clear_cache()
            return row.get_state_set().contains(Atspi.StateType.FOCUSED)
        self.assertTrue(wait_for(focused, 30), "the reader is not told the focus is on the row")
        # The next Tab goes on from there, to the sync token below the table.
        ActionChains(self.d).send_keys(Keys.TAB).perform()
        self.assertEqual(self.d.execute_script("return document.activeElement.id"), "sync-token")
        self.assertIsNone(self.d.execute_script(
            "return document.querySelector('tr[data-project-id=p100]').getAttribute('tabindex')"))

    # ---- settings on Linux ----
    def test_picking_a_linux_program_and_checking_paths(self):
        root = self.box.root
        prog = os.path.join(root, "scanner-app")
        with open(prog, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(prog, 0o755)
        plain = os.path.join(root, "readme.txt")
        with open(plain, "w") as f:
            f.write("x")
        os.chmod(plain, 0o644)
        projects = os.path.join(root, "projects")
        os.makedirs(projects)

        # The dialog offers every file (no "*.exe" filter) and opens at the
        # field's path; what it gives back is checked before it is taken.
        x = x11util.Display()
        try:
            self.el("settings-scannerAppPath-browse").click()
            dlg = wait_for(lambda: x.find("Choose the program"), 20)
            self.assertIsNotNone(dlg, "the program chooser did not open")
            x.request_close(dlg)
            self.assertTrue(wait_for(lambda: x.find("Choose the program") is None, 20))
            for chosen, taken in ((plain, False), (prog, True)):
                self.set_field("settings-scannerAppPath", chosen)
                self.d.execute_script("document.getElementById('settings-status').textContent = '';")
                self.el("settings-scannerAppPath-browse").click()
                dlg = wait_for(lambda: x.find("Choose the program"), 20)
                self.assertIsNotNone(dlg)
                time.sleep(0.5)
                press_return(dlg)
                self.assertTrue(wait_for(lambda: x.find("Choose the program") is None, 20), "the chooser stayed open")
                self.wait_text("settings-status", lambda t: t != "", 20)
                if taken:
                    self.assertEqual(self.text("settings-status"), "Not saved yet")
                    self.assertEqual(self.el("settings-scannerAppPath").get_attribute("value"), prog)
                else:
                    self.assertEqual(self.text("settings-status"),
                                     "Desktop scanner program: %s is not an executable program "
                                     "(no permission to run it)" % plain)
        finally:
            x.close()

        def save(**values):
            for k, v in values.items():
                self.set_field("settings-" + k, v)
            self.d.execute_script("document.getElementById('settings-status').textContent = '';")
            self.el("settings-save").click()
            self.wait_text("settings-status", lambda t: t != "", 20)
            return self.text("settings-status"), self.text("settings-warnings")

        status, _ = save(scannerAppPath=plain, ioscannerAppPath="", dentalCadAppPath="", partialCadAppPath="",
                         projectsPath=projects)
        self.assertEqual(status, "Not saved. Desktop scanner program: %s is not an executable program "
                                 "(no permission to run it)" % plain)
        status, _ = save(scannerAppPath=root)
        self.assertIn("is not a program file", status)
        status, _ = save(scannerAppPath=prog, projectsPath="projects")
        self.assertIn("must be an absolute folder path", status)
        self.assertFalse(os.path.exists(os.path.join(self.box.settings_dir, "settings.json")))

        missing = os.path.join(root, "not-there")
        status, warnings = save(projectsPath=projects, dentalCadAppPath=missing)
        self.assertEqual(status, "Saved (see the warnings below)")
        self.assertIn("Dental CAD program: %s does not exist" % missing, warnings)
        with open(os.path.join(self.box.settings_dir, "settings.json")) as f:
            saved = json.load(f)
        self.assertEqual(saved["scannerAppPath"], prog)
        self.assertEqual(saved["dentalCadAppPath"], missing)  # warned, not refused
        status, warnings = save(dentalCadAppPath="")
        self.assertEqual((status, warnings), ("Saved", ""))

    def test_commands_not_built_are_not_red_errors(self):
        # USB only: a search of all sources would browse the host's network.
        probe = self.invoke("list_scanner", {"scannerType": "desktop_only"})
        self.d.execute_script("document.getElementById('scanner-type').value = 'desktop_only';")
        self.el("scanner-refresh").click()
        self.wait_text("scanner-status", lambda t: t != "", 30)
        cls = self.el("scanner-status").get_attribute("class")
        if not probe["ok"] and str(probe["error"]) == "Command list_scanner not found":
            self.assertEqual(self.text("scanner-status"), "Not available in this version")
            self.assertEqual(cls, "status note")
        else:
            self.assertNotIn("error", cls)
        color = self.d.execute_script(
            "return getComputedStyle(document.getElementById('scanner-status')).color")
        self.assertNotEqual(color, "rgb(179, 38, 30)")  # the error red

    def test_enter_saves_and_ctrl_r_reloads(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        projects = os.path.join(self.box.root, "p")
        os.makedirs(projects)
        self.set_field("settings-projectsPath", projects)
        for k in ("scannerAppPath", "ioscannerAppPath", "dentalCadAppPath", "partialCadAppPath"):
            self.set_field("settings-" + k, "")
        self.el("settings-projectsPath").send_keys(Keys.ENTER)
        path = os.path.join(self.box.settings_dir, "settings.json")
        self.assertTrue(wait_for(lambda: os.path.exists(path), 20), self.text("settings-status"))
        with open(path) as f:
            self.assertEqual(json.load(f)["projectsPath"], projects)

        self.box.write_settings(projectsPath="/srv/elsewhere")
        self.d.execute_script("window.__still_here = 1;")
        ActionChains(self.d).key_down(Keys.CONTROL).send_keys("r").key_up(Keys.CONTROL).perform()
        self.assertTrue(wait_for(lambda: self.el("settings-projectsPath").get_attribute("value") == "/srv/elsewhere",
                                 20))
        self.assertEqual(self.d.execute_script("return window.__still_here || 0"), 1)  # not a page reload



class ExitDuringWorkTest(unittest.TestCase):
    """SIGTERM while the store works: during a list of 100,000 projects and at
    random moments of a replay of 3,000 queued creations to the test cloud.
    Each run exits with 0 within a bound, leaves no write-ahead log beside the
    store and writes no sanitizer report."""

    # Up to ROUNDS replays, none started once BUDGET seconds have gone (a
    # loaded machine starts the window slowly); PELLAM_EXIT_ROUNDS and
    # PELLAM_EXIT_BUDGET change them.
    ROUNDS = int(os.environ.get("PELLAM_EXIT_ROUNDS", "50"))
    BUDGET = float(os.environ.get("PELLAM_EXIT_BUDGET", "240"))
    MIN_ROUNDS = 5
    QUEUED = 3000
    EXIT_BOUND = 30  # s; the exit itself waits at most a few seconds

    def setUp(self):
        self.box = e2e_test.Sandbox()
        self.saved_env = dict(os.environ)
        self.cloud = e2e_test.start_on_fixed_port([CLOUD], b"ready", stdin=subprocess.PIPE)
        self.d = None
        self.store = os.path.join(self.box.data, "Norvik", "Pellam", "db", "pellam.sqlite")

    def tearDown(self):
        self.quit_driver()
        os.environ.clear()
        os.environ.update(self.saved_env)
        self.cloud.stdin.close()
        self.cloud.wait(30)
        self.box.cleanup()

    def quit_driver(self):
        if self.d:
            try:
                self.d.quit()
            except Exception:
                pass
            self.d = None

    def start(self):
        """A run whose page is up; the wrapper keeps its exit status (the
        driver is its parent otherwise)."""
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options
        for f in ("pid", "rc"):
            if os.path.exists(os.path.join(self.box.root, f)):
                os.unlink(os.path.join(self.box.root, f))
        err_file = os.path.join(self.box.root, "page.err")
        self.err_seen = os.path.getsize(err_file) if os.path.exists(err_file) else 0
        wrapper = os.path.join(self.box.root, "pellam-automation")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nPELLAM_AUTOMATION=1 '%s' >>'%s' 2>&1 &\necho $! > '%s/pid'\nwait $!\necho $? > '%s/rc'\n"
                    % (e2e_test.EXE, os.path.join(self.box.root, "page.err"), self.box.root, self.box.root))
        os.chmod(wrapper, 0o755)
        os.environ.clear()
        os.environ.update(self.box.env)
        o = Options()
        o.binary_location = wrapper
        o.set_capability("browserName", "Pellam")
        self.d = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=o)
        os.environ.clear()
        os.environ.update(self.saved_env)
        self.d.set_script_timeout(60)
        self.assertTrue(wait_for(lambda: self.d.execute_script(
            "return document.readyState === 'complete' && !!window.pellamInternals"), 60))

    def invoke(self, cmd, args=None):
        r = e2e_test.invoke(self.d, cmd, args)
        self.assertTrue(r["ok"], r)
        return r["value"]

    def end(self, what):
        """SIGTERM to the run: its exit status within the bound, and the
        store's folder as it left it."""
        with open(os.path.join(self.box.root, "pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
        rc_file = os.path.join(self.box.root, "rc")
        # What this run wrote, for a failure's message.
        err_file = os.path.join(self.box.root, "page.err")

        def told(text):
            with open(err_file, errors="replace") as f:
                f.seek(self.err_seen)
                run_err = f.read()
            logs = os.path.join(self.box.data, "Norvik", "Pellam", "logs")
            newest = max((os.path.join(logs, n) for n in os.listdir(logs)), key=os.path.getmtime, default=None) \
                if os.path.isdir(logs) else None
            log_tail = ""
            if newest:
                with open(newest, errors="replace") as f:
                    log_tail = "".join(f.readlines()[-80:])
            return "%s\n--- the end of what the run wrote:\n%s\n--- the end of its log:\n%s" % (
                text, run_err[-6000:], log_tail)
        exited = wait_for(lambda: os.path.exists(rc_file) and os.path.getsize(rc_file) > 0, self.EXIT_BOUND)
        self.assertTrue(exited, told("%s: no exit within %d s" % (what, self.EXIT_BOUND)))
        with open(rc_file) as f:
            self.assertEqual(f.read().strip(), "0", told(what))
        self.quit_driver()
        self.assertFalse(os.path.exists(self.store + "-wal"), told("%s: the WAL was left beside the store" % what))
        with open(err_file, errors="replace") as f:
            f.seek(self.err_seen)
            err = f.read()
        for report in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
            self.assertNotIn(report, err, told(what))

    def queue(self, template, n, offset, items=True):
        """n copies of the queued creation `template` (project row and
        payload; the row alone without `items`), written while no run has
        the store open."""
        db = sqlite3.connect(self.store)
        cols = [r[1] for r in db.execute("PRAGMA table_info(project)")]
        row, payload = template
        rows, queued = [], []
        for i in range(offset, offset + n):
            pid = "q%06d" % i
            r = list(row)
            r[cols.index("project_id")] = pid
            rows.append(r)
            p = json.loads(payload)
            p["id"] = pid
            queued.append((pid, json.dumps(p)))
        db.executemany("INSERT INTO project VALUES (%s)" % ",".join("?" * len(cols)), rows)
        if items:
            db.executemany("INSERT INTO sync_queue (project_id, action, payload) VALUES (?, 'create_project', ?)",
                           queued)
        db.commit()
        db.close()

    def test_an_exit_during_a_long_list_or_a_replay_exits_0_and_writes_the_wal_in(self):
        self.start()
        self.invoke("save_offline_profile", {"profile": PROFILE})
        self.invoke("create_offline_project", {"project": project("seed", "Crown")})
        self.end("the first run")
        db = sqlite3.connect(self.store)
        template = (db.execute("SELECT * FROM project").fetchone(), db.execute("SELECT payload FROM sync_queue").fetchone()[0])
        db.execute("DELETE FROM sync_queue")
        db.commit()
        db.close()

        # The page's list of 100,000 projects, still being read at the exit.
        self.queue(template, 100000, 0, items=False)
        self.start()
        self.d.execute_script("window.pellamInternals.invoke('list_offline_projects', {});")
        time.sleep(0.3)
        self.end("an exit during a list of 100,000")
        db = sqlite3.connect(self.store)
        db.execute("DELETE FROM project")
        db.commit()
        db.close()

        # Replays ended at random moments; a queue that ran low is filled up.
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        print("exit rounds: seed %d" % seed, flush=True)
        rng.seed(seed)
        queued = 0
        began = time.monotonic()
        rounds = 0
        for k in range(self.ROUNDS):
            if k >= self.MIN_ROUNDS and time.monotonic() - began > self.BUDGET:
                break
            rounds += 1
            db = sqlite3.connect(self.store)
            left = db.execute("SELECT count(*) FROM sync_queue").fetchone()[0]
            db.close()
            if left < self.QUEUED // 2:
                self.queue(template, self.QUEUED, queued)
                queued += self.QUEUED
            self.start()
            self.invoke("set_sync_token", {"token": "tok"})
            self.invoke("trigger_sync")
            moment = rng.uniform(0.2, 3.0)
            time.sleep(moment)
            self.end("round %d (seed %d)" % (k, seed))
            print("round %d ended %.1f s after the replay began, %.0f s in" % (k, moment, time.monotonic() - began),
                  flush=True)
        print("%d rounds" % rounds, flush=True)
        db = sqlite3.connect(self.store)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        db.close()

if __name__ == "__main__":
    a = e2e_test.parse_args("cloud")
    CLOUD = a.cloud
    e2e_test.run_cases(a.cases)
