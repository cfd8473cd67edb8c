// Turns a project into the dental-project record the CAD opens and writes it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "exocad_config/dental_project.hpp"
#include "model/records.hpp"

namespace pellam::exocad {

// The record of the project (reads the process-wide exocad configuration).
// Fails at the first tooth that does not resolve, with its text.
std::expected<pellam::exocad_config::DentalProject, std::string> build_dental_project(const model::Project& project,
                                                                         const std::string& folder_name);
// Builds the record and writes it as the file name of `path` into the
// folder open as `dirfd` (-1 when the folder's name holds no folder), never
// through its path; nothing is written on failure.
std::expected<std::filesystem::path, std::string> build_dental_project_xml(model::Project project,
                                                                           std::filesystem::path path,
                                                                           const std::string& folder_name, int dirfd);

}  // namespace pellam::exocad
