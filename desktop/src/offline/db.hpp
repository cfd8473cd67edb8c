// The offline store: one SQLite file per user, opened once at start-up as a
// small pool of connections shared by the offline commands and the sync
// worker. This header opens it; the SQL layer, the check at the open, the
// failure's help and the schema each have a header of their own, included
// here for the store's users.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "offline/connection.hpp"
#include "offline/pool.hpp"
#include "offline/schema.hpp"
#include "offline/sql_value.hpp"
#include "offline/store_check.hpp"
#include "offline/store_failure.hpp"
#include "platform/private_files.hpp"

namespace pellam::offline {

// The store folder under a base folder: <base>/Norvik/Pellam/db.
std::filesystem::path store_folder(const std::filesystem::path& base);
// Creates the store folder (owner-only) under `base`.
std::expected<std::filesystem::path, platform::FsError> make_store_folder(const std::filesystem::path& base);

// One process per store: the lock file beside pellam.sqlite, held for the
// whole run by the process that uses the store.
inline constexpr std::string_view kStoreLockName = "pellam.lock";
// The lock file of the user's store, its folder made; none when the folder
// cannot be had (opening the store then reports why).
std::optional<std::filesystem::path> prepare_store_lock();
// "sqlite://" + the file's path with every "\" written as "/".
std::string connection_text(const std::filesystem::path& file);
// The database file a connection text names; rejects other schemes.
std::expected<std::filesystem::path, DbError> parse_connection_text(std::string_view text);

// Opens (creating when missing) pellam.sqlite under the local application
// data folder, with a write-ahead log where its folder can hold one, and
// brings its schema up to date.
std::expected<DbPool, OfflineDbError> init_offline_db();
// The same under an explicit base folder (none: the folder is unknown).
std::expected<DbPool, OfflineDbError> init_offline_db_at(const std::optional<std::filesystem::path>& base);

}  // namespace pellam::offline
