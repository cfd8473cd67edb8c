import { PAGE_EVENTS, SETTINGS_KEYS, eventPayload, logLine, makeApi, progressPercent, settingsFromForm } from "./api.js";

const $ = (id) => document.getElementById(id);
const api = makeApi(window);

function el(tag, props = {}, children = []) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "text") n.textContent = v;
    else n.setAttribute(k, v);
  }
  for (const c of children) n.appendChild(c);
  return n;
}

function status(id, r, okText) {
  const n = $(id);
  n.textContent = r.ok ? okText : r.error;
  n.className = r.ok ? "status ok" : "status error";
}

function render() {
  const root = $("root");
  root.replaceChildren();
  const field = (key, label) =>
    el("div", { class: "row" }, [
      el("label", { for: `settings-${key}`, text: label }),
      el("input", { id: `settings-${key}`, type: "text", autocomplete: "off" }),
      el("button", { id: `settings-${key}-browse`, type: "button", text: "Browse…" }),
    ]);
  root.append(
    el("header", {}, [el("img", { src: "/images/logo.png", alt: "", width: "32", height: "32" }), el("h1", { text: "Pellam" })]),
    el("section", { id: "settings" }, [
      el("h2", { text: "Settings" }),
      field("scannerAppPath", "Desktop scanner program"),
      field("ioscannerAppPath", "Intraoral scanner launcher"),
      field("dentalCadAppPath", "Dental CAD program"),
      field("partialCadAppPath", "Partial framework CAD program"),
      field("projectsPath", "Projects folder"),
      el("div", { class: "row" }, [
        el("button", { id: "settings-load", type: "button", text: "Reload" }),
        el("button", { id: "settings-save", type: "button", text: "Save" }),
        el("span", { id: "settings-status", class: "status" }),
      ]),
    ]),
    el("section", { id: "scanners" }, [
      el("h2", { text: "Scanners" }),
      el("div", { class: "row" }, [
        el("select", { id: "scanner-type" }, [
          el("option", { value: "", text: "All" }),
          el("option", { value: "Intraoral", text: "Intraoral" }),
          el("option", { value: "Desktop", text: "Desktop" }),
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
      el("pre", { id: "offline-profile" }),
      el("pre", { id: "offline-company" }),
      el("ul", { id: "offline-projects" }),
      el("div", { class: "row" }, [
        el("label", { for: "sync-token", text: "Sync token" }),
        el("input", { id: "sync-token", type: "password", autocomplete: "off" }),
        el("button", { id: "sync-now", type: "button", text: "Sync now" }),
        el("span", { id: "sync-status", class: "status" }),
      ]),
    ]),
    el("section", { id: "upload" }, [
      el("h2", { text: "Upload" }),
      el("progress", { id: "upload-progress", max: "100", value: "0" }),
      el("span", { id: "upload-percent", text: "0%" }),
    ]),
    el("section", { id: "events" }, [el("h2", { text: "Events" }), el("ol", { id: "event-log" })]),
  );
}

async function loadSettings() {
  const r = await api.call("get_settings");
  if (r.ok && r.value && typeof r.value === "object") {
    for (const k of SETTINGS_KEYS) $(`settings-${k}`).value = r.value[k] ?? "";
  }
  status("settings-status", r, "Loaded");
}

async function saveSettings() {
  const values = {};
  for (const k of SETTINGS_KEYS) values[k] = $(`settings-${k}`).value;
  status("settings-status", await api.call("set_settings", { settings: settingsFromForm(values) }), "Saved");
}

async function browse(key) {
  const r = await api.pickPath(key);
  if (r.ok && r.value) $(`settings-${key}`).value = r.value;
  else if (!r.ok) status("settings-status", r, "");
}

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
  status("scanner-status", r, r.ok && Array.isArray(r.value) ? `${r.value.length} found` : "");
}

async function loadOffline() {
  const pending = await api.call("has_pending_sync_items");
  status("offline-pending", pending, pending.value ? "Changes wait for sync" : "Everything synced");
  const profile = await api.call("get_offline_profile");
  $("offline-profile").textContent = profile.ok ? JSON.stringify(profile.value, null, 2) : profile.error;
  const companyId = profile.ok && profile.value ? profile.value.companyId ?? profile.value.company_id : null;
  if (companyId) {
    const company = await api.call("get_offline_company", { companyId: String(companyId) });
    $("offline-company").textContent = company.ok ? JSON.stringify(company.value, null, 2) : company.error;
  } else {
    $("offline-company").textContent = "";
  }
  const projects = await api.call("list_offline_projects");
  const list = $("offline-projects");
  list.replaceChildren();
  if (projects.ok && Array.isArray(projects.value)) {
    for (const p of projects.value) list.appendChild(el("li", { text: `${p.caseName ?? p.case_name ?? p.id ?? "project"}` }));
  } else if (!projects.ok) {
    list.appendChild(el("li", { class: "error", text: projects.error }));
  }
}

async function syncNow() {
  const token = $("sync-token").value;
  const set = await api.call("set_sync_token", { token });
  if (!set.ok) return status("sync-status", set, "");
  status("sync-status", await api.call("trigger_sync"), "Sync started");
}

function logEvent(name, payload) {
  const log = $("event-log");
  log.appendChild(el("li", { text: logLine(name, payload) }));
  while (log.children.length > 200) log.removeChild(log.firstChild);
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
      if (name.startsWith("sync_offline_project")) loadOffline();
    });
    if (!r.ok) logEvent(name, `not listening: ${r.error}`);
  }
}

function wire() {
  $("settings-load").addEventListener("click", loadSettings);
  $("settings-save").addEventListener("click", saveSettings);
  for (const k of SETTINGS_KEYS) $(`settings-${k}-browse`).addEventListener("click", () => browse(k));
  $("scanner-refresh").addEventListener("click", listScanners);
  $("offline-refresh").addEventListener("click", loadOffline);
  $("sync-now").addEventListener("click", syncNow);
}

render();
wire();
listenAll();
loadSettings();
loadOffline();
