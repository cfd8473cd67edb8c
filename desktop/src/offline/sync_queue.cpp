/*
 * Keeps the work owed to the cloud as rows of the sync_queue table, so that it outlasts a restart.
 * Producers add a project's creation or merge file paths into its upload item; a worker fetches
 * what is due, sets the status as it goes and closes an item only if its payload is still the one
 * it took. A row's status and payload are all that the two sides share, and the statuses here are
 * pending, in_progress, synced and failed. recover_stale_sync_items has to run before a worker
 * takes items, since it resets every one in progress.
 */
#include "offline/sync_queue.hpp"

#include <algorithm>

#include "apphandle/managed_state.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "offline/json_keys.hpp"
#include "offline/project.hpp"
#include "util/text.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = log::targets::kOfflineSync;

// The action is spliced into the SQL text, so pass one of the kAction constants, never a value
// from outside; the id and the payload are bound. With OR IGNORE, a row that would break a
// uniqueness rule is skipped without an error and the earlier one keeps its payload.
std::string insert_sql(std::string_view action) {
  return "INSERT OR IGNORE INTO sync_queue (project_id, action, payload, status) VALUES (?, '" + std::string(action) +
         "', ?, 'pending')";
}

// A failure is logged and goes no further; a caller that must know of it uses
// enqueue_create_project_on.
void enqueue(const DbPool& db, std::string_view action, const std::string& project_id, const std::string& payload) {
  if (auto r = db.execute(insert_sql(action), {project_id, payload}); !r)
    log::error(kTarget, "Failed to enqueue {} for {}: {}", action, project_id, r.error().to_string());
}

// The listed paths of a stored upload payload; none when it is unreadable.
std::vector<std::string> payload_paths(const std::string& payload) {
  std::vector<std::string> out;
  // With exceptions turned off, bad JSON gives a discarded value, which is no array and so ends as
  // an empty list. Merging into such an item thus replaces its payload with the new paths.
  json v = json::parse(payload, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get_ref<const std::string&>());
  return out;
}

std::string paths_payload(const std::vector<std::string>& files) {
  json arr = json::array();
  for (const auto& f : files) arr.push_back(f);
  // dump() throws on a string that is not UTF-8, so the check in enqueue_upload has to come before
  // any call that leads here.
  return arr.dump();  // every path was checked to be UTF-8
}

// Queues `files` under (project, action) on c: a new item, or the paths not
// yet listed added to the existing one. An item still owed becomes due
// again with fresh attempts; one being uploaded keeps its status, and the
// worker sees the changed payload when it finishes.
std::expected<void, DbError> merge_upload_item(Connection& c, std::string_view action, const std::string& project_id,
                                               const std::vector<std::string>& files) {
  // The read and the write that follows are separate statements and need the caller's transaction
  // around them; outside one, the status could change in between and the wrong UPDATE be chosen.
  auto row = c.fetch_optional("SELECT id, payload, status FROM sync_queue WHERE project_id = ? AND action = ?",
                              {project_id, std::string(action)});
  if (!row) return std::unexpected(row.error());
  // Two layers: the outer one says whether the query ran, the inner one whether there is such an
  // item.
  if (!*row) {
    if (auto r = c.execute("INSERT INTO sync_queue (project_id, action, payload, status) VALUES (?, ?, ?, 'pending')",
                           {project_id, std::string(action), paths_payload(files)});
        !r)
      return std::unexpected(r.error());
    return {};
  }
  auto id = (*row)->i64("id");
  if (!id) return std::unexpected(id.error());
  auto payload = (*row)->text("payload");
  if (!payload) return std::unexpected(payload.error());
  auto status = (*row)->text("status");
  if (!status) return std::unexpected(status.error());

  // A synced item's files are in the cloud already; it only awaits clean-up.
  std::vector<std::string> merged = *status == "synced" ? std::vector<std::string>{} : payload_paths(*payload);
  // Keeps the order and drops repeats: ["a","b"] with b and c added becomes ["a","b","c"]. Where
  // nothing is new, a payload written by paths_payload comes out as the same text, so an upload
  // under way can still be marked synced.
  for (const auto& f : files)
    if (std::find(merged.begin(), merged.end(), f) == merged.end()) merged.push_back(f);
  const std::string text = paths_payload(merged);
  std::expected<ExecResult, DbError> r;
  // Setting this one to pending would let fetch_pending_sync_items hand it out again while its
  // upload still runs. The changed payload is enough: mark_synced_if_unchanged then finds no match
  // and makes the item due again.
  if (*status == "in_progress")
    r = c.execute("UPDATE sync_queue SET payload = ? WHERE id = ?", {text, *id});
  else
    r = c.execute(
        "UPDATE sync_queue SET payload = ?, status = 'pending', retry_count = 0, error_message = NULL, "
        "synced_at = NULL WHERE id = ?",
        {text, *id});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> enqueue_upload(const DbPool& db, std::string_view action,
                                                const std::string& project_id, const std::vector<std::string>& files,
                                                std::optional<std::int32_t> state) {
  // Logs the text and hands it back, so the log and the caller's error read the same.
  auto failure = [&](const std::string& why) {
    std::string text = fmt::format("Failed to enqueue {} for {}: {}", action, project_id, why);
    log::error(kTarget, "{}", text);
    return text;
  };
  // The payload is JSON text, which cannot carry such a path: refuse it here
  // rather than queue an item that can never be read.
  for (const auto& f : files)
    if (!util::is_valid_utf8(f)) return std::unexpected(failure("path is not valid UTF-8: " + util::to_valid_utf8(f)));

  // The project's state and the queue item are written on the same transaction's connection, the
  // state first; if that fails, nothing is queued. The last argument turns a DbError into the text
  // the caller gets.
  return db.transaction(
      [&](Connection& c) -> std::expected<void, std::string> {
        if (state)
          if (auto s = update_project_state_on(c, project_id, *state); !s) return std::unexpected(s.error());
        if (auto q = merge_upload_item(c, action, project_id, files); !q)
          return std::unexpected(failure(q.error().to_string()));
        return {};
      },
      [&](const DbError& e) { return failure(e.to_string()); });
}

}  // namespace

// Any column that cannot be read fails the whole row, so a half-filled item is never returned.
// error_message and synced_at are read as optional because merge_upload_item sets them to NULL.
std::expected<SyncQueueItem, DbError> SyncQueueItem::from_row(const Row& row) {
  SyncQueueItem it;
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

// For a caller with a transaction of its own: the item is written on that connection, and the
// error is returned as well as logged so that the caller can give up the rest.
std::expected<void, DbError> enqueue_create_project_on(Connection& c, const std::string& project_id,
                                                       const json& project) {
  if (auto r = c.execute(insert_sql(kActionCreateProject), {project_id, compact_json(project)}); !r) {
    log::error(kTarget, "Failed to enqueue {} for {}: {}", kActionCreateProject, project_id, r.error().to_string());
    return std::unexpected(r.error());
  }
  return {};
}

// Without a `state` the project's own row is left alone.
std::expected<void, std::string> enqueue_upload_scan_files(const DbPool& db, const std::string& project_id,
                                                           const std::vector<std::string>& files,
                                                           std::optional<std::int32_t> state) {
  return enqueue_upload(db, kActionUploadScanFiles, project_id, files, state);
}

std::expected<void, std::string> enqueue_upload_design_files(const DbPool& db, const std::string& project_id,
                                                             const std::vector<std::string>& files,
                                                             std::optional<std::int32_t> state) {
  return enqueue_upload(db, kActionUploadDesignFiles, project_id, files, state);
}

std::expected<void, DbError> set_sync_status(const DbPool& db, std::int64_t item_id, std::string_view status) {
  // Stays NULL for any status but "synced", and COALESCE(NULL, synced_at) then keeps the stamp
  // already there. An id that matches no row counts as success.
  Value synced_at = nullptr;
  if (status == "synced") synced_at = format_rfc3339(UtcDateTime::now());
  if (auto r = db.execute("UPDATE sync_queue SET status = ?, synced_at = COALESCE(?, synced_at) WHERE id = ?",
                          {std::string(status), synced_at, item_id});
      !r) {
    log::error(kTarget, "Failed to set sync status for item {}: {}", item_id, r.error().to_string());
    return std::unexpected(r.error());
  }
  return {};
}

// The payload must be the exact text the worker fetched, as it is compared in the same UPDATE that
// sets the status. If the worker took ["a"] and ["a","b"] is stored by now, no row matches, the
// item goes back to pending and the result is false; the next round gets both paths.
std::expected<bool, DbError> mark_synced_if_unchanged(const DbPool& db, std::int64_t item_id,
                                                      const std::string& payload) {
  auto r = db.execute("UPDATE sync_queue SET status = 'synced', synced_at = ? WHERE id = ? AND payload = ?",
                      {format_rfc3339(UtcDateTime::now()), item_id, payload});
  if (!r) {
    log::error(kTarget, "Failed to set sync status for item {}: {}", item_id, r.error().to_string());
    return std::unexpected(r.error());
  }
  if (r->rows_affected > 0) return true;
  // Only an item still in progress is put back, so a status set by someone else meanwhile stands.
  // If this fails too, the result is still false and the item stays in progress until
  // recover_stale_sync_items resets it.
  if (auto p = db.execute("UPDATE sync_queue SET status = 'pending' WHERE id = ? AND status = 'in_progress'", {item_id});
      !p)
    log::error(kTarget, "Failed to set sync status for item {}: {}", item_id, p.error().to_string());
  return false;
}

// Cannot tell an abandoned item from one being uploaded now, hence its place before the worker
// starts. retry_count is untouched, so the interruption costs no attempt.
void recover_stale_sync_items(const DbPool& db) {
  auto r = db.execute("UPDATE sync_queue SET status = 'pending' WHERE status = 'in_progress'");
  if (!r) {
    log::error(kTarget, "Failed to recover stale sync items: {}", r.error().to_string());
    return;
  }
  if (r->rows_affected > 0) log::warn(kTarget, "Recovered {} stale sync queue items", r->rows_affected);
}

// A failed item comes back until retry_count reaches max_retries; after that only new files merged
// into it, which set the count to 0, make it due again. Creations go ahead of all uploads, even
// older ones, and id settles equal times. A failed read looks like an empty queue to the caller.
std::vector<SyncQueueItem> fetch_pending_sync_items(const DbPool& db) {
  auto items = fetch_records<SyncQueueItem>(
      db,
      "SELECT * FROM sync_queue WHERE status IN ('pending', 'failed') AND retry_count < max_retries "
      "ORDER BY CASE action WHEN 'create_project' THEN 0 WHEN 'upload_scan_files' THEN 1 "
      "WHEN 'upload_design_files' THEN 2 ELSE 3 END, created_at ASC, id ASC");
  return items ? std::move(*items) : std::vector<SyncQueueItem>{};
}

std::expected<bool, std::string> has_pending_sync_items(const DbPool& db) {
  // Unlike the fetch, this also counts items whose attempts are used up: with retry_count 5 of 5
  // the answer is true though fetch_pending_sync_items returns nothing. Items in progress are not
  // counted.
  auto row = db.fetch_optional("SELECT COUNT(*) FROM sync_queue WHERE status IN ('pending', 'failed')");
  if (!row) return std::unexpected(row.error().to_string());
  if (!*row || (*row)->size() != 1) return false;
  const auto* n = std::get_if<std::int64_t>(&(*row)->at(0));
  return n && *n > 0;
}

// None also when the app manages no SyncTokenCache, so callers need not check for one first.
std::optional<std::string> read_cached_token(const AppHandle& app) {
  auto cache = app.try_state<SyncTokenCache>();
  if (!cache) return std::nullopt;
  return cache->get();
}

}  // namespace pellam::offline
