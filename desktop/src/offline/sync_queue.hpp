// The queue of cloud work owed for work done offline (table sync_queue).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apphandle/app_handle.hpp"
#include "offline/db.hpp"

namespace pellam::offline {

inline constexpr std::string_view kActionCreateProject = "create_project";
inline constexpr std::string_view kActionUploadScanFiles = "upload_scan_files";
inline constexpr std::string_view kActionUploadDesignFiles = "upload_design_files";

struct SyncQueueItem {
  std::int64_t id = 0;
  std::string project_id;
  std::string action;
  std::string payload;
  std::string status;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 5;
  std::optional<std::string> error_message;
  std::string created_at;
  std::optional<std::string> synced_at;

  static std::expected<SyncQueueItem, DbError> from_row(const Row& row);
};

// enqueue_create_project inserts one pending item unless (project, action)
// already has one, which then keeps its payload. A failure is logged only.
void enqueue_create_project(const DbPool& db, const std::string& project_id, const nlohmann::json& project);
// The upload enqueues: in one transaction, set the project's state (when
// given) and queue the files. Paths not yet listed are added to an existing
// item of (project, action) that is still owed, which becomes due again.
// Fails (and logs) with the error text; a path that is not UTF-8 fails
// naming it, so no item ever gets an unreadable payload.
std::expected<void, std::string> enqueue_upload_scan_files(const DbPool& db, const std::string& project_id,
                                                           const std::vector<std::string>& files,
                                                           std::optional<std::int32_t> state = std::nullopt);
std::expected<void, std::string> enqueue_upload_design_files(const DbPool& db, const std::string& project_id,
                                                             const std::vector<std::string>& files,
                                                             std::optional<std::int32_t> state = std::nullopt);
// The create_project insert on a given connection, for callers that write
// the project row in the same transaction; logs and returns its failure.
std::expected<void, DbError> enqueue_create_project_on(Connection& c, const std::string& project_id,
                                                       const nlohmann::json& project);

// "synced" also stamps synced_at; other statuses keep it. Logs a failure
// and returns it: the row keeps its old status.
std::expected<void, DbError> set_sync_status(const DbPool& db, std::int64_t item_id, std::string_view status);
// Marks an in_progress item synced only while its payload is still `payload`;
// when an enqueue added files meanwhile the item goes back to pending.
// Answers whether it was marked synced; the store's refusal of the mark
// (logged) leaves the row as it was.
std::expected<bool, DbError> mark_synced_if_unchanged(const DbPool& db, std::int64_t item_id,
                                                      const std::string& payload);
// Items left in_progress by an ended run go back to pending.
void recover_stale_sync_items(const DbPool& db);
// Due items in processing order; empty on a failed query.
std::vector<SyncQueueItem> fetch_pending_sync_items(const DbPool& db);
// True when any item is pending or failed.
std::expected<bool, std::string> has_pending_sync_items(const DbPool& db);

// The token of the managed SyncTokenCache, none when unset or unregistered.
std::optional<std::string> read_cached_token(const AppHandle& app);

}  // namespace pellam::offline
