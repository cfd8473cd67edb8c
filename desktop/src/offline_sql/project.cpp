/*
 * Stores projects in the local database and turns the rows back into the JSON the page works with.
 * Incoming objects first get camel-case keys, then read_fields extracts the members that creation
 * and update share. Creation also queues the project for the cloud through the sync queue, in the
 * same transaction as the row. Reads go through from_row and project_row_to_json, whether one
 * project or the list is wanted. Nested values such as teeth are kept as JSON text in their
 * columns, and dates as database text.
 */
#include "offline_sql/project.hpp"

#include <uuid/uuid.h>

#include <charconv>

#include "offline_sql/json_keys.hpp"
#include "offline_sql/sync_queue.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;

// The one column list used by the insert and both selects. The insert binds its values by
// position, so a column added or moved here needs the same change in the placeholders and in the
// parameter list of create_offline_project.
constexpr std::string_view kColumns =
    "project_id, state, patient_first_name, patient_last_name, case_number, case_name, case_type, creator_id, notes, "
    "project_type, teeth, bridges, created_at, pickup_date, delivery_date, scanner_data_source";

std::string optional_string(const json& obj, const char* key) { return json_string_member(obj, key).value_or(""); }

// Gives 0 for a missing or non-integer member. Larger integers keep only their low 32 bits, read
// as signed: 4294967299 becomes 3 and 2147483648 becomes -2147483648. The result therefore fits
// the i32 getters that from_row uses.
std::int64_t int_member(const json& obj, const char* key) {
  const json* v = json_member(obj, key);
  if (!v || !is_json_i64(*v)) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(json_i64(*v))));
}

// A missing member or one of the wrong kind becomes empty text, not an error. Empty text is not
// valid JSON, so read_json_or later replaces it with an empty object or array when the row is read
// back.
std::string json_text_of(const json& obj, const char* key, bool want_object) {
  const json* v = json_member(obj, key);
  if (!v || (want_object ? !v->is_object() : !v->is_array())) return {};
  return compact_json(*v);
}

// A null pointer value binds SQL NULL, which from_row reads back as no date.
Value datetime_value(const std::optional<UtcDateTime>& t) {
  if (!t) return nullptr;
  return format_db_datetime(*t);
}

std::string new_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  // The text form has 36 characters, and uuid_unparse_lower adds a terminating zero.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// Parses without exceptions, so unreadable column text yields the fallback and cannot make a whole
// project unreadable. Text that parses is returned whatever its kind.
json read_json_or(const std::string& text, json fallback) {
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? fallback : v;
}

// The members of a project that the page sends, read from its converted object.
struct ProjectFields {
  std::string first, last, case_name, case_number, notes, scanner_data_source;
  std::int64_t case_type = 0, state = 0;
  std::string project_type, teeth, bridges;
  std::optional<UtcDateTime> pickup, delivery;
};

// Only the two patient names and the case name are required; the first one missing decides the
// error text. Everything else falls back to an empty string, 0 or no date, so callers can't tell
// an omitted member from one sent with that value.
std::expected<ProjectFields, std::string> read_fields(const json& p) {
  ProjectFields f;
  auto first = json_string_member(p, "patientFirstName");
  if (!first) return std::unexpected("Missing patientFirstName");
  auto last = json_string_member(p, "patientLastName");
  if (!last) return std::unexpected("Missing patientLastName");
  auto name = json_string_member(p, "caseName");
  if (!name) return std::unexpected("Missing caseName");
  f.first = std::move(*first);
  f.last = std::move(*last);
  f.case_name = std::move(*name);
  f.case_number = optional_string(p, "caseNumber");
  f.case_type = int_member(p, "caseType");
  f.state = int_member(p, "state");
  f.notes = optional_string(p, "notes");
  f.project_type = json_text_of(p, "projectType", true);
  f.teeth = json_text_of(p, "teeth", false);
  f.bridges = json_text_of(p, "bridges", false);
  // A date that is present but unreadable counts as no date and ends up as NULL; it does not
  // reject the project.
  if (const json* v = json_member(p, "pickupDate")) f.pickup = parse_json_datetime(*v);
  if (const json* v = json_member(p, "deliveryDate")) f.delivery = parse_json_datetime(*v);
  f.scanner_data_source = optional_string(p, "scannerDataSource");
  return f;
}

// Members the cloud's NewProject requires but the page may leave out get
// the values the row was written with, so the queued creation can be read.
void fill_payload_defaults(json& payload) {
  // An explicit null is replaced just like a missing member, while any other value stays as the
  // page sent it, even if its kind is unexpected.
  auto fill = [&](const char* key, json value) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) payload[key] = std::move(value);
  };
  fill("caseNumber", "");
  fill("caseType", 0);
  fill("notes", "");
  fill("teeth", json::array());
  fill("bridges", json::array());
  fill("scannerDataSource", "");
}

}  // namespace

// Stops at the first column that is missing or can't be converted and returns that error, so a
// partly filled project never leaves this function.
std::expected<OfflineProject, DbError> OfflineProject::from_row(const Row& row) {
  OfflineProject p;
// Each use declares its own v inside the do block and returns from the enclosing function on
// error. The getter has to match the field's type, with the opt_ getters for the fields that may
// be NULL.
#define PELLAM_READ(field, getter, column)  \
  do {                                      \
    auto v = row.getter(column);            \
    if (!v) return std::unexpected(v.error()); \
    p.field = std::move(*v);                \
  } while (0)
  PELLAM_READ(project_id, text, "project_id");
  PELLAM_READ(state, i32, "state");
  PELLAM_READ(patient_first_name, text, "patient_first_name");
  PELLAM_READ(patient_last_name, text, "patient_last_name");
  PELLAM_READ(case_number, text, "case_number");
  PELLAM_READ(case_name, text, "case_name");
  PELLAM_READ(case_type, i32, "case_type");
  PELLAM_READ(creator_id, opt_text, "creator_id");
  PELLAM_READ(notes, text, "notes");
  PELLAM_READ(project_type, text, "project_type");
  PELLAM_READ(teeth, text, "teeth");
  PELLAM_READ(bridges, text, "bridges");
  PELLAM_READ(created_at, datetime, "created_at");
  PELLAM_READ(pickup_date, opt_datetime, "pickup_date");
  PELLAM_READ(delivery_date, opt_datetime, "delivery_date");
  PELLAM_READ(scanner_data_source, text, "scanner_data_source");
#undef PELLAM_READ
  return p;
}

// State 0 offers scan, edit and delete, and state 3 offers only design. Any other value, including
// a negative one, leaves only delete.
std::vector<std::string> project_actions(std::int32_t state) {
  if (state == 0) return {"scan", "edit", "delete"};
  if (state == 3) return {"design"};
  return {"delete"};
}

json project_row_to_json(const OfflineProject& p) {
  // Dates go to the page as decimal milliseconds in a string, with an empty string for none.
  // parse_json_datetime accepts that digit form again, so a project that was read can be sent back
  // in an update.
  auto millis = [](const std::optional<UtcDateTime>& t) { return t ? std::to_string(t->millis()) : std::string(); };
  json j = json::object();
  j["id"] = p.project_id;
  j["state"] = p.state;
  j["patientFirstName"] = p.patient_first_name;
  j["patientLastName"] = p.patient_last_name;
  j["caseNumber"] = p.case_number;
  j["caseName"] = p.case_name;
  j["caseType"] = p.case_type;
  j["creatorId"] = p.creator_id.value_or("");
  j["notes"] = p.notes;
  j["projectType"] = read_json_or(p.project_type, json::object());
  j["teeth"] = read_json_or(p.teeth, json::array());
  j["bridges"] = read_json_or(p.bridges, json::array());
  j["createdAt"] = std::to_string(p.created_at.millis());
  j["pickupDate"] = millis(p.pickup_date);
  j["deliveryDate"] = millis(p.delivery_date);
  j["scannerDataSource"] = p.scanner_data_source;
  // Files and transfers are not stored in the row; the page still gets both members, as empty
  // arrays.
  j["files"] = json::array();
  json actions = json::array();
  for (auto& a : project_actions(p.state)) actions.push_back(a);
  j["actions"] = std::move(actions);
  j["transfers"] = json::array();
  return j;
}

// Accepts integer milliseconds, a plain date text, or milliseconds written as text. Anything else,
// including a fractional number, gives none.
std::optional<UtcDateTime> parse_json_datetime(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (!is_json_i64(v)) return std::nullopt;
    return UtcDateTime::from_millis(json_i64(v));
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // The date format is tried first; only text it refuses is considered as a millisecond count.
  if (auto t = parse_plain_datetime(s)) return t;
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // Just one sign is taken off, so "+-5" fails the digit check below, and a lone "-" leaves
    // nothing and is refused.
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value still fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t ms = 0;
  // std::from_chars takes no leading plus, which is why the sign is put back only for negatives:
  // "+1500" is parsed as 1500. Text beyond 64 bits, such as "9223372036854775808", sets ec and
  // gives none.
  auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), ms);
  if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return std::nullopt;
  return UtcDateTime::from_millis(ms);
}

// Returns the project's id, either the one sent or a new one. Nothing is written until the creator
// and the required fields have been read, so a failure up to there leaves the database untouched.
std::expected<std::string, std::string> create_offline_project(const DbPool& db, const json& project) {
  json p = to_camel_case_keys(project);

  // The creator comes from the stored user profile, not from the page. An empty result and a
  // failed query are reported differently, since only the first is cured by logging in.
  auto creator_row = db.fetch_optional("SELECT companyId FROM user_profile WHERE companyId IS NOT NULL LIMIT 1");
  if (!creator_row) return std::unexpected("Failed to fetch creator: " + creator_row.error().to_string());
  if (!*creator_row)
    return std::unexpected(
        "Cannot create project offline: user profile is missing companyId. Please log in while online first.");
  auto creator = (*creator_row)->text("companyId");
  if (!creator) return std::unexpected("Failed to fetch creator: " + creator.error().to_string());

  std::string id;
  if (auto given = json_string_member(p, "id"))
    id = std::move(*given);
  else
    id = new_uuid();
  const UtcDateTime now = UtcDateTime::now();

  auto f = read_fields(p);
  if (!f) return std::unexpected(f.error());
  // An unreadable createdAt is treated like a missing one, and the current time stands.
  UtcDateTime created = now;
  if (const json* v = json_member(p, "createdAt"))
    if (auto t = parse_json_datetime(*v)) created = *t;

  // Starting from the whole converted object keeps members in the queued creation that have no
  // column in the project table.
  json payload = p.is_object() ? p : json::object();
  // Row and payload take the same instant, as database text in one and as a millisecond number in
  // the other, whatever form the page sent.
  payload["createdAt"] = created.millis();
  // A made id must travel with the queued creation: the cloud record is
  // created under the project's local id.
  payload["id"] = id;
  fill_payload_defaults(payload);

  // The values follow kColumns one for one. A new project is stored in state 0 even if the page
  // sent another state; f->state is used only by updates.
  const std::vector<Value> params = {
      id,           std::int64_t{0}, f->first,           f->last,          f->case_number, f->case_name,
      f->case_type, *creator,        f->notes,           f->project_type,  f->teeth,       f->bridges,
      format_db_datetime(created),   datetime_value(f->pickup), datetime_value(f->delivery), f->scanner_data_source,
  };
  // Row and queue item commit together, so a stored project is never left
  // without its queued creation.
  auto r = db.transaction(
      [&](Connection& c) -> std::expected<void, std::string> {
        // With OR REPLACE, a stored row that conflicts on a unique key gives way to the new one
        // instead of failing the insert.
        if (auto ins = c.execute("INSERT OR REPLACE INTO project (" + std::string(kColumns) +
                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 params);
            !ins)
          return std::unexpected("Failed to create project: " + ins.error().to_string());
        // Returning the error from here makes the transaction fail, which is why this uses the
        // enqueue variant that reports errors and works on the same connection.
        if (auto q = enqueue_create_project_on(c, id, payload); !q)
          return std::unexpected("Failed to create project: " + q.error().to_string());
        return {};
      },
      [](const DbError& e) { return "Failed to create project: " + e.to_string(); });
  if (!r) return std::unexpected(r.error());
  return id;
}

std::expected<json, std::string> list_offline_projects(const DbPool& db) {
  auto projects =
      fetch_records<OfflineProject>(db, "SELECT " + std::string(kColumns) + " FROM project ORDER BY created_at DESC");
  if (!projects) return std::unexpected("Failed to fetch projects: " + projects.error().to_string());
  json out = json::array();
  for (const auto& p : *projects) out.push_back(project_row_to_json(p));
  return out;
}

std::expected<json, std::string> get_offline_project(const DbPool& db, const std::string& project_id) {
  auto row = db.fetch_optional("SELECT " + std::string(kColumns) + " FROM project WHERE project_id = ?", {project_id});
  if (!row) return std::unexpected("Failed to fetch project: " + row.error().to_string());
  // An unknown id is a JSON null, not an error, so the caller can tell it from a failed query.
  if (!*row) return json(nullptr);
  auto p = OfflineProject::from_row(**row);
  if (!p) return std::unexpected("Failed to fetch project: " + p.error().to_string());
  return project_row_to_json(*p);
}

// Overwrites every column it lists rather than merging: a member left out is stored as empty, 0 or
// NULL, so callers send the full project. created_at and creator_id are not in the list and keep
// their values.
std::expected<void, std::string> update_offline_project(const DbPool& db, const json& project) {
  json p = to_camel_case_keys(project);
  auto f = read_fields(p);
  if (!f) return std::unexpected(f.error());
  auto id = json_string_member(p, "id");
  if (!id) return std::unexpected("Missing project id");
  auto r = db.execute(
      "UPDATE project SET state = ?, patient_first_name = ?, patient_last_name = ?, case_number = ?, case_name = ?, "
      "case_type = ?, notes = ?, project_type = ?, teeth = ?, bridges = ?, pickup_date = ?, delivery_date = ?, "
      "scanner_data_source = ? WHERE project_id = ?",
      {f->state, f->first, f->last, f->case_number, f->case_name, f->case_type, f->notes, f->project_type, f->teeth,
       f->bridges, datetime_value(f->pickup), datetime_value(f->delivery), f->scanner_data_source, *id});
  if (!r) return std::unexpected("Failed to update project: " + r.error().to_string());
  return {};
}

std::expected<void, std::string> update_project_state(const DbPool& db, const std::string& project_id,
                                                      std::int32_t state) {
  // The borrowed connection is held by the lease until this function returns, so it stays valid
  // for the whole update.
  auto lease = db.acquire();
  if (!lease) return std::unexpected("Failed to update project state: " + lease.error().to_string());
  return update_project_state_on(**lease, project_id, state);
}

// Runs on the caller's connection, so the change can be part of a transaction the caller has open.
std::expected<void, std::string> update_project_state_on(Connection& c, const std::string& project_id,
                                                         std::int32_t state) {
  auto r = c.execute("UPDATE project SET state = ? WHERE project_id = ?", {std::int64_t{state}, project_id});
  if (!r) return std::unexpected("Failed to update project state: " + r.error().to_string());
  // An UPDATE that matches nothing is not a database error, so the row count is what reveals an
  // unknown id.
  if (r->rows_affected == 0) return std::unexpected("Project not found: " + project_id);
  return {};
}

// Deleting an id that is not stored succeeds, so the call can be repeated.
std::expected<void, std::string> delete_offline_project(const DbPool& db, const std::string& project_id) {
  if (auto r = db.execute("DELETE FROM project WHERE project_id = ?", {project_id}); !r)
    return std::unexpected("Failed to delete project: " + r.error().to_string());
  return {};
}

std::expected<void, std::string> clear_offline_project_data(const DbPool& db) {
  if (auto r = db.execute("DELETE FROM project"); !r)
    return std::unexpected("Failed to clear project data: " + r.error().to_string());
  return {};
}

}  // namespace pellam::offline
