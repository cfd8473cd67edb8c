// Projects created or changed while the cloud cannot be reached (table
// project), and their JSON forms for the page.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "offline/datetime.hpp"
#include "offline/db.hpp"

namespace pellam::offline {

struct OfflineProject {
  std::string project_id;
  std::int32_t state = 0;
  std::string patient_first_name;
  std::string patient_last_name;
  std::string case_number;
  std::string case_name;
  std::int32_t case_type = 0;
  std::optional<std::string> creator_id;
  std::string notes;
  std::string project_type;
  std::string teeth;
  std::string bridges;
  UtcDateTime created_at;
  std::optional<UtcDateTime> pickup_date;
  std::optional<UtcDateTime> delivery_date;
  std::string scanner_data_source;

  static std::expected<OfflineProject, DbError> from_row(const Row& row);
};

// Actions the page may offer for a stored project in this state.
std::vector<std::string> project_actions(std::int32_t state);
// The page's JSON form of a stored project, appended to `out` as text, and
// the same as a value.
void append_project_json(std::string& out, const OfflineProject& p);
nlohmann::json project_row_to_json(const OfflineProject& p);
// Milliseconds (number or decimal text) or "%Y-%m-%d %H:%M:%S" text, as UTC.
std::optional<UtcDateTime> parse_json_datetime(const nlohmann::json& v);

// Stores the project and queues its creation in the cloud; answers its id.
std::expected<std::string, std::string> create_offline_project(const DbPool& db, const nlohmann::json& project);
// Every stored project, newest first, as a JSON array: its text, as the page
// receives it, and the same as a value.
std::expected<std::string, std::string> list_offline_projects_text(const DbPool& db);
std::expected<nlohmann::json, std::string> list_offline_projects(const DbPool& db);
// The project object, or null.
std::expected<std::string, std::string> get_offline_project_text(const DbPool& db, const std::string& project_id);
std::expected<nlohmann::json, std::string> get_offline_project(const DbPool& db, const std::string& project_id);
std::expected<void, std::string> update_offline_project(const DbPool& db, const nlohmann::json& project);
std::expected<void, std::string> update_project_state(const DbPool& db, const std::string& project_id,
                                                      std::int32_t state);
// The same on a connection, for a caller's transaction.
std::expected<void, std::string> update_project_state_on(Connection& c, const std::string& project_id,
                                                         std::int32_t state);
inline std::expected<void, std::string> update_offline_project_state(const DbPool& db, const std::string& project_id,
                                                                     std::int32_t state) {
  return update_project_state(db, project_id, state);
}
std::expected<void, std::string> delete_offline_project(const DbPool& db, const std::string& project_id);
std::expected<void, std::string> clear_offline_project_data(const DbPool& db);

}  // namespace pellam::offline
