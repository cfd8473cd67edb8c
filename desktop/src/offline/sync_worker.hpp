// The sync worker: woken by the page (trigger_sync), it checks the cached
// token and the cloud's health, then replays the due queue items one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apphandle/app_handle.hpp"
#include "apphandle/managed_state.hpp"
#include "model/records.hpp"
#include "offline/db.hpp"
#include "offline/project.hpp"
#include "offline/sync_queue.hpp"
#include "runtime/runtime.hpp"

namespace pellam::offline {

// A failed cloud step: its text, and whether the cloud itself failed (no
// transport, refusing, overloaded, the token refused). Such a failure ends
// the pass as an unreachable cloud does: no event, the item as it was, no
// attempt counted.
struct CloudStepError {
  CloudStepError(std::string t, bool outage = false) : text(std::move(t)), cloud_outage(outage) {}
  std::string text;
  bool cloud_outage = false;
};

// What the worker needs of the cloud client and the file transfer.
struct SyncServices {
  // The cloud's health for the configured endpoint: its status, or an error.
  // Called on a task of its own; the worker stops waiting after kHealthCheckBound.
  std::function<std::expected<bool, std::string>()> health_check;
  // Creates the project in the cloud; the cloud's id or the error's description.
  std::function<std::expected<std::string, CloudStepError>(const std::string& token, model::NewProject project)>
      create_project;
  // Uploads and registers the files under the project with the given state;
  // files the cloud already holds with the same content count as done.
  std::function<std::expected<void, CloudStepError>(AppHandlePtr app, const std::string& token,
                                                 const model::Project& project,
                                                 const std::vector<std::string>& paths, std::int32_t state)>
      upload_files;
};

inline constexpr std::chrono::seconds kHealthCheckBound{3};

inline constexpr const char* kEventStarted = "sync_offline_project_started";
inline constexpr const char* kEventSuccess = "sync_offline_project_synced_success";
inline constexpr const char* kEventFailed = "sync_offline_project_synced_failed";

// The cloud record handed to the upload, built from the project's row.
model::Project upload_project_record(const OfflineProject& row);

// What the worker carries from one item and pass to the next.
struct SyncWorkerState {
  // An item the cloud acknowledged whose synced mark the store refused. It is
  // never sent again by this run; its mark is tried again before anything
  // else is sent, and nothing else is sent until it is stored.
  std::optional<SyncQueueItem> unrecorded;
  // Once cancelled the pass ends before its next item (the exit).
  runtime::CancellationToken stop;
};

// Carries out one item; true when the pass should end: a create_project
// item failed, the cloud itself failed (the item is left as it was), or the
// store refused to record that the item is being sent or was sent. An item
// is sent only once its in_progress mark is stored.
bool process_sync_item(const SyncQueueItem& item, const std::string& token, const DbPool& pool,
                       const AppHandlePtr& app, const SyncServices& services, SyncWorkerState& state);
bool process_sync_item(const SyncQueueItem& item, const std::string& token, const DbPool& pool,
                       const AppHandlePtr& app, const SyncServices& services);
void mark_sync_failed(const DbPool& pool, std::int64_t item_id, const std::string& error);
void cleanup_synced_data(const DbPool& pool);
void dump_offline_state(const DbPool& pool, const AppHandle& app);

// One pass after a wake-up (an unrecorded success's mark, token check,
// health check, due items).
void run_sync_pass(const AppHandlePtr& app, const DbPool& pool, const SyncServices& services,
                   SyncWorkerState& state);
void run_sync_pass(const AppHandlePtr& app, const DbPool& pool, const SyncServices& services);

// Recovers interrupted items, then waits for the wake signal and makes one
// pass per wake-up; returns once `stop` is cancelled and the signal given
// (the orderly exit), after the item it is on.
void run_sync_worker(AppHandlePtr app, DbPool pool, SyncWakeSignal wake, SyncServices services,
                     runtime::CancellationToken stop);
// The same loop, ending once stop is cancelled (tests, orderly shut-down).
void run_sync_worker_until(AppHandlePtr app, DbPool pool, SyncWakeSignal wake, SyncServices services,
                           runtime::CancellationToken stop);

}  // namespace pellam::offline
