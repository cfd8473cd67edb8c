/*
 * Opens the offline store, runs the sync worker beside it, closes both again and connects the
 * page's commands to the store. Start-up places the pool, token cache, wake signal and worker stop
 * in the application's managed state, and the other functions find them there. A command body
 * fetches the pool when it is called, hands it to the matching store function and returns that
 * function's result. Closing relies on the order of stopping the worker first and the pool second,
 * since the worker uses the pool too.
 */
#include "offline/commands.hpp"

#include <cstdio>

#include "apphandle/managed_state.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "platform/folders.hpp"
#include "offline/company.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "offline/sync_queue.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;

// The command name is spliced into the text, so a call to get_offline_profile before the store is
// open names that command in its error.
std::string not_managed(std::string_view command) {
  return "state not managed for field `db` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// Runs f with the managed pool, or answers the bridge's missing-state text.
template <class F>
auto with_pool(const AppHandlePtr& app, std::string_view command, F&& f) -> decltype(f(std::declval<DbPool&>())) {
  // A null handle is treated like a handle without a pool: both give the missing-state error and f
  // is not run.
  auto pool = app ? app->try_state<DbPool>() : nullptr;
  // The return type is taken from f, so the error type of f's result must be constructible from
  // this string.
  if (!pool) return std::unexpected(not_managed(command));
  return f(*pool);
}

}  // namespace

std::expected<void, OfflineDbError> start_offline_store_with(const AppHandlePtr& app,
                                                             const std::optional<std::filesystem::path>& base,
                                                             SyncServices services,
                                                             std::optional<SyncWorkerStop> until) {
  // Nothing is put into managed state before this succeeds. After a failed open, commands
  // therefore answer with the missing-state text and closing finds nothing to stop.
  auto pool = init_offline_db_at(base);
  if (!pool) {
    std::string line = "Failed to initialize Offline sqlite database: " + pool.error().to_string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return std::unexpected(pool.error());
  }
  app->manage(std::make_shared<DbPool>(*pool));
  app->manage(std::make_shared<SyncTokenCache>());
  app->manage(std::make_shared<SyncWakeSignal>());
  // The worker waits on the signal that trigger_sync finds in managed state.
  SyncWakeSignal wake = *app->state<SyncWakeSignal>();
  // The exit stops the worker through its managed stop.
  const SyncWorkerStop worker = until.value_or(SyncWorkerStop{});
  // Managed before the task is spawned, so an exit that comes right after the start already finds
  // the stop. When no stop was passed in, a fresh one is made, as closing needs one either way.
  app->manage(std::make_shared<SyncWorkerStop>(worker));
  // Whether a stop was passed in selects the worker loop, and this is recorded as a flag because
  // worker itself is filled in both cases.
  const bool spawned = runtime::spawn([app, db = *pool, wake, services = std::move(services), worker,
                                       polled = until.has_value()]() mutable {
    if (polled)
      run_sync_worker_until(app, std::move(db), std::move(wake), std::move(services), worker.stop);
    else
      run_sync_worker(app, std::move(db), std::move(wake), std::move(services), worker.stop);
    // Reached after either loop returns; close_offline_store waits for this token.
    worker.ended.cancel();
  });
  // Without a task nobody else would cancel this token, and closing would wait its full 3000 ms
  // for a worker that never ran.
  if (!spawned) worker.ended.cancel();
  return {};
}

void close_offline_store(const AppHandlePtr& app) {
  if (!app) return;
  if (auto worker = app->try_state<SyncWorkerStop>()) {
    // Cancel before the wake signal: a sleeping worker that wakes must already see the stop, or it
    // could go back to sleep and use up the wait.
    worker->stop.cancel();
    if (auto wake = app->try_state<SyncWakeSignal>()) wake->signal();
    if (!worker->ended.wait_for(kSyncWorkerExitWait))
      log::warn(log::targets::kOfflineSync, "The sync worker did not end within {} ms; the store closes without it",
                kSyncWorkerExitWait.count());
  }
  // Runs even when the worker missed its deadline, so the two waits can add up to about 6000 ms.
  // The warning is written only if there is a pool and its close reports failure.
  if (auto pool = app->try_state<DbPool>(); pool && !pool->close(kStoreExitWait))
    log::warn(log::targets::kOfflineSync,
              "A statement of the offline store did not end within {} ms; its write-ahead log stays beside it",
              kStoreExitWait.count());
}

// Passes no stop of its own, so the worker runs in the run_sync_worker loop.
std::expected<void, OfflineDbError> start_offline_store(const AppHandlePtr& app) {
  return start_offline_store_with(app, platform::local_app_data_dir(), default_sync_services());
}

// The pool is looked up at each call and not here, so the bodies can be registered before the
// store is opened.
void register_offline_commands(command::CommandBodies& b) {
  b.save_offline_profile = [](AppHandlePtr app, json profile) {
    // Capturing the arguments by reference is sound because with_pool runs the lambda before it
    // returns. The same holds for the bodies below.
    return with_pool(app, "save_offline_profile", [&](DbPool& db) { return save_offline_profile(db, profile); });
  };
  b.get_offline_profile = [](AppHandlePtr app) {
    return with_pool(app, "get_offline_profile", [&](DbPool& db) { return get_offline_profile(db); });
  };
  b.clear_offline_profile_data = [](AppHandlePtr app) {
    return with_pool(app, "clear_offline_profile_data", [&](DbPool& db) { return clear_offline_profile_data(db); });
  };
  b.create_offline_company = [](AppHandlePtr app, json company) {
    return with_pool(app, "create_offline_company", [&](DbPool& db) { return create_offline_company(db, company); });
  };
  b.get_offline_company = [](AppHandlePtr app, std::string id) {
    return with_pool(app, "get_offline_company", [&](DbPool& db) { return get_offline_company(db, id); });
  };
  b.clear_offline_company_data = [](AppHandlePtr app, std::string id) {
    return with_pool(app, "clear_offline_company_data",
                     [&](DbPool& db) { return clear_offline_company_data(db, id); });
  };
  b.create_offline_project = [](AppHandlePtr app, json project) {
    return with_pool(app, "create_offline_project", [&](DbPool& db) { return create_offline_project(db, project); });
  };
  b.update_offline_project = [](AppHandlePtr app, json project) {
    return with_pool(app, "update_offline_project", [&](DbPool& db) { return update_offline_project(db, project); });
  };
  b.update_offline_project_state = [](AppHandlePtr app, std::string id, std::int32_t state) {
    return with_pool(app, "update_offline_project_state",
                     [&](DbPool& db) { return update_offline_project_state(db, id, state); });
  };
  b.list_offline_projects = [](AppHandlePtr app) {
    // The return type is spelled out because the two returns differ in type, an unexpected and a
    // JsonText, and neither could be deduced as the common result. JsonText marks the string as
    // finished JSON.
    return with_pool(app, "list_offline_projects", [&](DbPool& db) -> command::BodyResult<command::JsonText> {
      auto text = list_offline_projects_text(db);
      if (!text) return std::unexpected(text.error());
      return command::JsonText{std::move(*text)};
    });
  };
  b.get_offline_project = [](AppHandlePtr app, std::string id) {
    return with_pool(app, "get_offline_project", [&](DbPool& db) -> command::BodyResult<command::JsonText> {
      auto text = get_offline_project_text(db, id);
      if (!text) return std::unexpected(text.error());
      return command::JsonText{std::move(*text)};
    });
  };
  b.delete_offline_project = [](AppHandlePtr app, std::string id) {
    return with_pool(app, "delete_offline_project", [&](DbPool& db) { return delete_offline_project(db, id); });
  };
  b.clear_offline_project_data = [](AppHandlePtr app) {
    return with_pool(app, "clear_offline_project_data", [&](DbPool& db) { return clear_offline_project_data(db); });
  };
  b.has_pending_sync_items = [](AppHandlePtr app) {
    return with_pool(app, "has_pending_sync_items", [&](DbPool& db) { return has_pending_sync_items(db); });
  };
}

}  // namespace pellam::offline
