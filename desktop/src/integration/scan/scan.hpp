// The scan flow: start the scanner on a project, wait for its completion
// file (.notify, brought into the project folder by a rename), and hand the
// results to the upload or the offline queue.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apphandle/app_handle.hpp"
#include "project_fs/project_fs.hpp"
#include "model/records.hpp"
#include "platform/watcher.hpp"
#include "runtime/runtime.hpp"

namespace pellam::integration::scan {

inline constexpr std::string_view kLogTarget = "desktop_lib::integration::scan";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// ---- registries (one lock each, held for one map operation) ----------------

// Registers an intraoral scan; false when the project already has one.
bool try_register_running_scan(const std::string& project_id, const std::string& device_type);
void remove_running_scan(const std::string& project_id);
bool is_scan_running(const std::string& project_id);
// Replaces any flag left for the id.
void insert_scan_cancel_flag(const std::string& project_id, CancelFlag flag);
void remove_scan_cancel_flag(const std::string& project_id);
// Sets the flag of a registered scan; nothing for an unknown id.
void cancel_scan(const std::string& project_id);

// Scans waiting on a folder. The first to start removes a stale .notify;
// later ones leave it, as it may be the result another scan waits for.
// Returns true when the caller is the only waiter.
bool begin_folder_wait(const std::filesystem::path& folder);
void end_folder_wait(const std::filesystem::path& folder);

// ---- the watch -------------------------------------------------------------

struct ProjectWatch {
  std::unique_ptr<platform::FolderWatcher> watcher;
};
// Watches the folder and starts the forwarding thread, which sends the
// completion path each time .notify is renamed into the folder (and once
// on a kernel queue overflow when .notify is there). With `dir` the open
// folder is watched and looked into, whatever `folder` names meanwhile;
// `folder` then only forms the paths and texts.
std::expected<ProjectWatch, std::string> watch_project_folder(runtime::Sender<std::filesystem::path> completion,
                                                              const std::filesystem::path& folder,
                                                              const std::filesystem::path& completion_path,
                                                              const project_fs::DirHandle* dir = nullptr);
void completion_watch_thread(runtime::Receiver<platform::WatchEvent> events, runtime::Sender<std::filesystem::path> completion,
                             std::filesystem::path completion_path, std::optional<project_fs::DirHandle> dir);

// The scanner's command line (after the program).
std::vector<std::string> scanner_arguments(const model::AuthProjectMsg& msg, const std::string& dental_project_path,
                                           bool intraoral);

std::expected<void, std::string> run_scan(const AppHandlePtr& app, const model::AuthProjectMsg& msg);

namespace detail {
// The wait step between cancel checks (2 s); benchmarks and tests shorten it.
void set_wait_step(runtime::Clock::duration step);
runtime::Clock::duration wait_step();
// The results listed in the claimed completion file `claimed` of the open
// project folder (`folder` is its path, for the results and texts). On any
// failure the file is put back as .notify.refused unless one is there, and
// the error names every refused line; only an accepted file is removed.
std::expected<std::vector<std::string>, std::string> read_results(const project_fs::DirHandle& dir,
                                                                  const std::string& claimed,
                                                                  const std::filesystem::path& folder);
}  // namespace detail

}  // namespace pellam::integration::scan
