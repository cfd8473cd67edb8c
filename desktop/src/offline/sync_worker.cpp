/*
 * Sends queued offline work to the cloud, one item at a time, and deletes local rows whose work is
 * synced. A wake-up leads from a worker loop through guarded_pass to run_sync_pass, which needs a
 * token and a reachable cloud before it hands the due items to process_sync_item. The in_progress
 * mark is stored before anything is sent, and the outcome decides whether the item is marked
 * synced, counted as failed, or put back with no attempt counted. The SyncWorkerState made by the
 * loop outlives its passes, so a refused synced mark is remembered between them.
 */
#include "offline/sync_worker.hpp"

#include <filesystem>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "model/json_reader.hpp"
#include "offline/json_keys.hpp"
#include "runtime/bounded.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = log::targets::kOfflineSync;

// Keeps an unset value apart from an empty one in the log: the first gives None, the second
// Some(...) around an empty quoted text.
std::string debug_opt(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + model::quote_text(*s, {.unicode = false, .short_nul = false}) + ")";
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string parse_error_text(const std::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    // For "[json.exception.parse_error.101] parse error" the bracket closes at index 31, so 33
    // characters go and "parse error" is left. Without a closing "] " the text stays whole.
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// Turns parser exceptions and too deep nesting into error text, so callers handle a bad payload as
// an ordinary failed step.
std::expected<json, std::string> parse_payload(const std::string& text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected("Bad payload: " + parse_error_text(e));
  }
  // The conversions and the cloud message writer recurse per level.
  if (model::json_deeper_than(value)) return std::unexpected("Bad payload: " + std::string(model::kRecursionLimitExceeded));
  return value;
}

using StepResult = std::expected<void, CloudStepError>;

StepResult sync_create_project(const SyncQueueItem& item, const std::string& token,
                                                     const SyncServices& services) {
  auto value = parse_payload(item.payload);
  // The plain text becomes a CloudStepError with cloud_outage false, so an unreadable payload
  // counts as a failed attempt and is not put back uncounted.
  if (!value) return std::unexpected(value.error());
  json converted = convert_payload_for_grpc(*value);
  // Converts to text only when the record will be written. dump throws on a string that is not
  // valid UTF-8; the catch leaves the text empty so that logging cannot fail the item.
  if (log::enabled(log::Level::Debug, kTarget)) {
    std::string pretty;
    try {
      pretty = converted.dump(2);
    } catch (const std::exception&) {
    }
    log::debug(kTarget, "Converted payload for gRPC: {}", pretty);
  }
  // Moves the converted JSON away, so the debug dump has to come before this.
  auto project = model::deserialize_new_project(std::move(converted));
  if (!project) return std::unexpected("Bad payload structure: " + project.error().message);
  if (!services.create_project) return std::unexpected(std::string("gRPC create_project failed: no cloud client"));
  auto server_id = services.create_project(token, std::move(*project));
  // Passes the outage flag on with the longer text; process_sync_item relies on it to tell a cloud
  // that is down from a project that was refused.
  if (!server_id)
    return std::unexpected(
        CloudStepError("gRPC create_project failed: " + server_id.error().text, server_id.error().cloud_outage));
  log::info(kTarget, "Synced offline project {} → server ID: {}", item.project_id, *server_id);
  return {};
}

// Checks the queued paths on disk, loads the project's row and hands both to the upload service.
// Every check before the upload fails without the outage flag, so it costs the item an attempt.
StepResult sync_upload_files(const SyncQueueItem& item, const std::string& token,
                                                   const DbPool& pool, const AppHandlePtr& app,
                                                   const SyncServices& services, std::string_view kind,
                                                   std::int32_t state) {
  auto value = parse_payload(item.payload);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected("Bad payload: " + model::invalid_type(*value, "a sequence").message);
  std::vector<std::string> paths;
  for (const auto& e : *value) {
    // One entry that is not a string fails the whole item before any upload, even when the other
    // paths are good.
    if (!e.is_string()) return std::unexpected("Bad payload: " + model::invalid_type(e, "a string").message);
    const std::string& p = e.get_ref<const std::string&>();
    // A share that never answers gives the item up, not the worker.
    auto there = runtime::stat_within(p, runtime::Bound::reading());
    // A check that got no answer is not taken for a missing file: skipping the path would let the
    // item be marked synced without that file having been sent.
    if (!there)
      return std::unexpected(fmt::format("Failed to upload {}: {}", std::filesystem::path(p).filename().native(),
                                         runtime::given_up_text(there.error())));
    // Files that are gone are left out and the rest still go: of three queued paths with one
    // deleted, two are uploaded. The item fails only when none is left, which also covers an empty
    // array.
    if (there->exists) paths.push_back(p);
  }
  if (paths.empty()) return std::unexpected(fmt::format("No {} files found on disk — may have been cleaned up", kind));

  // The upload needs the project's local row, which is why the clean-up keeps a project while any
  // of its items is not yet synced.
  auto row = pool.fetch_optional("SELECT * FROM project WHERE project_id = ?", {item.project_id});
  if (!row) return std::unexpected("DB error: " + row.error().to_string());
  if (!*row) return std::unexpected(fmt::format("Project {} not found in local DB", item.project_id));
  auto project = OfflineProject::from_row(**row);
  if (!project) return std::unexpected("DB error: " + project.error().to_string());
  if (!services.upload_files) return std::unexpected(std::string("file transfer is not available"));
  return services.upload_files(app, token, upload_project_record(*project), paths, state);
}

// The health check within its bound; an error or a late answer is "unreachable".
bool cloud_reachable(const SyncServices& services) {
  // Without a health check the cloud counts as unreachable, so the pass ends before any item is
  // touched.
  if (!services.health_check) return false;
  // The channel has room for the one answer, so a late check can leave it there without a receiver
  // waiting. The task owns the sender and a copy of the function, and refers to nothing on this
  // stack after the wait is given up.
  auto [tx, rx] = runtime::bounded_channel<bool>(1);
  auto check = services.health_check;
  bool spawned = runtime::spawn([tx = std::move(tx), check]() mutable {
    bool up = false;
    try {
      auto r = check();
      up = r && *r;
    } catch (...) {
    }
    (void)tx.send(up);  // fails only once the caller stopped waiting
  });
  if (!spawned) return false;
  // No answer within the 3 seconds of kHealthCheckBound gives an empty result, which is read as
  // false.
  return rx.recv_for(kHealthCheckBound).value_or(false);
}

}  // namespace

// Fills in what the row may lack: a missing creator becomes an empty string, created_at becomes
// its milliseconds as decimal text, and case_type is always 0.
model::Project upload_project_record(const OfflineProject& row) {
  model::Project p;
  p.id = row.project_id;
  p.patient_first_name = row.patient_first_name;
  p.patient_last_name = row.patient_last_name;
  p.case_number = row.case_number;
  p.case_name = row.case_name;
  p.creator_id = row.creator_id.value_or("");
  p.created_at = std::to_string(row.created_at.millis());
  p.state = row.state;
  p.case_type = 0;
  return p;
}

// The count is raised inside the SQL statement, not from the item's copy, which may be older than
// the row. cleanup_synced_data later compares it with max_retries.
void mark_sync_failed(const DbPool& pool, std::int64_t item_id, const std::string& error) {
  if (auto r = pool.execute(
          "UPDATE sync_queue SET status = 'failed', retry_count = retry_count + 1, error_message = ? WHERE id = ?",
          {error, item_id});
      !r)
    log::error(kTarget, "Failed to increment retry for item {}: {}", item_id, r.error().to_string());
}

namespace {

// Project rows whose queue items are all synced, deleted; their ids. The
// per-project test goes through the queue's (project_id, action) index, so
// the cost follows the synced items, not the queue.
std::vector<std::string> delete_fully_synced_projects(const DbPool& pool) {
  std::vector<std::string> ids;
  // A project with a synced creation and a pending or failed upload is kept; it goes once the
  // upload is synced too. RETURNING gives exactly the ids this statement deleted. A failed query
  // answers like one that deleted nothing.
  auto rows = pool.fetch_all(
      "DELETE FROM project WHERE project_id IN (SELECT project_id FROM sync_queue WHERE status = 'synced') "
      "AND NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.project_id = project.project_id AND q.status != 'synced') "
      "RETURNING project_id");
  if (!rows) return ids;
  for (const Row& r : *rows)
    if (auto id = r.text("project_id")) ids.push_back(std::move(*id));
  if (!ids.empty()) log::info(kTarget, "Cleaned up {} fully-synced offline projects from local DB", ids.size());
  return ids;
}

// Queue items whose project has no row. A whole-queue scan only when rows
// may have gone without the clean-up seeing which (the page's deletes, or
// the first clean-up on this pool); otherwise only the projects the
// clean-up itself just deleted are looked at.
void delete_orphaned_items(const DbPool& pool, const std::vector<std::string>& deleted_projects) {
  std::int64_t removed = 0;
  // Read before the scan and stored after it: a deletion that is counted while the scan runs
  // leaves the two numbers different, so the next clean-up scans again.
  const std::uint64_t deletions = pool.project_row_deletions();
  if (pool.orphans_scanned_at() != deletions) {
    auto r = pool.execute("DELETE FROM sync_queue WHERE project_id NOT IN (SELECT project_id FROM project)");
    if (!r) return;  // looked at again after the next item
    pool.set_orphans_scanned_at(deletions);
    removed = r->rows_affected;
  } else {
    // The row test is repeated in the statement because a project with the same id may have been
    // inserted again since its row was deleted; its items must then stay.
    for (const auto& id : deleted_projects)
      if (auto r = pool.execute(
              "DELETE FROM sync_queue WHERE project_id = ? AND NOT EXISTS (SELECT 1 FROM project WHERE project_id = ?)",
              {id, id}))
        removed += r->rows_affected;
  }
  if (removed > 0) log::info(kTarget, "Cleaned up {} orphaned sync queue items", removed);
}

}  // namespace

// The order matters: projects are found through their synced items, so deleting those items first
// would leave finished projects behind. The ids from the first step then tell the last one where
// to look for orphans.
void cleanup_synced_data(const DbPool& pool) {
  const auto deleted = delete_fully_synced_projects(pool);
  (void)pool.execute("DELETE FROM sync_queue WHERE status = 'synced'");
  (void)pool.execute(
      "DELETE FROM sync_queue WHERE status = 'failed' AND retry_count >= max_retries AND created_at < "
      "datetime('now', '-30 days') AND project_id NOT IN (SELECT project_id FROM project)");
  delete_orphaned_items(pool, deleted);
}

namespace {

// Stores the synced mark of an item the cloud acknowledged, then tells the
// page and cleans up. While the store refuses the mark the item is kept in
// `state` and false is answered: nothing else may be sent meanwhile.
bool record_success(const SyncQueueItem& item, const DbPool& pool, const AppHandlePtr& app, SyncWorkerState& state) {
  // Compares with the payload that was sent, not the current one, so files queued during the
  // upload are not marked as done.
  auto marked = mark_synced_if_unchanged(pool, item.id, item.payload);
  if (!marked) {
    log::warn(kTarget,
              "{} for project {} reached the cloud, but the store refused to record it; it is not sent again, "
              "and nothing else is sent until it is recorded: {}",
              item.action, item.project_id, marked.error().to_string());
    state.unrecorded = item;
    return false;
  }
  state.unrecorded.reset();
  // Files queued for the item during the upload keep it pending.
  if (!*marked)
    log::info(kTarget, "Files were added to {} for project {} meanwhile; it stays queued", item.action,
              item.project_id);
  app->emit(kEventSuccess, json(item.project_id));
  log::info(kTarget, "Sync OK: {} for project {}", item.action, item.project_id);
  cleanup_synced_data(pool);
  return true;
}

}  // namespace

bool process_sync_item(const SyncQueueItem& item, const std::string& token, const DbPool& pool,
                       const AppHandlePtr& app, const SyncServices& services) {
  // This state is dropped on return. A caller with more than one item needs the other overload, or
  // a refused synced mark is forgotten between them.
  SyncWorkerState state;
  return process_sync_item(item, token, pool, app, services, state);
}

bool process_sync_item(const SyncQueueItem& item, const std::string& token, const DbPool& pool,
                       const AppHandlePtr& app, const SyncServices& services, SyncWorkerState& state) {
  // Unmarked, a creation sent now would be sent again by every later pass
  // for as long as the store refuses its marks.
  if (auto marked = set_sync_status(pool, item.id, "in_progress"); !marked) {
    log::warn(kTarget, "Sync pass ended: the store refused to mark {} for project {} in progress, so it was not sent: {}",
              item.action, item.project_id, marked.error().to_string());
    return true;
  }
  app->emit(kEventStarted, json(item.project_id));

  // Starts out as a success, since an expected<void> holds its value by default. A branch that
  // forgets to assign it would have its item marked synced.
  StepResult outcome;
  try {
    if (item.action == kActionCreateProject)
      outcome = sync_create_project(item, token, services);
    else if (item.action == kActionUploadScanFiles)
      outcome = sync_upload_files(item, token, pool, app, services, "scan", 3);
    else if (item.action == kActionUploadDesignFiles)
      outcome = sync_upload_files(item, token, pool, app, services, "design", 4);
    else
      outcome = std::unexpected("Unknown sync action: " + item.action);
  } catch (const std::exception& e) {
    // A library exception must not leave the item in_progress for the run.
    outcome = std::unexpected(std::string(e.what()));
  }

  // Restores the status the item was fetched with and leaves retry_count alone: a failed item with
  // 2 retries is failed with 2 again. The pass ends because the following items need the same
  // cloud.
  if (!outcome && outcome.error().cloud_outage) {
    (void)set_sync_status(pool, item.id, item.status);
    log::warn(kTarget, "Cloud unavailable — {} for project {} stays queued: {}", item.action, item.project_id,
              outcome.error().text);
    return true;
  }

  // The answers are opposite: record_success gives true when the mark is stored, while true from
  // here ends the pass.
  if (outcome) return !record_success(item, pool, app, state);
  const std::string& error = outcome.error().text;
  // The failure is stored before the event goes out, so a listener that reads the queue on it
  // finds the new status, unless the store refused the update.
  mark_sync_failed(pool, item.id, error);
  json failed = json::object();
  failed["projectId"] = item.project_id;
  failed["error"] = error;
  app->emit(kEventFailed, failed);
  log::warn(kTarget, "Sync FAILED: {} for project {} — {}", item.action, item.project_id, error);
  // After a failed creation the remaining items wait for the next wake-up; a failed upload lets
  // the pass go on.
  return item.action == kActionCreateProject;
}

void dump_offline_state(const DbPool& pool, const AppHandle& app) {
  // Both tables are read only for records that will be written: at 100,000
  // projects the reading alone costs a second of CPU.
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  auto projects = fetch_records<OfflineProject>(pool, "SELECT * FROM project");
  if (projects) {
    log::debug(kTarget, "── Offline Projects ({}) ──", projects->size());
    for (const auto& p : *projects)
      log::debug(kTarget, "  Project: id={}, case={}, state={}, creator={}", p.project_id, p.case_name, p.state,
                 debug_opt(p.creator_id));
  } else {
    log::warn(kTarget, "Failed to list offline projects: {}", projects.error().to_string());
  }

  auto items = fetch_records<SyncQueueItem>(pool, "SELECT * FROM sync_queue ORDER BY created_at ASC");
  if (items) {
    log::debug(kTarget, "── Sync Queue ({}) ──", items->size());
    for (const auto& i : *items)
      log::debug(kTarget, "  Queue: id={}, project={}, action={}, status={}, retries={}/{}, error={}, created={}", i.id,
                 i.project_id, i.action, i.status, i.retry_count, i.max_retries, debug_opt(i.error_message),
                 i.created_at);
  } else {
    log::warn(kTarget, "Failed to list sync queue: {}", items.error().to_string());
  }
  // Tells only whether there is a token; its text must stay out of the log.
  log::debug(kTarget, "Token cached: {}", read_cached_token(app).has_value());
}

void run_sync_pass(const AppHandlePtr& app, const DbPool& pool, const SyncServices& services) {
  SyncWorkerState state;
  run_sync_pass(app, pool, services, state);
}

void run_sync_pass(const AppHandlePtr& app, const DbPool& pool, const SyncServices& services,
                   SyncWorkerState& state) {
  log::info(kTarget, "Sync worker woken by online/login event");
  dump_offline_state(pool, *app);
  if (state.unrecorded && !record_success(*state.unrecorded, pool, app, state)) return;
  // Read once and used for the whole pass; a token that changes meanwhile is picked up at the next
  // wake-up.
  auto token = read_cached_token(*app);
  if (!token) {
    log::debug(kTarget, "No token cached — skipping sync cycle");
    return;
  }
  log::debug(kTarget, "Token available (len={})", token->size());
  // Comes after the token check, so a pass without a token makes no health call and does not wait
  // for one.
  if (!cloud_reachable(services)) {
    log::debug(kTarget, "Server unreachable — skipping sync cycle");
    return;
  }
  // The list is taken once. Items queued while it is worked through are left for a later pass.
  auto items = fetch_pending_sync_items(pool);
  if (!items.empty()) log::info(kTarget, "Sync worker: {} pending items to process", items.size());
  for (const auto& item : items) {
    // Looked at between items only, so an item already being sent is finished and its outcome
    // handled before the exit.
    if (state.stop.is_cancelled()) break;
    if (process_sync_item(item, *token, pool, app, services, state)) break;
  }
}

namespace {
// A library exception ends the pass, never the worker.
void guarded_pass(const AppHandlePtr& app, const DbPool& pool, const SyncServices& services, SyncWorkerState& state) {
  try {
    run_sync_pass(app, pool, services, state);
  } catch (const std::exception& e) {
    log::error(kTarget, "Sync pass ended early: {}", e.what());
  }
  // What the pass stored is folded into the file, not left in the WAL.
  pool.fold_wal();
}
}  // namespace

void run_sync_worker(AppHandlePtr app, DbPool pool, SyncWakeSignal wake, SyncServices services,
                     runtime::CancellationToken stop) {
  // Must come before the first pass: at this point no item is being sent by this loop, so each
  // in_progress row found was left by an earlier run.
  recover_stale_sync_items(pool);
  SyncWorkerState state{.unrecorded = std::nullopt, .stop = stop};
  for (;;) {
    wake.notify->wait();
    if (stop.is_cancelled()) return;
    guarded_pass(app, pool, services, state);
  }
}

void run_sync_worker_until(AppHandlePtr app, DbPool pool, SyncWakeSignal wake, SyncServices services,
                           runtime::CancellationToken stop) {
  recover_stale_sync_items(pool);
  SyncWorkerState state{.unrecorded = std::nullopt, .stop = stop};
  while (!stop.is_cancelled()) {
    // Waits in slices of 50 ms, so a cancelled stop is noticed without a wake signal, unlike in
    // run_sync_worker.
    if (!wake.notify->wait_for(std::chrono::milliseconds(50))) continue;
    if (stop.is_cancelled()) break;
    guarded_pass(app, pool, services, state);
  }
}

}  // namespace pellam::offline
