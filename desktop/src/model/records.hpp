/*
 * Gives the JSON handling, the cloud calls and the page's commands one set of value types, along
 * with the functions that build them and print some of them. A reader takes parsed JSON and
 * answers with a ReadResult, so a failed read yields an error in place of a record. Larger records
 * own smaller ones by value: a Project holds its files, teeth, transfers and an optional
 * ProjectType, and AuthProjectMsg holds a whole Project. Comparing two records therefore compares
 * everything nested in them, including the order of list entries.
 */
#pragma once
// The records of the cloud's project model and of the page's command
// payloads, read from parsed JSON by the rules of json_reader.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/json_reader.hpp"

namespace pellam::model {

// Carried as plain i32 values; any value in range is kept.
enum class ProjectState : std::int32_t {
  // The numbers are written out because the records hold them as plain integers. A new state needs
  // an unused number; renumbering would change the meaning of values already exchanged.
  Draft = 0,
  SubmittedToLaboratory = 1,
  CaseAccepted = 2,
  Scanned = 3,
  Designed = 4,
  SubmittedToManufacturer = 5,
  ManufacturingAccepted = 6,
  Manufacturing = 7,
  Manufactured = 8,
  DeliveredToLaboratory = 9,
  ManufacturerDeliveryAccepted = 10,
  DeliveredToPractice = 11,
  LaboratoryDeliveryAccepted = 12,
  Ready = 13,
};

// ProjectTransfer::status holds the number and not this type, so a comparison needs a cast of the
// enumerator, and a switch over it needs a branch for numbers outside the list, such as 5.
enum class TransferStatus : std::int32_t {
  Requested = 0,
  Accepted = 1,
  Sent = 2,
  Confirmed = 3,
  Declined = 4,
};

// Equality covers the name as well as the id, so the same id under a new name counts as a
// different file.
struct File {
  std::string id;
  std::string name;
  friend bool operator==(const File&, const File&) = default;
};

struct ProjectTransfer {
  std::string id;
  std::string project_id;
  std::string from_company_id;
  std::string to_company_id;
  std::int32_t status = 0;         // a TransferStatus value
  std::int32_t project_state = 0;  // a ProjectState value
  std::string created_at;          // decimal milliseconds since 1970
  // Not optional: an absent time and an empty text cannot be told apart in this field.
  std::string completed_at;
  bool is_reversed = false;
  std::string from_debtor_no;
  friend bool operator==(const ProjectTransfer&, const ProjectTransfer&) = default;
};

// One set of attributes shared by the positions in idxs. Two positions that differ in material
// need two entries in the project's teeth list.
struct Teeth {
  std::vector<std::uint32_t> idxs;
  // From here on, nullopt and an empty text are different values and compare unequal, so code that
  // clears a field must choose between them deliberately.
  std::optional<std::string> type;
  std::optional<std::string> indication;
  std::optional<std::string> material_category;
  std::optional<std::string> material;
  std::optional<std::string> shade;
  std::optional<std::string> implant_based;
  std::optional<std::string> abutment_material;
  std::optional<std::string> abutment_color;
  std::optional<std::string> additional_scans;
  std::optional<std::string> additional_design_steps;
  std::optional<std::string> clamp_tooth;
  friend bool operator==(const Teeth&, const Teeth&) = default;
};

// The first alternative of ProjectType, so a default-constructed ProjectType is an SlmFramework
// full of zeros and not "no type". Absence needs the optional around the variant.
struct SlmFramework {
  std::int32_t design_type = 0;
  // Optional because 0 is a value of its own: nullopt says that no number was given, while
  // material and finish cannot express that.
  std::optional<std::int32_t> transversal_connector;
  std::int32_t material = 0;
  std::int32_t finish = 0;
  std::optional<std::int32_t> transversal_connector_lj;
  friend bool operator==(const SlmFramework&, const SlmFramework&) = default;
};
struct Framework {
  std::int32_t material = 0;
  std::int32_t finish = 0;
  std::int32_t retention = 0;
  std::int32_t pin = 0;
  std::int32_t grain = 0;
  friend bool operator==(const Framework&, const Framework&) = default;
};
// Has no fields, so two of them are equal; the information lies in the variant holding this
// alternative, which still differs from a project without a type.
struct FreeMode {
  friend bool operator==(const FreeMode&, const FreeMode&) = default;
};
// Index 3 of ProjectType, after SlmFramework 0, Framework 1 and FreeMode 2. An alternative
// inserted before it would shift this index and the later ones, so new ones belong at the end.
struct FullDenture {
  std::int32_t model_type = 0;
  std::int32_t model = 0;
  std::int32_t articulator = 0;
  std::int32_t impression = 0;
  std::int32_t copy_denture = 0;
  friend bool operator==(const FullDenture&, const FullDenture&) = default;
};
struct Impression {
  std::int32_t impression_type = 0;
  friend bool operator==(const Impression&, const Impression&) = default;
};
struct Prosthetic {
  std::int32_t model_type = 0;
  std::int32_t model = 0;
  std::optional<std::int32_t> articulator;
  std::optional<std::int32_t> bite_registration;
  friend bool operator==(const Prosthetic&, const Prosthetic&) = default;
};

// The variant index is the cloud's numbering of the alternatives.
using ProjectType =
    std::variant<SlmFramework, Framework, FreeMode, FullDenture, Impression, Prosthetic>;

struct Project {
  std::string id;
  std::int32_t state = 0;  // a ProjectState value
  std::string patient_first_name;
  std::string patient_last_name;
  std::string case_number;
  std::string case_name;
  std::int32_t case_type = 0;
  std::string creator_id;
  std::vector<File> files;
  std::string notes;
  std::vector<Teeth> teeth;
  std::vector<std::uint32_t> bridges;
  std::string created_at;  // decimal milliseconds since 1970, not parsed here
  std::vector<std::string> actions;
  std::string pickup_date;
  std::string delivery_date;
  std::optional<std::string> assigned_at;
  std::vector<ProjectTransfer> transfers;
  std::string scanner_data_source;
  std::optional<ProjectType> project_type;
  friend bool operator==(const Project&, const Project&) = default;
};

// What is known when a project is created: it has no state, creator, files or transfers. The
// worker's create service takes it by value, and the files go up in a separate step that works on
// a Project.
struct NewProject {
  std::string id;
  std::string patient_first_name;
  std::string patient_last_name;
  std::string case_number;
  std::string case_name;
  std::int32_t case_type = 0;
  std::string notes;
  std::vector<Teeth> teeth;
  std::vector<std::uint32_t> bridges;
  // A number here but text in Project, so moving between the two needs a conversion: 1500 here
  // corresponds to "1500" there.
  std::optional<std::int64_t> created_at;  // milliseconds since 1970
  std::string scanner_data_source;
  std::optional<ProjectType> project_type;
  friend bool operator==(const NewProject&, const NewProject&) = default;
};

struct AuthProjectMsg {
  Project project;
  std::string token;
  std::optional<std::string> deviceType;
  std::optional<std::string> appType;
  std::optional<std::string> userRole;
  std::optional<std::string> color;
  std::optional<std::string> userCompanyId;
  // Has three states. Testing the optional itself only asks whether the member was given, so an
  // engaged false also passes; read the value to learn the answer.
  std::optional<bool> isOnline;
  std::optional<std::string> scannerDisplay;
  std::optional<std::string> deviceAddress;
  friend bool operator==(const AuthProjectMsg&, const AuthProjectMsg&) = default;
};

struct ProjectData {
  std::string id;
  std::string name;
  std::string color;
  friend bool operator==(const ProjectData&, const ProjectData&) = default;
};
struct RequestParams {
  std::int32_t action = 0;
  // Without a project only the action number is left, so check this before reading the id, name or
  // color.
  std::optional<ProjectData> project;
  friend bool operator==(const RequestParams&, const RequestParams&) = default;
};
struct Color {
  std::string name;
  std::string hex;
  bool used = false;
  friend bool operator==(const Color&, const Color&) = default;
};
struct ColorEventsParams {
  std::vector<Color> colors;
  friend bool operator==(const ColorEventsParams&, const ColorEventsParams&) = default;
};
// The two parts are independent: the type allows either, both or neither, so a user has to test
// each one rather than take one's absence as proof of the other.
struct DynamicScanParams {
  std::optional<RequestParams> request;
  std::optional<ColorEventsParams> colors_event;
  friend bool operator==(const DynamicScanParams&, const DynamicScanParams&) = default;
};

// ---- Readers (the value stays the caller's) ---------------------------------

ReadResult<File> deserialize_file(const json& value);
ReadResult<std::vector<File>> deserialize_file_list(const json& value);
ReadResult<ProjectTransfer> deserialize_project_transfer(const json& value);
ReadResult<std::vector<ProjectTransfer>> deserialize_transfer_list(const json& value);
ReadResult<Teeth> deserialize_teeth(const json& value);
ReadResult<std::vector<Teeth>> deserialize_teeth_list(const json& value);
ReadResult<ProjectType> deserialize_project_type(const json& value);
// Has three outcomes: an error, a success holding nullopt, and a success holding a type. Testing
// the result rules out only the first; the optional inside needs its own test.
ReadResult<std::optional<ProjectType>> deserialize_optional_project_type(const json& value);
ReadResult<Project> deserialize_project(const json& value);
ReadResult<AuthProjectMsg> deserialize_auth_project_msg(const json& value);
ReadResult<DynamicScanParams> deserialize_dynamic_scan_params(const json& value);
ReadResult<RequestParams> deserialize_request_params(const json& value);
ReadResult<ColorEventsParams> deserialize_color_events_params(const json& value);
ReadResult<Color> deserialize_color(const json& value);
ReadResult<std::vector<Color>> deserialize_color_list(const json& value);
ReadResult<ProjectData> deserialize_project_data(const json& value);

// Consumes the value: texts and arrays are moved into the record.
ReadResult<NewProject> deserialize_new_project(json&& value);

// The variant name and the payload of a single-key object.
struct ProjectTypeEntry {
  std::string name;
  // A plain pointer that owns nothing, unlike the name, which is a string of its own. Use it only
  // while the JSON it points into is alive and unchanged.
  const json* payload;
};
ReadResult<ProjectTypeEntry> deserialize_project_type_object(const json::object_t& object);

// ---- Debug texts ------------------------------------------------------------

std::string fmt_project_state(std::int32_t state);
// Takes the raw number, as the records store it, so callers can also pass a value that has no
// enumerator.
std::string fmt_transfer_status(std::int32_t status);
std::string fmt_project_transfer(const ProjectTransfer& transfer);
std::string fmt_transfer_list(const std::vector<ProjectTransfer>& transfers);

std::string fmt_project_data(const ProjectData& value);
std::string fmt_request_params(const RequestParams& value);
std::string fmt_color(const Color& value);
std::string fmt_color_events_params(const ColorEventsParams& value);
std::string fmt_dynamic_scan_params(const DynamicScanParams& value);

}  // namespace pellam::model
