// The worker's services in the program: the cloud client and the file
// transfer.
#include "cloud/calls.hpp"
#include "offline/commands.hpp"
#include "transfer/transfer.hpp"

namespace pellam::offline {

// The callables capture nothing, so the set can move into the worker's task without lifetime
// concerns. Each one turns a lower layer's error into the error type the worker expects.
SyncServices default_sync_services() {
  SyncServices s;
  s.health_check = []() -> std::expected<bool, std::string> {
    auto r = cloud::health_check_within(std::chrono::duration_cast<std::chrono::milliseconds>(kHealthCheckBound));
    if (!r) return std::unexpected(r.error().display());
    return *r;
  };
  s.create_project = [](const std::string& token, model::NewProject p) -> std::expected<std::string, CloudStepError> {
    auto r = cloud::create_cloud_project(token, std::move(p));
    // The outage flag travels beside the text, so the worker can tell an outage from another
    // failure without parsing the message.
    if (!r) return std::unexpected(CloudStepError(r.error().display(), r.error().is_outage()));
    return std::move(*r);
  };
  s.upload_files = [](AppHandlePtr app, const std::string& token, const model::Project& project,
                      const std::vector<std::string>& paths, std::int32_t state) -> std::expected<void, CloudStepError> {
    // Builds path objects from the stored strings; this list lives until the upload call returns.
    std::vector<std::filesystem::path> files(paths.begin(), paths.end());
    auto r = transfer::upload_files_with(app, token, project, files, std::nullopt, state,
                                     {.held_files_count_as_done = true});
    if (!r) return std::unexpected(CloudStepError(std::move(r.error().text), r.error().cloud_outage));
    return {};
  };
  return s;
}

}  // namespace pellam::offline
