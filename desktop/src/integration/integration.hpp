// The dental-project file of a project and running an external program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"
#include "settings/settings.hpp"

namespace pellam::command {
struct CommandBodies;
}

namespace pellam::integration {

inline constexpr std::string_view kLogTarget = "desktop_lib::integration";

// Writes <folder>/<folder name>.dentalProject into the project's folder
// (made when missing); the path uses "/" separators. The builder's detail
// reaches the log only; the caller gets "Couldn't create dental project file".
std::expected<std::string, std::string> create_dental_project_file(const settings::Settings& settings,
                                                                   const model::Project& project,
                                                                   const std::optional<std::string>& user_company_id);

// Runs the program with one argument and waits for it; success on exit code 0.
std::expected<void, std::string> run_external_tool(const std::string& program, const std::string& argument);

// Fills scan, design, cancel_scan, open_project_folder and manual_upload_files.
void register_local_tool_commands(command::CommandBodies& bodies);

}  // namespace pellam::integration
