// ProjectSyncQueue: the bounded queue between the sync_project command and
// the project-download task.
//
// The shell creates it once when it builds the application:
//
//   auto [queue, receiver] = command::make_project_sync_queue();
//   app->manage(std::make_shared<command::ProjectSyncQueue>(std::move(queue)));
//   runtime::spawn([rx = std::move(receiver), app]() mutable { run_project_download_worker(std::move(rx), app); });
//
// sync_project sends each message into `sender`, waiting while 100 messages
// are queued, and fails with "Err" once the receiver is gone.
#pragma once

#include <cstddef>
#include <utility>

#include "command/model_types.hpp"
#include "runtime/runtime.hpp"

namespace pellam::command {

inline constexpr std::size_t kProjectSyncQueueCapacity = 100;

using ProjectSyncReceiver = runtime::Receiver<model::AuthProjectMsg>;

// The managed sending end.
struct ProjectSyncQueue {
  runtime::Sender<model::AuthProjectMsg> sender;
};

std::pair<ProjectSyncQueue, ProjectSyncReceiver> make_project_sync_queue();

}  // namespace pellam::command
