// Talks to the native side only through window.pellamInternals.invoke and
// window.pellam.event; nothing here touches the document.

export const PAGE_EVENTS = [
  "project_synced",
  "upload_file_progress",
  "sync_offline_project_started",
  "sync_offline_project_synced_success",
  "sync_offline_project_synced_failed",
  "create_new_case_intraoral",
  "dynamic_scan_project",
  "dynamic_scan_reset",
];

export const SETTINGS_KEYS = ["scannerAppPath", "ioscannerAppPath", "dentalCadAppPath", "partialCadAppPath", "projectsPath"];

// A command error arrives as a text or as {"kind": "error", "message": ...}.
export function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err === "object" && typeof err.message === "string") return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

export function makeApi(win) {
  const internals = win.pellamInternals;
  function invoke(cmd, args) {
    if (!internals || typeof internals.invoke !== "function") {
      return Promise.reject("The program's command bridge is not available");
    }
    try {
      return Promise.resolve(internals.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  // Resolves to {ok, value} or {ok: false, error}; never rejects, so one
  // missing command cannot break the page.
  async function call(cmd, args) {
    try {
      return { ok: true, value: await invoke(cmd, args) };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }
  async function listen(event, handler) {
    const ev = win.pellam && win.pellam.event;
    if (!ev || typeof ev.listen !== "function") return { ok: false, error: "Events are not available" };
    try {
      return { ok: true, value: await ev.listen(event, handler) };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }
  async function pickPath(key) {
    const directory = key === "projectsPath";
    const options = directory
      ? { directory: true, multiple: false }
      : { directory: false, multiple: false, filters: [{ name: "Executables", extensions: ["exe"] }] };
    const r = await call("plugin:dialog|open", { options });
    if (r.ok && typeof r.value === "string") return { ok: true, value: r.value };
    return r.ok ? { ok: true, value: null } : r;
  }
  return { invoke, call, listen, pickPath };
}

// The settings record from the form's values; unknown keys are dropped.
export function settingsFromForm(values) {
  const out = {};
  for (const k of SETTINGS_KEYS) out[k] = values[k] === undefined || values[k] === null ? "" : String(values[k]);
  return out;
}

// upload_file_progress carries the percentage as decimal digits in a text.
export function progressPercent(payload) {
  const n = typeof payload === "number" ? payload : Number.parseInt(String(payload), 10);
  if (!Number.isFinite(n)) return null;
  return Math.max(0, Math.min(100, n));
}

// The event's payload as the log shows it: the event's own payload member
// when the bridge hands over an event object.
export function eventPayload(ev) {
  return ev && typeof ev === "object" && "payload" in ev ? ev.payload : ev;
}

export function logLine(name, payload, now = new Date()) {
  let text;
  try {
    text = JSON.stringify(payload);
  } catch {
    text = String(payload);
  }
  return `${now.toISOString().slice(11, 19)} ${name} ${text === undefined ? "" : text}`;
}
