// The dental-project file of a project and running an external program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "project_fs/project_fs.hpp"
#include "model/records.hpp"
#include "settings/settings.hpp"

namespace pellam::command {
struct CommandBodies;
}

namespace pellam::integration {

inline constexpr std::string_view kLogTarget = "desktop_lib::integration";

// The written file's path ("/" separators) and the project folder as the
// check opened it: what the flow does in the folder afterwards goes through
// `folder.dir`, never through the path.
struct DentalProjectFile {
  std::string path;
  project_fs::ProjectFolder folder;
};

// Writes <folder>/<folder name>.dentalProject into the project's folder
// (made when missing). The builder's detail reaches the log only; the caller
// gets "Couldn't create dental project file".
std::expected<DentalProjectFile, std::string> create_dental_project_file(
    const settings::Settings& settings, const model::Project& project,
    const std::optional<std::string>& user_company_id);

// Runs the program with one argument and waits for it; success on exit code 0.
std::expected<void, std::string> run_external_tool(const std::string& program, const std::string& argument);

// Fills scan, design, cancel_scan, open_project_folder and manual_upload_files.
void register_local_tool_commands(command::CommandBodies& bodies);

}  // namespace pellam::integration
