// The "Check for updates" button: runs the program's update check, which
// asks by itself when an update is there. Its answer is the same whether the
// feed was read or not (a failure goes only to the log), so the page says
// that the check ran and where each outcome shows, never that it went well.
import { makeApi } from "./api.js";

export const CHECK_RAN_TEXT =
  "Update check ran. An update is offered in a dialog when there is one; a failed check is written to the log.";

export function wireUpdateButton(doc, api) {
  const button = doc.getElementById("check-for-updates");
  const status = doc.getElementById("check-for-updates-status");
  if (!button || !status) return false;
  button.addEventListener("click", async () => {
    button.disabled = true;
    status.textContent = "Checking for updates…";
    status.className = "status";
    const r = await api.call("check_for_updates");
    status.textContent = r.ok ? CHECK_RAN_TEXT : r.error;
    status.className = r.ok ? "status note" : "status error";
    button.disabled = false;
  });
  return true;
}

if (typeof document !== "undefined" && typeof window !== "undefined") {
  const start = () => wireUpdateButton(document, makeApi(window));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
