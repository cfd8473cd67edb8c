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
  // On Linux programs have no extension: every file is offered and the
  // choice is checked instead (checkPath).
  const linux = /Linux/.test((win.navigator && win.navigator.userAgent) || "");
  async function pickPath(key, current) {
    const directory = key === "projectsPath";
    const options = directory
      ? { directory: true, multiple: false }
      : linux
        ? { directory: false, multiple: false, title: "Choose the program" }
        : { directory: false, multiple: false, filters: [{ name: "Executables", extensions: ["exe"] }] };
    // The dialog opens at what the field holds now.
    if (current) options.defaultPath = current;
    const r = await call("plugin:dialog|open", { options });
    if (r.ok && typeof r.value === "string") return { ok: true, value: r.value };
    return r.ok ? { ok: true, value: null } : r;
  }
  async function checkPath(path) {
    if (!internals || typeof internals.checkPath !== "function") return null;
    try {
      return await internals.checkPath(path);
    } catch {
      return null;
    }
  }
  return { invoke, call, listen, pickPath, checkPath };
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

// ---- Reading records as a person does ----

// "Command <name> not found": a command this build does not answer yet.
export function isMissingCommand(error) {
  return typeof error === "string" && /^Command \S* ?not found$/.test(error) && !/ not allowed/.test(error);
}

const PROJECT_STATES = [
  "Draft", "Submitted to laboratory", "Case accepted", "Scanned", "Designed", "Submitted to manufacturer",
  "Manufacturing accepted", "Manufacturing", "Manufactured", "Delivered to laboratory",
  "Manufacturer delivery accepted", "Delivered to practice", "Laboratory delivery accepted", "Ready",
];
export function projectStateName(n) {
  return Number.isInteger(n) && n >= 0 && n < PROJECT_STATES.length ? PROJECT_STATES[n] : `State ${n}`;
}

// A project type arrives as {"FullDenture": {...}} (or the page's own
// {"oneofKind": "fullDenture", ...}); its name in words.
export function projectTypeName(t) {
  if (!t || typeof t !== "object") return "";
  let key = typeof t.oneofKind === "string" ? t.oneofKind : Object.keys(t)[0];
  if (!key) return "";
  key = key.charAt(0).toUpperCase() + key.slice(1);
  return key.replace(/([a-z])([A-Z])/g, "$1 $2").replace(/^Slm /, "SLM ");
}

// A time from the store: milliseconds since 1970 (number or decimal text),
// "YYYY-MM-DD HH:MM:SS" (UTC, the database's own form) or RFC 3339 text.
export function parseTime(v) {
  if (typeof v === "number" && Number.isFinite(v)) return new Date(v);
  if (typeof v !== "string" || v === "") return null;
  if (/^[+-]?\d+$/.test(v)) return new Date(Number(v));
  const db = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}(?:\.\d+)?)$/.exec(v);
  const d = new Date(db ? `${db[1]}T${db[2]}Z` : v);
  return Number.isNaN(d.getTime()) ? null : d;
}

// Making a formatter costs far more than formatting with one (the locale's
// patterns are loaded each time): one per form, locale and zone, kept.
const formatters = new Map();
function formatter(form, opts, fields) {
  const key = `${form}|${opts.locale ?? ""}|${opts.timeZone ?? ""}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(opts.locale, { ...fields, timeZoneName: "short", timeZone: opts.timeZone });
    formatters.set(key, f);
  }
  return f;
}

// Local date and time with the zone, e.g. "15 Dec 2026, 11:20 CET".
export function localDateTime(v, opts = {}) {
  const d = v instanceof Date ? v : parseTime(v);
  if (!d) return "";
  return formatter("date-time", opts, {
    day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit",
  }).format(d);
}

export function localTime(d, opts = {}) {
  return formatter("time", opts, { hour: "2-digit", minute: "2-digit", second: "2-digit" }).format(d);
}

const EVENT_NAMES = {
  project_synced: "Project downloaded",
  upload_file_progress: "Upload progress",
  sync_offline_project_started: "Sending an offline project",
  sync_offline_project_synced_success: "Offline project sent",
  sync_offline_project_synced_failed: "Offline project not sent",
  create_new_case_intraoral: "New intraoral case",
  dynamic_scan_project: "Dynamic scan project",
  dynamic_scan_reset: "Dynamic scan reset",
};
export function eventName(name) {
  return EVENT_NAMES[name] || name.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());
}

export function payloadText(payload) {
  if (typeof payload === "string") return payload;
  try {
    const t = JSON.stringify(payload, null, 2);
    return t === undefined ? "" : t;
  } catch {
    return String(payload);
  }
}

// ---- Sync outcome ----

// The sync state of one project from the three sync events.
export function syncStateText(s) {
  if (!s || s.state === "waiting") return "Waiting to be sent";
  if (s.state === "sending") return "Sending…";
  if (s.state === "sent") return "Sent";
  if (s.state === "failed") return `Failed: ${s.error || "unknown error"}`;
  return "";
}

export function plural(n, word) {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// The status line after a pass: counts of projects sent and failed.
export function passSummary(sent, failed) {
  const parts = [];
  if (sent > 0) parts.push(`Sent ${plural(sent, "project")}`);
  if (failed > 0) parts.push(`${plural(failed, "project")} not sent`);
  return parts.join(", ");
}

// The failure event's payload is {"error": ..., "projectId": ...}.
export function failurePayload(p) {
  if (p && typeof p === "object") return { projectId: String(p.projectId ?? ""), error: String(p.error ?? "") };
  return { projectId: String(p ?? ""), error: "" };
}

// ---- Settings paths on Linux ----

export const PROGRAM_KEYS = ["scannerAppPath", "ioscannerAppPath", "dentalCadAppPath", "partialCadAppPath"];

// What a settings field's path check means: {refuse} stops the save with
// its text, {warn} is shown but the value is saved.
export function judgePath(key, value, check) {
  if (value === "") return {};
  if (key === "projectsPath") {
    if (!value.startsWith("/")) return { refuse: `The projects folder must be an absolute folder path (starting with "/"): ${value}` };
    if (!check) return {};
    if (check.uncheckedBecause) return { warn: `The projects folder ${value} could not be checked: ${check.uncheckedBecause}` };
    if (!check.exists) return { warn: `The projects folder ${value} does not exist yet` };
    if (check.kind !== "folder") return { refuse: `The projects folder ${value} is not a folder` };
    return {};
  }
  if (!check) return {};
  if (check.uncheckedBecause) return { warn: `${value} could not be checked: ${check.uncheckedBecause}` };
  if (!check.exists) return { warn: `${value} does not exist` };
  if (check.kind !== "file") return { refuse: `${value} is not a program file (it is a ${check.kind})` };
  if (!check.executable) return { refuse: `${value} is not an executable program (no permission to run it)` };
  return {};
}
