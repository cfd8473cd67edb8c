// The installer's package lists (the update feed's PackageUpdate entries and
// the installation's components.xml) and the order of package versions.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::update_checker {

inline constexpr std::string_view kInstallerConfigTarget = "desktop_lib::update_checker::installer_config";

struct PackageVersion {
  std::array<std::string, 4> parts;  // first four "."-pieces; missing ones empty
  std::string text;                  // the whole version as read
  bool operator==(const PackageVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  PackageVersion version;
  bool operator==(const PackageInfo&) const = default;
};

struct UpdateConfigError {
  enum class Kind { Xml, MissingElement } kind;
  std::string text;

  // "XML read error: ..." / "Missing XML element: Name"
  std::string to_string() const;
  // Xml("...") / MissingElement("Name")
  std::string debug_string() const;
  bool operator==(const UpdateConfigError&) const = default;
};

PackageVersion parse_version(std::string_view text);

// Reads the packages named `package_element` from an XML document in memory.
// The reader is lenient where installers are: comments are not validated, a
// document cut off after a complete tag gives the packages closed before the
// cut. No DTD entities are expanded.
std::expected<std::vector<PackageInfo>, UpdateConfigError> parse_packages_text(std::string_view document,
                                                                               std::string_view package_element);
// Bounds on reading a package list from disk.
struct FileReadLimits {
  std::size_t max_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds time{10'000};
};

// The same for a file (read whole; must be UTF-8). Only a regular file is
// read: a FIFO, socket or device is an error at once, never a wait.
std::expected<std::vector<PackageInfo>, UpdateConfigError> parse_packages(const std::string& path,
                                                                          std::string_view package_element,
                                                                          const FileReadLimits& limits = {});

// components.xml of the maintenance folder; the error is the display text.
std::expected<std::vector<PackageInfo>, std::string> read_local_components(const std::filesystem::path& maintenance_dir);

std::strong_ordering compare_version_part(std::string_view a, std::string_view b);
std::strong_ordering compare_versions(const PackageVersion& a, const PackageVersion& b);

}  // namespace pellam::update_checker
