/*
 * Queues the saves of a settings file so that one writer at a time does the slow work while
 * callers wait only up to a deadline. ask puts the text into the pending batch and starts
 * write_pending if no writer runs; the writer takes batch after batch and wakes those in wait.
 * Batches, counts and the writing flag are shared under mu_, which is released during the write
 * itself.
 */
#include "settings/file_saves.hpp"

#include <map>

#include <fmt/format.h>

#include "runtime/bounded.hpp"
#include "runtime/cpu_places.hpp"

namespace pellam::settings::detail {
namespace {

SettingsError given_up_error(const std::filesystem::path& path) {
  // Dividing by 1000.0 keeps fractions: 2500 ms is shown as 2.5 s.
  const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(save_time()).count() / 1000.0;
  return SettingsError{
      fmt::format("can't save settings file: {}: its file system did not answer within {:g} s", path.string(), secs),
      "the file keeps the settings it had, unless its file system takes this save when it answers"};
}

}  // namespace

std::shared_ptr<FileSaves> FileSaves::of(const std::filesystem::path& path) {
  static std::mutex mu;
  static auto* files = new std::map<std::filesystem::path, std::shared_ptr<FileSaves>>;
  std::lock_guard lk(mu);
  auto& f = (*files)[path];
  if (!f) f = std::make_shared<FileSaves>(path);
  return f;
}

std::shared_ptr<AskedSave> FileSaves::ask(Settings value, std::string text) {
  auto asked = std::make_shared<AskedSave>();
  asked->value = std::move(value);
  asked->deadline = runtime::Clock::now() + save_time();
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (!pending_) pending_ = std::make_shared<SaveBatch>();
    asked->seq = ++asked_;
    pending_->seq = asked->seq;
    // The newer text replaces the older. If B and C are asked while A is being written, only C is
    // written, and both callers get its result.
    pending_->text = std::move(text);
    ++pending_->callers;
    asked->batch = pending_;
    newest_ = asked;
    // Read and set under one lock, so two callers can't both start a writer.
    start = !writing_;
    writing_ = true;
  }
  if (start && !runtime::spawn_bounded([self = shared_from_this()] { self->write_pending(); })) {
    std::lock_guard lk(mu_);
    writing_ = false;
    // Others may have joined the batch meanwhile; the stored failure answers them too.
    if (pending_) {
      pending_->result = std::unexpected(SettingsError{"can't save settings file: " + path_.string(),
                                                       "background task failed"});
      pending_.reset();
    }
    cv_.notify_all();
  }
  return asked;
}

void FileSaves::write_pending() {
  for (;;) {
    std::shared_ptr<SaveBatch> batch;
    {
      std::lock_guard lk(mu_);
      // Saves whose callers have all been told they failed are not made
      // after the fact.
      if (pending_ && pending_->ended()) pending_.reset();
      if (!pending_) {
        // Cleared under the lock that found nothing pending, so a later ask starts a new writer.
        writing_ = false;
        return;
      }
      batch.swap(pending_);
    }
    std::expected<void, SettingsError> result;
    try {
      result = write_settings_file(path_, batch->text, [&] {
        std::lock_guard lk(mu_);
        // Called back during the write and takes mu_, so the writer must not hold it. One caller
        // still waiting is enough to keep the save.
        return batch->gave_up < batch->callers;
      });
    } catch (const std::exception& e) {
      result = std::unexpected(SettingsError{"can't save settings file: " + path_.string(), e.what()});
    }
    {
      std::lock_guard lk(mu_);
      batch->result = std::move(result);
    }
    cv_.notify_all();
  }
}

std::expected<void, SettingsError> FileSaves::wait(AskedSave& asked) {
  std::unique_lock lk(mu_);
  const auto& batch = asked.batch;
  if (!runtime::wait_until_off_cpu(cv_, lk, asked.deadline, [&] { return batch->result.has_value(); })) {
    // Counted once per caller; when gave_up reaches callers, the save is dropped if not yet
    // renamed into place.
    ++batch->gave_up;
    return std::unexpected(given_up_error(path_));
  }
  return *batch->result;
}

std::shared_ptr<const AskedSave> FileSaves::newest() const {
  std::lock_guard lk(mu_);
  return newest_;
}

bool FileSaves::ended(const AskedSave& asked) const {
  std::lock_guard lk(mu_);
  return asked.batch->ended();
}

}  // namespace pellam::settings::detail
