import {
  PAGE_EVENTS, PROGRAM_KEYS, SETTINGS_KEYS, eventName, eventPayload, failurePayload, isMissingCommand, judgePath,
  localDateTime, localTime, makeApi, passSummary, payloadText, progressPercent, projectStateName, projectTypeName,
  settingsFromForm, syncStateText,
} from "./api.js";
import { $, el } from "./dom.js";

const api = makeApi(window);

// A reply shown in a status line: a command this build does not answer yet
// is a calm note, not an error.
function status(id, r, okText) {
  const n = $(id);
  if (r.ok) {
    n.textContent = okText;
    n.className = "status ok";
  } else if (isMissingCommand(r.error)) {
    n.textContent = "Not available in this version";
    n.className = "status note";
  } else {
    n.textContent = r.error;
    n.className = "status error";
  }
}

function say(id, text, kind) {
  if (id === "sync-status") sendingNote = null;
  const n = $(id);
  n.textContent = text;
  n.className = `status ${kind}`;
}

const FIELD_LABELS = {
  scannerAppPath: "Desktop scanner program",
  ioscannerAppPath: "Intraoral scanner launcher",
  dentalCadAppPath: "Dental CAD program",
  partialCadAppPath: "Partial framework CAD program",
  projectsPath: "Projects folder",
};

function render() {
  const root = $("root");
  root.replaceChildren();
  const field = (key) =>
    el("div", { class: "row" }, [
      el("label", { for: `settings-${key}`, text: FIELD_LABELS[key] }),
      el("input", { id: `settings-${key}`, type: "text", autocomplete: "off", spellcheck: "false" }),
      el("button", { id: `settings-${key}-browse`, type: "button", text: "Browse…" }),
    ]);
  root.append(
    el("header", {}, [el("img", { src: "/images/logo.png", alt: "", width: "32", height: "32" }), el("h1", { text: "Pellam" })]),
    el("section", { id: "settings" }, [
      el("h2", { text: "Settings" }),
      ...SETTINGS_KEYS.map(field),
      el("div", { class: "row" }, [
        el("button", { id: "settings-load", type: "button", text: "Reload", title: "Ctrl+R" }),
        el("button", { id: "settings-save", type: "button", text: "Save", title: "Enter" }),
        el("span", { id: "settings-status", class: "status" }),
      ]),
      el("p", { id: "settings-unread", class: "status warn", hidden: "" }),
      el("ul", { id: "settings-warnings", class: "warnings" }),
    ]),
    el("section", { id: "scanners" }, [
      el("h2", { text: "Scanners" }),
      el("div", { class: "row" }, [
        el("select", { id: "scanner-type" }, [
          el("option", { value: "", text: "All" }),
          el("option", { value: "ios_only", text: "Intraoral" }),
          el("option", { value: "desktop_only", text: "Desktop" }),
        ]),
        el("button", { id: "scanner-refresh", type: "button", text: "Search" }),
        el("span", { id: "scanner-status", class: "status" }),
      ]),
      el("ul", { id: "scanner-list" }),
    ]),
    el("section", { id: "offline" }, [
      el("h2", { text: "Offline data" }),
      el("div", { class: "row" }, [
        el("button", { id: "offline-refresh", type: "button", text: "Refresh" }),
        el("span", { id: "offline-pending", class: "status" }),
      ]),
      el("h3", { text: "Profile" }),
      el("dl", { id: "offline-profile", class: "record" }),
      el("h3", { text: "Company" }),
      el("dl", { id: "offline-company", class: "record" }),
      el("h3", { id: "offline-projects-title", text: "Projects" }),
      // The header and the pages of rows are tables of their own for the
      // layout's sake; to assistive technology they are one table.
      el("div", { role: "table", "aria-labelledby": "offline-projects-title" }, [
        el("table", { id: "offline-projects-table", class: "projects", role: "none" }, [
          el("thead", { role: "rowgroup" }, [
            el("tr", { role: "row" }, ["Case number", "Patient / case", "Type", "Created", "State", "Sync"]
              .map((h) => el("th", { role: "columnheader", text: h }))),
          ]),
        ]),
        el("div", { id: "offline-projects", class: "project-pages" }),
      ]),
      el("p", { id: "offline-projects-empty", class: "note", text: "" }),
      el("button", { id: "offline-projects-more", type: "button", hidden: "" }),
      el("div", { class: "row" }, [
        el("label", { for: "sync-token", text: "Sync token" }),
        el("input", { id: "sync-token", type: "password", autocomplete: "off" }),
        el("button", { id: "sync-now", type: "button", text: "Sync now" }),
      ]),
      el("p", { id: "sync-status", class: "status" }),
    ]),
    el("section", { id: "upload" }, [
      el("h2", { text: "Upload" }),
      el("progress", { id: "upload-progress", max: "100", value: "0" }),
      el("span", { id: "upload-percent", text: "0%" }),
    ]),
    el("section", { id: "events" }, [el("h2", { text: "Events" }), el("ol", { id: "event-log" })]),
  );
}

// ---- Settings ----

// When the settings file is there but could not be read, the program
// answers the defaults and says why: the user sees that a save would write
// them over that file.
function showUnread(because) {
  const n = $("settings-unread");
  if (because) {
    n.textContent = `The settings file could not be read, so the defaults are shown: ${because}. ` +
      "Saving writes what is shown over that file.";
    n.removeAttribute("hidden");
  } else {
    n.textContent = "";
    n.setAttribute("hidden", "");
  }
}

// Counts what the user did to the form (typed, picked, saved): a load's
// answer fills the form only if nothing was done since it was asked, so an
// answer that comes late never puts older values over the user's.
let formTurn = 0;

async function loadSettings() {
  const asked = formTurn;
  const r = await api.call("get_settings");
  if (asked !== formTurn) return;
  const because = r.ok && r.value && typeof r.value === "object" ? r.value.defaultsBecause : undefined;
  if (r.ok && r.value && typeof r.value === "object") {
    for (const k of SETTINGS_KEYS) $(`settings-${k}`).value = r.value[k] ?? "";
    showUnread(typeof because === "string" ? because : "");
  }
  $("settings-warnings").replaceChildren();
  if (r.ok && typeof because === "string") say("settings-status", "Defaults shown", "warn");
  else status("settings-status", r, "Loaded");
}

// Checks every path, all at once (a path on a share that does not answer
// holds its check for the check's bound): a refusal stops the save, warnings
// are listed, both in the fields' order.
async function checkFields(values) {
  const checks = await Promise.all(SETTINGS_KEYS.map((k) => (values[k] === "" ? null : api.checkPath(values[k]))));
  const warnings = [];
  for (const [i, k] of SETTINGS_KEYS.entries()) {
    const verdict = judgePath(k, values[k], checks[i]);
    if (verdict.refuse) return { refuse: `${FIELD_LABELS[k]}: ${verdict.refuse}`, field: k };
    if (verdict.warn) warnings.push(`${FIELD_LABELS[k]}: ${verdict.warn}`);
  }
  return { warnings };
}

// Saves go out in the order they were pressed: a press's checks wait until
// the press before it has sent its save (not for that save's answer), so
// the checks of two presses never overtake one another.
let saveTurn = Promise.resolve();

async function checkAndSend(values) {
  const verdict = await checkFields(values);
  if (verdict.refuse) return { verdict };
  return { verdict, saved: api.call("set_settings", { settings: settingsFromForm(values) }) };
}

async function saveSettings() {
  formTurn++;
  const values = {};
  for (const k of SETTINGS_KEYS) values[k] = $(`settings-${k}`).value.trim();
  const turn = saveTurn.then(() => checkAndSend(values));
  saveTurn = turn.then(() => {}, () => {});
  const { verdict, saved } = await turn;
  const list = $("settings-warnings");
  list.replaceChildren();
  if (verdict.refuse) {
    say("settings-status", `Not saved. ${verdict.refuse}`, "error");
    $(`settings-${verdict.field}`).focus();
    return;
  }
  for (const w of verdict.warnings) list.appendChild(el("li", { class: "warn", text: w }));
  const answer = await saved;
  if (answer.ok) showUnread("");
  status("settings-status", answer, verdict.warnings.length ? "Saved (see the warnings below)" : "Saved");
}

async function browse(key) {
  const r = await api.pickPath(key, $(`settings-${key}`).value.trim());
  if (!r.ok) return status("settings-status", r, "");
  if (!r.value) return;
  let warn = "";
  if (PROGRAM_KEYS.includes(key)) {
    const verdict = judgePath(key, r.value, await api.checkPath(r.value));
    if (verdict.refuse) return say("settings-status", `${FIELD_LABELS[key]}: ${verdict.refuse}`, "error");
    if (verdict.warn) warn = `${FIELD_LABELS[key]}: ${verdict.warn}`;
  }
  $(`settings-${key}`).value = r.value;
  formTurn++;
  if (warn) say("settings-status", `Not saved yet. ${warn}`, "warn");
  else say("settings-status", "Not saved yet", "note");
}

// ---- Scanners ----

async function listScanners() {
  const type = $("scanner-type").value;
  const r = await api.call("list_scanner", type ? { scannerType: type } : {});
  const list = $("scanner-list");
  list.replaceChildren();
  if (r.ok && Array.isArray(r.value)) {
    for (const s of r.value) {
      const text = `${s.name} (${s.scanner_type}, ${s.connection}${s.address ? ", " + s.address : ""})${s.is_default ? " default" : ""}`;
      list.appendChild(el("li", { text }));
    }
  }
  status("scanner-status", r, r.ok && Array.isArray(r.value) ? (r.value.length ? `${r.value.length} found` : "No scanner found") : "");
}

// ---- Offline records ----

function fields(id, pairs, emptyText) {
  const dl = $(id);
  dl.replaceChildren();
  if (!pairs) {
    dl.appendChild(el("dd", { class: "note", text: emptyText }));
    return;
  }
  for (const [label, value] of pairs) {
    if (value === undefined || value === null || value === "") continue;
    dl.append(el("dt", { text: label }), el("dd", { text: String(value) }));
  }
}

function kinds(practice, laboratory, manufacturer) {
  return [practice && "Practice", laboratory && "Laboratory", manufacturer && "Manufacturer"].filter(Boolean).join(", ") || "None";
}

// Sync state per local project id, from this session's events; a project
// that was sent leaves the store, so its row is kept here to show "Sent".
const syncStates = new Map();
const knownProjects = new Map();
// The table's order: the list's (newest first), with the sent projects that
// left the list kept in their places.
let projectOrder = [];

// The rows drawn, by project id: always the first of projectOrder, in its
// order, across the table's pages. An event touches only the sync cell of
// the row it names.
const projectRows = new Map();

function syncCell(cell, id) {
  const s = syncStates.get(id);
  cell.className = `sync sync-${s ? s.state : "waiting"}`;
  cell.textContent = syncStateText(s);
}

// What a row shows of its project, to tell whether a reload changed it.
function rowKey(p) {
  return JSON.stringify([p.caseNumber, p.patientFirstName, p.patientLastName, p.caseName, p.projectType, p.createdAt,
    p.state]);
}

function projectRow(p, into = projectRows) {
  const name = [p.patientFirstName, p.patientLastName].filter(Boolean).join(" ");
  const who = name && p.caseName ? `${name} — ${p.caseName}` : name || p.caseName || "";
  const cell = (text) => el("td", { role: "cell", text });
  const sync = cell("");
  syncCell(sync, p.id);
  const row = el("tr", { role: "row", "data-project-id": p.id }, [
    cell(p.caseNumber || "—"),
    cell(who),
    cell(projectTypeName(p.projectType)),
    cell(localDateTime(p.createdAt)),
    cell(projectStateName(p.state)),
    sync,
  ]);
  into.set(p.id, { row, sync, key: rowKey(p) });
  return row;
}

// A table of thousands of rows takes the page tens of milliseconds to lay
// out again after any change in it, so only the newest rows are shown and
// the rest a button press away. Each press shows its rows as a page of
// their own (a table under the same column widths), so the rows drawn
// before are neither made nor laid out again, and that page was made ahead
// while the page was idle; a reload makes only the rows of projects it
// changed.
const ROWS_SHOWN = 200;
let rowsShown = ROWS_SHOWN;

// The list as the store gave it: the table follows its order. A reload keeps
// how many rows are shown (so a user who went down the list stays there),
// but never more than the list has, so that a list that shrank and grew
// again is not drawn whole at once.
function takeProjectList(list) {
  const listed = new Map();
  for (const p of list) if (!listed.has(p.id)) listed.set(p.id, p);
  // A sent project left the list: it stays just before the listed project
  // that followed it, so newer projects still come first.
  const keptBefore = new Map();
  let kept = [];
  for (const id of projectOrder) {
    const s = syncStates.get(id);
    if (listed.has(id)) {
      if (kept.length) keptBefore.set(id, kept);
      kept = [];
    } else if (s && s.state === "sent") kept.push(id);
    else knownProjects.delete(id);
  }
  const order = [];
  for (const [id, p] of listed) {
    knownProjects.set(id, p);
    for (const sent of keptBefore.get(id) || []) order.push(sent);
    order.push(id);
  }
  for (const sent of kept) order.push(sent);
  projectOrder = order;
  rowsShown = Math.max(ROWS_SHOWN, Math.min(rowsShown, order.length));
  listChanged = true;
  scheduleDraw();
}

// A page of rows: a table of its own with one body, in a box of its own;
// its rows are rows of the table around the header.
function newPage(pages, cls = "project-page") {
  const rows = el("tbody", { role: "rowgroup" });
  pages.appendChild(el("div", { class: cls }, [el("table", { class: "projects", role: "none" }, [rows])]));
  return rows;
}

const bodyOf = (page) => page.firstChild.firstChild;

// The first row at or after page `page`, across the pages.
function firstRowFrom(page) {
  for (; page; page = page.nextSibling) if (bodyOf(page).firstChild) return bodyOf(page).firstChild;
  return null;
}

function rowAfter(row) {
  return row.nextSibling || firstRowFrom(row.parentNode.parentNode.parentNode.nextSibling);
}

// The page the next press shows is made and laid out ahead, a few rows a
// task while the page is idle, out of sight and of the reader's way
// (hidden, no height); a press then only lets it be seen. Its rows join
// projectRows once shown.
const PREPARED_PER_TASK = 25;
let nextPage = null;  // { page, body, ids, rows: Map }
let prepareFrame = null;
let prepareTimer = null;
const preparing = () => prepareFrame !== null || prepareTimer !== null;

function cancelPrepare() {
  if (prepareFrame !== null) cancelAnimationFrame(prepareFrame);
  clearTimeout(prepareTimer);
  prepareFrame = prepareTimer = null;
}

function dropNextPage() {
  cancelPrepare();
  if (!nextPage) return;
  nextPage.page.parentNode.removeChild(nextPage.page);
  nextPage = null;
}

function addPreparedRows(n, count) {
  for (const id of n.ids.slice(n.rows.size, n.rows.size + count)) n.body.appendChild(projectRow(knownProjects.get(id), n.rows));
}

function prepareNextPage() {
  prepareTimer = null;
  if (listChanged) return;  // the draw to come starts again
  if (!nextPage) {
    const from = projectRows.size;
    if (from >= projectOrder.length) return;
    const body = newPage($("offline-projects"), "project-page next-page");
    nextPage = { page: body.parentNode.parentNode, body, ids: projectOrder.slice(from, from + ROWS_SHOWN), rows: new Map() };
  }
  const n = nextPage;
  addPreparedRows(n, PREPARED_PER_TASK);
  // Laid out in this task, not in a press's frame.
  void n.page.offsetHeight;
  if (n.rows.size < n.ids.length) afterFrame(prepareNextPage);
}

// A task after the next frame: the page's work ahead then never holds up
// the frame being drawn, and takes at most one task between two frames.
function afterFrame(fn) {
  if (typeof requestAnimationFrame !== "function") {
    prepareTimer = setTimeout(fn, 0);
    return;
  }
  prepareFrame = requestAnimationFrame(() => {
    prepareFrame = null;
    prepareTimer = setTimeout(fn, 0);
  });
}

function scheduleNextPage() {
  if (!preparing() && !nextPage && projectRows.size < projectOrder.length) afterFrame(prepareNextPage);
}

// Shows the page made ahead (finishing it if a press came first). It always
// holds the rows that follow those shown: a new list drops it before the
// draw, and it is not made while one waits to be drawn.
function showNextPage() {
  const n = nextPage;
  if (!n) return;
  cancelPrepare();
  addPreparedRows(n, n.ids.length);
  nextPage = null;
  for (const [id, r] of n.rows) projectRows.set(id, r);
  n.page.className = "project-page";
}

// Brings the rows drawn to the first rowsShown of projectOrder: a row whose
// project shows the same stays where it is, the rest are made and put in
// place (rows at the end go to the last page); pages left empty go.
function matchRows(pages) {
  dropNextPage();
  const wanted = projectOrder.slice(0, rowsShown);
  const keep = new Set(wanted);
  for (const [id, r] of projectRows) {
    if (keep.has(id) && r.key === rowKey(knownProjects.get(id))) continue;
    r.row.parentNode.removeChild(r.row);
    projectRows.delete(id);
  }
  let at = firstRowFrom(pages.firstChild);
  for (const id of wanted) {
    const r = projectRows.get(id);
    if (r && r.row === at) {
      at = rowAfter(at);
      continue;
    }
    const row = r ? r.row : projectRow(knownProjects.get(id));
    if (at) at.parentNode.insertBefore(row, at);
    else (pages.lastChild ? bodyOf(pages.lastChild) : newPage(pages)).appendChild(row);
  }
  for (const page of [...pages.children]) if (!bodyOf(page).firstChild) pages.removeChild(page);
}

// The next rows below those drawn, as a page of their own.
function addRows(pages) {
  showNextPage();
  const end = Math.min(rowsShown, projectOrder.length);
  if (projectRows.size >= end) return;
  dropNextPage();
  const rows = newPage(pages);
  for (let i = projectRows.size; i < end; i++) rows.appendChild(projectRow(knownProjects.get(projectOrder[i])));
}

// Where on screen the focused button stood when it was pressed, until the
// press is drawn. The rows a press adds push the button down by thousands
// of pixels and focus does not follow it into view by itself, so the press
// keeps what has focus after it, the button or the first new row, where
// the button stood.
let pressedAt = null;

// Scrolls the page just so far that `node` stands at `top` in the view (or
// where it stands now), or as near to it as keeps it wholly in view. A
// focus left to scroll by itself can jump the view to a region not drawn
// yet, which costs a frame hundreds of milliseconds on a busy machine; here
// the view moves no further than the press moved the node.
function keepInView(node, top) {
  const box = node.getBoundingClientRect();
  const view = document.documentElement.clientHeight;
  const want = Math.max(0, Math.min(top ?? box.top, view - box.height));
  if (Math.abs(box.top - want) >= 1) window.scrollBy(0, box.top - want);
}

function drawTable() {
  const pages = $("offline-projects");
  const shownBefore = projectRows.size;
  if (listChanged) matchRows(pages);
  else addRows(pages);
  listChanged = false;
  $("offline-projects-empty").textContent = projectOrder.length ? "" : "No offline projects";
  scheduleNextPage();
  const more = $("offline-projects-more");
  // What has focus after a press: the button, or the row it goes to.
  let focused = document.activeElement === more ? more : null;
  const hidden = projectOrder.length - projectRows.size;
  if (hidden > 0) {
    more.textContent = `Show ${Math.min(hidden, ROWS_SHOWN)} more of ${hidden} not shown`;
    more.removeAttribute("hidden");
  } else {
    // Focus on the button would fall to the page's body, and the next Tab
    // start at the top: it goes to the first of the rows just shown.
    if (focused && projectRows.size) {
      const id = projectOrder[Math.min(shownBefore, projectRows.size - 1)];
      const row = projectRows.get(id).row;
      // Focusable only until focus leaves it: a later click on it is no focus.
      row.setAttribute("tabindex", "-1");
      row.addEventListener("blur", () => row.removeAttribute("tabindex"), { once: true });
      row.focus({ preventScroll: true });
      focused = row;
    }
    more.setAttribute("hidden", "");
  }
  if (focused && (pressedAt !== null || focused !== more)) keepInView(focused, pressedAt);
  pressedAt = null;
}

function showMoreProjects() {
  const more = $("offline-projects-more");
  if (document.activeElement === more && pressedAt === null) pressedAt = more.getBoundingClientRect().top;
  rowsShown += ROWS_SHOWN;
  tableDue = true;
  scheduleDraw();
}

// Changes wait for the next frame and are made together then: a replay
// sends three events per item, far more than frames. Where frames stop (a
// hidden window) a timer still brings the table up to date, as often as a
// few times a second.
const BACKSTOP_MS = 250;
let listChanged = false;
let tableDue = false;
let sendingNote = null;  // the status line's "Sending …", drawn with the frame
const changedRows = new Set();
let frameSet = false;
let frameId = null;
let backstopId = null;

function drawChanges() {
  if (!frameSet) return;
  frameSet = false;
  if (frameId !== null) cancelAnimationFrame(frameId);
  clearTimeout(backstopId);
  frameId = backstopId = null;
  drawLog();
  if (sendingNote !== null) say("sync-status", sendingNote, "note");
  if (listChanged || tableDue) {
    tableDue = false;
    drawTable();
  }
  for (const id of changedRows) {
    const r = projectRows.get(id) || nextPage?.rows.get(id);
    if (r) syncCell(r.sync, id);
  }
  changedRows.clear();
}

function scheduleDraw() {
  if (frameSet) return;
  frameSet = true;
  if (typeof requestAnimationFrame === "function") {
    frameId = requestAnimationFrame(() => {
      frameId = null;
      drawChanges();
    });
    backstopId = setTimeout(drawChanges, BACKSTOP_MS);
  } else {
    backstopId = setTimeout(drawChanges, 0);
  }
}

function renderProjectRow(id) {
  changedRows.add(id);
  scheduleDraw();
}

async function loadOffline() {
  const pending = await api.call("has_pending_sync_items");
  status("offline-pending", pending, pending.value ? "Changes wait to be sent" : "Everything is sent");
  const profile = await api.call("get_offline_profile");
  if (!profile.ok) fields("offline-profile", [["Error", profile.error]]);
  else {
    const p = profile.value;
    fields("offline-profile", p && [
      ["Name", [p.firstname, p.surname].filter(Boolean).join(" ")],
      ["Email", p.email],
      ["Role", p.role],
      ["Company", p.companyId ?? "None"],
      ["Company kind", kinds(p.companyIsPractice, p.companyIsLaboratory, p.companyIsManufacturer)],
      ["Saved", localDateTime(p.createdAt)],
    ], "No profile saved for offline work");
  }
  const companyId = profile.ok && profile.value ? profile.value.companyId : null;
  const company = companyId ? await api.call("get_offline_company", { companyId: String(companyId) }) : { ok: true, value: null };
  if (!company.ok) fields("offline-company", [["Error", company.error]]);
  else {
    const c = company.value;
    const address = c && [[c.street, c.streetnumber].filter(Boolean).join(" "), [c.postalCode, c.city].filter(Boolean).join(" "), c.country]
      .filter(Boolean).join(", ");
    fields("offline-company", c && [
      ["Name", c.name],
      ["Kind", kinds(c.isPractice, c.isLaboratory, c.isManufacturer)],
      ["Address", address],
      ["VAT number", c.vatReg],
      ["Saved", localDateTime(c.createdAt)],
    ], "No company saved for offline work");
  }
  const projects = await api.call("list_offline_projects");
  if (projects.ok && Array.isArray(projects.value)) {
    takeProjectList(projects.value);
  } else if (!projects.ok) {
    $("offline-projects-empty").textContent = projects.error;
  }
}

// ---- Sync ----

// The status line of the last pass. The worker tells nothing when it skips
// a pass (cloud unreachable); silence while work is pending means that.
const QUIET_MS = 1500;
const FIRST_EVENT_MS = 8000;
const RETRY_MS = 60000;
let pass = null;
let retryTimer = null;

function finishPass() {
  const p = pass;
  pass = null;
  if (!p) return;
  const text = passSummary(p.sent.size, p.failed.size);
  say("sync-status", p.failed.size ? `${text}: ${[...p.failed.values()][0]}` : text, p.failed.size ? "error" : "ok");
  loadOffline();
}

function touchPass() {
  if (!pass) pass = { sent: new Set(), failed: new Map(), timer: null, events: 0 };
  pass.events += 1;
  clearTimeout(pass.timer);
  pass.timer = setTimeout(finishPass, QUIET_MS);
}

// Runs for the pass it was set for: a later pass, or this one having already
// reported, must not be overwritten by "not reachable".
async function noEventsCame(mine) {
  if (mine.events || pass !== mine) return;
  pass = null;
  const pending = await api.call("has_pending_sync_items");
  if (pending.ok && pending.value) {
    say("sync-status", "Cloud not reachable — will retry", "warn");
    clearTimeout(retryTimer);
    retryTimer = setTimeout(() => syncNow(true), RETRY_MS);
  } else if (pending.ok) {
    say("sync-status", "Nothing to send", "ok");
  } else {
    status("sync-status", pending, "");
  }
}

async function syncNow(retry) {
  clearTimeout(retryTimer);
  const token = $("sync-token").value;
  if (!token) return say("sync-status", "No sync token set", "warn");
  const set = await api.call("set_sync_token", { token });
  if (!set.ok) return status("sync-status", set, "");
  const r = await api.call("trigger_sync");
  if (!r.ok) return status("sync-status", r, "");
  say("sync-status", retry === true ? "Trying again…" : "Checking the cloud…", "note");
  const mine = { sent: new Set(), failed: new Map(), timer: null, events: 0 };
  pass = mine;
  setTimeout(() => noEventsCame(mine), FIRST_EVENT_MS);
}

function onSyncEvent(name, payload) {
  touchPass();
  let id;
  if (name === "sync_offline_project_started") {
    id = String(payload);
    syncStates.set(id, { state: "sending" });
    const p = knownProjects.get(id);
    sendingNote = `Sending ${p ? p.caseName || id : id}…`;
  } else if (name === "sync_offline_project_synced_success") {
    id = String(payload);
    syncStates.set(id, { state: "sent" });
    pass.sent.add(id);
    pass.failed.delete(id);
  } else {
    const f = failurePayload(payload);
    id = f.projectId;
    syncStates.set(id, { state: "failed", error: f.error });
    pass.failed.set(id, f.error);
  }
  renderProjectRow(id);
}

// ---- Events ----

// The log keeps its newest lines; what comes in between two frames is
// drawn in the second, and lines that would scroll out at once are never
// made.
const LOG_LINES = 200;
const pendingLog = [];

function logEvent(name, payload) {
  pendingLog.push({ name, payload, at: new Date() });
  if (pendingLog.length > LOG_LINES) pendingLog.shift();
  scheduleDraw();
}

function drawLog() {
  if (!pendingLog.length) return;
  const log = $("event-log");
  for (const { name, payload, at } of pendingLog.splice(0)) {
    const text = payloadText(payload);
    const summary = el("summary", {}, [
      el("time", { text: localTime(at) }),
      el("span", { class: "event-name", text: ` ${eventName(name)}` }),
    ]);
    const item = text === "" ? el("li", {}, [summary]) : el("li", {}, [el("details", {}, [summary, el("pre", { text })])]);
    item.setAttribute("data-event", name);
    log.appendChild(item);
  }
  while (log.children.length > LOG_LINES) log.removeChild(log.firstChild);
}

async function listenAll() {
  for (const name of PAGE_EVENTS) {
    const r = await api.listen(name, (ev) => {
      const payload = eventPayload(ev);
      logEvent(name, payload);
      if (name === "upload_file_progress") {
        const pct = progressPercent(payload);
        if (pct !== null) {
          $("upload-progress").value = pct;
          $("upload-percent").textContent = `${pct}%`;
        }
      }
      if (name.startsWith("sync_offline_project")) onSyncEvent(name, payload);
    });
    if (!r.ok) logEvent(name, `not listening: ${r.error}`);
  }
  // Every listener is in place from here on (the window tests wait for it).
  $("root").setAttribute("data-listening", "all");
}

function wire() {
  $("settings-load").addEventListener("click", loadSettings);
  $("settings-save").addEventListener("click", saveSettings);
  for (const k of SETTINGS_KEYS) {
    $(`settings-${k}-browse`).addEventListener("click", () => browse(k));
    $(`settings-${k}`).addEventListener("input", () => formTurn++);
    $(`settings-${k}`).addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        saveSettings();
      }
    });
  }
  $("sync-token").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      syncNow();
    }
  });
  // Ctrl+R reloads the settings, not the page.
  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "r" || e.key === "R")) {
      e.preventDefault();
      loadSettings();
    }
  });
  $("scanner-refresh").addEventListener("click", listScanners);
  $("offline-refresh").addEventListener("click", loadOffline);
  $("offline-projects-more").addEventListener("click", showMoreProjects);
  $("sync-now").addEventListener("click", syncNow);
}

render();
wire();
listenAll();
loadSettings();
loadOffline();
