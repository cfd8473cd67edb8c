// The offline projects' table against a store that lists newest first: the
// order after refreshes and reloads, and what a press of "Show 200 more"
// draws. Its own file: the pass it runs leaves no timer to a later page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, tick } from "./page_stub.mjs";

// Polls `pred` until it holds: a page timer may run late on a loaded machine.
async function until(pred, what) {
  for (let i = 0; i < 600 && !pred(); i++) await tick();
  assert.ok(pred(), what);
}

// The store lists newest first; a refresh, a press of "Show 200 more" and the
// reload at the end of a sync pass each show the list in that order and draw
// only the rows that are new or changed.
test("the table follows the list's order through refreshes, presses and the reload after a pass", async () => {
  const made = (i) => ({ id: `p${i}`, caseName: `Case ${i}`, state: 0, createdAt: String(1700000000000 + i * 1000) });
  let listed = Array.from({ length: 300 }, (_, i) => made(299 - i));
  const page = await loadPage({ list_offline_projects: () => listed, has_pending_sync_items: true, "plugin:event|listen": 1 });
  const more = page.$("offline-projects-more");
  const rows = page.projectRows;
  const ids = () => rows().map((r) => r.attributes["data-project-id"]);
  const rowOf = (id) => rows().find((r) => r.attributes["data-project-id"] === id);
  let rowsMade = 0;
  const create = page.doc.createElement;
  page.doc.createElement = (t) => ((rowsMade += t === "tr"), create(t));
  assert.deepEqual(ids(), listed.slice(0, 200).map((p) => p.id));
  const idsOf = (rs) => rs.map((r) => r.attributes["data-project-id"]);
  const ahead = () => idsOf(page.preparedRows());
  await until(() => ahead().length === 100, `the page made ahead: ${ahead().length} rows`);
  assert.deepEqual(ahead(), listed.slice(200).map((p) => p.id));

  // A project made while the page is open comes first after a refresh.
  listed = [{ ...made(1000), id: "new1", caseName: "Later" }, ...listed];
  const drawn = rows();
  rowsMade = 0;
  await page.$("offline-refresh").click();
  await until(() => ids()[0] === "new1", `after the refresh: ${ids().slice(0, 3)}`);
  assert.deepEqual(ids(), listed.slice(0, 200).map((p) => p.id));
  assert.deepEqual(rows().slice(1), drawn.slice(0, 199), "the rows already drawn are the same elements");
  // The page made ahead went with the list it was made from, and is made
  // again from the new one.
  await until(() => ahead().length === 101, `the page made ahead again: ${ahead().length} rows`);
  assert.deepEqual(ahead(), listed.slice(200).map((p) => p.id));
  assert.equal(rowsMade - ahead().length, 1, "one row made for the table shown");
  assert.equal(more.textContent, "Show 101 more of 101 not shown");

  // A press shows the page made ahead below the others and leaves them
  // alone; an event for one of its rows, before the press or after, updates
  // it.
  page.handlers.sync_offline_project_started({ payload: "p150" });
  page.handlers.sync_offline_project_synced_success({ payload: "p150" });
  await tick();
  rowsMade = 0;
  const before = rows();
  const madeAhead = page.preparedRows();
  await more.click();
  await tick();
  assert.deepEqual(ids(), listed.map((p) => p.id));
  assert.deepEqual(rows().slice(0, 200), before);
  assert.deepEqual(rows().slice(200), madeAhead, "the rows shown are those made ahead");
  assert.equal(rowsMade, 0);
  assert.deepEqual(page.preparedRows(), [], "nothing is left to make ahead");
  const pages = () => page.pages();
  assert.equal(pages().length, 2, "the added rows are a page of their own");
  assert.deepEqual(pages()[0].children[0].children[0].children, before);
  assert.equal(rowOf("p150").children.at(-1).textContent, "Sent");
  assert.equal(more.attributes.hidden, "");
  for (const id of ["new1"]) {
    page.handlers.sync_offline_project_started({ payload: id });
    page.handlers.sync_offline_project_synced_success({ payload: id });
  }
  page.handlers.sync_offline_project_started({ payload: "p0" });
  page.handlers.sync_offline_project_synced_failed({ payload: { projectId: "p0", error: "boom" } });
  await tick();
  assert.equal(rowOf("p0").children.at(-1).textContent, "Failed: boom");
  assert.equal(rowOf("p150").children.at(-1).textContent, "Sent");

  // The reload at the pass's end: the sent projects left the store but keep
  // their places, a newer one comes first (before the sent one that was
  // first), a changed one is drawn again, and as many rows stay shown.
  const p0Row = rowOf("p0");
  const p7Row = rowOf("p7");
  listed = [{ ...made(2000), id: "new2", caseName: "Latest" },
    ...listed.filter((p) => p.id !== "p150" && p.id !== "new1").map((p) => (p.id === "p7" ? { ...p, state: 3 } : p))];
  rowsMade = 0;
  await until(() => ids()[0] === "new2", "the list reloads once the pass is over");
  assert.equal(page.$("sync-status").textContent, "Sent 2 projects, 1 project not sent: boom");
  const want = listed.map((p) => p.id);
  want.splice(want.indexOf("p149"), 0, "p150");
  want.splice(1, 0, "new1");
  assert.deepEqual(ids(), want);
  assert.equal(rowOf("p150").children.at(-1).textContent, "Sent");
  assert.equal(rowOf("p0"), p0Row);
  assert.equal(p0Row.children.at(-1).textContent, "Failed: boom");
  assert.notEqual(rowOf("p7"), p7Row);
  assert.equal(rowOf("p7").children[4].textContent, "Scanned");
  assert.equal(rowsMade, 2);
  assert.equal(more.attributes.hidden, "");

  // A list that shrank shows its newest page again when it grows back.
  listed = listed.slice(0, 5);
  await page.$("offline-refresh").click();
  await until(() => ids().length === 7, `after the shrink: ${ids()}`);
  assert.deepEqual(ids(), ["new2", "new1", "p299", "p298", "p297", "p296", "p150"]);
  assert.ok(pages().every((t) => t.children[0].children[0].children.length > 0), "no empty page is left");
  // (p296 comes twice: the first stands.)
  listed = [...listed, ...Array.from({ length: 400 }, (_, i) => made(296 - i)).filter((p) => p.id !== "p150")];
  await page.$("offline-refresh").click();
  await until(() => ids().length === 200, `after it grew: ${ids().length} rows`);
  assert.equal(more.textContent, "Show 200 more of 205 not shown");
  // The page made ahead is made from the grown list; once complete it asks
  // for no more tasks, so none of this page's reach the next test's page.
  await until(() => ahead().length === 200, `the page made ahead after it grew: ${ahead().length} rows`);
});

// The page the next press shows is made ahead after the frames, a few rows
// after each, never in the frame that draws the table; a press that comes
// before it is complete finishes it.
test("the next press's rows are made ahead a few after each frame, and a press that comes first finishes them", async () => {
  const frames = new Map();
  let frameIds = 0;
  globalThis.requestAnimationFrame = (f) => (frames.set(++frameIds, f), frameIds);
  globalThis.cancelAnimationFrame = (id) => frames.delete(id);
  try {
    const made = (i) => ({ id: `p${i}`, caseName: `Case ${i}` });
    const page = await loadPage({ list_offline_projects: Array.from({ length: 450 }, (_, i) => made(i)), "plugin:event|listen": 1 });
    const frame = async () => {
      const due = [...frames.values()];
      frames.clear();
      due.forEach((f) => f());
      await tick();
    };
    const ids = (rows) => rows.map((r) => r.attributes["data-project-id"]);
    const range = (a, b) => Array.from({ length: b - a }, (_, i) => `p${a + i}`);
    await frame();
    assert.deepEqual(ids(page.projectRows()), range(0, 200));
    assert.equal(page.preparedRows().length, 0, "nothing made ahead in the frame that drew the table");
    await frame();
    assert.deepEqual(ids(page.preparedRows()), range(200, 225));
    await frame();
    assert.deepEqual(ids(page.preparedRows()), range(200, 250));

    // Pressed from the keyboard: focus stays on the button while it
    // stays, and then goes to the first of the rows the last press showed.
    const more = page.$("offline-projects-more");
    more.focus();
    await more.click();
    await frame();
    assert.deepEqual(ids(page.projectRows()), range(0, 400));
    assert.equal(more.textContent, "Show 50 more of 50 not shown");
    assert.equal(page.doc.activeElement, more);
    for (let i = 0; i < 3; i++) await frame();
    assert.deepEqual(ids(page.preparedRows()), range(400, 450));
    await more.click();
    await frame();
    assert.deepEqual(ids(page.projectRows()), range(0, 450));
    assert.equal(more.attributes.hidden, "");
    assert.equal(page.doc.activeElement, page.projectRows()[400]);
    assert.equal(page.doc.activeElement.attributes.tabindex, "-1");
    await frame();
    assert.equal(page.preparedRows().length, 0);
    assert.equal(frames.size, 0, "no frame asked for once every row is shown");
  } finally {
    delete globalThis.requestAnimationFrame;
    delete globalThis.cancelAnimationFrame;
  }
});
