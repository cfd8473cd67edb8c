// Places on the CPU for the page's calls. A call's body holds one of a few
// places while it works on the CPU and leaves it around every wait: on the
// network, a program, a lock, a timer, another thread. So however many calls
// run, no more threads than CPUs compete for them, and the window's main loop
// (which holds no place) stays on time, while a call that waits never holds
// up a later one.
//
// Whether a holder works or waits is judged by what its thread does, not by
// how long it has held its place: while bodies wait for a place, the first
// in line looks at each holder. A holder in a watched wait is known to
// wait, so its scheduler state tells within two looks; for any other, its
// thread CPU clock is read, and its state once the clock has hardly moved
// over a few windows. A thread
// that is runnable (computing, or preempted by other threads or programs)
// keeps its place however long it computes and however little CPU it gets.
// One that sleeps or blocks (somewhere no one marked, or in a watched wait)
// is let go: its place goes to the next waiter, and leaving later gives back
// nothing. Where the state cannot be read, a still clock counts as blocked.
//
// What is bounded: a body takes a place only while fewer than places()
// holders are counted, or as the one place more (below). A let-go holder is
// counted again, as a holder like any other, once it is seen computing: by
// the first waiter's looks (a few let-go holders per look, in turn) or by a
// body that enters while no one waits (fewer, before it takes a free place).
// What is not: until then, a let-go holder that wakes and computes does so
// outside the bound (its unmarked blocking call returned, or the library it
// waits in works on the thread: a TLS handshake, a connection set-up). With
// no body entering or waiting, nothing looks: it computes outside the bound
// until it leaves its place, or until its watched wait ends, where it takes
// a place again before it goes on. Counting it again keeps further bodies
// out while it computes, but does not stop it: the holders counted may then
// be more than places(), as when many bodies let go in watched waits wake
// at once.
//
// A free place goes alternately to the waiter with the newest ticket (the
// call spawned last) and to the one that has waited longest: a call made
// during a burst waits about two grants, not for the whole burst, and no
// waiter waits more than about twice what first come, first served would
// make it wait.
//
// One place more: while every holder has held its place for a window and
// the last look found it computing inside a watched wait (the library's
// work on its thread, such as a burst's TLS handshakes), the newest call
// that has not yet run takes a place beside them, so the holders counted
// are then places() + 1. Calls back from a wait do not take it, and it is
// never more than one: a cheap call made during a burst of connecting calls
// shares the CPU with them instead of waiting out their handshakes.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <utility>

#include "runtime/clock.hpp"

namespace pellam::runtime {

// A process-wide sequence number, taken when a call is spawned: a later call
// has a larger ticket.
std::uint64_t next_call_ticket();

class CpuPlaces {
 public:
  // How often the holders are looked at, and the span over which a let-go
  // holder's clock tells whether it computes. A holder outside a watched
  // wait is judged once its clock stood (nearly) still over kUnmarkedWindows
  // of them, so that a short unmarked wait (a contended lock, a page read
  // from disk) keeps the place.
  static constexpr Clock::duration kWindow = std::chrono::milliseconds(3);
  static constexpr int kUnmarkedWindows = 5;
  // How soon a holder in a watched wait is looked at again (at most a
  // quarter window).
  static constexpr Clock::duration kWatchedLook = std::chrono::microseconds(500);

  explicit CpuPlaces(std::size_t places, Clock::duration window = kWindow);
  CpuPlaces(const CpuPlaces&) = delete;
  CpuPlaces& operator=(const CpuPlaces&) = delete;

  std::size_t places() const { return places_; }
  // Places held and not taken over, and bodies waiting for one (for tests).
  std::size_t held() const;
  std::size_t waiting() const;
  // Bodies waiting for their first place: calls that have not yet run.
  std::size_t newcomers_waiting() const;

  struct Holder {
    clockid_t cpu{};                  // the holder thread's CPU clock
    pid_t tid = 0;                    // and its id, for its scheduler state
    int stat_fd = -1;                 // its /proc stat file, kept while it holds a place
    Clock::time_point seen;           // when its clock was last read
    Clock::time_point since;          // when it took the place
    std::chrono::nanoseconds cpu_seen{};  // and what it read
    std::uint64_t ticket = 0;
    std::atomic<bool> watched{false};     // in a watched wait
    char seen_state = 0;                  // by the last look, in a watched wait; 0 before one
    std::atomic<bool> taken_over{false};  // written under the places' lock
  };
  using Slot = std::list<Holder>::iterator;

 private:
  friend class OnCpu;
  friend class WatchedWait;
  friend CpuPlaces* detail_leave_place();
  friend void detail_take_place(CpuPlaces*);
  struct Waiter {
    std::condition_variable cv;
    clockid_t cpu{};
    pid_t tid = 0;
    std::uint64_t ticket = 0;
    bool watched = false;
    bool first = false;  // the call's first entry
    bool granted = false;
    Slot slot;
    std::list<Waiter*>::iterator in_line;
  };
  Slot enter(std::uint64_t ticket, bool watched, bool first);
  void leave(Slot slot);
  // True when the holder was taken over (its place is gone); no lock.
  bool taken_over(Slot slot) const;
  Slot take_place(const Waiter& w, Clock::time_point now);  // mu_ held
  // Hands free places out, newest ticket and longest wait in turn, and the
  // one place more; the one then first in line is woken to watch the holders.
  void serve_queue();
  // The newest waiter on its first entry when every holder works in a
  // watched wait and has held its place for a window; nullptr otherwise.
  // mu_ held.
  Waiter* newcomer_beside_library_work(Clock::time_point now) const;
  // The watcher's look at the holders; mu_ held. The time to look again.
  Clock::time_point look(Clock::time_point now);
  // Looks at up to n let-go holders, in turn, and counts again those that
  // compute; mu_ held.
  void count_again(Clock::time_point now, std::size_t n);
  // The holder thread's scheduler state: 'R' while it runs or may run, 'S',
  // 'D', ... while it sleeps or blocks; 0 when it cannot be read. mu_ held.
  char state(Holder& h);
  void drop_stat_file(Holder& h);  // mu_ held
  void remove_waiter(Waiter* w);
  // A holder went into a watched wait: the watcher looks again now, not
  // after the window its last look set.
  void wake_watcher();

  const std::size_t places_;
  const Clock::duration window_;
  const Clock::duration unmarked_window_;
  mutable std::mutex mu_;
  std::list<Waiter*> line_;                                  // longest waiting first
  std::set<std::pair<std::uint64_t, Waiter*>> by_ticket_;   // newest last
  bool newest_next_ = true;
  Waiter* watching_ = nullptr;  // the first in line, once it watches
  std::list<Holder> holders_;  // the places held
  std::list<Holder> over_;     // holders whose place was taken over
  std::list<Holder> spare_;    // nodes reused, so entering seldom allocates
  std::size_t stat_files_ = 0;  // holders' stat files kept open
  std::size_t newcomers_ = 0;   // waiters on their first entry
};

// The page calls' places: one per CPU this process may use. The main loop
// holds none; it keeps its time because a thread that wakes up preempts the
// threads that have been computing.
CpuPlaces& cpu_places();

namespace detail {
// Puts `places` in the stead of cpu_places(); nullptr gives the process's own
// back. For tests.
void use_cpu_places(CpuPlaces* places);
}  // namespace detail

// Holds a place of `places` for the scope; nothing when the thread holds one
// already. The ticket orders the call among the waiters, here and at every
// later re-entry of this thread while the scope lasts; the thread's ticket
// before it is back after.
class OnCpu {
 public:
  explicit OnCpu(CpuPlaces& places = cpu_places());
  explicit OnCpu(std::uint64_t ticket, CpuPlaces& places = cpu_places());
  ~OnCpu();
  OnCpu(const OnCpu&) = delete;
  OnCpu& operator=(const OnCpu&) = delete;

 private:
  bool mine_ = false;
  std::uint64_t outer_ticket_ = 0;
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

// f(), its wait marked as by OffCpu: for a single blocking call.
template <class F>
decltype(auto) off_cpu(F&& f) {
  OffCpu off;
  return f();
}

// Marks a wait that may also work on the CPU on this thread (a library that
// runs its I/O and its handshakes on the thread that waits). The place is
// kept: the holder test lets it go when a body waits and the thread sleeps,
// and takes it back into the count while the thread computes. If it was let
// go, the place is taken again at the end of the scope. Nothing on a thread
// that holds none.
class WatchedWait {
 public:
  WatchedWait();
  ~WatchedWait();
  WatchedWait(const WatchedWait&) = delete;
  WatchedWait& operator=(const WatchedWait&) = delete;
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

}  // namespace pellam::runtime
