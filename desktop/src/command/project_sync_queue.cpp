/*
 * Makes the bounded channel for AuthProjectMsg values and hands back its wrapped sending end and
 * its receiver.
 */
#include "command/project_sync_queue.hpp"

#include "model/records.hpp"

namespace pellam::command {

std::pair<ProjectSyncQueue, ProjectSyncReceiver> make_project_sync_queue() {
  auto [tx, rx] = runtime::bounded_channel<model::AuthProjectMsg>(kProjectSyncQueueCapacity);
  return {ProjectSyncQueue{std::move(tx)}, std::move(rx)};
}

}  // namespace pellam::command
