#include "app/download_worker.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "log/log.hpp"

namespace pellam::app {
namespace {
constexpr std::string_view kTarget = "desktop_lib";

bool is_manufacturer(const std::optional<std::string>& role) {
  if (!role) return false;
  std::string lower = *role;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "manufacturer";
}
}  // namespace

DownloadServices default_download_services() {
  // PROJECT FOLDER / DOWNLOAD SEAM: project_folder_path and
  // rename_downloaded_files belong to the local-tool module and
  // download_files to the file transfer; they are wired here once those
  // modules are part of the build.
  return {};
}

void run_project_download_worker(command::ProjectSyncReceiver receiver, AppHandlePtr app, DownloadServices services) {
  while (auto msg = receiver.recv()) {
    const auto settings = settings::get_settings_or_default();
    if (services.project_folder_path && services.download_files) {
      const std::string folder = services.project_folder_path(settings, msg->project, msg->userCompanyId);
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) log::error(kTarget, "Couldn't create project directory {}: {}", folder, ec.message());
      if (auto r = services.download_files(msg->token, folder, msg->project, msg->userCompanyId, msg->userRole); !r)
        log::error(kTarget, "Couldn't download project files: {}", r.error());
      if (is_manufacturer(msg->userRole) && services.rename_downloaded_files)
        services.rename_downloaded_files(folder, msg->project);
    } else {
      log::error(kTarget, "Couldn't download project files: {}", "project download is not part of this build");
    }
    // emit never fails here: delivery to the page is queued on its thread.
    app->emit("project_synced", msg->project.id);
  }
}

}  // namespace pellam::app
