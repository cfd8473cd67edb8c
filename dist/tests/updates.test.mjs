// The update button: one check_for_updates call per click, its outcome shown.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeApi } from "../assets/api.js";
import { wireUpdateButton } from "../assets/updates.js";

const here = path.dirname(fileURLToPath(import.meta.url));

function page() {
  const make = (id) => ({ id, textContent: "", className: "", disabled: false, listeners: [],
    addEventListener(t, fn) { if (t === "click") this.listeners.push(fn); },
    click() { return Promise.all(this.listeners.map((f) => f())); } });
  const nodes = { "check-for-updates": make("check-for-updates"), "check-for-updates-status": make("check-for-updates-status") };
  return { getElementById: (id) => nodes[id] || null, nodes };
}

function apiWith(reply) {
  const calls = [];
  const win = { pellamInternals: { invoke(cmd, args) { calls.push({ cmd, args }); return reply(cmd); } } };
  return { api: makeApi(win), calls };
}

// The program answers null whether the feed was read or not: the page can
// say only that the check ran, as a note, and where an outcome shows.
test("a click runs the check and says only what the page can know", async () => {
  const doc = page();
  const { api, calls } = apiWith(() => Promise.resolve(null));
  assert.equal(wireUpdateButton(doc, api), true);
  await doc.nodes["check-for-updates"].click();
  assert.deepEqual(calls, [{ cmd: "check_for_updates", args: {} }]);
  const status = doc.nodes["check-for-updates-status"];
  assert.equal(status.textContent,
    "Update check ran. An update is offered in a dialog when there is one; a failed check is written to the log.");
  assert.equal(status.className, "status note");
  assert.doesNotMatch(status.textContent, /done|success|up to date|no update/i);
  assert.equal(doc.nodes["check-for-updates"].disabled, false);
  const css = fs.readFileSync(path.join(here, "..", "assets", "app.css"), "utf8");
  const colour = (rule) => css.match(new RegExp(`${rule}[^{]*\\{\\s*color:\\s*(#[0-9a-f]+)`))[1];
  assert.notEqual(colour("\\.status\\.note"), colour("\\.status\\.ok"));
});

test("a failing or missing command shows its error", async () => {
  const doc = page();
  const { api } = apiWith((cmd) => Promise.reject(`Command ${cmd} not found`));
  wireUpdateButton(doc, api);
  await doc.nodes["check-for-updates"].click();
  assert.equal(doc.nodes["check-for-updates-status"].textContent, "Command check_for_updates not found");
  assert.equal(doc.nodes["check-for-updates-status"].className, "status error");
});

test("the entry document carries the button and its script", () => {
  const html = fs.readFileSync(path.join(here, "..", "index.html"), "utf8");
  assert.match(html, /<script type="module" src="\/assets\/updates.js"><\/script>/);
  assert.match(html, /<button id="check-for-updates" type="button">Check for updates<\/button>/);
  assert.equal(wireUpdateButton({ getElementById: () => null }, null), false);
});
