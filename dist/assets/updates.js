// The "Check for updates" button: runs the program's update check, which
// asks by itself when an update is there; the page only shows that it ran.
import { makeApi } from "./api.js";

export function wireUpdateButton(doc, api) {
  const button = doc.getElementById("check-for-updates");
  const status = doc.getElementById("check-for-updates-status");
  if (!button || !status) return false;
  button.addEventListener("click", async () => {
    button.disabled = true;
    status.textContent = "Checking for updates…";
    status.className = "status";
    const r = await api.call("check_for_updates");
    status.textContent = r.ok ? "Update check done" : r.error;
    status.className = r.ok ? "status ok" : "status error";
    button.disabled = false;
  });
  return true;
}

if (typeof document !== "undefined" && typeof window !== "undefined") {
  const start = () => wireUpdateButton(document, makeApi(window));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
