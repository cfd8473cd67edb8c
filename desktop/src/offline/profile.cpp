/*
 * Keeps one user profile in the user_profile table and hands it back as JSON. Saving checks the
 * page's object first and only then swaps the old row for the new one inside a transaction.
 * Loading goes the other way: the row becomes an OfflineUserProfile through from_row, and to_json
 * turns that into the object the caller gets. Database failures are turned into readable text at
 * this level, while from_row still reports them as DbError.
 */
#include "offline/profile.hpp"

#include "offline/json_keys.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;

// Only a JSON true gives 1. A missing member, false, or a value of another type such as 1 or
// "true" gives 0, so a flag can never make a save fail.
std::int64_t flag_member(const json& obj, const char* key) {
  const json* v = json_member(obj, key);
  return v && v->is_boolean() && v->get_ref<const json::boolean_t&>() ? 1 : 0;
}

}  // namespace

// Reads the columns one by one and returns the error of the first that cannot be read, so a caller
// never sees a half-filled profile. Only companyId may be null. The struct is filled after every
// read has succeeded.
std::expected<OfflineUserProfile, DbError> OfflineUserProfile::from_row(const Row& row) {
  OfflineUserProfile p;
  auto id = row.text("id");
  if (!id) return std::unexpected(id.error());
  auto email = row.text("email");
  if (!email) return std::unexpected(email.error());
  auto role = row.i64("role");
  if (!role) return std::unexpected(role.error());
  auto surname = row.text("surname");
  if (!surname) return std::unexpected(surname.error());
  auto firstname = row.text("firstname");
  if (!firstname) return std::unexpected(firstname.error());
  auto company = row.opt_text("companyId");
  if (!company) return std::unexpected(company.error());
  auto practice = row.i32("companyIsPractice");
  if (!practice) return std::unexpected(practice.error());
  auto lab = row.i32("companyIsLaboratory");
  if (!lab) return std::unexpected(lab.error());
  auto manufacturer = row.i32("companyIsManufacturer");
  if (!manufacturer) return std::unexpected(manufacturer.error());
  auto created = row.text("createdAt");
  if (!created) return std::unexpected(created.error());
  p.id = std::move(*id);
  p.email = std::move(*email);
  p.role = *role;
  p.surname = std::move(*surname);
  p.firstname = std::move(*firstname);
  p.company_id = std::move(*company);
  p.company_is_practice = *practice;
  p.company_is_laboratory = *lab;
  p.company_is_manufacturer = *manufacturer;
  p.created_at = std::move(*created);
  return p;
}

json OfflineUserProfile::to_json() const {
  json j = json::object();
  j["id"] = id;
  j["email"] = email;
  j["role"] = role;
  j["surname"] = surname;
  j["firstname"] = firstname;
  // A profile without a company still carries the companyId key, with null as its value, so
  // readers find the same set of keys each time.
  j["companyId"] = company_id ? json(*company_id) : json(nullptr);
  j["companyIsPractice"] = company_is_practice != 0;
  j["companyIsLaboratory"] = company_is_laboratory != 0;
  j["companyIsManufacturer"] = company_is_manufacturer != 0;
  j["createdAt"] = created_at;
  return j;
}

std::expected<void, std::string> save_offline_profile(const DbPool& db, const json& profile) {
  auto id = json_string_member(profile, "id");
  if (!id) return std::unexpected("Missing id");
  auto email = json_string_member(profile, "email");
  if (!email) return std::unexpected("Missing email");
  const json* role = json_member(profile, "role");
  if (!role || !is_json_i64(*role)) return std::unexpected("Missing role");
  auto surname = json_string_member(profile, "surname");
  if (!surname) return std::unexpected("Missing surname");
  auto firstname = json_string_member(profile, "firstname");
  if (!firstname) return std::unexpected("Missing firstname");
  // The company is the one text member that may be absent; it is then stored as SQL NULL instead
  // of refusing the save.
  auto company = json_string_member(profile, "companyId");

  // The order must match the column list of the INSERT below, as the values are bound by position.
  // The last one is the time of this save; a createdAt sent in the profile is not used.
  std::vector<Value> params = {
      *id,
      *email,
      json_i64(*role),
      *surname,
      *firstname,
      company ? Value(*company) : Value(nullptr),
      flag_member(profile, "companyIsPractice"),
      flag_member(profile, "companyIsLaboratory"),
      flag_member(profile, "companyIsManufacturer"),
      format_rfc3339(UtcDateTime::now()),
  };
  // The removal and the insert commit together: a failed insert leaves the
  // previous profile in place.
  auto r = db.transaction([&](Connection& c) -> std::expected<void, std::string> {
    // Clearing the whole table, not just the row with the same id, is what keeps a second user's
    // profile from sitting beside the first.
    if (auto d = c.execute("DELETE FROM user_profile"); !d)
      return std::unexpected("Failed to clear existing profile: " + d.error().to_string());
    if (auto i = c.execute(
            "INSERT INTO user_profile (id, email, role, surname, firstname, companyId, companyIsPractice, "
            "companyIsLaboratory, companyIsManufacturer, createdAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            params);
        !i)
      return std::unexpected("Failed to save profile: " + i.error().to_string());
    return {};
  }, [](const DbError& e) { return "Failed to save profile: " + e.to_string(); });
  return r;
}

std::expected<json, std::string> get_offline_profile(const DbPool& db) {
  auto row = db.fetch_optional(
      "SELECT id, email, role, surname, firstname, companyId, companyIsPractice, companyIsLaboratory, "
      "companyIsManufacturer, createdAt FROM user_profile LIMIT 1");
  if (!row) return std::unexpected("Failed to fetch profile: " + row.error().to_string());
  // No stored row is a normal result and gives JSON null; the error branch is kept for a failed
  // query or an unreadable column.
  if (!*row) return json(nullptr);
  auto p = OfflineUserProfile::from_row(**row);
  if (!p) return std::unexpected("Failed to fetch profile: " + p.error().to_string());
  return p->to_json();
}

std::expected<void, std::string> clear_offline_profile_data(const DbPool& db) {
  if (auto r = db.execute("DELETE FROM user_profile"); !r)
    return std::unexpected("Failed to clear profile data: " + r.error().to_string());
  return {};
}

}  // namespace pellam::offline
