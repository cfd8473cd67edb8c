// Wiring of the offline store into the application: opening it at set-up
// and the bodies of the page's offline commands.
#pragma once

#include <chrono>
#include <expected>

#include "apphandle/app_handle.hpp"
#include "command/bodies.hpp"
#include "offline/db.hpp"
#include "offline/sync_worker.hpp"

namespace pellam::offline {

// The worker's cloud client and file transfer of this build.
SyncServices default_sync_services();

// Opens the store; on success registers the pool (DbPool), an empty
// SyncTokenCache and a SyncWakeSignal as managed state and starts the sync
// worker as a detached task. On failure writes "Failed to initialize
// Offline sqlite database: <error>" to standard error and returns the error.
std::expected<void, OfflineDbError> start_offline_store(const AppHandlePtr& app);
// Ends a worker started with it: cancelling `stop` ends the worker after the
// pass it is in, and the worker cancels `ended` once it has ended.
struct SyncWorkerStop {
  runtime::CancellationToken stop;
  runtime::CancellationToken ended;
};

// The same with an explicit store base folder and services (tests), and a
// worker that `until` ends when given.
std::expected<void, OfflineDbError> start_offline_store_with(const AppHandlePtr& app,
                                                             const std::optional<std::filesystem::path>& base,
                                                             SyncServices services,
                                                             std::optional<SyncWorkerStop> until = std::nullopt);

// How long the orderly exit waits for the sync worker to end its item, and
// then for the statements in flight (a long read is interrupted).
inline constexpr std::chrono::milliseconds kSyncWorkerExitWait{3000};
inline constexpr std::chrono::milliseconds kStoreExitWait{3000};

// The orderly exit: the sync worker is stopped and waited for (at most
// kSyncWorkerExitWait: one still in a cloud call finds the store closed when
// it comes back), then the pool's connections close, the leased ones as
// they come back (at most kStoreExitWait), and the last to close writes the
// WAL into the file and removes it, so the next start finds the file whole
// rather than copying it to check a WAL.
void close_offline_store(const AppHandlePtr& app);

// Fills the 13 offline command slots; each body takes the pool from the
// handle's managed state.
void register_offline_commands(command::CommandBodies& bodies);

}  // namespace pellam::offline
