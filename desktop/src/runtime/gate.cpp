// The gate's places and its queue of waiters.
#include "runtime/gate.hpp"

#include <algorithm>

namespace pellam::rt {

Gate::Gate(std::size_t places, Clock::duration hold) : places_(places ? places : 1), hold_(hold) {}

Gate::Pass::~Pass() {
  if (gate_) gate_->leave(since_);
}

void Gate::admit(Clock::time_point now) {
  std::erase_if(held_, [&](Clock::time_point t) { return now - t >= hold_; });
  while (!waiters_.empty() && held_.size() < places_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->admitted = true;
    w->since = now;
    held_.push_back(now);
    w->cv.notify_one();
  }
  // Only the first waiter watches the clock for a place to age out.
  if (!waiters_.empty()) waiters_.front()->cv.notify_one();
}

Gate::Pass Gate::enter() {
  std::unique_lock lk(mu_);
  Waiter me;
  waiters_.push_back(&me);
  admit(Clock::now());
  while (!me.admitted) {
    if (waiters_.front() == &me) {
      // Every place is held (places_ >= 1): the oldest ages out first.
      me.cv.wait_until(lk, *std::min_element(held_.begin(), held_.end()) + hold_);
    } else {
      me.cv.wait(lk);
    }
    if (!me.admitted) admit(Clock::now());
  }
  return Pass(this, me.since);
}

void Gate::leave(Clock::time_point since) {
  std::lock_guard lk(mu_);
  if (auto it = std::find(held_.begin(), held_.end(), since); it != held_.end()) held_.erase(it);
  admit(Clock::now());
}

std::size_t Gate::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace pellam::rt
