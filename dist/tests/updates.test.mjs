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

test("a click runs the check and shows that it ran", async () => {
  const doc = page();
  const { api, calls } = apiWith(() => Promise.resolve(null));
  assert.equal(wireUpdateButton(doc, api), true);
  await doc.nodes["check-for-updates"].click();
  assert.deepEqual(calls, [{ cmd: "check_for_updates", args: {} }]);
  assert.equal(doc.nodes["check-for-updates-status"].textContent, "Update check done");
  assert.equal(doc.nodes["check-for-updates"].disabled, false);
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
