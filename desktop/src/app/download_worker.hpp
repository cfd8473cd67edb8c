// The project-download task: takes sync_project's messages one at a time,
// brings each project's files into its folder and tells the page.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "apphandle/app_handle.hpp"
#include "command/project_sync_queue.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "transfer/transfer.hpp"

namespace pellam::app {

struct DownloadServices {
  std::function<std::string(const settings::Settings&, const model::Project&, const std::optional<std::string>&)>
      project_folder_path;
  // Ends soon once `cancel` is cancelled; counts its headway (bytes received,
  // files hashed) into `progress`.
  std::function<std::expected<void, std::string>(const std::string& token, const std::filesystem::path& folder,
                                                 const model::Project&, const std::optional<std::string>& company,
                                                 const std::optional<std::string>& role,
                                                 const runtime::CancellationToken& cancel, transfer::DownloadProgress& progress)>
      download_files;
  std::function<void(const std::string& folder, const model::Project&)> rename_downloaded_files;
  // A download that reports no headway for this long is given up: cancelled,
  // and waited for up to cancel_grace, so that none of its files lands after
  // the page was told and the next download runs alone, yet a step that does
  // not end on the cancel holds up no other project.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(120);
  std::chrono::milliseconds progress_poll = std::chrono::seconds(1);
  std::chrono::milliseconds cancel_grace = std::chrono::seconds(5);
};

// The services of this build.
DownloadServices default_download_services();

// Runs until the queue is closed and empty.
void run_project_download_worker(command::ProjectSyncReceiver receiver, AppHandlePtr app, DownloadServices services);

}  // namespace pellam::app
