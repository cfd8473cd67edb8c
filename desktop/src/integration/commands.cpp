/*
 * Connects the page's local tool commands to the code that does the work. The scan, design and
 * cancel bodies only forward to their flows, while opening the folder and uploading by hand have
 * checks of their own first. The bodies capture nothing, so what they need comes in with the call,
 * and failures go back as text.
 */
#include <sys/stat.h>

#include "command/bodies.hpp"
#include "project_fs/project_fs.hpp"
#include "integration/design/design.hpp"
#include "integration/integration.hpp"
#include "integration/scan/scan.hpp"
#include "platform/process.hpp"
#include "runtime/cpu_places.hpp"
#include "settings/settings.hpp"
#include "transfer/transfer.hpp"

namespace pellam::integration {
namespace {

constexpr std::int32_t kLastProjectState = 13;

command::BodyResult<void> open_project_folder(const model::Project& project,
                                              const std::optional<std::string>& company) {
  // Declared ahead of the block because they are used after the OffCpu mark ends; the mark covers
  // the settings read and the stat, not the opening of the folder.
  std::filesystem::path folder;
  struct stat st {};
  int rc = 0;
  {
    // The settings file is read from disk, and the projects folder may be
    // on a share that stalls.
    runtime::OffCpu off;
    folder = project_fs::project_folder_path(settings::get_settings_or_default(), project, company);
    rc = ::stat(folder.c_str(), &st);
  }
  if (rc != 0) return std::unexpected(std::string("Project folder does not exist yet"));
  if (auto r = platform::open_folder(folder); !r) return std::unexpected("Failed to open explorer: " + r.error());
  return {};
}

command::BodyResult<void> manual_upload_files(const AppHandlePtr& app, const std::string& token,
                                              const std::vector<std::string>& filepaths, const model::Project& project,
                                              const std::shared_ptr<UploadProgressState>& state) {
  // Both ends are allowed, 0 to 13. A state of 14 is refused with "UnknownEnumValue(14)" before
  // anything is uploaded.
  if (project.state < 0 || project.state > kLastProjectState)
    return std::unexpected("Invalid project state: UnknownEnumValue(" + std::to_string(project.state) + ")");
  std::optional<runtime::CancellationToken> cancel;
  // Without a progress state the token stays empty, and the upload gets nothing to be cancelled
  // by.
  if (state) cancel = state->cancel;
  std::vector<std::filesystem::path> paths(filepaths.begin(), filepaths.end());
  // The project's present state goes along, where the scan flow passes a fixed 3 and the design
  // flow a fixed 4.
  return transfer::upload_files(app, token, project, paths, cancel, project.state);
}

}  // namespace

void register_local_tool_commands(command::CommandBodies& bodies) {
  bodies.scan = [](AppHandlePtr app, model::AuthProjectMsg msg) -> command::BodyResult<std::int32_t> {
    if (auto r = scan::run_scan(app, msg); !r) return std::unexpected(r.error());
    return 0;
  };
  bodies.design = [](AppHandlePtr app, model::AuthProjectMsg msg) -> command::BodyResult<std::int32_t> {
    if (auto r = design::design(app, msg); !r) return std::unexpected(r.error());
    return 0;
  };
  // Only raises the flag and returns; the scan itself notices it when its next wait times out.
  bodies.cancel_scan = [](AppHandlePtr, std::string project_id) { scan::cancel_scan(project_id); };
  bodies.open_project_folder = [](AppHandlePtr, model::Project project, std::optional<std::string> company) {
    return open_project_folder(project, company);
  };
  bodies.manual_upload_files = [](AppHandlePtr app, std::string token, std::vector<std::string> filepaths,
                                  model::Project project, std::shared_ptr<UploadProgressState> state) {
    return manual_upload_files(app, token, filepaths, project, state);
  };
}

}  // namespace pellam::integration
