// A gate that bounds how many jobs run at once and queues the rest in the
// order they came. Jobs are blocking functions, so a job that has held its
// place for longer than `hold` is taken to be waiting (for the network, a
// program, the user) rather than using a CPU: its place goes to the next
// job, and a few long waits never hold up the rest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/clock.hpp"

namespace pellam::rt {

class Gate {
 public:
  Gate(std::size_t places, Clock::duration hold);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A place at the gate; given back when destroyed.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(o.gate_), since_(o.since_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class Gate;
    Pass(Gate* gate, Clock::time_point since) : gate_(gate), since_(since) {}
    Gate* gate_;
    Clock::time_point since_;
  };

  // Waits for a place.
  [[nodiscard]] Pass enter();

  std::size_t places() const { return places_; }
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool admitted = false;
    Clock::time_point since;
  };
  void leave(Clock::time_point since);
  // Drops the places held longer than hold_, then lets the first waiters in
  // while places are free; caller holds mu_.
  void admit(Clock::time_point now);

  const std::size_t places_;
  const Clock::duration hold_;
  mutable std::mutex mu_;
  std::deque<Waiter*> waiters_;
  std::vector<Clock::time_point> held_;  // since when each counted place is held
};

}  // namespace pellam::rt
