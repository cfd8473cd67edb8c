// The dialog and shell page scripts, run in a vm context as the web view
// would run them: after the shell's start-up script, before the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";

const dir = process.env.PELLAM_PAGE_SCRIPTS;
const scripts = ["dialog.js", "shell.js"].map((f) => fs.readFileSync(path.join(dir, f), "utf8"));

function page({ withGlobal = true, reply = null } = {}) {
  const calls = [];
  const window = {};
  if (withGlobal) {
    window.pellam = {};
    window.pellamInternals = {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        if (typeof reply === "function") return reply(cmd, args);
        return Promise.resolve(reply);
      },
    };
  }
  const ctx = vm.createContext({ window });
  for (const s of scripts) vm.runInContext(s, ctx);
  return { ctx, window, calls };
}

test("without the global page object nothing is attached", () => {
  const { ctx, window } = page({ withGlobal: false });
  assert.equal(window.pellam, undefined);
  assert.ok("pellamPluginDialog" in ctx && "pellamPluginShell" in ctx);
  assert.equal(ctx.pellamPluginDialog, undefined);
  assert.equal(ctx.pellamPluginShell, undefined);
});

test("modules are attached by value only: fixed, hidden, permanent", () => {
  const { ctx, window } = page();
  for (const name of ["dialog", "shell"]) {
    const d = Object.getOwnPropertyDescriptor(window.pellam, name);
    assert.equal(d.writable, false);
    assert.equal(d.enumerable, false);
    assert.equal(d.configurable, false);
  }
  const before = window.pellam.dialog;
  vm.runInContext("window.pellam.dialog = 1; delete window.pellam.shell;", ctx);
  assert.equal(window.pellam.dialog, before);
  assert.ok(window.pellam.shell);
  assert.deepEqual(Object.keys(window.pellam), []);
  assert.equal(ctx.pellamPluginDialog, window.pellam.dialog);
  assert.equal(ctx.pellamPluginShell, window.pellam.shell);
});

test("dialog argument mapping", async () => {
  const { window, calls } = page({ reply: true });
  const d = window.pellam.dialog;
  await d.ask("Sure?", "Title");
  await d.ask("Sure?", { okLabel: "Yes", cancelLabel: "No", kind: "warning" });
  await d.confirm("Sure?", { okLabel: "Yes", cancelLabel: "No", title: 5 });
  assert.equal(await d.message(7, { okLabel: "Fine" }), undefined);
  assert.deepEqual(JSON.parse(JSON.stringify(calls)), [
    { cmd: "plugin:dialog|ask", args: { message: "Sure?", title: "Title" } },
    { cmd: "plugin:dialog|ask", args: { message: "Sure?", kind: "warning", yesButtonLabel: "Yes", noButtonLabel: "No" } },
    { cmd: "plugin:dialog|confirm", args: { message: "Sure?", title: "5", okButtonLabel: "Yes", cancelButtonLabel: "No" } },
    { cmd: "plugin:dialog|message", args: { message: "7", okButtonLabel: "Fine" } },
  ]);
  assert.ok(!("title" in calls[1].args));
});

test("open and save send their options frozen, default empty", async () => {
  const { window, calls } = page({ reply: ["/a.stl"] });
  assert.deepEqual(await window.pellam.dialog.open(), ["/a.stl"]);
  const opts = { multiple: true, filters: [{ name: "Mesh Files", extensions: ["ply", "stl", "zip"] }] };
  await window.pellam.dialog.open(opts);
  await window.pellam.dialog.save(opts);
  assert.equal(calls[0].cmd, "plugin:dialog|open");
  assert.equal(JSON.stringify(calls[0].args), "{\"options\":{}}");
  assert.ok(Object.isFrozen(opts));
  assert.equal(calls[1].args.options, opts);
  assert.equal(calls[2].cmd, "plugin:dialog|save");
});

test("a refused call rejects with the error exactly as sent", async () => {
  const { window } = page({ reply: () => Promise.reject("plugin shell not found") });
  await assert.rejects(window.pellam.shell.open("/tmp/x"), (e) => e === "plugin shell not found");
  await assert.rejects(window.pellam.dialog.open(), (e) => e === "plugin shell not found");
});

test("shell commands and their arguments", async () => {
  const { window, calls } = page({ reply: (cmd) => Promise.resolve(cmd.endsWith("spawn") ? 42 : null) });
  const s = window.pellam.shell;
  await s.open("/tmp/x", "firefox");
  const cmd = s.Command.create("ls", ["-l"], { cwd: "/" });
  await cmd.execute();
  const child = await cmd.spawn();
  assert.equal(child.pid, 42);
  await child.write("hi");
  await child.write(new Uint8Array([1, 2]));
  await child.kill();
  const plain = JSON.parse(JSON.stringify(calls));
  assert.deepEqual(plain[0], { cmd: "plugin:shell|open", args: { path: "/tmp/x", with: "firefox" } });
  assert.deepEqual(plain[1], { cmd: "plugin:shell|execute", args: { program: "ls", args: ["-l"], options: { cwd: "/" } } });
  assert.equal(plain[2].cmd, "plugin:shell|spawn");
  assert.match(plain[2].args.onEvent, /^__CHANNEL__:\d+$/);
  assert.deepEqual(plain[3], { cmd: "plugin:shell|stdin_write", args: { pid: 42, buffer: "hi" } });
  assert.deepEqual(plain[4].args.buffer, [1, 2]);
  assert.deepEqual(plain[5], { cmd: "plugin:shell|kill", args: { cmd: "killChild", pid: 42 } });
});

test("spawn's channel delivers output in index order", async () => {
  let handler;
  const { window, calls } = page({ reply: () => Promise.resolve(1) });
  window.pellamInternals.transformCallback = (fn) => ((handler = fn), 9);
  // transformCallback is read when the script runs: load again with it present.
  const ctx = vm.createContext({ window: { pellam: {}, pellamInternals: window.pellamInternals } });
  for (const s of scripts) vm.runInContext(s, ctx);
  const cmd = ctx.window.pellam.shell.Command.create("x");
  const out = [];
  cmd.stdout.on("data", (d) => out.push(d));
  cmd.on("close", (p) => out.push(["close", p.code]));
  await cmd.spawn();
  assert.equal(JSON.parse(JSON.stringify(calls.at(-1).args)).onEvent, "__CHANNEL__:9");
  handler({ index: 1, message: { event: "Stdout", payload: "b" } });
  handler({ index: 0, message: { event: "Stdout", payload: "a" } });
  handler({ index: 2, message: { event: "Terminated", payload: { code: 0 } } });
  assert.deepEqual(out, ["a", "b", ["close", 0]]);
});
