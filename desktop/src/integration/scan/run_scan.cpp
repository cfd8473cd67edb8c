#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "fs/fs.hpp"
#include "fs/unicode.hpp"
#include "integration/integration.hpp"
#include "integration/scan/scan.hpp"
#include "log/log.hpp"
#include "offline_sql/db.hpp"
#include "offline_sql/sync_queue.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"
#include "sync/transfer.hpp"
#include "util/paths.hpp"

namespace pellam::integration::scan {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int32_t kScanned = 3;

std::atomic<rt::Clock::rep> g_wait_step{std::chrono::duration_cast<rt::Clock::duration>(std::chrono::seconds(2)).count()};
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

stdfs::path refused_completion_path(const stdfs::path& completion) {
  return completion.parent_path() / (completion.filename().native() + ".refused");
}

// Takes the completion file for this scan alone; none when another scan of
// the folder took it first.
std::expected<std::optional<stdfs::path>, std::string> claim(const stdfs::path& completion) {
  const stdfs::path claimed =
      completion.parent_path() / (".notify." + std::to_string(::getpid()) + "." + std::to_string(++g_claims));
  if (::rename(completion.c_str(), claimed.c_str()) == 0) return claimed;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected("Failed to open file: " + platform::os_error_text(errno));
}

// A refused completion file goes back under a name no watcher takes: as
// .notify it would complete another scan waiting on the folder, with a list
// that was not its own. The next scan of the project clears it; one already
// there stays, and this one under its claimed name.
void put_back(const stdfs::path& claimed, const stdfs::path& completion) {
  const stdfs::path refused = refused_completion_path(completion);
  auto r = project_fs::rename_no_replace(AT_FDCWD, claimed.c_str(), AT_FDCWD, refused.c_str());
  if (!r)
    log::warn(kLogTarget, "Completion file kept as {}: {}", project_fs::debug_path(claimed),
              platform::os_error_text(r.error()));
}

}  // namespace

namespace detail {
// The result paths: relative lines are taken against the project folder,
// and every result must be a regular file. A line holding NUL names no file:
// the check would see only the part before it, the upload the whole line.
// The claimed file is removed only once its whole list is accepted.
std::expected<std::vector<std::string>, std::string> read_results(const stdfs::path& claimed,
                                                                  const stdfs::path& completion,
                                                                  const stdfs::path& folder) {
  auto lines = project_fs::read_path_list(claimed);
  if (!lines) {
    put_back(claimed, completion);
    return std::unexpected(lines.error());
  }
  std::vector<std::string> out, refused;
  for (auto& line : *lines) {
    stdfs::path p = line;
    if (p.is_relative()) p = util::join_path_with_forward_slashes(folder, std::string_view(line));
    struct stat st {};
    if (line.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      refused.push_back(project_fs::debug_path(p));
    else
      out.push_back(p.native());
  }
  if (!refused.empty()) {
    put_back(claimed, completion);
    std::string text = "Scan result is not a regular file: ";
    for (std::size_t i = 0; i < refused.size(); ++i) text += (i ? ", " : "") + refused[i];
    return std::unexpected(std::move(text));
  }
  (void)project_fs::remove_file_if_exists(claimed);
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
    if (auto r = sync::upload_files(app, msg.token, msg.project, paths, std::nullopt, kScanned); !r)
      return std::unexpected(r.error());
  }
  app->emit("project_synced", id);
  log::info(kLogTarget, "Scan completed successfully for project: {}", id);
  return {};
}

}  // namespace

namespace detail {
void set_wait_step(rt::Clock::duration step) { g_wait_step = step.count(); }
rt::Clock::duration wait_step() { return rt::Clock::duration(g_wait_step.load()); }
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
  const stdfs::path folder = stdfs::path(*file).parent_path();
  if (folder.empty()) return std::unexpected(std::string("Dental project does not have parent directory!"));

  const stdfs::path completion = util::join_path_with_forward_slashes(folder, ".notify");
  end.waiting_folder = folder;
  if (begin_folder_wait(folder)) {
    if (auto r = project_fs::remove_file_if_exists(completion); !r) return std::unexpected(r.error());
    (void)project_fs::remove_file_if_exists(refused_completion_path(completion));
  }

  auto [done_tx, done_rx] = rt::bounded_channel<stdfs::path>(64);
  auto watch = watch_project_folder(std::move(done_tx), folder, completion);
  if (!watch) return std::unexpected(watch.error());

  const auto args = scanner_arguments(msg, *file, intraoral);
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
      if (got.error() == rt::RecvTimeoutError::Closed)
        return std::unexpected(std::string("File watcher stopped unexpectedly"));
      if (cancel->load()) {
        log::info(kLogTarget, "Scan cancelled for project: {}", id);
        return std::unexpected(std::string("Scan was cancelled"));
      }
      continue;
    }
    auto claimed = claim(*got);
    if (!claimed) return std::unexpected(claimed.error());
    if (!*claimed) continue;  // another scan of this folder took it
    auto read = detail::read_results(**claimed, completion, folder);
    if (!read) return std::unexpected(read.error());
    results = std::move(*read);
    break;
  }
  watch->watcher.reset();
  done_rx.close();
  return deliver(app, msg, results);
}

}  // namespace pellam::integration::scan
