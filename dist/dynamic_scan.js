// The dynamic-scan panel: the link to the sibling product's project manager
// (address, Connect, Disconnect) and the project handed over for a dynamic
// scan. Fills <section id="dynamic-scan"> and shows the link's page events.
import { errorText, eventPayload, makeApi } from "/assets/api.js";
import { $, el } from "/assets/dom.js";

const api = makeApi(window);
const ACTIONS = [
  ["1", "Add"],
  ["3", "Remove"],
  ["2", "Reset"],
  ["4", "LoadProject"],
  ["5", "NewCase"],
];
const EVENTS = ["create_new_case_intraoral", "dynamic_scan_project", "dynamic_scan_reset"];

function input(id, label, value = "") {
  return el("div", { class: "row" }, [
    el("label", { for: id, text: label }),
    el("input", { id, type: "text", autocomplete: "off", value }),
  ]);
}

function show(text, ok) {
  const s = $("dynamic-scan-status");
  s.textContent = text;
  s.className = ok ? "status ok" : "status error";
}

function render(section) {
  section.replaceChildren(
    el("h2", { text: "Dynamic scan" }),
    input("dynamic-scan-address", "Project manager address"),
    el("div", { class: "row" }, [
      el("button", { id: "dynamic-scan-connect", type: "button", text: "Connect" }),
      el("button", { id: "dynamic-scan-disconnect", type: "button", text: "Disconnect" }),
    ]),
    input("dynamic-scan-project-id", "Project id"),
    input("dynamic-scan-project-name", "Project name"),
    input("dynamic-scan-project-color", "Project colour"),
    el("div", { class: "row" }, [
      el("select", { id: "dynamic-scan-action" }, ACTIONS.map(([v, t]) => el("option", { value: v, text: t }))),
      el("button", { id: "dynamic-scan-send", type: "button", text: "Hand over" }),
      el("span", { id: "dynamic-scan-status", class: "status" }),
    ]),
    el("ul", { id: "dynamic-scan-events" }),
  );
}

// The set_dynamic_scan_project message of the form's values.
export function handOverMessage(action, id, name, color) {
  const request = { action: Number(action) };
  request.project = id || name || color ? { id, name, color } : null;
  return { request, colors_event: null };
}

async function connect() {
  const r = await api.call("connect_dynamic_scan", { address: $("dynamic-scan-address").value });
  show(r.ok ? "Connected" : r.error, r.ok);
}

async function disconnect() {
  const r = await api.call("disconnect_dynamic_scan");
  show(r.ok ? "Disconnected" : r.error, r.ok);
}

async function handOver() {
  const msg = handOverMessage(
    $("dynamic-scan-action").value,
    $("dynamic-scan-project-id").value,
    $("dynamic-scan-project-name").value,
    $("dynamic-scan-project-color").value,
  );
  const r = await api.call("set_dynamic_scan_project", { msg });
  if (!r.ok) return show(r.error, false);
  show(r.value && r.value.success ? "Handed over" : errorText(r.value && r.value.error_code), !!(r.value && r.value.success));
}

async function listen() {
  for (const name of EVENTS) {
    await api.listen(name, (ev) => {
      const list = $("dynamic-scan-events");
      const item = el("li", { class: `dynamic-scan-event ${name}`, text: `${name} ${JSON.stringify(eventPayload(ev))}` });
      item.dataset.event = name;
      item.dataset.payload = JSON.stringify(eventPayload(ev));
      list.appendChild(item);
      while (list.children.length > 100) list.removeChild(list.firstChild);
    });
  }
}

const section = document.getElementById("dynamic-scan");
if (section) {
  render(section);
  $("dynamic-scan-connect").addEventListener("click", connect);
  $("dynamic-scan-disconnect").addEventListener("click", disconnect);
  $("dynamic-scan-send").addEventListener("click", handOver);
  listen();
}
