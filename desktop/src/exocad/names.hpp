// The fixed translation from the page's terms (tooth indices, indication and
// material texts, project type payloads) to the dental CAD's names. Text
// lookups are exact: case-sensitive, no trimming.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/records.hpp"

namespace pellam::exocad {

// FDI number of a tooth index (0-15 upper jaw 18..11 21..28, 16-31 lower jaw
// 38..31 41..48); 0 from 32 up.
std::uint32_t fdi_number(std::uint32_t index);
// Tooth indices whose MesialConnector is set by the project's bridges.
std::set<std::uint32_t> mesial_connector_teeth(const std::vector<std::uint32_t>& bridges);

std::optional<std::string_view> reconstruction_type_name(std::string_view indication);
std::optional<std::string_view> preparation_type_name(std::string_view indication);
std::optional<std::string_view> exocad_material_name(std::string_view material);
std::optional<std::string_view> slm_material_name(std::string_view reconstruction_type, std::int32_t design_type,
                                                  std::int32_t finish);
std::string_view antagonist_type(const model::ProjectType& type, const std::vector<model::Teeth>& teeth);
std::string_view articulator_name(std::optional<std::int32_t> value);

struct AbutmentType {
  std::string_view implant_type;
  bool scan_abutment = false;
};
AbutmentType abutment_type_name(std::string_view implant_based, std::string_view additional_scans);
// The MaterialAbutment text, or the failure "Unknown " + input.
std::expected<std::string_view, std::string> abutment_material_name(std::string_view abutment_material);

}  // namespace pellam::exocad
