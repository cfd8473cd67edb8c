/*
 * Builds the dental-project record by running each tooth index of each group through the name
 * tables and then through the exocad configuration. build_dental_project fills the header fields
 * and calls build_tooth per index; the first error ends the build and no partial record is
 * returned. build_dental_project_xml writes the file only once the whole record exists.
 */
#include "exocad/dental_project.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "exocad/names.hpp"
#include "exocad_config/config.hpp"
#include "util/paths.hpp"

namespace pellam::exocad {
namespace {

using Fail = std::unexpected<std::string>;

// These teeth still need a known work type and material, but take one fixed parameter instead of
// the material's own and skip the implant fields.
bool is_plain_tooth(std::string_view reconstruction) {
  return reconstruction == "HealthyTooth" || reconstruction == "MissingTooth" || reconstruction == "Antagonist";
}

// Resolves in dependent steps: the indication gives the reconstruction, that gives the work type,
// and the material is looked up within that work type. project.project_type must be set, because
// it is dereferenced unchecked here; build_dental_project tests it first.
std::expected<pellam::exocad_config::Tooth, std::string> build_tooth(const model::Project& project, const model::Teeth& group,
                                                        std::uint32_t index, const std::set<std::uint32_t>& mesial,
                                                        const pellam::exocad_config::ExocadConfig& config) {
  // The FDI number goes into the record and the error texts; the zero-based index is still what
  // the mesial set is keyed by.
  const std::uint32_t n = fdi_number(index);
  if (!group.indication) return Fail("Error: Empty tooth indication!");
  const std::string& indication = *group.indication;
  const auto reconstruction = reconstruction_type_name(indication);
  if (!reconstruction)
    return Fail(fmt::format("Error creating reconstruction type entry for tooth {}: [Unknown {}]", n, indication));
  const auto preparation = preparation_type_name(indication);
  if (!preparation)
    return Fail(fmt::format("Error creating preparation type entry for tooth {}: [Unknown {}]", n, indication));

  std::optional<std::string> material_text;
  // For an SLM framework the material follows from the design type and finish, and the group's own
  // material is ignored.
  if (const auto* slm = std::get_if<model::SlmFramework>(&*project.project_type)) {
    if (auto m = slm_material_name(*reconstruction, slm->design_type, slm->finish)) material_text = std::string(*m);
  } else {
    material_text = group.material;
  }
  // Catches a missing material only; an unknown text passes here and fails at exocad_material_name
  // below.
  if (!material_text) return Fail(fmt::format("Error: Tooth({}) empty material name!", n));

  const auto* work_type = pellam::exocad_config::find_work_type(config, *reconstruction);
  if (!work_type) return Fail(fmt::format("Error: Invalid tooth({}) reconstruction type: {}", n, *reconstruction));
  const auto identifier = exocad_material_name(*material_text);
  if (!identifier)
    return Fail(fmt::format("Error creating workparams material name for tooth {}: [Unknown {}]", n, *material_text));
  const auto* material = pellam::exocad_config::find_material(*work_type, *identifier);
  if (!material) return Fail(fmt::format("Error: Invalid tooth({}) material name: {}", n, *material_text));

  pellam::exocad_config::Tooth t;
  t.Number = n;
  t.ReconstructionType = std::string(*reconstruction);
  t.MesialConnector = mesial.contains(index);
  // MaterialName keeps the project's wording and Material the identifier, for example "Norvik
  // Titan" and "TI".
  t.MaterialName = *material_text;
  t.Material = std::string(*identifier);
  t.AdditionalDesignSteps = group.additional_design_steps;
  t.PreparationType = std::string(*preparation);
  const std::string scans = group.additional_scans.value_or("");
  t.SeparateGingivaScan = scans == "extraGingivaScan";
  t.SituScan = scans == "preOpModel";
  t.Color = group.shade;

  // Must come before the numeric_parameters check, so that a plain tooth whose material has no
  // such list still succeeds.
  if (is_plain_tooth(*reconstruction)) {
    t.Parameters.push_back({"VirtualExtractionOrCopyInWizardMode", 0, 0.0f, 0.0f, 0.0f});
    return t;
  }
  // Only an absent list is an error; a list that is present but empty gives a tooth without
  // parameters.
  if (!material->numeric_parameters)
    return Fail(fmt::format("Error: Empty tooth({}) material parameters: {}", n, *material_text));
  for (const auto& p : *material->numeric_parameters)
    t.Parameters.push_back({p.ShortName, p.DefaultValue, p.MinValue, p.MaxValue, p.StepSize});

  // An unset implant basis matches no case in abutment_type_name and so gives "None" with no
  // abutment scan.
  const auto abutment = abutment_type_name(group.implant_based.value_or(""), scans);
  t.ImplantType = std::string(abutment.implant_type);
  t.ScanAbutmentScan = abutment.scan_abutment;
  // Exact match: "CustomAbutmentManual" does not enter, so its abutment material and colour are
  // not filled in.
  if (abutment.implant_type == "CustomAbutment") {
    auto m = abutment_material_name(group.abutment_material.value_or(""));
    if (!m) return Fail(fmt::format("Error creating abutment material entry for tooth {}: [{}]", n, m.error()));
    t.MaterialAbutment = std::string(*m);
    t.ColorAbutment = group.abutment_color.value_or("");
  }
  return t;
}

}  // namespace

std::expected<pellam::exocad_config::DentalProject, std::string> build_dental_project(const model::Project& project,
                                                                         const std::string& folder_name) {
  const auto& config = pellam::exocad_config::exocad_config();
  const auto mesial = mesial_connector_teeth(project.bridges);
  // Has to precede antagonist_type and build_tooth, which both dereference the project type.
  if (!project.project_type) return Fail("Error: no project type");

  pellam::exocad_config::DentalProject d;
  d.DateTime = util::format_epoch_millis(project.created_at);
  d.TrayNo = 1;
  d.WorkParamsSHA = project.id;
  d.ProjectId = project.id;
  d.Practice.PracticeName = project.creator_id;
  d.Patient.PatientName = project.case_number;
  d.Patient.PatientFirstName = folder_name;
  d.AntagonistType = std::string(antagonist_type(*project.project_type, project.teeth));
  d.ModelType = "Segmented";
  // Teeth keep the order of the groups and of the indexes in them. An index listed in two groups
  // yields two records.
  for (const auto& group : project.teeth)
    for (const std::uint32_t index : group.idxs) {
      auto tooth = build_tooth(project, group, index, mesial, config);
      if (!tooth) return Fail(tooth.error());
      d.Teeth.push_back(std::move(*tooth));
    }
  return d;
}

std::expected<std::filesystem::path, std::string> build_dental_project_xml(model::Project project,
                                                                           std::filesystem::path path,
                                                                           const std::string& folder_name, int dirfd) {
  // Built before the folder is checked, so a project error is reported ahead of a folder error.
  auto record = build_dental_project(project, folder_name);
  if (!record) return Fail(record.error());
  // What writing into an entry that is no folder answers.
  if (dirfd < 0)
    return Fail(fmt::format("Error in writing xml string: File error: {} (os error {})", std::strerror(ENOTDIR),
                            ENOTDIR));
  // Only the file name of the path is used, relative to dirfd; the full path just goes back to the
  // caller.
  if (auto w = pellam::exocad_config::write_dental_project_at(*record, dirfd, path.filename().native()); !w)
    return Fail(w.error());
  return path;
}

}  // namespace pellam::exocad
