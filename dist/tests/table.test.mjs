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

  // A project made while the page is open comes first after a refresh.
  listed = [{ ...made(1000), id: "new1", caseName: "Later" }, ...listed];
  const drawn = rows();
  await page.$("offline-refresh").click();
  await until(() => ids()[0] === "new1", `after the refresh: ${ids().slice(0, 3)}`);
  assert.deepEqual(ids(), listed.slice(0, 200).map((p) => p.id));
  assert.deepEqual(rows().slice(1), drawn.slice(0, 199), "the rows already drawn are the same elements");
  assert.equal(rowsMade, 1);
  assert.equal(more.textContent, "Show 101 more of 101 not shown");

  // A press adds the next rows below and leaves the others alone; an event
  // for an added row updates it.
  rowsMade = 0;
  const before = rows();
  await more.click();
  await tick();
  assert.deepEqual(ids(), listed.map((p) => p.id));
  assert.deepEqual(rows().slice(0, 200), before);
  const pages = () => page.$("offline-projects").children;
  assert.equal(pages().length, 2, "the added rows are a page of their own");
  assert.deepEqual(pages()[0].children[0].children, before);
  assert.equal(rowsMade, 101);
  assert.equal(more.attributes.hidden, "");
  for (const id of ["new1", "p150"]) {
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
  assert.ok(pages().every((t) => t.children[0].children.length > 0), "no empty page is left");
  // (p296 comes twice: the first stands.)
  listed = [...listed, ...Array.from({ length: 400 }, (_, i) => made(296 - i)).filter((p) => p.id !== "p150")];
  await page.$("offline-refresh").click();
  await until(() => ids().length === 200, `after it grew: ${ids().length} rows`);
  assert.equal(more.textContent, "Show 200 more of 205 not shown");
});
