#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "project_fs/project_fs.hpp"
#include "project_fs/unicode.hpp"
#include "integration/integration.hpp"
#include "integration/scan/scan.hpp"
#include "log/log.hpp"
#include "offline/db.hpp"
#include "offline/sync_queue.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"
#include "transfer/transfer.hpp"
#include "util/paths.hpp"

namespace pellam::integration::scan {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int32_t kScanned = 3;

std::atomic<runtime::Clock::rep> g_wait_step{std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::seconds(2)).count()};
std::atomic<unsigned> g_claims{0};

std::string debug_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += project_fs::debug_path(args[i]);
  }
  return out + "]";
}

std::string join_blanks(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

std::string debug_bool(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

// Runs the end steps of the flow on every way out.
struct ScanEnd {
  std::string project_id;
  bool intraoral = false;
  std::optional<stdfs::path> waiting_folder;
  ~ScanEnd() {
    if (waiting_folder) end_folder_wait(*waiting_folder);
    if (intraoral) {
      remove_running_scan(project_id);
      remove_scan_cancel_flag(project_id);
    }
  }
};

constexpr std::string_view kCompletion = ".notify";
constexpr std::string_view kRefused = ".notify.refused";

// Takes the completion file for this scan alone, inside the open folder;
// none when another scan of the folder took it first.
std::expected<std::optional<std::string>, std::string> claim(const project_fs::DirHandle& dir) {
  std::string claimed = ".notify." + std::to_string(::getpid()) + "." + std::to_string(++g_claims);
  if (::renameat(dir.fd(), kCompletion.data(), dir.fd(), claimed.c_str()) == 0) return claimed;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected("Failed to open file: " + platform::os_error_text(errno));
}

// A refused completion file goes back under a name no watcher takes: as
// .notify it would complete another scan waiting on the folder, with a list
// that was not its own. The next scan of the project clears it; one already
// there stays, and this one under its claimed name.
void put_back(const project_fs::DirHandle& dir, const std::string& claimed, const stdfs::path& folder) {
  auto r = project_fs::rename_no_replace(dir.fd(), claimed.c_str(), dir.fd(), kRefused.data());
  if (!r)
    log::warn(kLogTarget, "Completion file kept as {}: {}",
              project_fs::debug_path(util::join_path_with_forward_slashes(folder, std::string_view(claimed))),
              platform::os_error_text(r.error()));
}

}  // namespace

namespace detail {
// The result paths: relative lines are taken against the project folder,
// and every result must be a regular file. A line holding NUL names no file:
// the check would see only the part before it, the upload the whole line.
// The claimed file is removed only once its whole list is accepted.
std::expected<std::vector<std::string>, std::string> read_results(const project_fs::DirHandle& dir,
                                                                  const std::string& claimed,
                                                                  const stdfs::path& folder) {
  auto lines = project_fs::read_path_list_at(dir, claimed);
  if (!lines) {
    put_back(dir, claimed, folder);
    return std::unexpected(lines.error());
  }
  std::vector<std::string> out, refused;
  for (auto& line : *lines) {
    const bool relative = stdfs::path(line).is_relative();
    const stdfs::path p = relative ? util::join_path_with_forward_slashes(folder, std::string_view(line)) : stdfs::path(line);
    // A relative line is looked up in the open folder itself.
    struct stat st {};
    const bool regular = line.find('\0') == std::string::npos &&
                         ::fstatat(relative ? dir.fd() : AT_FDCWD, line.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    if (regular)
      out.push_back(p.native());
    else
      refused.push_back(project_fs::debug_path(p));
  }
  if (!refused.empty()) {
    put_back(dir, claimed, folder);
    std::string text = "Scan result is not a regular file: ";
    for (std::size_t i = 0; i < refused.size(); ++i) text += (i ? ", " : "") + refused[i];
    return std::unexpected(std::move(text));
  }
  (void)project_fs::remove_file_if_exists_at(dir, claimed);
  return out;
}
}  // namespace detail

namespace {

std::expected<void, std::string> deliver(const AppHandlePtr& app, const model::AuthProjectMsg& msg,
                                         const std::vector<std::string>& results) {
  const auto& id = msg.project.id;
  log::debug(kLogTarget, "Checking online status before upload: {}", debug_bool(msg.isOnline));
  if (msg.isOnline == false) {
    auto pool = app->try_state<offline::DbPool>();
    if (!pool) return std::unexpected(std::string("Offline store is not open"));
    // The state and the queued files are written together, or neither.
    if (auto r = offline::enqueue_upload_scan_files(*pool, id, results, kScanned); !r)
      return std::unexpected(r.error());
  } else {
    std::vector<stdfs::path> paths(results.begin(), results.end());
    if (auto r = transfer::upload_files(app, msg.token, msg.project, paths, std::nullopt, kScanned); !r)
      return std::unexpected(r.error());
  }
  app->emit("project_synced", id);
  log::info(kLogTarget, "Scan completed successfully for project: {}", id);
  return {};
}

}  // namespace

namespace detail {
void set_wait_step(runtime::Clock::duration step) { g_wait_step = step.count(); }
runtime::Clock::duration wait_step() { return runtime::Clock::duration(g_wait_step.load()); }
}  // namespace detail

std::vector<std::string> scanner_arguments(const model::AuthProjectMsg& msg, const std::string& dental_project_path,
                                           bool intraoral) {
  std::vector<std::string> args = {"--cloud", dental_project_path};
  if (msg.color) args.push_back("--project-color=" + *msg.color);
  if (!intraoral) return args;
  const auto& p = msg.project;
  const std::string title =
      msg.scannerDisplay == "case_name" ? p.case_name : p.patient_first_name + " " + p.patient_last_name;
  args.push_back("--project-title=" + title);
  if (msg.deviceAddress) args.push_back("--device=" + *msg.deviceAddress);
  if (p.project_type)
    if (const auto* pro = std::get_if<model::Prosthetic>(&*p.project_type)) {
      if (pro->model_type == 3) args.push_back("--case-mode=mouth");
      if (pro->model_type == 4) args.push_back("--case-mode=stone");
    }
  return args;
}

std::expected<void, std::string> run_scan(const AppHandlePtr& app, const model::AuthProjectMsg& msg) {
  const std::string& id = msg.project.id;
  const std::string device_type = project_fs::detail::to_upper(msg.deviceType.value_or(""));
  const bool intraoral = device_type == "INTRAORAL";
  if (intraoral && !try_register_running_scan(id, device_type))
    return std::unexpected(std::string("Scan already in progress for this project"));
  ScanEnd end{id, intraoral, std::nullopt};

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (intraoral) insert_scan_cancel_flag(id, cancel);
  const auto settings = settings::get_settings_or_default();

  auto file = create_dental_project_file(settings, msg.project, msg.userCompanyId);
  if (!file) return std::unexpected(file.error());
  const stdfs::path folder = stdfs::path(file->path).parent_path();
  if (folder.empty()) return std::unexpected(std::string("Dental project does not have parent directory!"));
  // Written, so the folder is open: from here on only through it.
  const project_fs::DirHandle& dir = *file->folder.dir;

  const stdfs::path completion = util::join_path_with_forward_slashes(folder, kCompletion);
  end.waiting_folder = folder;
  if (begin_folder_wait(folder)) {
    if (auto r = project_fs::remove_file_if_exists_at(dir, std::string(kCompletion)); !r)
      return std::unexpected(r.error());
    (void)project_fs::remove_file_if_exists_at(dir, std::string(kRefused));
  }

  auto [done_tx, done_rx] = runtime::bounded_channel<stdfs::path>(64);
  auto watch = watch_project_folder(std::move(done_tx), folder, completion, &dir);
  if (!watch) return std::unexpected(watch.error());

  const auto args = scanner_arguments(msg, file->path, intraoral);
  const std::string& program = intraoral ? settings.ioscannerAppPath : settings.scannerAppPath;
  const stdfs::path program_path = program;
  if (program.empty() || program_path == program_path.root_path())
    return std::unexpected("Application has no parent directory: " + program);
  if (intraoral)
    log::info(kLogTarget, "Launching intraoral scanner via launcher: {} with parameters {}", program, debug_args(args));
  else
    log::debug(kLogTarget, "Launching desktop scanner: {} {}", program, join_blanks(args));
  if (auto r = platform::spawn_detached(program_path, args, program_path.parent_path()); !r)
    return std::unexpected((intraoral ? "Failed to spawn scanner launcher: " : "Failed to spawn scanner: ") + r.error());

  std::vector<std::string> results;
  for (;;) {
    auto got = done_rx.recv_for(detail::wait_step());
    if (!got) {
      if (got.error() == runtime::RecvTimeoutError::Closed)
        return std::unexpected(std::string("File watcher stopped unexpectedly"));
      if (cancel->load()) {
        log::info(kLogTarget, "Scan cancelled for project: {}", id);
        return std::unexpected(std::string("Scan was cancelled"));
      }
      // The kernel ends the watch of a removed folder only once no one holds
      // it open, and this flow does: the folder's own link count tells.
      if (struct stat st {}; ::fstat(dir.fd(), &st) == 0 && st.st_nlink == 0)
        return std::unexpected(std::string("File watcher stopped unexpectedly"));
      continue;
    }
    auto claimed = claim(dir);
    if (!claimed) return std::unexpected(claimed.error());
    if (!*claimed) continue;  // another scan of this folder took it
    auto read = detail::read_results(dir, **claimed, folder);
    if (!read) return std::unexpected(read.error());
    results = std::move(*read);
    break;
  }
  watch->watcher.reset();
  done_rx.close();
  return deliver(app, msg, results);
}

}  // namespace pellam::integration::scan
