#include "runtime/cpu_places.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "runtime/cpus.hpp"

namespace pellam::rt {

namespace {

struct Current {
  CpuPlaces* places = nullptr;  // set while the thread holds a place
  std::list<CpuPlaces::Holder>::iterator slot;
  std::uint64_t ticket = 0;  // the call's, kept for its re-entries
  int watched = 0;           // watched waits the thread is in
};
thread_local Current current;

std::atomic<std::uint64_t> g_tickets{0};

// A holder is busy when its thread ran for at least this share of the time
// looked at (one in kBusyShare).
constexpr int kBusyShare = 8;
// Taken-over holders looked at per look, in turn: a look stays cheap
// however many of them there are.
constexpr std::size_t kOverLooks = 32;

clockid_t this_thread_clock() {
  clockid_t id{};
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) id = CLOCK_THREAD_CPUTIME_ID;
  return id;
}

std::optional<std::chrono::nanoseconds> cpu_time(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool ran(std::chrono::nanoseconds cpu, std::chrono::nanoseconds before, Clock::duration elapsed) {
  return (cpu - before) * kBusyShare >= elapsed;
}

}  // namespace

std::uint64_t next_call_ticket() { return g_tickets.fetch_add(1, std::memory_order_relaxed) + 1; }

CpuPlaces::CpuPlaces(std::size_t places, Clock::duration window)
    : places_(std::max<std::size_t>(1, places)),
      window_(std::max<Clock::duration>(window, std::chrono::microseconds(100))),
      unmarked_window_(window_ * kUnmarkedWindows) {}

std::size_t CpuPlaces::held() const {
  std::lock_guard lk(mu_);
  return holders_.size();
}

std::size_t CpuPlaces::waiting() const {
  std::lock_guard lk(mu_);
  return line_.size();
}

CpuPlaces::Slot CpuPlaces::take_place(const Waiter& w, Clock::time_point now) {
  if (spare_.empty()) spare_.emplace_back();
  auto slot = spare_.begin();
  slot->cpu = w.cpu;
  slot->seen = now;
  slot->cpu_seen = cpu_time(w.cpu).value_or(std::chrono::nanoseconds{});
  slot->ticket = w.ticket;
  slot->watched = w.watched;
  slot->taken_over = false;
  holders_.splice(holders_.end(), spare_, slot);
  return slot;
}

void CpuPlaces::remove_waiter(Waiter* w) {
  line_.erase(w->in_line);
  by_ticket_.erase({w->ticket, w});
}

void CpuPlaces::serve_queue() {
  const auto now = Clock::now();
  while (!line_.empty() && holders_.size() < places_) {
    Waiter* w = newest_next_ ? by_ticket_.rbegin()->second : line_.front();
    newest_next_ = !newest_next_;
    remove_waiter(w);
    w->slot = take_place(*w, now);
    w->granted = true;
    w->cv.notify_one();
  }
  if (!line_.empty() && line_.front() != watching_) line_.front()->cv.notify_one();
}

Clock::time_point CpuPlaces::look(Clock::time_point now) {
  auto next = now + window_;
  for (auto it = holders_.begin(); it != holders_.end();) {
    auto here = it++;
    const auto elapsed = now - here->seen;
    const auto window = here->watched ? window_ : unmarked_window_;
    if (elapsed < window) {
      next = std::min(next, here->seen + window);
      continue;
    }
    const auto cpu = cpu_time(here->cpu);
    here->seen = now;
    if (cpu && ran(*cpu, here->cpu_seen, elapsed)) {
      here->cpu_seen = *cpu;
      continue;
    }
    // Blocked: its place is the next waiter's.
    if (cpu) here->cpu_seen = *cpu;
    here->taken_over = true;
    over_.splice(over_.end(), holders_, here);
  }
  // A taken-over holder that computes again holds a place again.
  for (std::size_t n = std::min(over_.size(), kOverLooks); n > 0; --n) {
    auto here = over_.begin();
    const auto elapsed = now - here->seen;
    const auto cpu = elapsed >= window_ ? cpu_time(here->cpu) : std::nullopt;
    if (cpu && ran(*cpu, here->cpu_seen, elapsed)) {
      here->seen = now;
      here->cpu_seen = *cpu;
      here->taken_over = false;
      holders_.splice(holders_.end(), over_, here);
      continue;
    }
    if (cpu) {
      here->seen = now;
      here->cpu_seen = *cpu;
    }
    over_.splice(over_.end(), over_, here);
  }
  return std::max(next, now + window_ / 4);
}

CpuPlaces::Slot CpuPlaces::enter(std::uint64_t ticket, bool watched) {
  Waiter me;
  me.cpu = this_thread_clock();
  me.ticket = ticket;
  me.watched = watched;
  std::unique_lock lk(mu_);
  if (line_.empty() && holders_.size() < places_) return take_place(me, Clock::now());
  me.in_line = line_.insert(line_.end(), &me);
  by_ticket_.emplace(ticket, &me);
  while (!me.granted) {
    if (line_.front() != &me) {
      me.cv.wait(lk);
      continue;
    }
    // First in line: watch the holders while waiting.
    watching_ = &me;
    const auto again = look(Clock::now());
    serve_queue();
    if (me.granted) break;
    me.cv.wait_until(lk, again);
  }
  if (watching_ == &me) {
    watching_ = nullptr;
    if (!line_.empty()) line_.front()->cv.notify_one();
  }
  return me.slot;
}

void CpuPlaces::leave(Slot slot) {
  std::lock_guard lk(mu_);
  spare_.splice(spare_.begin(), slot->taken_over ? over_ : holders_, slot);
  serve_queue();
}

bool CpuPlaces::taken_over(Slot slot) const { return slot->taken_over.load(std::memory_order_relaxed); }

namespace {
std::atomic<CpuPlaces*> g_places_instead{nullptr};
}  // namespace

void detail::use_cpu_places(CpuPlaces* places) { g_places_instead.store(places, std::memory_order_release); }

CpuPlaces& cpu_places() {
  if (auto* instead = g_places_instead.load(std::memory_order_acquire)) return *instead;
  static auto* places = new CpuPlaces(usable_cpus());
  return *places;
}

OnCpu::OnCpu(CpuPlaces& places) : OnCpu(next_call_ticket(), places) {}

OnCpu::OnCpu(std::uint64_t ticket, CpuPlaces& places) {
  if (current.places) return;
  current.ticket = ticket;
  current.slot = places.enter(ticket, current.watched > 0);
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
  current.slot = places->enter(current.ticket, current.watched > 0);
  current.places = places;
}

OffCpu::OffCpu() : left_(detail_leave_place()) {}

OffCpu::~OffCpu() { detail_take_place(left_); }

WatchedWait::WatchedWait() {
  if (++current.watched == 1 && current.places) current.slot->watched = true;
}

WatchedWait::~WatchedWait() {
  const bool still = --current.watched > 0;
  CpuPlaces* places = current.places;
  if (!places) return;
  current.slot->watched = still;
  if (!still && places->taken_over(current.slot)) detail_take_place(detail_leave_place());
}

}  // namespace pellam::rt
