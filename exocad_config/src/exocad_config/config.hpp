// ExocadConfig: the work types of the built-in database resolved against the
// parameter definitions and the material catalogue, plus the material pictures.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exocad_config/records.hpp"

namespace pellam::exocad_config {

struct MaterialCategoryValues {
  std::string category;
  std::vector<std::string> values;
};

struct ResolvedMaterial {
  std::vector<MaterialCategoryValues> categories;
  Material material;  // full copy of the catalogue definition
  std::optional<std::vector<NumericParameter>> numeric_parameters;
  std::optional<std::vector<NumericParameterEnumerative>> enumerative_parameters;
};

struct ResolvedWorkType {
  std::string ShortName;
  std::vector<ResolvedMaterial> materials;
  std::vector<TextualParameter> textual_parameters;
  bool ExcludeInMultiDieMode = false;
  bool AutoConnector = false;
  bool ConnectorPossible = false;
  bool SeparateGingivaScanPossible = false;
  bool RequiresAdvancedModule = false;
  bool ImplantPossible = false;
};

struct ExocadConfig {
  std::vector<ResolvedWorkType> work_types;
  std::unordered_map<std::string, std::string> material_images;  // Name -> Base64Content
};

template <class T>
using ByName = std::unordered_map<std::string_view, const T*>;

void collect_material_images(const std::vector<MaterialImage>& images,
                             std::unordered_map<std::string, std::string>& out);
std::optional<std::vector<NumericParameter>> resolve_numeric_parameters(const WorkType& wt,
                                                                        const ByName<NumericParameter>& defs);
std::optional<std::vector<NumericParameterEnumerative>> resolve_enumerative_parameters(
    const WorkType& wt, const ByName<NumericParameterEnumerative>& defs);
std::vector<TextualParameter> resolve_textual_parameters(const WorkType& wt, const ByName<TextualParameter>& defs);
std::vector<MaterialCategoryValues> flatten_material_parameter_values(const Material& material);

// Resolution of a parsed document (cannot fail).
ExocadConfig resolve_exocad_config(const WorkParameterDB& db);
// Parses and resolves the given document bytes.
std::expected<ExocadConfig, std::string> load_exocad_config(std::span<const unsigned char> document);
// Parses and resolves the built-in document. Only defined when the program
// links the built-in database (target exocad_config_builtin).
std::expected<ExocadConfig, std::string> load_exocad_config();

// Plain scans in list order; the first exact match wins.
const ResolvedWorkType* find_work_type(const ExocadConfig& config, std::string_view name);
const ResolvedMaterial* find_material(const ResolvedWorkType& work_type, std::string_view name);

// Process-wide cell, set once at start-up and read-only afterwards.
// Returns false (and drops the value) when the cell already holds one.
bool set_exocad_config(ExocadConfig config);
// Stops the program with "Exocad config is not initialized!" when unset.
const ExocadConfig& exocad_config();
bool exocad_config_is_set();

// Start-up step for a loaded value: logs "Exocad config error: ..." or stores
// it ("Exocad config set successfully!" / "Exocad config set error"). Returns
// false when the process must end with exit code 1.
bool install_exocad_config(std::expected<ExocadConfig, std::string> loaded);
// Start-up step: load the built-in document and store it in the cell, with the
// start-up log lines. Returns false when the process must end with exit code 1.
bool install_builtin_exocad_config();

}  // namespace pellam::exocad_config
