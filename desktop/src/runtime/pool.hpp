// Task pools: the worker threads that run tasks and the blocking pool for
// file work. Tasks are plain blocking functions, so the pools grow on
// demand (see runtime.hpp), within one thread budget, and shrink again as
// workers stay idle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/cpu_places.hpp"
#include "runtime/task_limits.hpp"

namespace pellam::runtime {

class TaskPool {
 public:
  // Starts one of the pool's threads running `body`; throws
  // std::system_error when no thread can be made, as std::thread does.
  using ThreadMaker = std::function<std::thread(std::function<void()> body)>;

  enum class Order {
    FirstComeFirstServed,
    // A free or new worker takes the newest and the oldest job in turn: a
    // job queued at the end of a burst runs at once, and none waits more
    // than about twice as long as in arrival order.
    NewestAndOldest,
  };

  struct Options {
    std::size_t max_threads = 1;  // work beyond it waits in the queue
    // A worker idle this long ends, while more than `keep` workers live.
    Clock::duration idle_time = Clock::duration::max();
    std::size_t keep = 1;
    Order order = Order::FirstComeFirstServed;
    // Shared with other pools; workers beyond the first ask it.
    ThreadBudget* budget = nullptr;
    ThreadBudget::Share share = ThreadBudget::Share::Own;
    ThreadMaker make_thread;  // for tests; the default makes a std::thread
    // Asked before each further worker, with the workers being started: a
    // worker made while it says no would only wait. Asked again every
    // kGrowthRecheck meanwhile. None: always yes.
    std::function<bool(std::size_t starting)> may_grow;
  };
  static constexpr Clock::duration kGrowthRecheck = std::chrono::milliseconds(1);

  TaskPool(std::string name, Options options);
  // A pool whose workers never end.
  TaskPool(std::string name, std::size_t max_threads, ThreadMaker make_thread = {});
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues job for a worker. False when the pool is shutting down or has no
  // worker and none can be made (job dropped): an accepted job always finds
  // a worker. The caller only queues and wakes a worker: further workers are
  // started by the pool's own starter thread, never on the caller's thread
  // (the main loop spawns tasks). Only a spawn that finds no worker at all
  // (the first, or after every worker ended idle and keep is 0) starts one
  // itself.
  bool spawn(std::function<void()> job);

  // Stops accepting work, lets queued and running jobs finish, joins workers.
  void shutdown();

  // Idle workers past the new time end at once.
  void set_idle_time(Clock::duration idle_time);

  // Workers alive.
  std::size_t thread_count() const;
  const std::string& name() const { return name_; }

 private:
  using Slot = std::list<std::thread>::iterator;
  void worker_loop(Slot self);
  void starter_loop();
  // More queued jobs than idle or starting workers, and room for one more.
  bool needs_worker() const;
  bool start_starter();
  bool start_worker_here();
  std::function<void()> next_job();
  void reap(std::unique_lock<std::mutex>& lk);
  void worker_ended();

  std::string name_;
  Options opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // workers wait here for jobs
  std::condition_variable grow_cv_;  // the starter waits here for need
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;   // live workers
  std::list<std::thread> ended_;     // workers that ended idle, to be joined
  std::thread starter_;
  std::size_t idle_ = 0;      // workers waiting for a job
  std::size_t starting_ = 0;  // started, not yet waiting for a job
  std::size_t workers_ = 0;   // started or being started, not ended
  bool newest_next_ = true;
  bool stopping_ = false;
  bool refused_ = false;      // the last thread asked for was refused
  bool held_back_ = false;    // the starter waits for may_grow to say yes
};

// The program's own tasks (sync worker, tray, update checks, the
// project-manager link, downloads): page calls never run here, so however
// many of them wait, these tasks find a worker.
TaskPool& workers();
// The page's calls, each on a thread of its own while it runs: a call that
// waits on the network, a program or a lock holds up no later call. Past
// the thread budget, calls queue and are taken newest and oldest in turn.
TaskPool& page_calls();
// The blocking pool (file reads, writes, opening the store).
TaskPool& blocking_pool();
// CPU work that no one waits on at once (hashing, encoding very large
// replies): one thread per CPU this process may use, each at a lower CPU
// weight and the idle I/O class, so the window's main loop and the threads
// that wait stay ahead of it. Its jobs never wait on the network, a program
// or a lock held across such a wait, and never start programs.
TaskPool& bulk_pool();

// Starts a detached task on the worker threads.
inline bool spawn(std::function<void()> job) { return workers().spawn(std::move(job)); }

// How much lower than the program the bulk pool's threads run (nice steps).
inline constexpr int kBulkNiceSteps = 10;
// Lowers the calling thread as the bulk pool's threads are.
void lower_this_thread();

namespace detail {
// What page_calls() is made with. Its growth follows the places of
// cpu_places() at each ask, or those of `places` (a test's own pool).
TaskPool::Options page_call_options(CpuPlaces* places = nullptr);
// Logs at ERROR what a task body threw, with its text.
void log_task_failure(std::string_view pool, std::exception_ptr failure);
}  // namespace detail

struct JoinError {
  std::string message = "background task failed";
};

// Runs f on `pool` and waits for its result. A job that could not run or
// that threw gives JoinError ("background task failed"); what it threw is
// logged.
template <class F>
auto spawn_blocking_on(TaskPool& pool, F&& f) -> std::expected<std::invoke_result_t<std::decay_t<F>>, JoinError> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool failed = false;
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value{};
  };
  auto slot = std::make_shared<Slot>();
  auto job = [slot, pool_name = pool.name(), fn = std::forward<F>(f)]() mutable {
    bool failed = false;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        slot->value.emplace(fn());
      }
    } catch (...) {
      failed = true;
      detail::log_task_failure(pool_name, std::current_exception());
    }
    std::lock_guard lk(slot->mu);
    slot->failed = failed;
    slot->done = true;
    slot->cv.notify_all();
  };
  if (!pool.spawn(std::move(job))) return std::unexpected(JoinError{});
  std::unique_lock lk(slot->mu);
  wait_off_cpu(slot->cv, lk, [&] { return slot->done; });
  if (slot->failed) return std::unexpected(JoinError{});
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*slot->value);
  }
}

// Runs f on the bulk pool and waits for its value; runs it here when the
// pool cannot take it. What f throws is thrown here.
template <class F>
auto run_bulk(F&& f) -> std::invoke_result_t<F&> {
  std::exception_ptr failure;
  auto r = spawn_blocking_on(bulk_pool(), [&]() -> std::invoke_result_t<F&> {
    try {
      return f();
    } catch (...) {
      failure = std::current_exception();
      throw;
    }
  });
  if (r) return std::move(*r);
  if (failure) std::rethrow_exception(failure);
  return f();
}

// Runs f on the blocking pool and waits for its result. A job that could not
// run or that threw gives JoinError ("background task failed").
template <class F>
auto spawn_blocking(F&& f) -> std::expected<std::invoke_result_t<std::decay_t<F>>, JoinError> {
  return spawn_blocking_on(blocking_pool(), std::forward<F>(f));
}

}  // namespace pellam::runtime
