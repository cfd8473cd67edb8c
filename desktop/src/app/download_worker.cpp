#include "app/download_worker.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.hpp"
#include "runtime/runtime.hpp"
#include "sync/transfer.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"

namespace pellam::app {
namespace {
constexpr std::string_view kTarget = log::targets::kLib;

// Bytes in the folder, hidden part files included: what a running download
// changes as it goes.
std::uintmax_t folder_bytes(const std::filesystem::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const auto n = it->file_size(e2);
    if (!e2) total += n;
  }
  return total;
}

using DownloadResult = std::expected<void, std::string>;

// Runs the download on the blocking pool and waits while the folder keeps
// changing; after the idle limit it cancels the download and waits for its end.
DownloadResult download_with_idle_limit(const DownloadServices& services, const model::AuthProjectMsg& msg,
                                        const std::string& folder) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<DownloadResult> result;
  };
  auto slot = std::make_shared<Slot>();
  rt::CancellationToken cancel;
  auto job = [slot, download = services.download_files, msg, folder, cancel] {
    DownloadResult r = download(msg.token, folder, msg.project, msg.userCompanyId, msg.userRole, cancel);
    std::lock_guard lk(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  };
  if (!rt::blocking_pool().spawn(job)) job();
  std::uintmax_t last = folder_bytes(folder);
  auto idle_since = rt::Clock::now();
  std::unique_lock lk(slot->mu);
  for (;;) {
    if (slot->cv.wait_for(lk, services.progress_poll, [&] { return slot->result.has_value(); }))
      return std::move(*slot->result);
    lk.unlock();
    const std::uintmax_t now_bytes = folder_bytes(folder);
    lk.lock();
    if (now_bytes != last) {
      last = now_bytes;
      idle_since = rt::Clock::now();
    } else if (rt::Clock::now() - idle_since >= services.idle_limit) {
      cancel.cancel();
      slot->cv.wait(lk, [&] { return slot->result.has_value(); });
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
                        const rt::CancellationToken& cancel) {
    return sync::download_files(token, folder, project, company, role, cancel);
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
