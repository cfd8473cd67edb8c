// Company master data kept offline (table company).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "offline/db.hpp"

namespace pellam::offline {

// Stores id, name and the manufacturer flag; every other column takes its
// default.
std::expected<void, std::string> create_offline_company(const DbPool& db, const nlohmann::json& company);
// The company object (27 members), or null.
std::expected<nlohmann::json, std::string> get_offline_company(const DbPool& db, const std::string& company_id);
// Deletes the one company with this id.
std::expected<void, std::string> clear_offline_company_data(const DbPool& db, const std::string& company_id);

}  // namespace pellam::offline
