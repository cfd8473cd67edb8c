// The saves of one settings file, in the order they were asked for, written
// by one writer at a time. Internal to the settings unit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/clock.hpp"
#include "settings/settings.hpp"

namespace pellam::settings::detail {

// Saves asked while none of them was being written: one write, of the newest.
struct SaveBatch {
  std::uint64_t seq = 0;  // of the newest asked in it, whose text is written
  std::string text;
  std::size_t callers = 0;
  std::size_t gave_up = 0;  // callers whose bound passed before the result
  std::optional<std::expected<void, SettingsError>> result;
  // Ended: written or failed, or every caller has been told it failed.
  bool ended() const { return result.has_value() || gave_up >= callers; }
};

struct AskedSave {
  std::uint64_t seq = 0;
  Settings value;
  runtime::Clock::time_point deadline;
  std::shared_ptr<SaveBatch> batch;  // under the file's mutex
};

// Writes `text` over `path` through a temporary file renamed over it. Just
// before the rename it asks `still_wanted`: a save no one is waiting for any
// more is left out, so the file keeps what it had.
std::expected<void, SettingsError> write_settings_file(const std::filesystem::path& path, const std::string& text,
                                                       const std::function<bool()>& still_wanted);
runtime::Clock::duration save_time();

class FileSaves : public std::enable_shared_from_this<FileSaves> {
 public:
  explicit FileSaves(std::filesystem::path path) : path_(std::move(path)) {}
  // The one of each path, kept for the process (a writer may still be in
  // its file system when the program ends).
  static std::shared_ptr<FileSaves> of(const std::filesystem::path& path);

  // Takes the save's place now and makes sure a writer runs.
  std::shared_ptr<AskedSave> ask(Settings value, std::string text);
  // The answer of one caller: each save is waited for once.
  std::expected<void, SettingsError> wait(AskedSave& asked);
  std::shared_ptr<const AskedSave> newest() const;
  bool ended(const AskedSave& asked) const;

 private:
  void write_pending();  // the writer: until no save is pending

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t asked_ = 0;
  std::shared_ptr<SaveBatch> pending_;  // not yet taken by the writer
  std::shared_ptr<const AskedSave> newest_;
  bool writing_ = false;
};

}  // namespace pellam::settings::detail
