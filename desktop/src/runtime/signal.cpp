// Notify-one signal and cancellation token.
#include "runtime/signal.hpp"

#include "runtime/cpu_places.hpp"

namespace pellam::runtime {

void Notify::notify_one() {
  std::lock_guard lk(mu_);
  // Set under the lock, so a waiter that has just found no permit cannot miss the wake-up.
  permit_ = true;
  cv_.notify_one();
}

void Notify::wait() {
  std::unique_lock lk(mu_);
  wait_off_cpu(cv_, lk, [&] { return permit_; });
  // Taken before the lock is released, so one permit lets only one waiter through.
  permit_ = false;
}

bool Notify::wait_for(Clock::duration timeout) {
  std::unique_lock lk(mu_);
  if (!wait_until_off_cpu(cv_, lk, deadline_in(timeout), [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lk(s_->mu);
  s_->cancelled = true;
  // Wakes all, since no waiter uses up the flag.
  s_->cv.notify_all();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

bool CancellationToken::wait_for(Clock::duration timeout) const {
  std::unique_lock lk(s_->mu);
  // Nothing clears the flag, so once cancelled, later waits need not block.
  return wait_until_off_cpu(s_->cv, lk, deadline_in(timeout), [&] { return s_->cancelled; });
}

}  // namespace pellam::runtime
