// get_tooth_implants_info: the record of one tooth from the first
// .constructionInfo file of the project folder, as compact JSON.
//
// Runs as a page call, on a file that comes from the cloud: the file is
// opened without blocking (a FIFO cannot hold the call for ever), must be a
// regular file of at most 16 MiB, DOCTYPE and entities are refused, and the
// folder is never created. Listing the folder and reading the file are
// marked as a wait, since the folder may be on a share that stalls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "command/bodies.hpp"
#include "settings/settings.hpp"

namespace pellam::implants {

inline constexpr std::uint64_t kMaxFileBytes = 16u * 1024 * 1024;

// The reply for `fdi_code` from the files in `folder`, or one of the texts
// "Cannot read project directory …", "No .constructionInfo file found in …",
// "Failed to read …", "Failed to parse …", "No tooth found for FDI code …".
std::expected<std::string, std::string> tooth_implants_info(const std::string& folder, std::uint32_t fdi_code);

// The JSON reply of the matching tooth in a document's text.
std::expected<std::string, std::string> tooth_from_document(std::string_view document, std::uint32_t fdi_code,
                                                            const std::string& path);

using FolderPathFn = std::function<std::string(const settings::Settings&, const model::Project&,
                                               const std::optional<std::string>& user_company_id)>;

// Fills the get_tooth_implants_info slot; the project folder comes from
// `folder_path` (left empty: the slot stays empty).
void register_implants_commands(command::CommandBodies& bodies, FolderPathFn folder_path);

}  // namespace pellam::implants
