#include "runtime/cpu_places.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "runtime/cpus.hpp"

namespace pellam::runtime {

namespace {

struct Current {
  CpuPlaces* places = nullptr;  // set while the thread holds a place
  std::list<CpuPlaces::Holder>::iterator slot;
  std::uint64_t ticket = 0;  // the call's, kept for its re-entries
  int watched = 0;           // watched waits the thread is in
  pid_t tid = 0;             // taken once
};
thread_local Current current;

std::atomic<std::uint64_t> g_tickets{0};

// A holder is busy when its thread ran for at least this share of the time
// looked at (one in kBusyShare).
constexpr int kBusyShare = 8;
// Taken-over holders looked at per look, in turn: a look stays cheap
// however many of them there are.
constexpr std::size_t kOverLooks = 32;
// And per body that enters while no one waits: entering stays cheap.
constexpr std::size_t kEnterLooks = 4;
// Stat files kept open at most; past that a state is read by opening the
// file each time, so a crowd of holders never costs the process its files.
constexpr std::size_t kKeptStatFiles = 64;

pid_t this_thread_id() {
  if (current.tid == 0) current.tid = ::gettid();
  return current.tid;
}

void stat_path(pid_t tid, char (&path)[48]) { std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid)); }

// The state field of a /proc stat text: the first after the name in
// brackets, which may itself hold brackets and spaces.
char state_of_stat(const char* text, std::size_t n) {
  const void* close = ::memrchr(text, ')', n);
  if (!close) return 0;
  const std::size_t at = static_cast<const char*>(close) - text + 2;
  return at < n ? text[at] : 0;
}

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

std::size_t CpuPlaces::newcomers_waiting() const {
  std::lock_guard lk(mu_);
  return newcomers_;
}

CpuPlaces::Slot CpuPlaces::take_place(const Waiter& w, Clock::time_point now) {
  if (spare_.empty()) spare_.emplace_back();
  auto slot = spare_.begin();
  slot->cpu = w.cpu;
  slot->tid = w.tid;
  slot->seen = now;
  slot->since = now;
  slot->cpu_seen = cpu_time(w.cpu).value_or(std::chrono::nanoseconds{});
  slot->ticket = w.ticket;
  slot->watched = w.watched;
  slot->seen_state = 0;
  slot->taken_over = false;
  holders_.splice(holders_.end(), spare_, slot);
  return slot;
}

char CpuPlaces::state(Holder& h) {
  // The name takes up to 15 characters, so the state is well within this.
  char text[96];
  ssize_t n = -1;
  if (h.stat_fd < 0 && h.tid > 0) {
    char path[48];
    stat_path(h.tid, path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    if (stat_files_ < kKeptStatFiles) {
      h.stat_fd = fd;
      ++stat_files_;
    } else {
      n = ::pread(fd, text, sizeof text, 0);
      ::close(fd);
    }
  }
  if (h.stat_fd >= 0) n = ::pread(h.stat_fd, text, sizeof text, 0);
  return n > 0 ? state_of_stat(text, static_cast<std::size_t>(n)) : 0;
}

void CpuPlaces::drop_stat_file(Holder& h) {
  if (h.stat_fd < 0) return;
  ::close(h.stat_fd);
  h.stat_fd = -1;
  --stat_files_;
}

void CpuPlaces::remove_waiter(Waiter* w) {
  if (w->first) --newcomers_;
  line_.erase(w->in_line);
  by_ticket_.erase({w->ticket, w});
}

CpuPlaces::Waiter* CpuPlaces::newcomer_beside_library_work(Clock::time_point now) const {
  if (newcomers_ == 0 || holders_.size() != places_) return nullptr;
  for (const Holder& h : holders_)
    if (!h.watched || h.seen_state != 'R' || now - h.since < window_) return nullptr;
  for (auto it = by_ticket_.rbegin(); it != by_ticket_.rend(); ++it)
    if (it->second->first) return it->second;
  return nullptr;
}

void CpuPlaces::serve_queue() {
  const auto now = Clock::now();
  auto grant = [&](Waiter* w) {
    remove_waiter(w);
    w->slot = take_place(*w, now);
    w->granted = true;
    w->cv.notify_one();
  };
  while (!line_.empty() && holders_.size() < places_) {
    Waiter* w = newest_next_ ? by_ticket_.rbegin()->second : line_.front();
    newest_next_ = !newest_next_;
    grant(w);
  }
  if (Waiter* w = newcomer_beside_library_work(now)) grant(w);
  if (!line_.empty() && line_.front() != watching_) line_.front()->cv.notify_one();
}

Clock::time_point CpuPlaces::look(Clock::time_point now) {
  auto next = now + window_;
  const auto watched_look = std::min<Clock::duration>(window_ / 4, kWatchedLook);
  for (auto it = holders_.begin(); it != holders_.end();) {
    auto here = it++;
    const auto elapsed = now - here->seen;
    const auto before = here->cpu_seen;
    // A holder in a watched wait is known to wait: it is let go once two
    // looks in a row find it asleep with its clock all but still between
    // them (a thread that computes and blocks for a moment, on a lock or a
    // page, keeps its place). Runnable, it keeps it. One whose state cannot
    // be read is judged by its clock over a window; any other holder by its
    // clock over a few windows, then its state.
    const char now_state = here->watched ? state(*here) : 0;
    if (now_state != 0) {
      const auto cpu = cpu_time(here->cpu);
      const bool asleep = now_state != 'R' && !(cpu && ran(*cpu, before, elapsed));
      const bool let_go = asleep && here->seen_state != 0 && here->seen_state != 'R';
      here->seen_state = now_state;
      here->seen = now;
      if (cpu) here->cpu_seen = *cpu;
      if (!let_go) {
        next = std::min(next, now + watched_look);
        continue;
      }
    } else {
      const auto window = here->watched ? window_ : unmarked_window_;
      if (elapsed < window) {
        next = std::min(next, here->seen + window);
        continue;
      }
      const auto cpu = cpu_time(here->cpu);
      here->seen = now;
      if (cpu) here->cpu_seen = *cpu;
      // Busy, or runnable and only preempted: it keeps its place.
      if ((cpu && ran(*cpu, before, elapsed)) || (!here->watched && state(*here) == 'R')) continue;
    }
    // Asleep or blocked: its place is the next waiter's.
    drop_stat_file(*here);
    here->taken_over = true;
    over_.splice(over_.end(), holders_, here);
  }
  count_again(now, kOverLooks);
  return std::max(next, now + watched_look);
}

void CpuPlaces::count_again(Clock::time_point now, std::size_t n) {
  for (n = std::min(over_.size(), n); n > 0; --n) {
    auto here = over_.begin();
    const auto elapsed = now - here->seen;
    const auto cpu = cpu_time(here->cpu);
    bool computes = false;
    if (cpu) {
      // The state is read only for a thread that has run since the last
      // look: most let-go holders sleep, and their clocks stand still.
      computes = (elapsed >= window_ && ran(*cpu, here->cpu_seen, elapsed)) ||
                 (*cpu != here->cpu_seen && state(*here) == 'R');
      here->seen = now;
      here->cpu_seen = *cpu;
    }
    if (computes) {
      here->taken_over = false;
      holders_.splice(holders_.end(), over_, here);
    } else {
      drop_stat_file(*here);
      over_.splice(over_.end(), over_, here);
    }
  }
}

CpuPlaces::Slot CpuPlaces::enter(std::uint64_t ticket, bool watched, bool first) {
  Waiter me;
  me.cpu = this_thread_clock();
  me.tid = this_thread_id();
  me.ticket = ticket;
  me.watched = watched;
  me.first = first;
  std::unique_lock lk(mu_);
  if (line_.empty() && holders_.size() < places_) {
    // No one waits, so no one looks: let-go holders that compute again are
    // counted here, before the free place is taken.
    const auto now = Clock::now();
    if (!over_.empty()) count_again(now, kEnterLooks);
    if (holders_.size() < places_) return take_place(me, now);
  }
  me.in_line = line_.insert(line_.end(), &me);
  if (first) ++newcomers_;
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
  drop_stat_file(*slot);
  spare_.splice(spare_.begin(), slot->taken_over ? over_ : holders_, slot);
  serve_queue();
}

void CpuPlaces::wake_watcher() {
  std::lock_guard lk(mu_);
  if (watching_) watching_->cv.notify_one();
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
  // Inside an OffCpu scope the thread's ticket is the outer call's, which
  // its re-entry at that scope's end must still use.
  outer_ticket_ = current.ticket;
  current.ticket = ticket;
  current.slot = places.enter(ticket, current.watched > 0, /*first=*/true);
  current.places = &places;
  mine_ = true;
}

OnCpu::~OnCpu() {
  if (!mine_) return;
  current.ticket = outer_ticket_;
  if (!current.places) return;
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
  current.slot = places->enter(current.ticket, current.watched > 0, /*first=*/false);
  current.places = places;
}

OffCpu::OffCpu() : left_(detail_leave_place()) {}

OffCpu::~OffCpu() { detail_take_place(left_); }

WatchedWait::WatchedWait() {
  if (++current.watched != 1 || !current.places) return;
  current.slot->watched = true;
  current.places->wake_watcher();
}

WatchedWait::~WatchedWait() {
  const bool still = --current.watched > 0;
  CpuPlaces* places = current.places;
  if (!places) return;
  current.slot->watched = still;
  if (!still && places->taken_over(current.slot)) detail_take_place(detail_leave_place());
}

}  // namespace pellam::runtime
