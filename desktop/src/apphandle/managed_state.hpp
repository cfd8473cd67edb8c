// Managed values shared between the page's commands and long-running tasks.
// The set-up hook registers each once (AppHandle::manage) before the first
// command; the offline store's pool and the project-sync queue's sender are
// registered by their own modules.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace pellam {

// The sync token the page hands over; read by the sync worker on each pass.
struct SyncTokenCache {
  std::mutex mu;
  std::optional<std::string> token;

  void set(std::string t) {
    std::lock_guard lk(mu);
    token = std::move(t);
  }
  std::optional<std::string> get() {
    std::lock_guard lk(mu);
    return token;
  }
};

// Wakes the sync worker; one stored permit (see runtime::Notify).
struct SyncWakeSignal {
  std::shared_ptr<runtime::Notify> notify = std::make_shared<runtime::Notify>();
  void signal() const { notify->notify_one(); }
};

// The cancellation handle handed to manual uploads; created not cancelled.
struct UploadProgressState {
  runtime::CancellationToken cancel;
};

}  // namespace pellam
