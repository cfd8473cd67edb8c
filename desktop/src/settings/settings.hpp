// User settings: where the driven programs live and where project folders go.
// The file is settings.json under <roaming app data>/Norvik/Pellam; it is read
// anew on every call (no cache) and written atomically. Saves of one file
// take effect in the order they were asked for, and a read asked after a
// save answers that save's values (see ask_to_save, ask_to_read).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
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
  // The text and its cause: what the log's warning and the page's notice say.
  std::string text_with_cause() const { return cause ? context + ": " + *cause : context; }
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

namespace detail {
struct AskedSave;
class FileSaves;
}  // namespace detail

// A save asked for. It takes its place among the saves of its file when it
// is asked (the page's dispatcher asks in the order the page called), and
// the file takes the saves in that order whatever threads carry them: one
// writer per file writes the newest value asked, and older values not yet
// written are passed over. A save is written even if no one waits for it.
class SaveAsked {
 public:
  // Its answer, within kSaveTime of its asking: done once its value or a
  // newer one is in the file; else why not (the file is then whole, with
  // the settings it had or, if its file system answers late, these).
  // Asked once for each save.
  std::expected<void, SettingsError> wait() const;

 private:
  friend SaveAsked ask_to_save(Settings s);
  std::shared_ptr<detail::FileSaves> file_;
  std::shared_ptr<detail::AskedSave> asked_;
  std::optional<SettingsError> refused_;  // answered at once: no file, no text
};
inline constexpr auto kSaveTime = std::chrono::seconds(5);
SaveAsked ask_to_save(Settings s);
// ask_to_save(s).wait()
std::expected<void, SettingsError> save_settings(Settings s);

// A read as asked at one moment: it answers the newest save asked before
// that moment while the save is under way (its file may be slow to take
// it), and the file once the save has ended, written or not.
class ReadAsked {
 public:
  // The values to answer instead of the file's, while they stand.
  std::optional<Settings> pending() const;

 private:
  friend ReadAsked ask_to_read();
  std::shared_ptr<detail::FileSaves> file_;
  std::shared_ptr<const detail::AskedSave> newest_;
};
ReadAsked ask_to_read();

// Never fails: logs WARN "Can't get settings: ..." with its cause and
// answers the defaults.
Settings get_settings_or_default();

// The same, and why the defaults stand in when a file is there that could
// not be read: the warning's text and its cause. None for a missing file.
struct SettingsOrDefault {
  Settings settings;
  std::optional<std::string> defaults_because;
};
SettingsOrDefault read_settings_or_default(const ReadAsked& asked);
inline SettingsOrDefault read_settings_or_default() { return read_settings_or_default(ask_to_read()); }
// The page's reply: the five members, then "defaultsBecause" when it is set,
// so that a save over a file that could not be read is a choice made knowingly.
nlohmann::ordered_json to_page_json(const SettingsOrDefault& s);

namespace detail {
// The read's bound in the stead of 2 s, the save's in the stead of
// kSaveTime; zero puts it back. For tests.
void set_read_time(std::chrono::milliseconds t);
void set_save_time(std::chrono::milliseconds t);
}  // namespace detail

}  // namespace pellam::settings
