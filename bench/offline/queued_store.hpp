// A store as a lab's is after days offline: `n` projects, each with its
// queued creation as create_offline_project leaves it. One is made through
// create_offline_project, the rest are copied from it in SQL (much faster).
#pragma once

#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "offline/db.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"

namespace pellam::bench {

// A new empty store under a folder of its own on disk (/var/tmp where there
// is one), as a lab's is; the folder, none when it cannot be made.
inline std::optional<std::filesystem::path> new_store_on_disk(const std::string& name) {
  std::string tmpl = (std::filesystem::is_directory("/var/tmp") ? "/var/tmp" : "/tmp") + std::string("/") + name +
                     "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return std::nullopt;
  auto pool = offline::init_offline_db_at(std::filesystem::path(tmpl));
  if (!pool) {
    std::cerr << pool.error().to_string() << "\n";
    return std::nullopt;
  }
  pool->close();
  return std::filesystem::path(tmpl);
}

inline std::expected<void, std::string> fill_queued_projects(const offline::DbPool& pool, int n) {
  using nlohmann::json;
  if (!offline::save_offline_profile(pool, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                            {"firstname", "f"}, {"companyId", "comp"}}))
    return std::unexpected(std::string("profile not stored"));
  const json page = {{"id", "tmpl"},
                     {"patientFirstName", "Ann"},
                     {"patientLastName", "Lee"},
                     {"caseName", "Crown"},
                     {"caseNumber", "17"},
                     {"notes", "n"},
                     {"teeth", json::array()},
                     {"projectType", {{"oneofKind", "impression"}, {"impression", {{"impressionType", 2}}}}}};
  if (auto made = offline::create_offline_project(pool, page); !made) return std::unexpected(made.error());
  const std::string count = std::to_string(n);
  const std::string projects =
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " + count +
      ") INSERT INTO project (project_id, state, patient_first_name, patient_last_name, case_number, case_name, "
      "case_type, creator_id, notes, project_type, teeth, bridges, created_at, pickup_date, delivery_date, "
      "scanner_data_source) SELECT 'p' || i, 0, patient_first_name, patient_last_name, i, case_name || ' ' || i, "
      "case_type, creator_id, notes, project_type, teeth, bridges, "
      "strftime('%Y-%m-%d %H:%M:%f', '2024-05-01', '+' || i || ' seconds'), pickup_date, delivery_date, "
      "scanner_data_source FROM k, project WHERE project_id = 'tmpl'";
  const std::string queue =
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " + count +
      ") INSERT INTO sync_queue (project_id, action, payload, status) SELECT 'p' || i, action, "
      "json_set(payload, '$.id', 'p' || i), 'pending' FROM k, sync_queue WHERE project_id = 'tmpl'";
  return pool.transaction(
      [&](offline::Connection& c) -> std::expected<void, std::string> {
        for (const std::string& sql : {projects, queue, std::string("DELETE FROM sync_queue WHERE project_id = 'tmpl'"),
                                       std::string("DELETE FROM project WHERE project_id = 'tmpl'")})
          if (auto e = c.execute(sql); !e) return std::unexpected(e.error().to_string());
        return {};
      },
      [](const offline::DbError& e) { return e.to_string(); });
}

}  // namespace pellam::bench
