/*
 * Takes one project through a design: claim it, write the dental-project file, download its files
 * when online, run the CAD program to its end, then collect the results and upload or enqueue them
 * with state 4. The order matters, since results are listed only after the program has ended and a
 * pause has passed. A failing step returns its text at once, and the claim's destructor frees the
 * project on each way out. The set of running designs is shared by all calls in the process.
 */
#include "integration/design/design.hpp"

#include <mutex>
#include <unordered_set>

#include "project_fs/project_fs.hpp"
#include "project_fs/unicode.hpp"
#include "integration/integration.hpp"
#include "log/log.hpp"
#include "offline/db.hpp"
#include "offline/sync_queue.hpp"
#include "settings/settings.hpp"
#include "transfer/transfer.hpp"

namespace pellam::integration::design {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int32_t kDesigned = 4;

// Held as a bare tick count so that it fits an atomic; set_pause and design convert from and to a
// duration.
std::atomic<runtime::Clock::rep> g_pause{std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::seconds(2)).count()};

// Projects whose CAD program is open: a second design would rewrite the
// dental-project file under it.
struct RunningDesigns {
  std::mutex mu;
  std::unordered_set<std::string> ids;
};
RunningDesigns& running_designs() {
  static RunningDesigns r;
  return r;
}

// Holds a project id in the shared set for as long as the object lives. insert().second is false
// when the id is already there; held then stays false and the destructor leaves the entry alone,
// as it belongs to the design still running.
struct DesignClaim {
  std::string id;
  bool held = false;
  explicit DesignClaim(std::string project_id) : id(std::move(project_id)) {
    auto& r = running_designs();
    std::lock_guard lk(r.mu);
    held = r.ids.insert(id).second;
  }
  ~DesignClaim() {
    if (!held) return;
    auto& r = running_designs();
    std::lock_guard lk(r.mu);
    r.ids.erase(id);
  }
};

// Dereferences project_type, so it may be called only after design has checked that one is set.
bool is_slm(const model::Project& p) { return std::holds_alternative<model::SlmFramework>(*p.project_type); }

bool is_partial_framework_result(const stdfs::path& p) {
  // extension() includes the dot, and substr(1) on an empty string would throw, hence the test for
  // empty. "upper_partialframework_cad.STL" matches: the extension is lowered to "stl", while the
  // stem is compared as it stands.
  const std::string ext = project_fs::detail::to_lower(p.extension().native().empty() ? "" : p.extension().native().substr(1));
  return p.stem().native().ends_with("partialframework_cad") && (ext == "ply" || ext == "stl");
}

}  // namespace

namespace detail {
void set_pause(runtime::Clock::duration pause) { g_pause = pause.count(); }
}  // namespace detail

std::expected<void, std::string> design(const AppHandlePtr& app, const model::AuthProjectMsg& msg) {
  const auto& project = msg.project;
  const std::string& id = project.id;
  if (!project.project_type) return std::unexpected(std::string("Error: no project type"));
  // Lives until the function returns, so the project stays claimed through the CAD run and the
  // delivery of the results.
  DesignClaim claim(id);
  if (!claim.held) return std::unexpected(std::string("Design already in progress for this project"));
  // Only an explicit false means offline; a missing value counts as online.
  const bool online = msg.isOnline != false;
  const auto settings = settings::get_settings_or_default();

  auto file = create_dental_project_file(settings, project, msg.userCompanyId);
  if (!file) return std::unexpected(file.error());
  // The folder is worked out once: hours of CAD work later, a changed
  // projectsPath or the date must not move where the results are looked for.
  const stdfs::path folder = stdfs::path(file->path).parent_path();
  if (folder.empty()) return std::unexpected(std::string("Dental project does not have parent directory!"));
  // Written, so the folder is open: the results are listed through it.
  const project_fs::DirHandle& dir = *file->folder.dir;

  if (online) {
    if (auto r = transfer::download_files(msg.token, folder, project, msg.userCompanyId, msg.userRole); !r) {
      log::error(kLogTarget, "{}", r.error());
      return std::unexpected(r.error());
    }
  } else {
    log::debug(kLogTarget, "📴 Offline mode: skipping file download");
  }

  if (!msg.appType) return std::unexpected(std::string("Dental project does not have app_type!"));
  std::string program;
  if (*msg.appType == "dental_cad_app")
    program = settings.dentalCadAppPath;
  else if (*msg.appType == "partial_cad_app")
    program = settings.partialCadAppPath;
  else
    return std::unexpected(std::string("Unknown app_type provided!"));

  // Blocks until the user closes the program. An unsuccessful exit ends the flow here, and no
  // results are collected.
  if (auto r = run_external_tool(program, file->path); !r) {
    log::error(kLogTarget, "Error in exiting: {}", program);
    return std::unexpected(r.error());
  }
  runtime::sleep_for(runtime::Clock::duration(g_pause.load()));

  // SLM projects leave out dentalcad and constructioninfo files.
  const std::vector<std::string> exts =
      is_slm(project) ? std::vector<std::string>{"ply", "stl", "dentalproject"}
                      : std::vector<std::string>{"ply", "stl", "dentalcad", "dentalproject", "constructioninfo"};
  const auto files = project_fs::collect_project_files_in(dir, folder, project, exts);
  if (is_slm(project)) {
    bool found = false;
    for (const auto& f : files) found = found || is_partial_framework_result(f);
    if (!found) {
      log::error(kLogTarget, "SLM project needs partialframework_cad file!");
      return std::unexpected(std::string("SLM project needs partialframework_cad file!"));
    }
  }
  // Only reached with an empty list by other projects: for an SLM project the check above has
  // already failed.
  if (files.empty()) return std::unexpected("There is not any upload files from " + program + " !");
  log::debug(kLogTarget, "uploading files: {}", project_fs::debug_path_list(files));

  if (online) {
    std::vector<stdfs::path> paths(files.begin(), files.end());
    // The nullopt is the cancel token: this upload cannot be cancelled.
    if (auto r = transfer::upload_files(app, msg.token, project, paths, std::nullopt, kDesigned); !r)
      return std::unexpected(r.error());
  } else {
    log::debug(kLogTarget, "📴 Offline mode: updating local project state and enqueueing design files");
    auto pool = app->try_state<offline::DbPool>();
    if (!pool) return std::unexpected(std::string("Offline store is not open"));
    if (auto r = offline::enqueue_upload_design_files(*pool, id, files, kDesigned); !r)
      return std::unexpected(r.error());
    log::info(kLogTarget, "✅ Offline: Updated project {} state to Designed, {} files enqueued for sync", id,
              files.size());
  }
  // Sent after an upload and after an offline enqueue alike, but never when a step failed.
  app->emit("project_synced", id);
  return {};
}

}  // namespace pellam::integration::design
