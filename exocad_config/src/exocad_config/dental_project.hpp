// The dental-project file (root element Treatment) that the scanner programs
// and the dental CAD program open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellam::exocad_config {

struct Parameter {
  std::string Type;
  float Value = 0;
  std::optional<float> MinValue;
  std::optional<float> MaxValue;
  std::optional<float> StepSize;
};
using Parameters = std::vector<Parameter>;

struct Tooth {
  std::uint32_t Number = 0;  // FDI tooth number
  std::string ReconstructionType;
  std::optional<bool> MesialConnector;
  pellam::exocad_config::Parameters Parameters;
  std::string MaterialName;
  std::string Material;
  std::optional<std::string> ImplantType;
  std::optional<std::string> MaterialAbutment;
  std::optional<bool> ScanAbutmentScan;
  std::optional<std::string> ColorAbutment;
  std::optional<std::string> AdditionalDesignSteps;
  std::string PreparationType;
  std::optional<bool> SeparateGingivaScan;
  std::optional<bool> SituScan;
  std::optional<std::string> Color;
};
using Teeth = std::vector<Tooth>;

struct Practice {
  std::optional<std::int32_t> PracticeId;
  std::string PracticeName;
};

struct Patient {
  std::optional<std::int32_t> PatientId;
  std::string PatientName;
  std::optional<std::string> PatientFirstName;
};

struct DentalProject {
  std::string DateTime;
  std::int32_t TrayNo = 0;
  std::string Notes;
  std::string WorkParamsSHA;
  std::string WorkParamsSignature;
  std::string WorkParams;
  std::string ProjectGUID;
  std::string ProjectUniqueId;
  std::optional<std::string> ProjectId;
  pellam::exocad_config::Teeth Teeth;
  std::string LoggedInUserHashWhoCreatedTheCase;
  std::string LoggedInUserHashWhoLastSavedTheCase;
  pellam::exocad_config::Practice Practice;
  pellam::exocad_config::Patient Patient;
  std::string DentalDBBuildDate;
  std::string DentalDBProductName;
  std::string DatabaseGUID;
  std::string ToothColor;
  std::string AntagonistType;
  std::optional<std::string> ModelType;
};

// The file's text. Characters XML 1.0 forbids are replaced by U+FFFD and a
// warning is logged. Fails with "Invalid xml string: ..." on invalid UTF-8.
std::expected<std::string, std::string> dental_project_xml(const DentalProject& project);
// Builds the text and writes it atomically to `path`.
std::expected<void, std::string> write_dental_project(const DentalProject& project,
                                                      const std::filesystem::path& path);
// The same as `name` inside the folder open as `dirfd` (save_xml_file_at).
std::expected<void, std::string> write_dental_project_at(const DentalProject& project, int dirfd,
                                                         const std::string& name);

}  // namespace pellam::exocad_config
