// User settings: where the driven programs live and where project folders go.
// The file is settings.json under <roaming app data>/Norvik/Pellam; it is read
// anew on every call (no cache) and written atomically.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"

namespace pellam::settings {

struct Settings {
  std::string scannerAppPath;
  std::string ioscannerAppPath;
  std::string dentalCadAppPath;
  std::string partialCadAppPath;
  std::string projectsPath;

  bool operator==(const Settings&) const = default;
};

// Text form (what logs and command replies show) is the context alone; the
// cause is kept for debugging.
struct SettingsError {
  std::string context;
  std::optional<std::string> cause;

  const std::string& text() const { return context; }
};

// Reads a Settings from a parsed JSON value by the model's reading rules
// (object or array form, record name "Settings").
std::expected<Settings, model::JsonReadError> read_settings(const nlohmann::json& value);

// The five members in declaration order (an ordered object keeps it).
nlohmann::ordered_json to_json(const Settings& s);

// settings.json text: two-space indent, no line break after the closing brace.
std::string write_settings_text(const Settings& s);

// Strict reader of the file's text: one object (no repeated key) or an array of
// five strings, nothing after it but blanks; a byte-order mark is refused.
std::expected<Settings, std::string> parse_settings_text(std::string_view text);

std::expected<std::filesystem::path, SettingsError> settings_file_path();
Settings default_settings();
// Within 2 s whatever the disk does: a file not read by then (a share that
// stalls) is unreadable.
std::expected<Settings, SettingsError> load_settings();
std::expected<void, SettingsError> save_settings(Settings s);
// Never fails: logs WARN "Can't get settings: ..." and answers the defaults.
Settings get_settings_or_default();

}  // namespace pellam::settings
