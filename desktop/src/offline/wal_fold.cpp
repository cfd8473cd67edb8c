/*
 * Runs one background job that waits for commits to pause, then calls the fold attempt, with a
 * limited number of retries when something was in the way. Callers set pending_ and due_ under mu_
 * and start the job if none runs; the job reads both again after each wait. It holds a shared_ptr
 * to its WalFold, which must therefore be owned by one.
 */
#include "offline/wal_fold.hpp"

#include "runtime/runtime.hpp"

namespace pellam::offline {

// With an idle time of 2 s, commits at 0 and 1.5 s fold at 3.5 s: the job wakes at 2 s, sees the
// later due_ and waits again.
void WalFold::committed() {
  std::unique_lock lk(mu_);
  pending_ = true;
  if (!asap_) due_ = runtime::Clock::now() + idle_;
  start_locked(lk);
}

void WalFold::fold_soon() {
  std::unique_lock lk(mu_);
  if (!pending_) return;
  asap_ = true;
  due_ = runtime::Clock::now();
  cv_.notify_all();
  start_locked(lk);
}

void WalFold::room_wanted() {
  std::unique_lock lk(mu_);
  pending_ = true;
  asap_ = true;
  due_ = runtime::Clock::now();
  cv_.notify_all();
  start_locked(lk);
}

void WalFold::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void WalFold::set_idle(runtime::Clock::duration idle) {
  std::lock_guard lk(mu_);
  idle_ = idle;
}

// A job is started only while none runs: it waits out the pause itself.
void WalFold::start_locked(std::unique_lock<std::mutex>& lk) {
  if (running_ || stopped_) return;
  running_ = true;
  lk.unlock();
  const bool spawned = runtime::blocking_pool().spawn([self = shared_from_this()] { self->run(); });
  lk.lock();
  if (!spawned) running_ = false;
}

void WalFold::run() {
  std::unique_lock lk(mu_);
  int tries = 0;
  while (!stopped_ && pending_) {
    if (runtime::Clock::now() < due_) {
      const auto until = due_;
      runtime::wait_until_off_cpu(cv_, lk, until,
                                  [&] { return stopped_ || due_ < until || runtime::Clock::now() >= due_; });
      continue;
    }
    // Cleared before the attempt, so a commit made during it sets pending_ again and gets a fold
    // of its own.
    pending_ = false;
    asap_ = false;
    lk.unlock();
    const Outcome done = attempt_();
    lk.lock();
    if (done == Outcome::Gone) break;
    if (done == Outcome::Again && !pending_) {
      if (++tries < kFoldTries) {
        pending_ = true;
        due_ = runtime::Clock::now() + kFoldRetry;
      }
    } else {
      tries = 0;
    }
  }
  running_ = false;
}

}  // namespace pellam::offline
