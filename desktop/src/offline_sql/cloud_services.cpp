// The worker's services in the program: the cloud client and the file
// transfer.
#include "client/calls.hpp"
#include "offline_sql/commands.hpp"
#include "sync/transfer.hpp"

namespace pellam::offline {

// Failures from the two cloud calls are flattened to their display text, so callers deal only with
// plain strings; the transfer already reports its error as a string and is passed through
// unchanged.
SyncServices default_sync_services() {
  SyncServices s;
  s.health_check = []() -> std::expected<bool, std::string> {
    // An error means the check could not be completed, which stays distinct from a completed check
    // that answered false.
    auto r = cloud::health_check_within(std::chrono::duration_cast<std::chrono::milliseconds>(kHealthCheckBound));
    if (!r) return std::unexpected(r.error().display());
    return *r;
  };
  s.create_project = [](const std::string& token, model::NewProject p) -> std::expected<std::string, std::string> {
    auto r = cloud::create_cloud_project(token, std::move(p));
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
  };
  s.upload_files = [](AppHandlePtr app, const std::string& token, const model::Project& project,
                      const std::vector<std::string>& paths, std::int32_t state) -> std::expected<void, std::string> {
    // The transfer takes filesystem paths, so the strings are converted into a list that lives
    // until the call returns.
    std::vector<std::filesystem::path> files(paths.begin(), paths.end());
    return sync::upload_files(app, token, project, files, std::nullopt, state);
  };
  return s;
}

}  // namespace pellam::offline
