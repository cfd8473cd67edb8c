#include "runtime/cpu_places.hpp"

#include <algorithm>

#include "runtime/cpus.hpp"

namespace pellam::rt {

namespace {

struct Current {
  CpuPlaces* places = nullptr;  // set while the thread holds a place
  std::list<CpuPlaces::Holder>::iterator slot;
};
thread_local Current current;

}  // namespace

CpuPlaces::CpuPlaces(std::size_t places, Clock::duration hold_over)
    : places_(std::max<std::size_t>(1, places)), hold_over_(hold_over) {}

std::size_t CpuPlaces::held() const {
  std::lock_guard lk(mu_);
  return holders_.size();
}

std::size_t CpuPlaces::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

CpuPlaces::Slot CpuPlaces::take_place(Clock::time_point now) {
  if (spare_.empty()) spare_.emplace_back();
  auto slot = spare_.begin();
  slot->since = now;
  slot->taken_over = false;
  holders_.splice(holders_.end(), spare_, slot);
  return slot;
}

void CpuPlaces::serve_queue() {
  while (!queue_.empty() && holders_.size() < places_) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    w->slot = take_place(Clock::now());
    w->granted = true;
    w->cv.notify_one();
  }
  if (!queue_.empty()) queue_.front()->cv.notify_one();
}

CpuPlaces::Slot CpuPlaces::enter() {
  std::unique_lock lk(mu_);
  const auto start = Clock::now();
  if (queue_.empty() && holders_.size() < places_) return take_place(start);
  Waiter me;
  queue_.push_back(&me);
  while (!me.granted) {
    if (queue_.front() != &me) {
      me.cv.wait(lk);
      continue;
    }
    // First in line: watch the oldest holder. One that has not left its
    // place for the whole hold-over waits where no one marked it; its place
    // is ours, and it gives back nothing when it leaves.
    const auto now = Clock::now();
    if (now - start >= hold_over_ && now - holders_.front().since >= hold_over_) {
      holders_.front().taken_over = true;
      over_.splice(over_.end(), holders_, holders_.begin());
      serve_queue();
      continue;
    }
    me.cv.wait_until(lk, std::max(start, holders_.front().since) + hold_over_);
  }
  return me.slot;
}

void CpuPlaces::leave(Slot slot) {
  std::lock_guard lk(mu_);
  spare_.splice(spare_.begin(), slot->taken_over ? over_ : holders_, slot);
  serve_queue();
}

// One CPU is left to the window's main loop and the page's own process,
// which hold no place, when there is more than one.
CpuPlaces& cpu_places() {
  static auto* places = new CpuPlaces(std::max<std::size_t>(1, usable_cpus() - 1));
  return *places;
}

OnCpu::OnCpu(CpuPlaces& places) {
  if (current.places) return;
  current.slot = places.enter();
  current.places = &places;
  mine_ = true;
}

OnCpu::~OnCpu() {
  if (!mine_ || !current.places) return;
  current.places->leave(current.slot);
  current.places = nullptr;
}

CpuPlaces* detail_leave_place() {
  CpuPlaces* left = current.places;
  if (!left) return nullptr;
  current.places = nullptr;
  left->leave(current.slot);
  return left;
}

void detail_take_place(CpuPlaces* places) {
  if (!places || current.places) return;
  current.slot = places->enter();
  current.places = places;
}

OffCpu::OffCpu() : left_(detail_leave_place()) {}

OffCpu::~OffCpu() { detail_take_place(left_); }

}  // namespace pellam::rt
