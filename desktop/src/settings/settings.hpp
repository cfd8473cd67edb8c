// User settings: where the driven programs live and where project folders go.
// The file is settings.json under <roaming app data>/Norvik/Pellam; it is read
// anew on every call (no cache) and written atomically.
#pragma once

#include <chrono>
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
  bool missing = false;  // the file is not there (nothing saved yet)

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
// stalls) is unreadable. Calls made while a read is in flight share it and
// its result; a call made after a save has ended reads anew.
std::expected<Settings, SettingsError> load_settings();
std::expected<void, SettingsError> save_settings(Settings s);
// Never fails: logs WARN "Can't get settings: ..." and answers the defaults.
Settings get_settings_or_default();

// The same, and why the defaults stand in when a file is there that could
// not be read: the warning's text and its cause. None for a missing file.
struct SettingsOrDefault {
  Settings settings;
  std::optional<std::string> defaults_because;
};
SettingsOrDefault read_settings_or_default();
// The page's reply: the five members, then "defaultsBecause" when it is set,
// so that a save over a file that could not be read is a choice made knowingly.
nlohmann::ordered_json to_page_json(const SettingsOrDefault& s);

namespace detail {
// The read's bound in the stead of 2 s; zero puts it back. For tests.
void set_read_time(std::chrono::milliseconds t);
}  // namespace detail

}  // namespace pellam::settings
