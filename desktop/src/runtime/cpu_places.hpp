// Places on the CPU for the page's calls. A call's body holds one of a few
// places while it works on the CPU and leaves it around every wait: on the
// network, a program, a lock, a timer, another thread. So however many calls
// run, no more threads than CPUs compete for them, and the window's main loop
// (which holds no place) stays on time, while a call that waits never holds
// up a later one. Bodies get places first come, first served.
//
// A holder that keeps its place past the hold-over without leaving it is
// taken to be waiting somewhere no one marked: the next call that has waited
// as long takes its place over, so an unmarked wait delays others by the
// hold-over at most and never deadlocks them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "runtime/clock.hpp"

namespace pellam::rt {

class CpuPlaces {
 public:
  static constexpr Clock::duration kHoldOver = std::chrono::milliseconds(50);

  explicit CpuPlaces(std::size_t places, Clock::duration hold_over = kHoldOver);
  CpuPlaces(const CpuPlaces&) = delete;
  CpuPlaces& operator=(const CpuPlaces&) = delete;

  std::size_t places() const { return places_; }
  // Places held and not taken over, and bodies waiting for one (for tests).
  std::size_t held() const;
  std::size_t waiting() const;

  struct Holder {
    Clock::time_point since;
    bool taken_over = false;
  };
  using Slot = std::list<Holder>::iterator;

 private:
  friend class OnCpu;
  friend CpuPlaces* detail_leave_place();
  friend void detail_take_place(CpuPlaces*);
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
    Slot slot;
  };
  Slot enter();
  void leave(Slot slot);
  Slot take_place(Clock::time_point now);  // mu_ held, a place free
  // Hands free places to the waiters, first come first served; the next in
  // line is woken to watch the holders.
  void serve_queue();

  const std::size_t places_;
  const Clock::duration hold_over_;
  mutable std::mutex mu_;
  std::list<Waiter*> queue_;  // first come, first served
  std::list<Holder> holders_;  // the places held, oldest first
  std::list<Holder> over_;     // holders whose place was taken over
  std::list<Holder> spare_;    // nodes reused, so entering seldom allocates
};

// The page calls' places: one per CPU this process may use, less one for
// the main loop and the page's own process when there are several.
CpuPlaces& cpu_places();

// Holds a place of `places` for the scope; nothing when the thread holds one
// already.
class OnCpu {
 public:
  explicit OnCpu(CpuPlaces& places = cpu_places());
  ~OnCpu();
  OnCpu(const OnCpu&) = delete;
  OnCpu& operator=(const OnCpu&) = delete;

 private:
  bool mine_ = false;
};

// Marks a wait: leaves the thread's place, if it holds one, for the scope and
// takes a place again after. Nothing on a thread that holds none (the main
// loop, the program's own tasks). Declare it before any lock the wait uses,
// so the place is taken again with that lock released.
class OffCpu {
 public:
  OffCpu();
  ~OffCpu();
  OffCpu(const OffCpu&) = delete;
  OffCpu& operator=(const OffCpu&) = delete;

 private:
  CpuPlaces* left_ = nullptr;
};

// The calling thread's place left (none when it holds none), and taken again.
CpuPlaces* detail_leave_place();
void detail_take_place(CpuPlaces* places);

// cv.wait(lk, pred) that leaves the thread's place only when it has to wait,
// and takes it again with lk released.
template <class Pred>
void wait_off_cpu(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Pred pred) {
  while (!pred()) {
    CpuPlaces* left = detail_leave_place();
    cv.wait(lk, pred);
    if (!left) return;
    lk.unlock();
    detail_take_place(left);
    lk.lock();
  }
}

// The same with a deadline: false when it passed with pred still false.
template <class Pred>
bool wait_until_off_cpu(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Clock::time_point deadline,
                        Pred pred) {
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    CpuPlaces* left = detail_leave_place();
    const bool ready = cv.wait_until(lk, deadline, pred);
    if (left) {
      lk.unlock();
      detail_take_place(left);
      lk.lock();
    }
    if (!ready) return pred();
  }
  return true;
}

}  // namespace pellam::rt
