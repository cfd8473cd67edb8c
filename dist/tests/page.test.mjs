// Drives the page's scripts with a small stand-in document and a fake
// command bridge; checks that the page calls only the bridge and copes with
// commands that fail or do not exist.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import {
  PAGE_EVENTS, errorText, makeApi, progressPercent, settingsFromForm, eventPayload, isMissingCommand, judgePath,
  parseTime, localDateTime, passSummary, projectTypeName, projectStateName, syncStateText, failurePayload,
} from "../assets/api.js";
import { loadPage, tick } from "./page_stub.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

test("entry document: own origin only, module script, stable root", () => {
  const html = fs.readFileSync(path.join(here, "..", "index.html"), "utf8");
  assert.match(html, /http-equiv="Content-Security-Policy" content="default-src 'self'/);
  assert.match(html, /<script type="module" src="\/assets\/main.js"><\/script>/);
  assert.match(html, /<div id="root"><\/div>/);
  assert.doesNotMatch(html, /https?:\/\//);
  for (const f of ["assets/app.css", "assets/main.js", "assets/api.js"]) {
    assert.doesNotMatch(fs.readFileSync(path.join(here, "..", f), "utf8"), /https?:\/\//, f);
  }
});

test("api helpers", async () => {
  assert.equal(errorText("plain"), "plain");
  assert.equal(errorText({ kind: "error", message: "Bad path" }), "Bad path");
  assert.equal(progressPercent("42"), 42);
  assert.equal(progressPercent("x"), null);
  assert.equal(progressPercent(150), 100);
  assert.deepEqual(settingsFromForm({ projectsPath: "/p", extra: 1 }), {
    scannerAppPath: "", ioscannerAppPath: "", dentalCadAppPath: "", partialCadAppPath: "", projectsPath: "/p",
  });
  assert.equal(eventPayload({ event: "x", payload: "7" }), "7");
  const none = makeApi({});
  assert.deepEqual(await none.call("get_settings"), { ok: false, error: "The program's command bridge is not available" });
  const throwing = makeApi({ pellamInternals: { invoke() { throw new Error("boom"); } } });
  assert.equal((await throwing.call("x")).ok, false);
});

test("loads settings, offline data and listens to the eight events", async () => {
  const settings = { scannerAppPath: "/s", ioscannerAppPath: "/i", dentalCadAppPath: "", partialCadAppPath: "", projectsPath: "/p" };
  const page = await loadPage({
    get_settings: settings,
    has_pending_sync_items: true,
    get_offline_profile: { firstname: "A", companyId: "c1" },
    get_offline_company: (a) => ({ id: a.companyId }),
    list_offline_projects: [{ id: "p1", caseName: "Case 1" }],
    "plugin:event|listen": 1,
  });
  assert.equal(page.$("settings-projectsPath").value, "/p");
  assert.equal(page.$("offline-pending").textContent, "Changes wait to be sent");
  assert.match(page.projectRows()[0].text, /Case 1/);
  assert.match(page.projectRows()[0].text, /Waiting to be sent$/);
  assert.match(page.$("offline-profile").text, /^NameA/);
  assert.doesNotMatch(page.$("offline-profile").text + page.$("offline-company").text, /null|\{/);
  assert.ok(page.calls.some((c) => c.cmd === "get_offline_company" && c.args.companyId === "c1"));
  assert.deepEqual(Object.keys(page.handlers).sort(), [...PAGE_EVENTS].sort());
  assert.equal(page.$("root").attributes["data-listening"], "all");

  page.handlers.upload_file_progress({ event: "upload_file_progress", payload: "37" });
  assert.equal(page.$("upload-progress").value, 37);
  assert.equal(page.$("upload-percent").textContent, "37%");
  await tick();  // the log is drawn with the next frame
  assert.match(page.$("event-log").children.at(-1).text, / Upload progress37$/);
});

test("a command not built yet is a calm note and the page keeps working", async () => {
  const page = await loadPage({ get_settings: { projectsPath: "/p" } });
  assert.equal(page.$("offline-pending").textContent, "Not available in this version");
  assert.equal(page.$("offline-pending").className, "status note");
  await page.$("scanner-refresh").click();
  assert.equal(page.$("scanner-status").textContent, "Not available in this version");
  await page.$("settings-save").click();
  assert.equal(page.$("settings-status").className, "status note");
});

test("record and sync helpers", () => {
  assert.ok(isMissingCommand("Command list_scanner not found"));
  assert.ok(!isMissingCommand("Command plugin:window|close not allowed by ACL"));
  assert.ok(!isMissingCommand("Failed to fetch profile: locked"));
  assert.equal(parseTime("1700000000000").getTime(), 1700000000000);
  assert.equal(parseTime("2024-05-01 10:20:30").toISOString(), "2024-05-01T10:20:30.000Z");
  assert.equal(parseTime("2024-05-01T10:20:30.123+00:00").getTime(), Date.UTC(2024, 4, 1, 10, 20, 30, 123));
  assert.equal(parseTime(""), null);
  assert.equal(localDateTime("1700000000000", { locale: "en-GB", timeZone: "Europe/Berlin" }), "14 Nov 2023, 23:13 CET");
  assert.equal(localDateTime("junk"), "");
  assert.equal(projectTypeName({ FullDenture: {} }), "Full Denture");
  assert.equal(projectTypeName({ oneofKind: "slmFramework", slmFramework: {} }), "SLM Framework");
  assert.equal(projectStateName(3), "Scanned");
  assert.equal(passSummary(3, 0), "Sent 3 projects");
  assert.equal(passSummary(1, 2), "Sent 1 project, 2 projects not sent");
  assert.equal(syncStateText({ state: "failed", error: "boom" }), "Failed: boom");
  assert.notEqual(syncStateText({ state: "failed" }), syncStateText(undefined));
  assert.deepEqual(failurePayload({ error: "e", projectId: "p" }), { projectId: "p", error: "e" });
});

test("settings paths: refusals and warnings", () => {
  const prog = { absolute: true, exists: true, kind: "file", executable: true };
  const cases = [
    ["scannerAppPath", "/usr/bin/true", prog, {}],
    ["scannerAppPath", "/etc/hostname", { ...prog, executable: false }, "refuse"],
    ["scannerAppPath", "/usr/bin", { ...prog, kind: "folder", executable: false }, "refuse"],
    ["scannerAppPath", "/opt/none", { absolute: true, exists: false, kind: "", executable: false }, "warn"],
    ["dentalCadAppPath", "", null, {}],
    ["projectsPath", "relative/projects", null, "refuse"],
    ["projectsPath", "/srv/projects", { absolute: true, exists: false, kind: "", executable: false }, "warn"],
    ["projectsPath", "/etc/hostname", { ...prog, executable: false }, "refuse"],
    ["projectsPath", "/srv", { ...prog, kind: "folder", executable: false }, {}],
    // Not looked at is not missing: told as such, and the value is still saved.
    ["projectsPath", "/mnt/lab/projects", { absolute: true, exists: false, kind: "", executable: false,
      uncheckedBecause: "the share does not answer" },
    { warn: "The projects folder /mnt/lab/projects could not be checked: the share does not answer" }],
    ["projectsPath", "relative", { absolute: false, exists: false, kind: "", executable: false,
      uncheckedBecause: "the share does not answer" }, "refuse"],
    ["dentalCadAppPath", "/mnt/lab/cad", { absolute: true, exists: false, kind: "", executable: false,
      uncheckedBecause: "Permission denied" }, { warn: "/mnt/lab/cad could not be checked: Permission denied" }],
  ];
  for (const [key, value, check, want] of cases) {
    const got = judgePath(key, value, check);
    if (typeof want === "string") assert.ok(got[want], `${key} ${value}: ${JSON.stringify(got)}`);
    else assert.deepEqual(got, want, `${key} ${value}`);
  }
});

test("settings save, program path picking, scanners and Sync now", async () => {
  const page = await loadPage({
    get_settings: {},
    set_settings: null,
    set_sync_token: null,
    trigger_sync: null,
    list_scanner: [{ name: "S1", scanner_type: "Desktop", connection: "USB", address: "", is_default: true }],
    "plugin:dialog|open": (a) => (a.options.directory ? "/projects" : "/opt/cad"),
    "plugin:event|listen": 1,
  });
  await page.$("settings-projectsPath-browse").click();
  await page.$("settings-dentalCadAppPath-browse").click();
  const opens = page.calls.filter((c) => c.cmd === "plugin:dialog|open").map((c) => c.args.options);
  assert.deepEqual(opens[0], { directory: true, multiple: false });
  assert.deepEqual(opens[1], { directory: false, multiple: false, filters: [{ name: "Executables", extensions: ["exe"] }] });
  await page.$("settings-save").click();
  const saved = page.calls.find((c) => c.cmd === "set_settings").args.settings;
  assert.equal(saved.projectsPath, "/projects");
  assert.equal(saved.dentalCadAppPath, "/opt/cad");
  assert.equal(page.$("settings-status").textContent, "Saved");

  page.$("scanner-type").value = "desktop_only";
  await page.$("scanner-refresh").click();
  assert.deepEqual(page.calls.find((c) => c.cmd === "list_scanner").args, { scannerType: "desktop_only" });
  assert.equal(page.$("scanner-list").children[0].textContent, "S1 (Desktop, USB) default");

  page.$("sync-token").value = "tok";
  await page.$("sync-now").click();
  await tick();
  const order = page.calls.map((c) => c.cmd).filter((c) => c === "set_sync_token" || c === "trigger_sync");
  assert.deepEqual(order, ["set_sync_token", "trigger_sync"]);
  assert.equal(page.calls.find((c) => c.cmd === "set_sync_token").args.token, "tok");
  assert.equal(page.$("sync-status").textContent, "Checking the cloud…");

  page.$("sync-token").value = "";
  await page.$("sync-now").click();
  assert.equal(page.$("sync-status").textContent, "No sync token set");
});

test("two presses of Save send their saves in the order pressed, whatever their checks take", async () => {
  let answerFirst;
  const firstHeld = new Promise((r) => { answerFirst = r; });
  const folder = { absolute: true, exists: true, kind: "folder", executable: false };
  const page = await loadPage({
    get_settings: {},
    set_settings: null,
    checkPath: (p) => (p === "/first" ? firstHeld.then(() => folder) : folder),
  });
  page.$("settings-projectsPath").value = "/first";
  const first = page.$("settings-save").click();
  page.$("settings-projectsPath").value = "/second";
  const second = page.$("settings-save").click();
  await tick();  // the second press's check has answered by now
  answerFirst();
  await Promise.all([first, second]);
  const sent = page.calls.filter((c) => c.cmd === "set_settings").map((c) => c.args.settings.projectsPath);
  assert.deepEqual(sent, ["/first", "/second"]);
  assert.equal(page.$("settings-status").textContent, "Saved");
});

// The first load's answer may come after the user has typed or saved (a
// share that answers late): it does not put the file's older values back
// over theirs. A load asked after them fills the form.
test("a load answered after the user typed or saved leaves their values", async () => {
  const old = { scannerAppPath: "", ioscannerAppPath: "", dentalCadAppPath: "", partialCadAppPath: "", projectsPath: "/old" };
  const held = [];
  const page = await loadPage({
    get_settings: () => new Promise((resolve) => held.push(() => resolve(old))),
    set_settings: null,
    checkPath: () => ({ absolute: true, exists: true, kind: "folder", executable: false }),
  });
  const field = page.$("settings-projectsPath");
  // The load asked at start is still unanswered when the user saves.
  field.value = "/saved";
  await page.$("settings-save").click();
  held.shift()();
  await tick();
  assert.equal(field.value, "/saved");
  assert.equal(page.$("settings-status").textContent, "Saved");
  // A load the user asked, and typing before its answer.
  const load = page.$("settings-load").click();
  field.value = "/typed";
  field.listeners.input.forEach((fn) => fn());
  held.shift()();
  await load;
  assert.equal(field.value, "/typed");
  assert.equal(page.$("settings-status").textContent, "Saved");
  // Nothing done after a load is asked: its answer fills the form.
  const again = page.$("settings-load").click();
  held.shift()();
  await again;
  assert.equal(field.value, "/old");
  assert.equal(page.$("settings-status").textContent, "Loaded");
});

test("defaults shown for a file that could not be read are told until the file is read or saved", async () => {
  const defaults = { scannerAppPath: "/opt/s", ioscannerAppPath: "/opt/i", dentalCadAppPath: "", partialCadAppPath: "", projectsPath: "/p" };
  const because = "can't read settings file at /c/settings.json: reading the file took too long";
  let reply = { ...defaults, defaultsBecause: because };
  let save = new Error("can't save settings file: /c/settings.json");
  const page = await loadPage({ get_settings: () => reply, set_settings: () => (save instanceof Error ? Promise.reject(save.message) : save) });
  const notice = page.$("settings-unread");
  const told = () => !("hidden" in notice.attributes);
  assert.ok(told());
  assert.ok(notice.textContent.includes(because), notice.textContent);
  assert.equal(page.$("settings-status").className, "status warn");
  assert.equal(page.$("settings-projectsPath").value, "/p");

  // A save that fails leaves the file as it was: still told.
  await page.$("settings-save").click();
  assert.ok(told());
  assert.equal(page.$("settings-status").className, "status error");
  // One that succeeds wrote what is shown, and only the five members.
  save = null;
  await page.$("settings-save").click();
  assert.ok(!told());
  assert.deepEqual(Object.keys(page.calls.filter((c) => c.cmd === "set_settings").at(-1).args.settings), Object.keys(defaults));

  reply = { ...defaults, defaultsBecause: because };
  await page.$("settings-load").click();
  assert.ok(told());
  // A file read again (or one that is missing: no member) clears it.
  reply = defaults;
  await page.$("settings-load").click();
  assert.ok(!told());
  assert.equal(notice.textContent, "");
  assert.equal(page.$("settings-status").textContent, "Loaded");
});

// The paths' checks are answered when their file systems answer: a press
// whose check waits for a share still saves before a later press, and what
// could not be checked is told.
test("saves go out in the order pressed, whatever their checks wait for", async () => {
  const page = await loadPage({ get_settings: {}, set_settings: null, "plugin:event|listen": 1 });
  const held = [];
  page.win.pellamInternals.checkPath = (path) =>
    path.startsWith("/share/")
      ? new Promise((resolve) => held.push(() => resolve({ absolute: true, exists: false, kind: "", executable: false,
        uncheckedBecause: "the share does not answer" })))
      : Promise.resolve({ absolute: true, exists: true, kind: "folder", executable: false });
  page.$("settings-projectsPath").value = "/share/projects";
  const first = page.$("settings-save").click();
  await tick();
  page.$("settings-projectsPath").value = "/local/projects";
  const second = page.$("settings-save").click();
  await tick();
  // Nothing is saved while the first press's check waits.
  assert.equal(page.calls.filter((c) => c.cmd === "set_settings").length, 0);
  held.forEach((answer) => answer());
  await Promise.all([first, second]);
  const saved = page.calls.filter((c) => c.cmd === "set_settings").map((c) => c.args.settings.projectsPath);
  assert.deepEqual(saved, ["/share/projects", "/local/projects"]);
  assert.equal(page.$("settings-status").textContent, "Saved");

  page.$("settings-projectsPath").value = "/share/projects";
  const third = page.$("settings-save").click();
  await tick();
  held.at(-1)();
  await third;
  assert.equal(page.$("settings-status").textContent, "Saved (see the warnings below)");
  assert.equal(page.$("settings-warnings").text,
    "Projects folder: The projects folder /share/projects could not be checked: the share does not answer");
});

// A replay sends three events per queued item. Each must touch only the row
// it names, the rows drawn at most once per frame, every date formatted by
// one kept formatter.
test("sync events update their own rows, once per frame, with one date formatter", async () => {
  const frames = [];
  globalThis.requestAnimationFrame = (f) => frames.push(f);
  globalThis.cancelAnimationFrame = () => {};
  const RealFormat = Intl.DateTimeFormat;
  let formatters = 0;
  Intl.DateTimeFormat = function (...a) {
    formatters++;
    return new RealFormat(...a);
  };
  try {
    const projects = Array.from({ length: 50 }, (_, i) => ({ id: `p${i}`, caseName: `Case ${i}`, createdAt: String(1700000000000 + i) }));
    const page = await loadPage({ list_offline_projects: projects, "plugin:event|listen": 1 });
    frames.splice(0).forEach((f) => f());
    const rows = page.projectRows();
    assert.equal(rows.length, 50);
    assert.ok(formatters <= 1, `${formatters} formatters made for 50 dates`);

    let cells = 0;
    const create = page.doc.createElement;
    page.doc.createElement = (t) => ((cells += t === "tr" || t === "td"), create(t));
    for (let i = 0; i < 100; i++) {
      const id = `p${i % 50}`;
      page.handlers.sync_offline_project_started({ payload: id });
      if (i % 50 === 7) page.handlers.sync_offline_project_synced_failed({ payload: { projectId: id, error: "boom" } });
      else page.handlers.sync_offline_project_synced_success({ payload: id });
    }
    assert.equal(frames.length, 1, "one frame asked for 300 events");
    assert.match(rows[3].text, /Waiting to be sent$/, "nothing drawn before the frame");
    frames.splice(0).forEach((f) => f());
    assert.deepEqual(page.projectRows(), rows, "the rows are the same elements");
    assert.match(rows[3].text, /Sent$/);
    assert.match(rows[7].text, /Failed: boom$/);
    assert.equal(rows[7].children.at(-1).className, "sync sync-failed");
    assert.equal(page.$("sync-status").textContent, "Sending Case 49…");
    assert.equal(page.$("event-log").children.length, 200);
    assert.match(page.$("event-log").children.at(-1).text, /Offline project sent/);
    assert.equal(cells, 0, "no table cell made again");
    assert.ok(formatters <= 2, `${formatters} formatters made`);
  } finally {
    Intl.DateTimeFormat = RealFormat;
    delete globalThis.requestAnimationFrame;
    delete globalThis.cancelAnimationFrame;
  }
});

test("a long project list shows its newest rows and the rest on request", async () => {
  const projects = Array.from({ length: 450 }, (_, i) => ({ id: `p${i}`, caseName: `Case ${i}` }));
  const page = await loadPage({ list_offline_projects: projects, "plugin:event|listen": 1 });
  const more = page.$("offline-projects-more");
  const shown = () => page.projectRows().length;
  assert.equal(shown(), 200);
  assert.match(page.projectRows()[0].text, /Case 0/);
  assert.equal(more.textContent, "Show 200 more of 250 not shown");
  assert.equal(more.attributes.hidden, undefined);
  await more.click();
  await tick();
  assert.equal(shown(), 400);
  assert.equal(more.textContent, "Show 50 more of 50 not shown");
  await more.click();
  await tick();
  assert.equal(shown(), 450);
  assert.equal(more.attributes.hidden, "");
});

