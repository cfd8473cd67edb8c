// The steady and the manual timer clock, and fixed-period intervals.
#include "runtime/timer.hpp"

#include "runtime/cpu_places.hpp"

namespace pellam::runtime {

namespace {

class SteadyTimerClock final : public TimerClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  bool wait_until(Clock::time_point t, const CancellationToken* token) override {
    if (!token) {
      OffCpu off;
      std::this_thread::sleep_until(t);
      return false;
    }
    // With a token the sleep becomes a wait on it, and the absolute deadline is turned into the
    // time still left.
    return token->wait_for(t - Clock::now());
  }
};

}  // namespace

TimerClock& steady_timer_clock() {
  static SteadyTimerClock clock;
  return clock;
}

Clock::time_point ManualClock::now() {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::wait_until(Clock::time_point t, const CancellationToken* token) {
  // A wait cancelled beforehand neither moves the time nor adds to waits_.
  if (token && token->is_cancelled()) return true;
  std::lock_guard lk(mu_);
  if (t > now_) {
    waits_.push_back(t - now_);
    now_ = t;
  }
  return false;
}

void ManualClock::advance(Clock::duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

std::vector<Clock::duration> ManualClock::waits() const {
  std::lock_guard lk(mu_);
  return waits_;
}

void Interval::tick() {
  if (next_ > clock_->now()) clock_->wait_until(next_, nullptr);
  // Counts from the old deadline, not from now. With a period of 10 ms, next_ at 10 and the clock
  // at 35, three calls return at once and the fourth waits for 40.
  next_ += period_;
}

bool Interval::tick(const CancellationToken& token) {
  if (next_ > clock_->now() && clock_->wait_until(next_, &token)) return false;
  // A late tick skips the wait above, so the token is asked here too.
  if (token.is_cancelled()) return false;
  next_ += period_;
  return true;
}

}  // namespace pellam::runtime
