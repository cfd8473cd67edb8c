// The gate's places and its queue of waiters.
#include "runtime/gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace pellam::rt {
namespace {

// Whether the thread sleeps rather than runs or waits for a CPU (its state
// in /proc is not "R"). A thread that has ended sleeps too.
bool asleep(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
  const char* end = std::strrchr(buf, ')');
  return !end || end[1] != ' ' || end[2] != 'R';
}

std::chrono::nanoseconds cpu_time(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Gate::Gate(std::size_t places, Clock::duration hold) : places_(places ? places : 1), hold_(hold) {}

Gate::Pass::~Pass() {
  if (gate_) gate_->leave(id_);
}

void Gate::admit(Clock::time_point now) {
  if (held_.size() >= places_ && !waiters_.empty()) {
    std::erase_if(held_, [&](Held& h) {
      if (now - h.checked < hold_) return false;
      const auto cpu = cpu_time(h.thread);
      if (cpu - h.cpu_then < hold_ / 10 && asleep(h.tid)) return true;
      h.checked = now;
      h.cpu_then = cpu;
      return false;
    });
  }
  while (!waiters_.empty() && held_.size() < places_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->admitted = true;
    w->id = next_id_++;
    held_.push_back({w->id, w->thread, w->tid, now, cpu_time(w->thread)});
    w->cv.notify_one();
  }
  // Only the first waiter watches the places for one to give up.
  if (!waiters_.empty()) waiters_.front()->cv.notify_one();
}

Gate::Pass Gate::enter() {
  std::unique_lock lk(mu_);
  Waiter me;
  me.thread = pthread_self();
  me.tid = static_cast<int>(::gettid());
  waiters_.push_back(&me);
  admit(Clock::now());
  while (!me.admitted) {
    if (waiters_.front() == &me)
      me.cv.wait_for(lk, hold_);
    else
      me.cv.wait(lk);
    if (!me.admitted) admit(Clock::now());
  }
  return Pass(this, me.id);
}

void Gate::leave(std::size_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(held_, [&](const Held& h) { return h.id == id; });
  admit(Clock::now());
}

std::size_t Gate::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace pellam::rt
