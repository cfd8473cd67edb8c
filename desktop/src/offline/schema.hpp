// The store's tables and indexes, made or completed at every open.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "offline/pool.hpp"

namespace pellam::offline {

// The ten schema statements, in the order they run.
const std::vector<std::string>& offline_schema_statements();
std::expected<void, DbError> create_offline_schema(const DbPool& pool);

}  // namespace pellam::offline
