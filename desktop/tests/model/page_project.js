// Builds the payloads the page sends, the way the page does: JSON.stringify.
const project = {
  id: "p-1", state: 4, patient_first_name: "Zoë", patient_last_name: "O\"Neil",
  case_number: "2026/17", case_name: "Bridge\n13-15", case_type: 2, creator_id: "co-9",
  files: [{ id: "f1", name: "upper.stl" }, ["f2", "lower\\jaw.stl"]],
  notes: "", teeth: [{ idxs: [4, 5, 6], shade: "A2", type: undefined, material: null }],
  bridges: [4294967295, 0], created_at: String(1700000000123), actions: ["scan"],
  pickup_date: "", delivery_date: "", assigned_at: null,
  transfers: [{ id: "t", project_id: "p-1", from_company_id: "a", to_company_id: "b",
    status: 2, project_state: 3, created_at: "1", completed_at: "2", is_reversed: false,
    from_debtor_no: "77" }],
  scanner_data_source: "scanner", project_type: { Prosthetic: { model_type: 1, model: 2 } },
  extra: { ignored: [1, 2, 3] },
};
const bad = Object.assign({}, project, { state: 5.5, notes: 12 });
process.stdout.write(JSON.stringify({
  msg: { project, token: "tok", isOnline: true, deviceType: "INTRAORAL" },
  bad,
  dyn: { request: { action: 3, project: { id: "i", name: "n", color: "#fff" } }, colors_event: null },
}));
