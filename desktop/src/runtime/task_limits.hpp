// How many threads the program's pools may hold together. A process that
// makes threads until the system refuses takes down what shares its limit
// with it: the page's web and network processes and GLib abort when they
// cannot make a thread. So the pools stop well short of what the process may
// have: the user's task limit (RLIMIT_NPROC) and the pids.max of every
// cgroup that holds it (v1 or v2), leaving room for those processes, GLib
// and the program's own threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"

namespace pellam::runtime {

struct PidsLevel {
  std::uint64_t max = 0;      // pids.max
  std::uint64_t current = 0;  // pids.current
  bool operator==(const PidsLevel&) const = default;
};

struct TaskLimits {
  // The soft RLIMIT_NPROC; none when unlimited. It counts every task of the
  // user, which this process cannot see, so only a part of it is taken.
  std::optional<std::uint64_t> nproc;
  // Each cgroup along the process's path that sets a pids.max.
  std::vector<PidsLevel> pids;
};

// This process's limits, read now.
TaskLimits read_task_limits();

namespace detail {
// A pids.max or pids.current text; none for "max" or what cannot be read.
std::optional<std::uint64_t> pids_number(std::string_view text);
// Room kept free under a limit of `limit` tasks for everything that is not
// a pool thread.
std::uint64_t reserve_under(std::uint64_t limit);
// Pool threads the limits allow, counting the `held` ones the pools have now
// (they are part of each pids.current); at least kMinPoolThreads.
std::size_t pool_threads_allowed(const TaskLimits& limits, std::size_t held);
}  // namespace detail

inline constexpr std::size_t kMinPoolThreads = 4;

// One budget for all pools. The page's calls may fill it only up to a part
// kept for the program's own pools, so however many calls wait, the sync
// worker, the tray and the file work still get a thread.
class ThreadBudget {
 public:
  using Reader = std::function<TaskLimits()>;
  enum class Share { Own, Page };

  // read is asked again at most once per `refresh` while pools want to
  // grow, since the web processes and other tasks come and go.
  explicit ThreadBudget(Reader read = read_task_limits, Clock::duration refresh = std::chrono::seconds(1));
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // One more thread for a pool; false when the budget is spent. `always`
  // counts it regardless (a pool's first worker).
  bool take(Share share, bool always = false);
  void give_back();

  std::size_t held() const;
  // The pool threads allowed in all, and to the page's calls (reads the
  // limits when the last reading is old).
  std::size_t allowed();
  std::size_t allowed_to_page();

 private:
  void refresh_locked(Clock::time_point now);
  std::size_t page_share_locked() const;

  Reader read_;
  const Clock::duration refresh_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::size_t allowed_ = 0;
  std::optional<Clock::time_point> read_at_;
};

// The budget of the program's pools.
ThreadBudget& thread_budget();

}  // namespace pellam::runtime
