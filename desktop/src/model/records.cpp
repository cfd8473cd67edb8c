/*
 * Reads JSON into the model's records through constant member tables and formats some of them as
 * debug text. A table is itself a member kind and is copied into the tables that nest it, so inner
 * tables must be defined before outer ones. The `deserialize_` functions pass a const value to
 * their table, which copies texts; `deserialize_new_project` instead consumes its input. A failure
 * in a nested record comes up unchanged, without a path to where it arose. The formatters are
 * separate from the tables, so a new member has to be added to both.
 */
#include "model/records.hpp"

#include <array>

#include <fmt/format.h>

namespace pellam::model {
namespace {

// Row order fixes the array form: ["a","b"] gives id "a" and name "b". Swapping two rows of the
// same kind would still compile and read, but with the values exchanged. In the object form keys
// decide, and unknown keys are skipped.
constexpr auto file_table = record<File>("File",
    field("id", &File::id, text),
    field("name", &File::name, text));

// `status` and `project_state` take any i32; numbers without a name are accepted here and show up
// as plain numbers in the debug text.
constexpr auto transfer_table = record<ProjectTransfer>("ProjectTransfer",
    field("id", &ProjectTransfer::id, text),
    field("project_id", &ProjectTransfer::project_id, text),
    field("from_company_id", &ProjectTransfer::from_company_id, text),
    field("to_company_id", &ProjectTransfer::to_company_id, text),
    field("status", &ProjectTransfer::status, i32),
    field("project_state", &ProjectTransfer::project_state, i32),
    field("created_at", &ProjectTransfer::created_at, text),
    field("completed_at", &ProjectTransfer::completed_at, text),
    field("is_reversed", &ProjectTransfer::is_reversed, boolean),
    field("from_debtor_no", &ProjectTransfer::from_debtor_no, text));

// Only `idxs` is required in the object form, so {"idxs":[11]} is enough. The array form still
// needs all twelve positions, with null for absent ones: [[11]] fails with invalid length 1.
constexpr auto teeth_table = record<Teeth>("Teeth",
    field("idxs", &Teeth::idxs, list(u32)),
    field("type", &Teeth::type, optional(text)),
    field("indication", &Teeth::indication, optional(text)),
    field("material_category", &Teeth::material_category, optional(text)),
    field("material", &Teeth::material, optional(text)),
    field("shade", &Teeth::shade, optional(text)),
    field("implant_based", &Teeth::implant_based, optional(text)),
    field("abutment_material", &Teeth::abutment_material, optional(text)),
    field("abutment_color", &Teeth::abutment_color, optional(text)),
    field("additional_scans", &Teeth::additional_scans, optional(text)),
    field("additional_design_steps", &Teeth::additional_design_steps, optional(text)),
    field("clamp_tooth", &Teeth::clamp_tooth, optional(text)));

// The optional members sit among required ones, so the array form needs null as a placeholder:
// [1,null,2,3,null] gives design_type 1, material 2 and finish 3.
constexpr auto slm_framework_table = record<SlmFramework>("SlmFramework",
    field("design_type", &SlmFramework::design_type, i32),
    field("transversal_connector", &SlmFramework::transversal_connector, optional(i32)),
    field("material", &SlmFramework::material, i32),
    field("finish", &SlmFramework::finish, i32),
    field("transversal_connector_lj", &SlmFramework::transversal_connector_lj, optional(i32)));

// With several members missing, the first in this order is reported: {"pin":1} fails on
// `material`.
constexpr auto framework_table = record<Framework>("Framework",
    field("material", &Framework::material, i32),
    field("finish", &Framework::finish, i32),
    field("retention", &Framework::retention, i32),
    field("pin", &Framework::pin, i32),
    field("grain", &Framework::grain, i32));

// No members: any object is accepted, and only the empty array.
constexpr auto free_mode_table = record<FreeMode>("FreeMode");

// Whole numbers written as floating point are refused: 2.0 is a wrong type for i32, as is null.
constexpr auto full_denture_table = record<FullDenture>("FullDenture",
    field("model_type", &FullDenture::model_type, i32),
    field("model", &FullDenture::model, i32),
    field("articulator", &FullDenture::articulator, i32),
    field("impression", &FullDenture::impression, i32),
    field("copy_denture", &FullDenture::copy_denture, i32));

// Accepts {"impression_type":3} or [3]; a bare 3 is an invalid type, since a one-member record is
// not unwrapped.
constexpr auto impression_table = record<Impression>("Impression",
    field("impression_type", &Impression::impression_type, i32));

// Shares three keys with `full_denture_table`, but `articulator` may be absent or null here.
constexpr auto prosthetic_table = record<Prosthetic>("Prosthetic",
    field("model_type", &Prosthetic::model_type, i32),
    field("model", &Prosthetic::model, i32),
    field("articulator", &Prosthetic::articulator, optional(i32)),
    field("bite_registration", &Prosthetic::bite_registration, optional(i32)));

// Positions are the case numbers in `ProjectTypeKind`; a new name goes at the end together with
// its case, or payloads would be read with the wrong table.
constexpr std::array<std::string_view, 6> variant_names = {
    "SlmFramework", "Framework", "FreeMode", "FullDenture", "Impression", "Prosthetic"};

// Spells the names out separately from `variant_names`, so a change to one must be made in the
// other.
JsonReadError unknown_variant(std::string_view name) {
  return {fmt::format(
      "unknown variant `{}`, expected one of `SlmFramework`, `Framework`, `FreeMode`, "
      "`FullDenture`, `Impression`, `Prosthetic`",
      name)};
}

// Compares byte for byte, so case matters; -1 means unknown and falls to the default case of the
// switch.
int variant_index(std::string_view name) {
  for (std::size_t i = 0; i < variant_names.size(); ++i)
    if (variant_names[i] == name) return static_cast<int>(i);
  return -1;
}

// Wraps the record read by `table` as a `ProjectType`, giving the differing tables one return
// type. `J` keeps the constness of the payload, which decides whether its texts are copied or
// moved out.
template <class Table, class J>
ReadResult<ProjectType> read_payload(const Table& table, J& payload) {
  auto r = table(payload);
  if (!r) return std::unexpected(std::move(r.error()));
  return ProjectType(std::move(*r));
}

// Reads a one-entry object whose key names the variant and whose value is the payload.
// {"Impression":{"impression_type":3}} finds index 4, so `impression_table` reads the inner
// object.
struct ProjectTypeKind {
  template <class J>
  ReadResult<ProjectType> operator()(J& v) const {
    // A bare string fails in either case; the name just picks the message. Even "FreeMode", which
    // has no members, must come with a payload, as in {"FreeMode":{}}.
    if (const auto* s = v.template get_ptr<const json::string_t*>()) {
      if (variant_index(*s) < 0) return std::unexpected(unknown_variant(*s));
      return std::unexpected(JsonReadError{"invalid type: unit variant, expected newtype variant"});
    }
    using Obj = std::conditional_t<std::is_const_v<J>, const json::object_t, json::object_t>;
    Obj* obj = v.template get_ptr<Obj*>();
    if (obj == nullptr) return std::unexpected(invalid_type(v, "string or map"));
    // Has to come before the entry is taken: an empty object has no first entry, and with two the
    // variant would be ambiguous.
    if (obj->size() != 1) return std::unexpected(invalid_value_text("map", "map with a single key"));
    // Bound by reference, so a consuming read moves texts out of the caller's object instead of
    // out of a copy.
    auto& [name, payload] = *obj->begin();
    switch (variant_index(name)) {
      case 0: return read_payload(slm_framework_table, payload);
      case 1: return read_payload(framework_table, payload);
      case 2: return read_payload(free_mode_table, payload);
      case 3: return read_payload(full_denture_table, payload);
      case 4: return read_payload(impression_table, payload);
      case 5: return read_payload(prosthetic_table, payload);
      default: return std::unexpected(unknown_variant(name));
    }
  }
};
constexpr ProjectTypeKind project_type_kind{};

// Only `assigned_at` and `project_type` may be left out. The lists are required: [] is accepted,
// null or a missing key is not.
constexpr auto project_table = record<Project>("Project",
    field("id", &Project::id, text),
    field("state", &Project::state, i32),
    field("patient_first_name", &Project::patient_first_name, text),
    field("patient_last_name", &Project::patient_last_name, text),
    field("case_number", &Project::case_number, text),
    field("case_name", &Project::case_name, text),
    field("case_type", &Project::case_type, i32),
    field("creator_id", &Project::creator_id, text),
    field("files", &Project::files, list(file_table)),
    field("notes", &Project::notes, text),
    field("teeth", &Project::teeth, list(teeth_table)),
    field("bridges", &Project::bridges, list(u32)),
    field("created_at", &Project::created_at, text),
    field("actions", &Project::actions, list(text)),
    field("pickup_date", &Project::pickup_date, text),
    field("delivery_date", &Project::delivery_date, text),
    field("assigned_at", &Project::assigned_at, optional(text)),
    field("transfers", &Project::transfers, list(transfer_table)),
    field("scanner_data_source", &Project::scanner_data_source, text),
    field("project_type", &Project::project_type, optional(project_type_kind)));

// Unlike in `project_table`, `created_at` is an optional integer here; a text in its place fails
// with "expected i64".
constexpr auto new_project_table = record<NewProject>("NewProject",
    field("id", &NewProject::id, text),
    field("patient_first_name", &NewProject::patient_first_name, text),
    field("patient_last_name", &NewProject::patient_last_name, text),
    field("case_number", &NewProject::case_number, text),
    field("case_name", &NewProject::case_name, text),
    field("case_type", &NewProject::case_type, i32),
    field("notes", &NewProject::notes, text),
    field("teeth", &NewProject::teeth, list(teeth_table)),
    field("bridges", &NewProject::bridges, list(u32)),
    field("created_at", &NewProject::created_at, optional(i64)),
    field("scanner_data_source", &NewProject::scanner_data_source, text),
    field("project_type", &NewProject::project_type, optional(project_type_kind)));

// Keys match byte for byte, so "devicetype" is skipped as unknown and `deviceType` stays absent
// without an error. `project` and `token` are required.
constexpr auto auth_project_msg_table = record<AuthProjectMsg>("AuthProjectMsg",
    field("project", &AuthProjectMsg::project, project_table),
    field("token", &AuthProjectMsg::token, text),
    field("deviceType", &AuthProjectMsg::deviceType, optional(text)),
    field("appType", &AuthProjectMsg::appType, optional(text)),
    field("userRole", &AuthProjectMsg::userRole, optional(text)),
    field("color", &AuthProjectMsg::color, optional(text)),
    field("userCompanyId", &AuthProjectMsg::userCompanyId, optional(text)),
    field("isOnline", &AuthProjectMsg::isOnline, optional(boolean)),
    field("scannerDisplay", &AuthProjectMsg::scannerDisplay, optional(text)),
    field("deviceAddress", &AuthProjectMsg::deviceAddress, optional(text)));

constexpr auto project_data_table = record<ProjectData>("ProjectData",
    field("id", &ProjectData::id, text),
    field("name", &ProjectData::name, text),
    field("color", &ProjectData::color, text));

// A missing or null `project` is absent, but one that is given must be complete:
// {"action":1,"project":{}} fails on the missing `id`.
constexpr auto request_params_table = record<RequestParams>("RequestParams",
    field("action", &RequestParams::action, i32),
    field("project", &RequestParams::project, optional(project_data_table)));

constexpr auto color_table = record<Color>("Color",
    field("name", &Color::name, text),
    field("hex", &Color::hex, text),
    field("used", &Color::used, boolean));

// One bad entry fails the whole record; no partial list is returned.
constexpr auto color_events_params_table = record<ColorEventsParams>("ColorEventsParams",
    field("colors", &ColorEventsParams::colors, list(color_table)));

// {} is accepted with both members absent, and both may be present at once, so callers must test
// each. [] is refused, as the array form needs two positions.
constexpr auto dynamic_scan_params_table = record<DynamicScanParams>("DynamicScanParams",
    field("request", &DynamicScanParams::request, optional(request_params_table)),
    field("colors_event", &DynamicScanParams::colors_event, optional(color_events_params_table)));

// `f` is called only for a present value and must return a string.
template <class T, class F>
std::string fmt_option(const std::optional<T>& v, F&& f) {
  return v ? "Some(" + f(*v) + ")" : std::string("None");
}

template <class T, class F>
std::string fmt_list(const std::vector<T>& items, F&& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += f(items[i]);
  }
  return out + "]";
}

}  // namespace

ReadResult<File> deserialize_file(const json& v) { return file_table(v); }
ReadResult<std::vector<File>> deserialize_file_list(const json& v) { return list(file_table)(v); }
ReadResult<ProjectTransfer> deserialize_project_transfer(const json& v) { return transfer_table(v); }
ReadResult<std::vector<ProjectTransfer>> deserialize_transfer_list(const json& v) {
  return list(transfer_table)(v);
}
ReadResult<Teeth> deserialize_teeth(const json& v) { return teeth_table(v); }
ReadResult<std::vector<Teeth>> deserialize_teeth_list(const json& v) { return list(teeth_table)(v); }
ReadResult<ProjectType> deserialize_project_type(const json& v) { return project_type_kind(v); }
// Null is a success holding an empty optional, so test the result first and the optional second.
ReadResult<std::optional<ProjectType>> deserialize_optional_project_type(const json& v) {
  return optional(project_type_kind)(v);
}
ReadResult<Project> deserialize_project(const json& v) { return project_table(v); }
ReadResult<AuthProjectMsg> deserialize_auth_project_msg(const json& v) {
  return auth_project_msg_table(v);
}
ReadResult<DynamicScanParams> deserialize_dynamic_scan_params(const json& v) {
  return dynamic_scan_params_table(v);
}
ReadResult<RequestParams> deserialize_request_params(const json& v) { return request_params_table(v); }
ReadResult<ColorEventsParams> deserialize_color_events_params(const json& v) {
  return color_events_params_table(v);
}
ReadResult<Color> deserialize_color(const json& v) { return color_table(v); }
ReadResult<std::vector<Color>> deserialize_color_list(const json& v) { return list(color_table)(v); }
ReadResult<ProjectData> deserialize_project_data(const json& v) { return project_data_table(v); }

// The caller's value is given up even when reading fails, so it can't be read again afterwards.
// The named local is needed because tables take an lvalue; being non-const, it selects the
// consuming path that moves texts out.
ReadResult<NewProject> deserialize_new_project(json&& value) {
  json owned = std::move(value);
  return new_project_table(owned);
}

// Splits off the variant name without checking it or reading the payload. The entry points into
// `object`, which must outlive it and keep that member in place.
ReadResult<ProjectTypeEntry> deserialize_project_type_object(const json::object_t& object) {
  if (object.size() != 1) return std::unexpected(invalid_value_text("map", "map with a single key"));
  return ProjectTypeEntry{object.begin()->first, &object.begin()->second};
}

// Position is the state number: 0 is Draft, 3 is Scanned, 13 is Ready. Numbers outside, such as 14
// or -1, come out as digits, so reordering the names would change what existing numbers show.
std::string fmt_project_state(std::int32_t state) {
  static constexpr std::array<std::string_view, 14> names = {
      "Draft", "SubmittedToLaboratory", "CaseAccepted", "Scanned", "Designed",
      "SubmittedToManufacturer", "ManufacturingAccepted", "Manufacturing", "Manufactured",
      "DeliveredToLaboratory", "ManufacturerDeliveryAccepted", "DeliveredToPractice",
      "LaboratoryDeliveryAccepted", "Ready"};
  // The lower bound matters as much as the upper: a negative state cast to an unsigned index would
  // point far past the array.
  if (state >= 0 && state < static_cast<std::int32_t>(names.size()))
    return std::string(names[static_cast<std::size_t>(state)]);
  return std::to_string(state);
}

// Works like `fmt_project_state`: 4 gives Declined and 5 gives "5".
std::string fmt_transfer_status(std::int32_t status) {
  static constexpr std::array<std::string_view, 5> names = {"Requested", "Accepted", "Sent",
                                                            "Confirmed", "Declined"};
  if (status >= 0 && status < static_cast<std::int32_t>(names.size()))
    return std::string(names[static_cast<std::size_t>(status)]);
  return std::to_string(status);
}

// Arguments fill the placeholders by position, so a new member must go into both lists at the same
// place. Doubled braces print as single ones; status and state names stand unquoted, unlike the
// texts.
std::string fmt_project_transfer(const ProjectTransfer& t) {
  return fmt::format(
      "ProjectTransfer {{ id: {}, project_id: {}, from_company_id: {}, to_company_id: {}, "
      "status: {}, project_state: {}, created_at: {}, completed_at: {}, is_reversed: {}, "
      "from_debtor_no: {} }}",
      quote_text(t.id), quote_text(t.project_id), quote_text(t.from_company_id),
      quote_text(t.to_company_id), fmt_transfer_status(t.status),
      fmt_project_state(t.project_state), quote_text(t.created_at), quote_text(t.completed_at),
      t.is_reversed, quote_text(t.from_debtor_no));
}

std::string fmt_transfer_list(const std::vector<ProjectTransfer>& transfers) {
  return fmt_list(transfers, fmt_project_transfer);
}

std::string fmt_project_data(const ProjectData& v) {
  return fmt::format("ProjectData {{ id: {}, name: {}, color: {} }}", quote_text(v.id),
                     quote_text(v.name), quote_text(v.color));
}

// `action` has no name table and is shown as a number: action 2 without a project gives
// RequestParams { action: 2, project: None }.
std::string fmt_request_params(const RequestParams& v) {
  return fmt::format("RequestParams {{ action: {}, project: {} }}", v.action,
                     fmt_option(v.project, fmt_project_data));
}

std::string fmt_color(const Color& v) {
  return fmt::format("Color {{ name: {}, hex: {}, used: {} }}", quote_text(v.name),
                     quote_text(v.hex), v.used);
}

std::string fmt_color_events_params(const ColorEventsParams& v) {
  return fmt::format("ColorEventsParams {{ colors: {} }}", fmt_list(v.colors, fmt_color));
}

// Nests the formatters above; with neither member present the text is DynamicScanParams { request:
// None, colors_event: None }, while an event with no colors shows Some(ColorEventsParams { colors:
// [] }).
std::string fmt_dynamic_scan_params(const DynamicScanParams& v) {
  return fmt::format("DynamicScanParams {{ request: {}, colors_event: {} }}",
                     fmt_option(v.request, fmt_request_params),
                     fmt_option(v.colors_event, fmt_color_events_params));
}

}  // namespace pellam::model
