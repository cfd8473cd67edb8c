// Waiting primitives shared between tasks: a notify-one signal and a
// cancellation token.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/clock.hpp"

namespace pellam::rt {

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

}  // namespace pellam::rt
