/*
 * Keeps the queue of cloud work in the sync_queue table: the enqueue functions add pending rows,
 * and fetch_pending_sync_items hands them out in the order they have to run. set_sync_status then
 * records how far an item has come, and recover_stale_sync_items puts interrupted ones back. The
 * payload is compact JSON text, a project object for a creation and an array of paths for an
 * upload. Most write failures are only logged, so queueing work does not make the calling
 * operation fail.
 */
#include "offline_sql/sync_queue.hpp"

#include "apphandle/managed_state.hpp"
#include "log/log.hpp"
#include "offline_sql/json_keys.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = "pellam_lib::offline_sql::sync";

// The action is spliced into the SQL text, so it must be one of the fixed action constants; the
// project id and payload are bound as parameters. OR IGNORE silently skips a row that would break
// a uniqueness constraint, and the callers see that as success.
std::string insert_sql(std::string_view action) {
  return "INSERT OR IGNORE INTO sync_queue (project_id, action, payload, status) VALUES (?, '" + std::string(action) +
         "', ?, 'pending')";
}

void enqueue(const DbPool& db, std::string_view action, const std::string& project_id, const std::string& payload) {
  if (auto r = db.execute(insert_sql(action), {project_id, payload}); !r)
    log::error(kTarget, "Failed to enqueue {} for {}: {}", action, project_id, r.error().to_string());
}

std::string files_payload(const std::vector<std::string>& files) {
  json arr = json::array();
  for (const auto& f : files) arr.push_back(f);
  return compact_json(arr);
}

}  // namespace

std::expected<SyncQueueItem, DbError> SyncQueueItem::from_row(const Row& row) {
  SyncQueueItem it;
  // Columns are read into locals first and moved into the item only once all of them succeeded.
  auto id = row.i64("id");
  if (!id) return std::unexpected(id.error());
  auto project = row.text("project_id");
  if (!project) return std::unexpected(project.error());
  auto action = row.text("action");
  if (!action) return std::unexpected(action.error());
  auto payload = row.text("payload");
  if (!payload) return std::unexpected(payload.error());
  auto status = row.text("status");
  if (!status) return std::unexpected(status.error());
  auto retry = row.i32("retry_count");
  if (!retry) return std::unexpected(retry.error());
  auto max = row.i32("max_retries");
  if (!max) return std::unexpected(max.error());
  auto err = row.opt_text("error_message");
  if (!err) return std::unexpected(err.error());
  auto created = row.text("created_at");
  if (!created) return std::unexpected(created.error());
  auto synced = row.opt_text("synced_at");
  if (!synced) return std::unexpected(synced.error());
  it.id = *id;
  it.project_id = std::move(*project);
  it.action = std::move(*action);
  it.payload = std::move(*payload);
  it.status = std::move(*status);
  it.retry_count = *retry;
  it.max_retries = *max;
  it.error_message = std::move(*err);
  it.created_at = std::move(*created);
  it.synced_at = std::move(*synced);
  return it;
}

void enqueue_create_project(const DbPool& db, const std::string& project_id, const json& project) {
  enqueue(db, kActionCreateProject, project_id, compact_json(project));
}

// Unlike enqueue_create_project, this hands the error back as well as logging it, and runs on the
// given connection. A caller's transaction can thus roll back together with the queue row.
std::expected<void, DbError> enqueue_create_project_on(Connection& c, const std::string& project_id,
                                                       const json& project) {
  if (auto r = c.execute(insert_sql(kActionCreateProject), {project_id, compact_json(project)}); !r) {
    log::error(kTarget, "Failed to enqueue {} for {}: {}", kActionCreateProject, project_id, r.error().to_string());
    return std::unexpected(r.error());
  }
  return {};
}

void enqueue_upload_scan_files(const DbPool& db, const std::string& project_id, const std::vector<std::string>& files) {
  enqueue(db, kActionUploadScanFiles, project_id, files_payload(files));
}

void enqueue_upload_design_files(const DbPool& db, const std::string& project_id,
                                 const std::vector<std::string>& files) {
  enqueue(db, kActionUploadDesignFiles, project_id, files_payload(files));
}

void set_sync_status(const DbPool& db, std::int64_t item_id, std::string_view status) {
  Value synced_at = nullptr;
  if (status == "synced") synced_at = format_rfc3339(UtcDateTime::now());
  // COALESCE keeps the stored time when no new one is bound: moving an item to 'failed' passes
  // NULL and leaves synced_at alone, while 'synced' writes the current time.
  if (auto r = db.execute("UPDATE sync_queue SET status = ?, synced_at = COALESCE(?, synced_at) WHERE id = ?",
                          {std::string(status), synced_at, item_id});
      !r)
    log::error(kTarget, "Failed to set sync status for item {}: {}", item_id, r.error().to_string());
}

// Items marked 'in_progress' are not picked up by fetch_pending_sync_items, so one left behind by
// an interrupted run would stay there without this reset. Call it only while no item is being
// worked on, or a running one becomes fetchable a second time.
void recover_stale_sync_items(const DbPool& db) {
  auto r = db.execute("UPDATE sync_queue SET status = 'pending' WHERE status = 'in_progress'");
  if (!r) {
    log::error(kTarget, "Failed to recover stale sync items: {}", r.error().to_string());
    return;
  }
  if (r->rows_affected > 0) log::warn(kTarget, "Recovered {} stale sync queue items", r->rows_affected);
}

std::vector<SyncQueueItem> fetch_pending_sync_items(const DbPool& db) {
  // Creations come before uploads across the whole queue, so a project exists in the cloud before
  // its files are sent. Within an action the oldest goes first, and the id settles equal times.
  // With max_retries 3, an item is returned at retry counts 0 to 2 and left out from 3 on.
  auto items = fetch_records<SyncQueueItem>(
      db,
      "SELECT * FROM sync_queue WHERE status IN ('pending', 'failed') AND retry_count < max_retries "
      "ORDER BY CASE action WHEN 'create_project' THEN 0 WHEN 'upload_scan_files' THEN 1 "
      "WHEN 'upload_design_files' THEN 2 ELSE 3 END, created_at ASC, id ASC");
  // A failed query looks like an empty queue to the caller.
  return items ? std::move(*items) : std::vector<SyncQueueItem>{};
}

std::expected<bool, std::string> has_pending_sync_items(const DbPool& db) {
  // Retry counts are not considered here, so failed items that have used up their retries still
  // count as pending, although fetch_pending_sync_items no longer returns them.
  auto row = db.fetch_optional("SELECT COUNT(*) FROM sync_queue WHERE status IN ('pending', 'failed')");
  if (!row) return std::unexpected(row.error().to_string());
  if (!*row || (*row)->size() != 1) return false;
  const auto* n = std::get_if<std::int64_t>(&(*row)->at(0));
  return n && *n > 0;
}

// Gives none when the application has no token cache registered, the same as when the cache holds
// no token.
std::optional<std::string> read_cached_token(const AppHandle& app) {
  auto cache = app.try_state<SyncTokenCache>();
  if (!cache) return std::nullopt;
  return cache->get();
}

}  // namespace pellam::offline
