"""The scanner and CAD programs started from the page, end to end: the real
window (WebKitWebDriver, Xvfb), the fake scanner/CAD script of the unit tests,
the test build's cloud on 127.0.0.1:47443 and the storage stand-in on
127.0.0.1:47480.

Run one case: local_tools_e2e_test.py --exe <pellam> --cloud <test cloud> <Class.test_name>
"""
import hashlib
import json
import os
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_test  # noqa: E402
from e2e_test import read, wait_for  # noqa: E402

CLOUD = None
FAKE_TOOL = os.path.join(HERE, "..", "integration", "fake_tool.py")
STORAGE_SCRIPT = os.path.join(HERE, "..", "transfer", "presign_server.py")
STORAGE_PORT = 47480
ADD_FILES = "/cloud.FileService/AddProjectFiles"
UPLOAD_URL = "/cloud.storage.CloudStorageService/GenerateUploadUrl"
DOWNLOAD_URL = "/cloud.storage.CloudStorageService/GenerateDownloadUrl"
PING = "/cloud.HealthService/Ping"

# 1715000000123 ms is 2024-05-06 12:53:20 UTC: the project's dated folder.
FOLDER_NAME = "Anna_Berg.Crown_12.Impression"
DATED = os.path.join("2024", "05", "06", FOLDER_NAME)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def project(pid, files=()):
    return {"id": pid, "state": 2, "patient_first_name": "Anna", "patient_last_name": "Berg", "case_number": "7",
            "case_name": "Crown 12", "case_type": 0, "creator_id": "lab-1", "files": list(files), "notes": "",
            "teeth": [], "bridges": [], "created_at": "1715000000123", "actions": [], "pickup_date": "",
            "delivery_date": "", "transfers": [], "scanner_data_source": "",
            "project_type": {"Impression": {"impression_type": 2}}}


class Storage:
    """The presigned-storage stand-in; objects land in `folder` by name."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.proc = e2e_test.start_on_fixed_port(["/usr/bin/python3", STORAGE_SCRIPT, folder, str(STORAGE_PORT)],
                                                 str(STORAGE_PORT).encode())
        self.base = "http://127.0.0.1:%d" % STORAGE_PORT

    def puts(self, name):
        with urllib.request.urlopen(self.base + "/_log", timeout=10) as r:
            log = [json.loads(line) for line in r.read().decode().splitlines()]
        return [e for e in log if e["method"] == "PUT" and e["path"] == "/" + name]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Cloud:
    """The test cloud, its storage calls pointing at `storage`."""

    def __init__(self, storage):
        self.proc = e2e_test.start_on_fixed_port([CLOUD, "--storage", storage.base, storage.folder], b"ready",
                                                 stdin=subprocess.PIPE)

    def calls(self, method=None):
        self.proc.stdin.write(b"calls\n")
        self.proc.stdin.flush()
        out = []
        for line in iter(self.proc.stdout.readline, b""):
            if line.strip() == b"end":
                break
            out.append(json.loads(line))
        return [c for c in out if method is None or c["method"] == method]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


class ToolsSandbox(e2e_test.Sandbox):
    """The fake tool's switches travel in the program's environment, which the
    scanner and the CAD program inherit."""

    fake_env = {}

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.record = os.path.join(self.root, "tool.json")
        self.env.update({"FAKE_RECORD": self.record, "PELLAM_LOG": "info,desktop_lib=debug"})
        self.env.update(self.fake_env)


class LocalToolsTest(e2e_test.PageTest):
    # Per case: how the fake tool behaves.
    FAKE = {"test_design_writes_the_project_file_and_uploads_the_results":
            {"FAKE_MODE": "exit0", "FAKE_RESULT": "crown_cad.stl"}}

    def setUp(self):
        ToolsSandbox.fake_env = self.FAKE.get(self._testMethodName, {"FAKE_MODE": "rename"})
        self.saved_sandbox = e2e_test.Sandbox
        e2e_test.Sandbox = ToolsSandbox
        self.storage = self.cloud = None
        # Runs also when the set-up fails half way: the ports must come free.
        self.addCleanup(self.stop_services)
        super().setUp()
        # A flow's reply comes when the upload is done (on a loaded machine, later).
        self.d.set_script_timeout(120)
        self.wait_ready()
        self.projects = os.path.join(self.box.home, "projects")
        self.box.write_settings(scannerAppPath=FAKE_TOOL, dentalCadAppPath=FAKE_TOOL, projectsPath=self.projects)
        self.folder = os.path.join(self.projects, DATED)
        self.storage = Storage(os.path.join(self.box.root, "storage"))
        # Every event of the flows, in arrival order.
        self.d.execute_async_script(
            "var done = arguments[arguments.length - 1]; window.__events = [];"
            "Promise.all(['project_synced', 'sync_offline_project_synced_success',"
            " 'sync_offline_project_synced_failed'].map(function (name) {"
            "  return window.pellam.event.listen(name, function (e) { window.__events.push([e.event, e.payload]); });"
            "})).then(function () { done(true); });")

    def stop_services(self):
        e2e_test.Sandbox = self.saved_sandbox
        if self.cloud:
            self.cloud.stop()
        if self.storage:
            self.storage.stop()

    # ---- helpers ----
    def events(self, name):
        return [p for e, p in self.d.execute_script("return window.__events") if e == name]

    def wait_event(self, name, payload, count=1, timeout=60):
        got = wait_for(lambda: self.events(name).count(payload) >= count, timeout, step=0.2)
        self.assertTrue(got, "%s %r not seen: %r\n%s" % (name, payload, self.d.execute_script("return window.__events"),
                                                         self.log()))

    def log(self):
        folder = os.path.join(self.box.data, "Norvik", "Pellam", "logs")
        if not os.path.isdir(folder):
            return ""
        return "".join(read(os.path.join(folder, n)) for n in sorted(os.listdir(folder)))

    def sql(self, query):
        store = os.path.join(self.box.data, "Norvik", "Pellam", "db", "pellam.sqlite")
        # The program may be inside a write; wait for its lock as the program's own connections do.
        r = subprocess.run(["sqlite3", "-cmd", ".timeout 10000", store, query], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def ok(self, cmd, args):
        r = self.invoke(cmd, args)
        self.assertTrue(r["ok"], "%r\n%s" % (r, self.log()))
        return r["value"]

    def dental_project(self):
        path = os.path.join(self.folder, FOLDER_NAME + ".dentalProject")
        self.assertTrue(os.path.isfile(path), os.listdir(self.folder))
        r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def tool_run(self):
        return json.loads(read(self.box.record))

    def registered(self):
        return [c["request"] for c in self.cloud.calls(ADD_FILES)]

    # ---- cases ----
    def test_scan_uploads_the_results_and_registers_them_as_scanned(self):
        self.cloud = Cloud(self.storage)
        msg = {"project": project("p-scan"), "token": "tok", "deviceType": "desktop", "isOnline": True}
        self.assertEqual(self.ok("scan", {"msg": msg}), 0)
        self.wait_event("project_synced", "p-scan")

        dp = self.dental_project()
        run = self.tool_run()
        self.assertEqual(run["argv"], ["--cloud", dp])
        self.assertEqual(run["fd1"], "/dev/null")
        # None of the window's descriptors (display, sockets, store) leaks
        # into the scanner: 0-2 and the listing's own.
        self.assertLessEqual(max(run["fds"]), 3, run["fds"])
        result = os.path.join(self.folder, "a.stl")
        self.assertEqual(sha256(os.path.join(self.storage.folder, "a.stl")), sha256(result))
        self.assertEqual([c["request"]["key"] for c in self.cloud.calls(UPLOAD_URL)],
                         ["2024/05/06/lab-1/p-scan/a.stl"])
        self.assertEqual(self.registered(), [{"project_id": "p-scan", "state": 3, "filenames": ["a.stl"]}])
        # The completion file was taken and nothing of it is left behind.
        self.assertEqual([n for n in os.listdir(self.folder) if n.startswith(".notify")], [])
        self.assertEqual(self.events("project_synced"), ["p-scan"])

    def test_offline_scan_is_queued_and_uploaded_once_when_the_cloud_is_back(self):
        self.ok("save_offline_profile", {"profile": {"id": "u1", "email": "ann@lab.example", "role": 2,
                                                     "surname": "Berg", "firstname": "Anna", "companyId": "lab-1",
                                                     "companyIsLaboratory": True}})
        self.ok("create_offline_project", {"project": {
            "id": "p-off", "patientFirstName": "Anna", "patientLastName": "Berg", "caseName": "Crown 12",
            "caseNumber": "7", "createdAt": 1715000000123, "notes": "",
            "projectType": {"oneofKind": "impression", "impression": {"impressionType": 2}}}})
        self.ok("set_sync_token", {"token": "tok"})
        # No cloud listens: the scan queues its results.
        msg = {"project": project("p-off"), "token": "tok", "isOnline": False}
        self.assertEqual(self.ok("scan", {"msg": msg}), 0)
        self.wait_event("project_synced", "p-off")
        result = os.path.join(self.folder, "a.stl")
        self.assertTrue(os.path.isfile(result))
        self.assertEqual(self.sql("SELECT state FROM project WHERE project_id = 'p-off'"), "3\n")
        self.assertEqual(self.sql("SELECT payload, status FROM sync_queue WHERE project_id = 'p-off' "
                                  "AND action = 'upload_scan_files'"), json.dumps([result]) + "|pending\n")
        self.assertEqual(self.storage.puts("a.stl"), [])
        self.assertTrue(self.ok("has_pending_sync_items", {}))
        # A pass while the cloud is away leaves the queue as it is.
        self.ok("trigger_sync", {})
        self.assertTrue(wait_for(lambda: "Server unreachable — skipping sync cycle" in self.log(), 60), self.log())
        self.assertEqual(self.sql("SELECT action, status, retry_count FROM sync_queue ORDER BY id"),
                         "create_project|pending|0\nupload_scan_files|pending|0\n")

        self.cloud = Cloud(self.storage)
        self.ok("trigger_sync", {})
        self.wait_event("sync_offline_project_synced_success", "p-off", count=2)
        self.assertEqual(self.events("sync_offline_project_synced_failed"), [])
        self.assertTrue(wait_for(lambda: self.sql("SELECT count(*) FROM sync_queue") == "0\n", 30),
                        self.sql("SELECT * FROM sync_queue"))
        self.assertFalse(self.ok("has_pending_sync_items", {}))

        # Another pass finds nothing left to send.
        pings = len(self.cloud.calls(PING))
        self.ok("trigger_sync", {})
        self.assertTrue(wait_for(lambda: len(self.cloud.calls(PING)) > pings, 30), self.log())
        self.assertEqual(len(self.storage.puts("a.stl")), 1)
        self.assertEqual(sha256(os.path.join(self.storage.folder, "a.stl")), sha256(result))
        self.assertEqual(self.registered(), [{"project_id": "p-off", "state": 3, "filenames": ["a.stl"]}])
        self.assertEqual(self.events("project_synced"), ["p-off"])

    def test_large_replies_arrive_whole_once_and_only_to_their_page_load(self):
        big = bytes((i * 131 + (i >> 9)) & 255 for i in range(3 << 20))
        with open(os.path.join(self.storage.folder, "big.stl"), "wb") as f:
            f.write(big)
        self.cloud = Cloud(self.storage)
        args = {"token": "t", "folderPath": DATED, "file": {"id": "b", "name": "big.stl"}}
        # The page's value is the array of byte values, as for a small file;
        # what it fetched for it is not there a second time.
        got = self.d.execute_async_script(
            "var done = arguments[arguments.length - 1]; var urls = [], real = window.fetch;"
            "window.fetch = function (u, o) { urls.push(String(u)); return real.call(window, u, o); };"
            "window.pellamInternals.invoke('get_file_content', arguments[0]).then(function (v) {"
            "  window.fetch = real; var h = 2166136261, plain = Array.isArray(v);"
            "  for (var i = 0; i < v.length; i++) { if (typeof v[i] !== 'number') plain = false;"
            "    h = Math.imul(h ^ v[i], 16777619) >>> 0; }"
            "  return Promise.all(urls.map(function (u) { return fetch(u).then(function (r) { return r.status; }); }))"
            "    .then(function (again) { done({length: v.length, hash: h, plain: plain, urls: urls.length,"
            "                                  again: again}); });"
            "}, function (e) { done(['failed', e]); });", args)
        h = 2166136261
        for b in big:
            h = ((h ^ b) * 16777619) & 0xFFFFFFFF
        self.assertEqual(got, {"length": len(big), "hash": h, "plain": True, "urls": 1, "again": [404]})
        # A large error travels the same way and keeps its form.
        name = "n" * (300 << 10)
        self.assertEqual(self.invoke("get_file_content", dict(args, file={"id": "n", "name": name})),
                         {"ok": False, "error": "There is not such a file: " + name})
        # A body the page had not fetched when it reloaded is gone with it.
        held = self.d.execute_async_script(
            "var done = arguments[arguments.length - 1]; var real = window.fetch;"
            "window.fetch = function (u, o) { done(String(u)); return new Promise(function () {}); };"
            "window.pellamInternals.invoke('get_file_content', arguments[0]);", args)
        self.assertIn("/.pellam-reply/", held)
        self.d.execute_script("window.__before = true; location.reload();")

        self.wait_for_new_page()
        status = self.d.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(function (r) { done(r.status); }, function (e) { done(String(e)); });", held)
        self.assertEqual(status, 404)

    def test_design_writes_the_project_file_and_uploads_the_results(self):
        # The cloud holds a scan, which the design downloads first.
        with open(os.path.join(self.storage.folder, "upper.stl"), "w") as f:
            f.write("solid upper")
        self.cloud = Cloud(self.storage)
        msg = {"project": project("p-cad", files=[{"id": "f-up", "name": "upper.stl"}]), "token": "tok",
               "appType": "dental_cad_app", "userRole": "lab", "isOnline": True}
        self.assertEqual(self.ok("design", {"msg": msg}), 0)
        self.wait_event("project_synced", "p-cad")

        dp = self.dental_project()
        run = self.tool_run()
        self.assertEqual(run["argv"], [dp])
        self.assertLessEqual(max(run["fds"]), 3, run["fds"])
        self.assertEqual(read(os.path.join(self.folder, "upper.stl")), "solid upper")
        # What the CAD program left, and the project file it opened; the
        # scan the cloud already holds is not sent back.
        sent = sorted([FOLDER_NAME + ".dentalProject", "crown_cad.stl"])
        regs = self.registered()
        self.assertEqual(len(regs), 1, regs)
        self.assertEqual((regs[0]["project_id"], regs[0]["state"], sorted(regs[0]["filenames"])), ("p-cad", 4, sent))
        for name in sent:
            self.assertEqual(sha256(os.path.join(self.storage.folder, name)), sha256(os.path.join(self.folder, name)))
        self.assertEqual(self.storage.puts("upper.stl"), [])

    def test_sync_project_downloads_into_the_dated_folder_renamed_by_time_stamp(self):
        for name, text in (("scan_2024-05-03_12345-678_upper.stl", "solid upper"), ("bite.ply", "ply")):
            with open(os.path.join(self.storage.folder, name), "w") as f:
                f.write(text)
        self.cloud = Cloud(self.storage)
        msg = {"project": project("p-dl"), "token": "tok", "userRole": "Manufacturer"}
        self.assertEqual(self.ok("sync_project", {"msg": msg}), "Ok")
        self.wait_event("project_synced", "p-dl")

        self.assertEqual(sorted(os.listdir(self.folder)), ["Anna_Berg_Crown_12_upper.stl", "bite.ply"])
        self.assertEqual(read(os.path.join(self.folder, "Anna_Berg_Crown_12_upper.stl")), "solid upper")
        self.assertEqual(read(os.path.join(self.folder, "bite.ply")), "ply")
        self.assertEqual([c["request"]["prefix"] for c in self.cloud.calls(DOWNLOAD_URL)], ["2024/05/06/lab-1/p-dl"])


class TerminalConsoleTest(LocalToolsTest):
    """Standard output a terminal (a pseudo-terminal here): one that shows
    what it is given, and one whose output is stopped (Ctrl+S, or a pager
    that stopped it). The page calls that work out a project's folder and the
    project download answer alike: the folder's trace line waits in the
    console's queue, not on the caller's thread."""

    # 1715000000123 ms: the project's date in the trace line.
    TRACE = b"[] 2024-05-06 12:53:20.123 UTC"

    def console(self):
        self.stopped = self._testMethodName.endswith("_stopped")
        self.terminal = e2e_test.Terminal(self, self.stopped)
        return self.terminal.name()

    def shown_text(self):
        return self.terminal.shown()

    def check_calls_and_download_answer(self):
        for name, text in (("scan_2024-05-03_12345-678_upper.stl", "solid upper"), ("bite.ply", "ply")):
            with open(os.path.join(self.storage.folder, name), "w") as f:
                f.write(text)
        self.cloud = Cloud(self.storage)
        # Its folder is worked out, the trace line written, then found missing.
        r = self.invoke("open_project_folder", {"project": project("p-dl"), "userCompanyId": None})
        self.assertEqual(r, {"ok": False, "error": "Project folder does not exist yet"}, self.log())
        # Answered, whatever it finds.
        self.assertIn("ok", self.invoke("get_tooth_implants_info",
                                        {"fdiCode": 11, "project": project("p-dl"), "userCompanyId": None}))
        msg = {"project": project("p-dl"), "token": "tok", "userRole": "Manufacturer"}
        self.assertEqual(self.ok("sync_project", {"msg": msg}), "Ok")
        self.wait_event("project_synced", "p-dl")
        self.assertEqual(sorted(os.listdir(self.folder)), ["Anna_Berg_Crown_12_upper.stl", "bite.ply"])
        # A second download after it: the worker was not left holding the first.
        msg = {"project": project("p-dl-2") | {"case_name": "Crown 13"}, "token": "tok", "userRole": "Manufacturer"}
        self.assertEqual(self.ok("sync_project", {"msg": msg}), "Ok")
        self.wait_event("project_synced", "p-dl-2")
        second = os.path.join(self.projects, "2024", "05", "06", "Anna_Berg.Crown_13.Impression")
        self.assertEqual(sorted(os.listdir(second)), ["Anna_Berg_Crown_13_upper.stl", "bite.ply"])

    def test_page_calls_and_downloads_answer_with_a_terminal_that_shows(self):
        self.check_calls_and_download_answer()
        self.assertTrue(wait_for(lambda: self.shown_text().count(self.TRACE) >= 3, 30), self.shown_text()[-4000:])

    def test_page_calls_and_downloads_answer_with_a_terminal_stopped(self):
        self.check_calls_and_download_answer()
        # The terminal showed nothing meanwhile: its output was stopped throughout.
        self.assertEqual(self.shown_text(), b"")
        # Output started again: what waited comes, the trace lines among it.
        self.terminal.go_on()
        self.assertTrue(wait_for(lambda: self.shown_text().count(self.TRACE) >= 3, 30), self.shown_text()[-4000:])


if __name__ == "__main__":
    a = e2e_test.parse_args("cloud")
    CLOUD = a.cloud
    e2e_test.run_cases(a.cases)
