/*
 * Stores projects in the project table and gives them back as the JSON the page expects. Incoming
 * objects get camel-case keys, pass through read_fields and are bound to SQL; creation also queues
 * the project for the cloud in the same transaction. On the way out, a row becomes an
 * OfflineProject and append_project_json writes its text directly, with CanonicalJson deciding
 * which stored JSON can be copied unparsed. The functions returning json are built on that same
 * text, so both forms agree.
 */
#include "offline/project.hpp"

#include <uuid/uuid.h>

#include <atomic>
#include <charconv>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "model/page_records.hpp"
#include "offline/json_keys.hpp"
#include "offline/sync_queue.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = log::targets::kOfflineDb;

// Shared by the INSERT and the SELECTs. The parameter list in create_offline_project follows this
// order by position, so a column added here needs a value and a question mark there, and a read in
// from_row.
constexpr std::string_view kColumns =
    "project_id, state, patient_first_name, patient_last_name, case_number, case_name, case_type, creator_id, notes, "
    "project_type, teeth, bridges, created_at, pickup_date, delivery_date, scanner_data_source";

std::string optional_string(const json& obj, const char* key) { return json_string_member(obj, key).value_or(""); }

// Gives 0 for a missing or non-integer member. Larger values keep only their low 32 bits, so the
// result fits the i32 read in from_row: 4294967301 (2^32 + 5) becomes 5, and 4294967295 becomes
// -1.
std::int64_t int_member(const json& obj, const char* key) {
  const json* v = json_member(obj, key);
  if (!v || !is_json_i64(*v)) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(json_i64(*v))));
}

// A missing member or one of the wrong kind gives the empty text, which append_stored_json later
// turns into "{}" or "[]". The page's mistake therefore costs the member, not the whole save.
std::string json_text_of(const json& obj, const char* key, bool want_object) {
  const json* v = json_member(obj, key);
  if (!v || (want_object ? !v->is_object() : !v->is_array())) return {};
  return compact_json(*v);
}

Value datetime_value(const std::optional<UtcDateTime>& t) {
  if (!t) return nullptr;
  return format_db_datetime(*t);
}

std::string new_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of UUID text plus the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// The members of a project that the page sends, read from its converted object.
struct ProjectFields {
  std::string first, last, case_name, case_number, notes, scanner_data_source;
  // Kept as 64-bit integers for binding, though int_member has already brought them into 32-bit
  // range.
  std::int64_t case_type = 0, state = 0;
  // Compact JSON text, or empty when the page sent nothing usable.
  std::string project_type, teeth, bridges;
  std::optional<UtcDateTime> pickup, delivery;
};

// Shared by create and update, so both accept the same input. Only the two patient names and the
// case name are required; other members fall back to empty text, 0 or no date.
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
  // A date that cannot be parsed ends up as no date, the same as one left out, and is stored as
  // NULL.
  if (const json* v = json_member(p, "pickupDate")) f.pickup = parse_json_datetime(*v);
  if (const json* v = json_member(p, "deliveryDate")) f.delivery = parse_json_datetime(*v);
  f.scanner_data_source = optional_string(p, "scannerDataSource");
  return f;
}

// Members the cloud's NewProject requires but the page may leave out get
// the values the row was written with, so the queued creation can be read.
void fill_payload_defaults(json& payload) {
  auto fill = [&](const char* key, json value) {
    // An explicit null counts as missing here, while a value that is present is left untouched.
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

std::expected<OfflineProject, DbError> OfflineProject::from_row(const Row& row) {
  OfflineProject p;
// Expects row and p in the surrounding function and returns from it on the first unreadable
// column. The do/while wrapper makes each use a single statement that takes its own semicolon.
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

// The actions are derived from the state on every read and not stored. A project made offline
// starts in state 0 and so offers scan, edit and delete; state 3 offers only design, and other
// states only delete.
std::vector<std::string> project_actions(std::int32_t state) {
  if (state == 0) return {"scan", "edit", "delete"};
  if (state == 3) return {"design"};
  return {"delete"};
}

namespace {

// The page receives a project as the compact JSON text of its object, the
// members in key order (as a std::map-backed json value writes them). The
// text is written straight from the row: listing thousands of projects is
// then about as cheap as the sqlite3 shell's own JSON output.

void append_dumped(std::string& out, const json& v) { out += v.dump(-1, ' ', false, json::error_handler_t::replace); }

using model::append_json_string;

// Whether a stored JSON text is exactly what parsing it and writing it back
// would give (no blanks, members in strictly increasing key order, integers
// of at most 18 digits, ASCII strings with the writer's escapes), so it can
// be copied as it is. Anything else is parsed and written again.
class CanonicalJson {
 public:
  explicit CanonicalJson(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}
  // The end test refuses text with anything after the first value, such as "[] " with a trailing
  // blank.
  bool check() { return value(0) && p_ == end_; }

 private:
  bool value(int depth) {
    // The depth limit bounds the recursion on deeply nested text. Going over it is no error: the
    // caller then takes the parsing path.
    if (p_ == end_ || depth > 64) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  bool literal(std::string_view w) {
    // The length is compared first so that the view never reaches past the end of the text.
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  bool number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const std::size_t n = static_cast<std::size_t>(p_ - digits);
    // Refuses no digits, leading zeros such as "007", and more than 18 digits; 18 always fit a
    // signed 64-bit integer. Fractions need no test of their own: for "1.5" this stops at the dot,
    // and the caller then finds neither a comma nor a closing bracket.
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    return !(digits != start && n == 1 && *digits == '0');  // "-0" is written back as 0
  }
  // Keys are taken only without escapes, so their order is their bytes'.
  bool string(std::string_view* key) {
    const char* start = ++p_;
    bool escaped = false;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      // Raw control characters are not valid inside a JSON string, and bytes from 0x80 up would
      // need a UTF-8 check, so both are left to the real parser.
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        escaped = true;
        if (++p_ == end_) return false;
        switch (*p_) {
          // An escaped slash is missing from this list on purpose of the rule: the writer puts out
          // a plain slash, so copying "\/" would differ from writing it back.
          case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case 'u': {
            if (end_ - p_ < 5 || p_[1] != '0' || p_[2] != '0' || !(p_[3] == '0' || p_[3] == '1')) return false;
            const char lo = p_[4];
            // Works out the last two hex digits, in lower case only, as the writer uses. "1f"
            // gives 1 * 16 + 15 = 31 and passes; "0a" gives 10, the newline, which is refused
            // below because the writer uses its short escape. The -100 keeps the sum negative for
            // any other character.
            const int v = (p_[3] - '0') * 16 + (lo >= '0' && lo <= '9' ? lo - '0' : lo >= 'a' && lo <= 'f' ? lo - 'a' + 10 : -100);
            if (v < 0 || v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t') return false;
            // Moves to the last hex digit; the common step at the end of the loop then passes it.
            p_ += 4;
            break;
          }
          default: return false;
        }
      }
      ++p_;
    }
    if (p_ == end_) return false;
    if (key) {
      if (escaped) return false;
      *key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    }
    ++p_;
    return true;
  }
  // The empty array is handled before the loop, so inside it a value must follow each comma: in
  // "[1,]" the bracket reaches number(), which finds no digits and refuses it.
  bool array(int depth) {
    ++p_;
    if (p_ < end_ && *p_ == ']') return ++p_, true;
    for (;;) {
      if (!value(depth + 1)) return false;
      if (p_ == end_) return false;
      if (*p_ == ']') return ++p_, true;
      if (*p_++ != ',') return false;
    }
  }
  bool object(int depth) {
    ++p_;
    if (p_ < end_ && *p_ == '}') return ++p_, true;
    std::string_view prev;
    bool first = true;
    for (;;) {
      std::string_view key;
      if (p_ == end_ || *p_ != '"' || !string(&key)) return false;
      // Strict order also refuses duplicate keys. {"a":1,"b":2} passes, while {"b":2,"a":1} and
      // {"a":1,"a":2} are parsed instead. The first flag is needed because an empty first key
      // would not be greater than the empty prev.
      if (!first && !(prev < key)) return false;
      first = false;
      prev = key;
      if (p_ == end_ || *p_++ != ':') return false;
      if (!value(depth + 1)) return false;
      if (p_ == end_) return false;
      if (*p_ == '}') return ++p_, true;
      if (*p_++ != ',') return false;
    }
  }
  const char* p_;
  const char* end_;
};

// A stored JSON column: the text itself when it is already in written-back
// form, else the parsed value written again, or the fall-back when it does
// not parse.
void append_stored_json(std::string& out, const std::string& text, const char* fallback) {
  // The empty text (a member the page left out) is the common case; the
  // reader would build and drop an error for it.
  if (text.empty()) {
    out += fallback;
    return;
  }
  if (CanonicalJson(text).check()) {
    out += text;
    return;
  }
  // With exceptions off, broken text gives a discarded value, so one bad column yields its
  // fall-back instead of ending a whole listing.
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) out += fallback;
  else append_dumped(out, v);
}

// A row's project id for a message about the row; the id itself may be
// what cannot be read.
std::string row_id_text(const Row& row) {
  if (auto id = row.text("project_id")) return *id;
  const Value* v = row.find("project_id");
  // A project_id held as an integer, say 42, is still useful in the message and is shown as "42".
  if (v && std::holds_alternative<std::int64_t>(*v)) return std::to_string(std::get<std::int64_t>(*v));
  return "(unreadable id)";
}

void append_int(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters, a sign and 19 digits, so to_chars cannot run out
  // of room and its error code needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Times go out as quoted milliseconds, for instance "1700000000000", and a missing date as an
// empty string. parse_json_datetime accepts such digit strings when the page sends them back.
void append_millis_text(std::string& out, const std::optional<UtcDateTime>& t) {
  out += '"';
  if (t) append_int(out, t->millis());
  out += '"';
}

}  // namespace

// Appends to out without clearing it, which lets the listing build one long text. Keys are written
// by hand in sorted order, so a new member must be placed by its name to keep that order. The
// files and transfers arrays are always empty here.
void append_project_json(std::string& out, const OfflineProject& p) {
  out += "{\"actions\":[";
  const auto actions = project_actions(p.state);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, actions[i]);
  }
  out += "],\"bridges\":";
  append_stored_json(out, p.bridges, "[]");
  out += ",\"caseName\":";
  append_json_string(out, p.case_name);
  out += ",\"caseNumber\":";
  append_json_string(out, p.case_number);
  out += ",\"caseType\":";
  append_int(out, p.case_type);
  out += ",\"createdAt\":";
  append_millis_text(out, p.created_at);
  out += ",\"creatorId\":";
  append_json_string(out, p.creator_id ? std::string_view(*p.creator_id) : std::string_view());
  out += ",\"deliveryDate\":";
  append_millis_text(out, p.delivery_date);
  out += ",\"files\":[],\"id\":";
  append_json_string(out, p.project_id);
  out += ",\"notes\":";
  append_json_string(out, p.notes);
  out += ",\"patientFirstName\":";
  append_json_string(out, p.patient_first_name);
  out += ",\"patientLastName\":";
  append_json_string(out, p.patient_last_name);
  out += ",\"pickupDate\":";
  append_millis_text(out, p.pickup_date);
  out += ",\"projectType\":";
  append_stored_json(out, p.project_type, "{}");
  out += ",\"scannerDataSource\":";
  append_json_string(out, p.scanner_data_source);
  out += ",\"state\":";
  append_int(out, p.state);
  out += ",\"teeth\":";
  append_stored_json(out, p.teeth, "[]");
  out += ",\"transfers\":[]}";
}

json project_row_to_json(const OfflineProject& p) {
  std::string text;
  append_project_json(text, p);
  return json::parse(text);
}

// Takes integer milliseconds, a plain date-time text, or milliseconds as text with an optional
// sign. Anything else, including a number too large for 64 bits, gives no value, and the caller
// chooses what that means.
std::optional<UtcDateTime> parse_json_datetime(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (!is_json_i64(v)) return std::nullopt;
    return UtcDateTime::from_millis(json_i64(v));
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (auto t = parse_plain_datetime(s)) return t;
  std::string_view digits = s;
  bool negative = false;
  // The sign is taken off so that the rest can be checked as pure digits. A plus is not put back,
  // because from_chars does not accept one: "+5" is parsed as "5".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value still fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t ms = 0;
  auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), ms);
  if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return std::nullopt;
  return UtcDateTime::from_millis(ms);
}

// Returns the project's id, either the page's own or a new UUID. The creator is the companyId of
// the stored profile, so without a profile that has one nothing is written.
std::expected<std::string, std::string> create_offline_project(const DbPool& db, const json& project) {
  json p = to_camel_case_keys(project);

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
  // A missing or unreadable createdAt falls back to the current time and does not refuse the
  // project.
  UtcDateTime created = now;
  if (const json* v = json_member(p, "createdAt"))
    if (auto t = parse_json_datetime(*v)) created = *t;

  json payload = p.is_object() ? p : json::object();
  // Overwrites whatever form the page sent with the time chosen above, so the row and the queued
  // creation describe the same moment.
  payload["createdAt"] = created.millis();
  // A made id must travel with the queued creation: the cloud record is
  // created under the project's local id.
  payload["id"] = id;
  fill_payload_defaults(payload);

  // Bound by position in the order of kColumns. The state is stored as 0 whatever the page sent.
  const std::vector<Value> params = {
      id,           std::int64_t{0}, f->first,           f->last,          f->case_number, f->case_name,
      f->case_type, *creator,        f->notes,           f->project_type,  f->teeth,       f->bridges,
      format_db_datetime(created),   datetime_value(f->pickup), datetime_value(f->delivery), f->scanner_data_source,
  };
  // Row and queue item commit together, so a stored project is never left
  // without its queued creation.
  auto r = db.transaction(
      [&](Connection& c) -> std::expected<void, std::string> {
        // OR REPLACE means a row that collides on a unique key is replaced rather than making the
        // insert fail.
        if (auto ins = c.execute("INSERT OR REPLACE INTO project (" + std::string(kColumns) +
                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 params);
            !ins)
          return std::unexpected("Failed to create project: " + ins.error().to_string());
        // Must use c, the transaction's own connection; queueing through db would fall outside
        // this transaction.
        if (auto q = enqueue_create_project_on(c, id, payload); !q)
          return std::unexpected("Failed to create project: " + q.error().to_string());
        return {};
      },
      [](const DbError& e) { return "Failed to create project: " + e.to_string(); });
  if (!r) return std::unexpected(r.error());
  return id;
}

std::expected<std::string, std::string> list_offline_projects_text(const DbPool& db) {
  // Row by row into the text: no list of rows or records held meanwhile.
  // The last listing's length sizes the text, so it is not copied as it grows.
  static std::atomic<std::size_t> last_size{0};
  std::string out = "[";
  // The size is only a hint, which is why relaxed ordering is enough: a stale value costs at most
  // some spare memory or a regrowth.
  out.reserve(last_size.load(std::memory_order_relaxed) + 4096);
  auto r = db.for_each_row("SELECT " + std::string(kColumns) + " FROM project ORDER BY created_at DESC", {},
                           [&](Row& row) -> std::expected<void, DbError> {
                             auto p = OfflineProject::from_row(row);
                             // One damaged row must not hide the others.
                             if (!p) {
                               log::warn(kTarget, "Skipped unreadable offline project {}: {}", row_id_text(row),
                                         p.error().to_string());
                               return {};
                             }
                             // Tests the text, not a row counter: a length of 1 means only the
                             // opening bracket is there. Skipped rows therefore leave no stray
                             // comma, even when the first row is the damaged one.
                             if (out.size() > 1) out += ',';
                             append_project_json(out, *p);
                             return {};
                           });
  if (!r) return std::unexpected("Failed to fetch projects: " + r.error().to_string());
  out += ']';
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

// An unknown id gives the text "null" and no error. Unlike the listing, an unreadable row is an
// error here, as there is nothing else to show.
std::expected<std::string, std::string> get_offline_project_text(const DbPool& db, const std::string& project_id) {
  auto row = db.fetch_optional("SELECT " + std::string(kColumns) + " FROM project WHERE project_id = ?", {project_id});
  if (!row) return std::unexpected("Failed to fetch project: " + row.error().to_string());
  if (!*row) return std::string("null");
  auto p = OfflineProject::from_row(**row);
  if (!p) return std::unexpected("Failed to fetch project: project " + project_id + ": " + p.error().to_string());
  std::string out;
  append_project_json(out, *p);
  return out;
}

std::expected<json, std::string> list_offline_projects(const DbPool& db) {
  auto text = list_offline_projects_text(db);
  if (!text) return std::unexpected(text.error());
  return json::parse(*text);
}

std::expected<json, std::string> get_offline_project(const DbPool& db, const std::string& project_id) {
  auto text = get_offline_project_text(db, project_id);
  if (!text) return std::unexpected(text.error());
  return json::parse(*text);
}

// Replaces all editable columns at once, so a member left out is not kept: missing notes become
// empty and a missing state becomes 0. Only creator_id and created_at stay as they were created.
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
  // The lease is held until the update below has finished, since the connection is borrowed from
  // it.
  auto lease = db.acquire();
  if (!lease) return std::unexpected("Failed to update project state: " + lease.error().to_string());
  return update_project_state_on(**lease, project_id, state);
}

// Works on a given connection so that a caller can make the state change part of its own
// transaction. An update that matches no row is reported as an error.
std::expected<void, std::string> update_project_state_on(Connection& c, const std::string& project_id,
                                                         std::int32_t state) {
  auto r = c.execute("UPDATE project SET state = ? WHERE project_id = ?", {std::int64_t{state}, project_id});
  if (!r) return std::unexpected("Failed to update project state: " + r.error().to_string());
  if (r->rows_affected == 0) return std::unexpected("Project not found: " + project_id);
  return {};
}

std::expected<void, std::string> delete_offline_project(const DbPool& db, const std::string& project_id) {
  auto r = db.execute("DELETE FROM project WHERE project_id = ?", {project_id});
  if (!r) return std::unexpected("Failed to delete project: " + r.error().to_string());
  // Deleting an id that is not there succeeds, but the pool is notified only when a row really
  // went away.
  if (r->rows_affected > 0) db.note_project_rows_deleted();
  return {};
}

std::expected<void, std::string> clear_offline_project_data(const DbPool& db) {
  auto r = db.execute("DELETE FROM project");
  if (!r) return std::unexpected("Failed to clear project data: " + r.error().to_string());
  if (r->rows_affected > 0) db.note_project_rows_deleted();
  return {};
}

}  // namespace pellam::offline
