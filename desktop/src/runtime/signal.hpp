// Waiting primitives shared between tasks: a notify-one signal and a
// cancellation token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/clock.hpp"
#include "runtime/cpu_places.hpp"

namespace pellam::runtime {

// Notify-one signal storing at most one permit: notify_one() wakes one
// waiter, or, when nobody waits, makes the next wait return at once. Several
// notifications while nobody waits still store a single permit.

class Notify {
 public:
  void notify_one();
  void wait();
  // True when woken (or a permit was stored), false on timeout.
  bool wait_for(Clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// ---------------------------------------------------------------------------
// Cancellation token: copies share one flag.

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Waits until cancelled or the timeout passes; true when cancelled.
  bool wait_for(Clock::duration timeout) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::shared_ptr<State> s_;
};

// How often a wait that a token may end looks at it: a token wakes no one
// but its own waiters.
inline constexpr auto kCancelLook = std::chrono::milliseconds(200);

// wait_off_cpu for pred that also gives up once `cancel` (when given) is
// cancelled; false when it gave up with pred still false.
template <class Pred>
bool wait_off_cpu_unless_cancelled(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                                   const CancellationToken* cancel, Pred pred) {
  if (!cancel) {
    wait_off_cpu(cv, lk, pred);
    return true;
  }
  while (!wait_until_off_cpu(cv, lk, Clock::now() + kCancelLook, pred))
    if (cancel->is_cancelled()) return pred();
  return true;
}

}  // namespace pellam::runtime
