#include "app/download_worker.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "project_fs/project_fs.hpp"
#include "runtime/runtime.hpp"
#include "transfer/transfer.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"

namespace pellam::app {
namespace {
constexpr std::string_view kTarget = log::targets::kLib;

using DownloadResult = std::expected<void, std::string>;

// Runs the download on the blocking pool and waits while it reports headway;
// after the idle limit it cancels the download and waits a short while for
// its end. A download that cannot end within that is left to end alone: the
// next one must not wait for a peer that never answers.
DownloadResult download_with_idle_limit(const DownloadServices& services, const model::AuthProjectMsg& msg,
                                        const std::string& folder) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<DownloadResult> result;
    transfer::DownloadProgress progress;
  };
  auto slot = std::make_shared<Slot>();
  runtime::CancellationToken cancel;
  auto job = [slot, download = services.download_files, msg, folder, cancel] {
    DownloadResult r = download(msg.token, folder, msg.project, msg.userCompanyId, msg.userRole, cancel, slot->progress);
    std::lock_guard lk(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  };
  if (!runtime::blocking_pool().spawn(job)) job();
  const auto ended = [&] { return slot->result.has_value(); };
  std::uint64_t last = slot->progress.value();
  auto idle_since = runtime::Clock::now();
  std::unique_lock lk(slot->mu);
  for (;;) {
    if (slot->cv.wait_for(lk, services.progress_poll, ended)) return std::move(*slot->result);
    const std::uint64_t now_count = slot->progress.value();
    if (now_count != last) {
      last = now_count;
      idle_since = runtime::Clock::now();
    } else if (runtime::Clock::now() - idle_since >= services.idle_limit) {
      cancel.cancel();
      // One that got to its end just as it was given up keeps its success.
      if (slot->cv.wait_for(lk, services.cancel_grace, ended) && *slot->result) return {};
      return std::unexpected(fmt::format("no progress for {} s", std::chrono::duration_cast<std::chrono::seconds>(
                                                                      services.idle_limit).count()));
    }
  }
}

}  // namespace

DownloadServices default_download_services() {
  DownloadServices s;
  s.project_folder_path = [](const settings::Settings& settings, const model::Project& project,
                             const std::optional<std::string>& company) {
    return project_fs::project_folder_path(settings, project, company).native();
  };
  s.download_files = [](const std::string& token, const std::filesystem::path& folder, const model::Project& project,
                        const std::optional<std::string>& company, const std::optional<std::string>& role,
                        const runtime::CancellationToken& cancel, transfer::DownloadProgress& progress) {
    return transfer::download_files(token, folder, project, company, role, cancel, &progress);
  };
  s.rename_downloaded_files = [](const std::string& folder, const model::Project& project) {
    project_fs::rename_downloaded_files(folder, project);
  };
  return s;
}

void run_project_download_worker(command::ProjectSyncReceiver receiver, AppHandlePtr app, DownloadServices services) {
  while (auto msg = receiver.recv()) {
    const auto settings = settings::get_settings_or_default();
    if (services.project_folder_path && services.download_files) {
      const std::string folder = services.project_folder_path(settings, msg->project, msg->userCompanyId);
      // Made below the projects root without following a planted link.
      if (auto made = project_fs::open_project_directory(folder, true); !made)
        log::error(kTarget, "Couldn't create project directory {}: {}", folder, made.error().text());
      if (auto r = download_with_idle_limit(services, *msg, folder); !r)
        log::error(kTarget, "Couldn't download project files: {}", r.error());
      if (project_fs::is_manufacturer(msg->userRole) && services.rename_downloaded_files)
        services.rename_downloaded_files(folder, msg->project);
    } else {
      log::error(kTarget, "Couldn't download project files: {}", "project download is not part of this build");
    }
    // emit never fails here: delivery to the page is queued on its thread.
    app->emit("project_synced", msg->project.id);
  }
}

}  // namespace pellam::app
