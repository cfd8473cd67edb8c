#include "runtime/task_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "runtime/cgroups.hpp"

namespace pellam::runtime {

namespace detail {

std::optional<std::uint64_t> pids_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// A web process, the network process and GLib's own threads each take a
// few dozen; a larger limit is shared by more of everything else.
std::uint64_t reserve_under(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit / 4, 64, 1024); }

std::size_t pool_threads_allowed(const TaskLimits& limits, std::size_t held) {
  std::uint64_t allowed = std::numeric_limits<std::size_t>::max();
  auto at_most = [&](std::uint64_t n) { allowed = std::min(allowed, n); };
  for (const auto& level : limits.pids) {
    // pids.current counts the pools' threads too: what is left, plus what
    // they hold, less the reserve.
    const std::uint64_t room = level.max > level.current ? level.max - level.current : 0;
    const std::uint64_t reserve = reserve_under(level.max);
    const std::uint64_t total = held + room;
    at_most(total > reserve ? total - reserve : 0);
  }
  if (limits.nproc) {
    // The user's other tasks count too, and are not seen: take half of what
    // the reserve leaves.
    const std::uint64_t reserve = reserve_under(*limits.nproc);
    at_most(*limits.nproc > reserve ? (*limits.nproc - reserve) / 2 : 0);
  }
  return static_cast<std::size_t>(std::max<std::uint64_t>(allowed, kMinPoolThreads));
}

}  // namespace detail

TaskLimits read_task_limits() {
  TaskLimits limits;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limits.nproc = rl.rlim_cur;
  // The process stays in its cgroups; what they allow and hold changes.
  // Never destroyed: the pools' threads ask while the process exits.
  static const auto* folders = new std::vector<std::filesystem::path>(cgroup::own_folders("pids"));
  for (const auto& dir : *folders) {
    const auto max = detail::pids_number(cgroup::read_small_file(dir / "pids.max"));
    if (!max) continue;
    const auto current = detail::pids_number(cgroup::read_small_file(dir / "pids.current"));
    limits.pids.push_back({*max, current.value_or(0)});
  }
  return limits;
}

ThreadBudget::ThreadBudget(Reader read, Clock::duration refresh) : read_(std::move(read)), refresh_(refresh) {}

void ThreadBudget::refresh_locked(Clock::time_point now) {
  if (read_at_ && now - *read_at_ < refresh_) return;
  read_at_ = now;
  allowed_ = detail::pool_threads_allowed(read_ ? read_() : TaskLimits{}, held_);
}

// A part of the budget the page's calls never take.
std::size_t ThreadBudget::page_share_locked() const {
  const std::size_t own = std::min<std::size_t>(32, allowed_ / 4);
  return std::max<std::size_t>(1, allowed_ - own);
}

bool ThreadBudget::take(Share share, bool always) {
  std::lock_guard lk(mu_);
  if (!always) {
    refresh_locked(Clock::now());
    const std::size_t limit = share == Share::Page ? page_share_locked() : allowed_;
    if (held_ >= limit) return false;
  }
  ++held_;
  return true;
}

void ThreadBudget::give_back() {
  std::lock_guard lk(mu_);
  if (held_ > 0) --held_;
}

std::size_t ThreadBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

std::size_t ThreadBudget::allowed() {
  std::lock_guard lk(mu_);
  refresh_locked(Clock::now());
  return allowed_;
}

std::size_t ThreadBudget::allowed_to_page() {
  std::lock_guard lk(mu_);
  refresh_locked(Clock::now());
  return page_share_locked();
}

// Never destroyed: pools give threads back while the process exits.
ThreadBudget& thread_budget() {
  static auto* budget = new ThreadBudget();
  return *budget;
}

}  // namespace pellam::runtime
