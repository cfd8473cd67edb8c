// The logged-in user's profile, kept offline (one row of user_profile).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "offline/db.hpp"

namespace pellam::offline {

struct OfflineUserProfile {
  std::string id;
  std::string email;
  std::int64_t role = 0;
  std::string surname;
  std::string firstname;
  std::optional<std::string> company_id;
  std::int32_t company_is_practice = 0;
  std::int32_t company_is_laboratory = 0;
  std::int32_t company_is_manufacturer = 0;
  std::string created_at;

  static std::expected<OfflineUserProfile, DbError> from_row(const Row& row);
  nlohmann::json to_json() const;
};

// Validates the page's profile, then replaces the stored row in one
// transaction, so a refused save keeps the previous profile.
std::expected<void, std::string> save_offline_profile(const DbPool& db, const nlohmann::json& profile);
// The stored profile, or null.
std::expected<nlohmann::json, std::string> get_offline_profile(const DbPool& db);
std::expected<void, std::string> clear_offline_profile_data(const DbPool& db);

}  // namespace pellam::offline
