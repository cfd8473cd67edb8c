// Timers: sleeps, the clock they go by (real or a test's own) and
// fixed-period intervals.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/cpu_places.hpp"
#include "runtime/signal.hpp"

namespace pellam::runtime {

inline void sleep_for(Clock::duration d) {
  OffCpu off;
  std::this_thread::sleep_for(d);
}

// Sleeps for d unless the token is cancelled first; true when the full time passed.
inline bool sleep_for(Clock::duration d, const CancellationToken& token) { return !token.wait_for(d); }

// The time the timers go by. The program uses the steady clock; tests give
// one of their own (ManualClock) so that schedules are checked without
// depending on how fast the machine is.
class TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual Clock::time_point now() = 0;
  // Waits until `t` or until `token` (may be null) is cancelled; true when cancelled.
  virtual bool wait_until(Clock::time_point t, const CancellationToken* token) = 0;
};
TimerClock& steady_timer_clock();

// Time that moves only when waited on: wait_until jumps to its deadline at
// once and records how long it "slept". For tests of schedules.
class ManualClock final : public TimerClock {
 public:
  Clock::time_point now() override;
  bool wait_until(Clock::time_point t, const CancellationToken* token) override;
  void advance(Clock::duration d);
  // The waits so far, each the time it skipped.
  std::vector<Clock::duration> waits() const;

 private:
  mutable std::mutex mu_;
  Clock::time_point now_{};
  std::vector<Clock::duration> waits_;
};

// Fixed-period ticks; the first tick is immediate. A tick that comes late
// does not shift the schedule: missed ticks fire at once, one after another,
// until the schedule is caught up.
class Interval {
 public:
  explicit Interval(Clock::duration period, TimerClock& clock = steady_timer_clock())
      : clock_(&clock), period_(period), next_(clock.now()) {}
  void tick();
  // Like tick(), but returns false at once when the token is cancelled.
  bool tick(const CancellationToken& token);
  Clock::time_point next_deadline() const { return next_; }

 private:
  TimerClock* clock_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace pellam::runtime
