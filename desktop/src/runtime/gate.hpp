// A gate that bounds how many jobs run at once and queues the rest in the
// order they came. Jobs are blocking functions: a job whose thread has used
// next to no CPU time over a whole `hold` and is found asleep (waiting for
// the network, a program, the user) gives its place to the next job, so a
// few long waits never hold up the rest, while jobs that run, wait for a
// CPU or wait on a helper thread in short turns keep theirs.
#pragma once

#include <pthread.h>

#include <chrono>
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
    Pass(Pass&& o) noexcept : gate_(o.gate_), id_(o.id_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class Gate;
    Pass(Gate* gate, std::size_t id) : gate_(gate), id_(id) {}
    Gate* gate_;
    std::size_t id_;
  };

  // Waits for a place.
  [[nodiscard]] Pass enter();

  std::size_t places() const { return places_; }
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    pthread_t thread;
    int tid = 0;
    bool admitted = false;
    std::size_t id = 0;
  };
  struct Held {
    std::size_t id;
    pthread_t thread;
    int tid;
    Clock::time_point checked;          // when its CPU time was last read
    std::chrono::nanoseconds cpu_then;  // and what it was
  };
  void leave(std::size_t id);
  // Gives up the places of jobs that wait, then lets the first waiters in
  // while places are free; caller holds mu_.
  void admit(Clock::time_point now);

  const std::size_t places_;
  const Clock::duration hold_;
  mutable std::mutex mu_;
  std::deque<Waiter*> waiters_;
  std::vector<Held> held_;
  std::size_t next_id_ = 0;
};

}  // namespace pellam::rt
