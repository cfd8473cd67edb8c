/*
 * Turns a DentalProject into XML text and saves it, either to a path or to a name under a
 * directory descriptor. The element writers append to one shared XmlWriter in a fixed order and
 * stop at the first failure, which travels up as a message. Once the tree is written, the buffer
 * is checked as UTF-8 and replaced characters are logged before the text is taken out. Both public
 * save functions go through the same helper and differ only in the save step, so nothing is saved
 * unless the whole document was built.
 */
#include "exocad_config/dental_project.hpp"

#include "exocad_config/xml_writer.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace pellam::exocad_config {

namespace {

constexpr std::string_view kLogTarget = "exocad_config::dental_project";

using Result = std::expected<void, std::string>;

// Adds the common prefix to a writer error. It belongs on the innermost failure only, so results
// that have already passed through here are returned unchanged.
Result element_error(const std::string& e) { return std::unexpected("Error in parsing object: " + e); }

// Returns from the enclosing function on failure, so it fits only functions that return Result.
// The do/while makes it one statement that takes a semicolon, and r_ stays local to each use.
#define TRY_WRITE(expr)                                \
  do {                                                 \
    if (auto r_ = (expr); !r_) return element_error(r_.error()); \
  } while (0)

// An absent value succeeds and writes no element at all, not an empty one. The attributes are
// dropped with it.
template <class V>
Result opt(XmlWriter& w, std::string_view name, const std::optional<V>& v, const AttributeMap& attrs = {}) {
  if (!v) return {};
  return write_text_element(w, name, *v, attrs);
}

// An empty list still produces the Parameters element, because the start and end tags are written
// outside the loop.
Result write_parameters(XmlWriter& w, const Parameters& params) {
  w.start_tag("Parameters");
  for (const Parameter& p : params) {
    w.start_tag("Parameter");
    TRY_WRITE(write_text_element(w, "Type", p.Type));
    TRY_WRITE(write_text_element(w, "Value", p.Value));
    TRY_WRITE(opt(w, "MinValue", p.MinValue));
    TRY_WRITE(opt(w, "MaxValue", p.MaxValue));
    TRY_WRITE(opt(w, "StepSize", p.StepSize));
    TRY_WRITE(write_end_tag(w, "Parameter"));
  }
  TRY_WRITE(write_end_tag(w, "Parameters"));
  return {};
}

Result write_teeth(XmlWriter& w, const Teeth& teeth) {
  // These attributes name the element that a value depends on: MaterialAbutment and
  // ScanAbutmentScan refer to ImplantType, and ColorAbutment refers to MaterialAbutment.
  const AttributeMap implant_ref{{"ParentParamRef", "ImplantType"}};
  const AttributeMap abutment_ref{{"ParentParamRef", "MaterialAbutment"}};
  w.start_tag("Teeth");
  for (const Tooth& t : teeth) {
    w.start_tag("Tooth");
    TRY_WRITE(write_text_element(w, "Number", t.Number));
    TRY_WRITE(write_text_element(w, "ReconstructionType", t.ReconstructionType));
    TRY_WRITE(opt(w, "MesialConnector", t.MesialConnector));
    // The nested writer has already prefixed its error. TRY_WRITE here would give "Error in
    // parsing object: Error in parsing object: ...", so the result is passed on as it is.
    if (auto r = write_parameters(w, t.Parameters); !r) return r;
    TRY_WRITE(write_text_element(w, "MaterialName", t.MaterialName));
    TRY_WRITE(write_text_element(w, "Material", t.Material));
    TRY_WRITE(opt(w, "ImplantType", t.ImplantType));
    TRY_WRITE(opt(w, "MaterialAbutment", t.MaterialAbutment, implant_ref));
    TRY_WRITE(opt(w, "ScanAbutmentScan", t.ScanAbutmentScan, implant_ref));
    TRY_WRITE(opt(w, "ColorAbutment", t.ColorAbutment, abutment_ref));
    TRY_WRITE(opt(w, "AdditionalDesignSteps", t.AdditionalDesignSteps));
    TRY_WRITE(write_text_element(w, "PreparationType", t.PreparationType));
    TRY_WRITE(opt(w, "SeparateGingivaScan", t.SeparateGingivaScan));
    TRY_WRITE(opt(w, "SituScan", t.SituScan));
    TRY_WRITE(opt(w, "Color", t.Color));
    TRY_WRITE(write_end_tag(w, "Tooth"));
  }
  TRY_WRITE(write_end_tag(w, "Teeth"));
  return {};
}

Result write_practice(XmlWriter& w, const Practice& p) {
  w.start_tag("Practice");
  TRY_WRITE(opt(w, "PracticeId", p.PracticeId));
  TRY_WRITE(write_text_element(w, "PracticeName", p.PracticeName));
  TRY_WRITE(write_end_tag(w, "Practice"));
  return {};
}

Result write_patient(XmlWriter& w, const Patient& p) {
  w.start_tag("Patient");
  TRY_WRITE(opt(w, "PatientId", p.PatientId));
  TRY_WRITE(write_text_element(w, "PatientName", p.PatientName));
  TRY_WRITE(opt(w, "PatientFirstName", p.PatientFirstName));
  TRY_WRITE(write_end_tag(w, "Patient"));
  return {};
}

Result write_treatment(XmlWriter& w, const DentalProject& d) {
  w.start_tag("Treatment");
  TRY_WRITE(write_text_element(w, "DateTime", d.DateTime));
  TRY_WRITE(write_text_element(w, "TrayNo", d.TrayNo));
  TRY_WRITE(write_text_element(w, "Notes", d.Notes));
  TRY_WRITE(write_text_element(w, "WorkParamsSHA", d.WorkParamsSHA));
  TRY_WRITE(write_text_element(w, "WorkParamsSignature", d.WorkParamsSignature));
  TRY_WRITE(write_text_element(w, "WorkParams", d.WorkParams));
  TRY_WRITE(write_text_element(w, "ProjectGUID", d.ProjectGUID));
  TRY_WRITE(write_text_element(w, "ProjectUniqueId", d.ProjectUniqueId));
  TRY_WRITE(opt(w, "ProjectId", d.ProjectId));
  // Returned directly for the same reason as in write_teeth, as are the practice and patient
  // results below.
  if (auto r = write_teeth(w, d.Teeth); !r) return r;
  TRY_WRITE(write_text_element(w, "LoggedInUserHashWhoCreatedTheCase", d.LoggedInUserHashWhoCreatedTheCase));
  TRY_WRITE(write_text_element(w, "LoggedInUserHashWhoLastSavedTheCase", d.LoggedInUserHashWhoLastSavedTheCase));
  if (auto r = write_practice(w, d.Practice); !r) return r;
  if (auto r = write_patient(w, d.Patient); !r) return r;
  TRY_WRITE(write_text_element(w, "DentalDBBuildDate", d.DentalDBBuildDate));
  TRY_WRITE(write_text_element(w, "DentalDBProductName", d.DentalDBProductName));
  TRY_WRITE(write_text_element(w, "DatabaseGUID", d.DatabaseGUID));
  TRY_WRITE(write_text_element(w, "ToothColor", d.ToothColor));
  TRY_WRITE(write_text_element(w, "AntagonistType", d.AntagonistType));
  TRY_WRITE(opt(w, "ModelType", d.ModelType));
  TRY_WRITE(write_end_tag(w, "Treatment"));
  return {};
}

}  // namespace

std::expected<std::string, std::string> dental_project_xml(const DentalProject& project) {
  auto w = new_xml_writer();
  if (!w) return std::unexpected("XML parse error: " + w.error());
  if (auto r = write_treatment(*w, project); !r) return std::unexpected(r.error());
  // The valid prefix covers the whole buffer only when no sequence is malformed; otherwise its
  // length is the index of the first bad byte. A buffer of "ab", a cut-off sequence and "c" would
  // be reported at index 2.
  if (auto valid = pellam::util::valid_utf8_prefix(w->buffer()); valid != w->buffer().size())
    return std::unexpected(fmt::format("Invalid xml string: invalid utf-8 sequence from index {}", valid));
  // Replacement is not an error: the project is still returned, and the warning is the only sign
  // that its text was changed.
  if (w->replaced_characters() > 0)
    pellam::log::warn(kLogTarget,
                      "Replaced {} character(s) that XML 1.0 does not allow with U+FFFD in the dental project",
                      w->replaced_characters());
  return w->take();
}

namespace {

template <class Save>
std::expected<void, std::string> write_with(const DentalProject& project, Save save) {
  // The full text exists before save is called, so a project that cannot be written as XML never
  // touches the target file.
  auto text = dental_project_xml(project);
  if (!text) return std::unexpected(text.error());
  if (auto r = save(std::move(*text)); !r) return std::unexpected("Error in writing xml string: " + r.error());
  return {};
}

}  // namespace

std::expected<void, std::string> write_dental_project(const DentalProject& project,
                                                      const std::filesystem::path& path) {
  // Capturing by reference is enough because write_with calls the lambda before it returns.
  return write_with(project, [&](std::string text) { return save_xml_file(path, std::move(text)); });
}

std::expected<void, std::string> write_dental_project_at(const DentalProject& project, int dirfd,
                                                         const std::string& name) {
  return write_with(project, [&](std::string text) { return save_xml_file_at(dirfd, name, std::move(text)); });
}

}  // namespace pellam::exocad_config
