/*
 * Ensures the project's folder exists and has the dental-project file built in it, named after the
 * folder. The opened folder moves to the caller with the path, so the scan and design flows go on
 * with the same handle.
 */
#include "exocad/dental_project.hpp"
#include "project_fs/project_fs.hpp"
#include "integration/integration.hpp"
#include "log/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace pellam::integration {

std::expected<DentalProjectFile, std::string> create_dental_project_file(const settings::Settings& settings,
                                                                         const model::Project& project,
                                                                         const std::optional<std::string>& company) {
  auto folder = project_fs::ensure_project_folder(settings, project, company);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = folder->path.filename().native();
  // The name serves as file stem and as builder argument, so an empty one must stop here.
  if (name.empty() || !util::is_valid_utf8(name)) return std::unexpected(std::string("Invalid project filename!"));
  std::string path = util::join_path_with_forward_slashes(folder->path, name + ".dentalProject").native();
  log::debug(kLogTarget, "dental project file path: {}", path);
  // The descriptor is only lent and stays owned by folder; -1 is passed when there is no open
  // handle.
  auto built = exocad::build_dental_project_xml(project, path, name, folder->dir ? folder->dir->fd() : -1);
  if (!built) {
    log::error(kLogTarget, "Error creating dental project file: {}", built.error());
    return std::unexpected(std::string("Couldn't create dental project file"));
  }
  return DentalProjectFile{std::move(path), std::move(*folder)};
}

}  // namespace pellam::integration
