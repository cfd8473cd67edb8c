// Task pools: a starter thread per pool grows it on demand, so spawning
// creates no thread on the caller's thread while the pool has a worker, and
// joins the workers that end after idling.
#include "runtime/pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "runtime/cpus.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"

namespace pellam::runtime {

namespace {
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

TaskPool::ThreadMaker plain_threads() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

// A thread refused by the budget or the system is asked for again after this.
constexpr auto kBudgetRecheck = std::chrono::milliseconds(50);

// idle_since + idle, or none when that is never.
std::optional<Clock::time_point> idle_deadline(Clock::time_point idle_since, Clock::duration idle) {
  if (idle == Clock::duration::max() || idle >= Clock::time_point::max() - idle_since) return std::nullopt;
  return idle_since + idle;
}
}  // namespace

TaskPool::TaskPool(std::string name, Options options) : name_(std::move(name)), opt_(std::move(options)) {
  if (opt_.max_threads == 0) opt_.max_threads = 1;
  if (!opt_.make_thread) opt_.make_thread = plain_threads();
}

TaskPool::TaskPool(std::string name, std::size_t max_threads, ThreadMaker make_thread)
    : TaskPool(std::move(name), Options{.max_threads = max_threads, .make_thread = std::move(make_thread)}) {}

TaskPool::~TaskPool() { shutdown(); }

void detail::log_task_failure(std::string_view pool, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error(log::targets::kLib, "Task on {} failed: {}", pool, e.what());
  } catch (...) {
    log::error(log::targets::kLib, "Task on {} failed", pool);
  }
}

bool TaskPool::needs_worker() const {
  return queue_.size() > idle_ + starting_ && workers_ < opt_.max_threads;
}

// The starter thread itself, once; caller holds mu_.
bool TaskPool::start_starter() {
  try {
    starter_ = opt_.make_thread([this] { starter_loop(); });
  } catch (...) {
    return false;
  }
  return true;
}

// Without a worker a queued job would wait for one that may never come, so
// a pool with none makes one here, within the budget or not; caller holds mu_.
bool TaskPool::start_worker_here() {
  ++starting_;
  ++workers_;
  if (opt_.budget) opt_.budget->take(opt_.share, /*always=*/true);
  auto slot = threads_.emplace(threads_.end());
  try {
    *slot = opt_.make_thread([this, slot] { worker_loop(slot); });
  } catch (...) {
    threads_.erase(slot);
    --starting_;
    --workers_;
    if (opt_.budget) opt_.budget->give_back();
    return false;
  }
  return true;
}

bool TaskPool::spawn(std::function<void()> job) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  if (!starter_.joinable() && !start_starter()) return false;
  if (workers_ == 0 && !start_worker_here()) return false;
  queue_.push_back(std::move(job));
  const bool wake = idle_ > 0;
  const bool grow = needs_worker() && !held_back_;
  lk.unlock();
  if (wake) cv_.notify_one();
  if (grow) grow_cv_.notify_one();
  return true;
}

// Joins the workers that ended idle; caller holds mu_ through lk.
void TaskPool::reap(std::unique_lock<std::mutex>& lk) {
  std::list<std::thread> done;
  done.swap(ended_);
  lk.unlock();
  for (auto& t : done)
    if (t.joinable()) t.join();
  lk.lock();
}

// Starts workers while more jobs wait than workers can take, up to the
// bound and within the budget, and joins workers that ended. Keeps going
// after shutdown begins until the queue is drained, so a job accepted
// before then still finds a worker. A thread the budget or the system
// refuses leaves the jobs queued for the running workers; it is asked for
// again soon.
void TaskPool::starter_loop() {
  name_thread(name_);
  std::unique_lock lk(mu_);
  for (;;) {
    grow_cv_.wait(lk, [&] { return !ended_.empty() || needs_worker() || (stopping_ && queue_.empty()); });
    if (!ended_.empty()) {
      reap(lk);
      continue;
    }
    if (!needs_worker()) return;  // stopping and drained
    if (opt_.may_grow) {
      const std::size_t starting = starting_;
      lk.unlock();
      const bool may = opt_.may_grow(starting);
      lk.lock();
      if (!may) {
        // Jobs queued meanwhile need not wake it: it asks again anyway.
        held_back_ = true;
        grow_cv_.wait_for(lk, kGrowthRecheck, [&] { return !ended_.empty() || (stopping_ && queue_.empty()); });
        held_back_ = false;
        continue;
      }
      if (!needs_worker()) continue;
    }
    // The budget first, and the worker counted only once granted: a worker
    // counted while the budget is asked would let the last real one retire,
    // or a spawn skip the worker a pool with none makes, and leave jobs
    // queued for a thread the budget refuses.
    if (opt_.budget) {
      lk.unlock();
      const bool granted = opt_.budget->take(opt_.share);
      lk.lock();
      if (!granted) {
        grow_cv_.wait_for(lk, kBudgetRecheck, [&] { return !ended_.empty() || (stopping_ && queue_.empty()); });
        continue;
      }
      if (!needs_worker()) {
        opt_.budget->give_back();
        continue;
      }
    }
    ++starting_;
    ++workers_;
    auto slot = threads_.emplace(threads_.end());
    lk.unlock();
    std::thread t;
    std::string refusal;
    try {
      t = opt_.make_thread([this, slot] { worker_loop(slot); });
    } catch (const std::exception& e) {
      refusal = e.what();
    } catch (...) {
      refusal = "unknown error";
    }
    if (!t.joinable() && opt_.budget) opt_.budget->give_back();
    if (!t.joinable() && !refused_)
      log::warn(log::targets::kLib, "Pool {} cannot make a further thread ({}); its jobs wait for a running one", name_,
                refusal);
    lk.lock();
    if (t.joinable()) {
      *slot = std::move(t);
      refused_ = false;
      continue;
    }
    refused_ = true;
    threads_.erase(slot);
    --starting_;
    --workers_;
    grow_cv_.wait_for(lk, kBudgetRecheck, [&] { return !ended_.empty() || (stopping_ && queue_.empty()); });
  }
}

std::function<void()> TaskPool::next_job() {
  std::function<void()> job;
  if (opt_.order == Order::NewestAndOldest && queue_.size() > 1) {
    const bool newest = newest_next_;
    newest_next_ = !newest_next_;
    if (newest) {
      job = std::move(queue_.back());
      queue_.pop_back();
      return job;
    }
  }
  job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void TaskPool::worker_ended() {
  if (opt_.budget) opt_.budget->give_back();
}

void TaskPool::worker_loop(Slot self) {
  name_thread(name_);
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    const auto idle_since = Clock::now();
    bool retire = false;
    while (!stopping_ && queue_.empty()) {
      // The decision to end is taken under the lock with the queue empty,
      // so a job queued after it sees one worker fewer and gets another.
      const auto deadline = workers_ > opt_.keep ? idle_deadline(idle_since, opt_.idle_time) : std::nullopt;
      if (!deadline) {
        cv_.wait(lk);
      } else if (Clock::now() >= *deadline) {
        retire = true;
        break;
      } else {
        cv_.wait_until(lk, *deadline);
      }
    }
    --idle_;
    if (retire) {
      --workers_;
      ended_.splice(ended_.end(), threads_, self);
      lk.unlock();
      grow_cv_.notify_one();  // the starter joins this thread
      worker_ended();
      return;
    }
    if (queue_.empty()) {  // stopping and drained
      --workers_;
      lk.unlock();
      worker_ended();
      return;
    }
    auto job = next_job();
    if (stopping_ && queue_.empty()) grow_cv_.notify_one();
    lk.unlock();
    try {
      job();
    } catch (...) {
      // A task's exception ends only that task.
      detail::log_task_failure(name_, std::current_exception());
    }
    job = nullptr;
    lk.lock();
  }
}

void TaskPool::set_idle_time(Clock::duration idle_time) {
  {
    std::lock_guard lk(mu_);
    opt_.idle_time = idle_time;
  }
  cv_.notify_all();
}

void TaskPool::shutdown() {
  std::thread starter;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    starter.swap(starter_);
  }
  cv_.notify_all();
  grow_cv_.notify_all();
  // The starter ends once the queue is drained; no worker starts after it.
  if (starter.joinable()) starter.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.splice(threads.end(), threads_);
    threads.splice(threads.end(), ended_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lk(mu_);
  return workers_;
}

void lower_this_thread() {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int program = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(19, program + kBulkNiceSteps));
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), kClassIdle << kClassShift);
}

// The pools live for the whole process and are never destroyed, so tasks
// still running at exit do not race with static destruction. Idle workers
// end after a few seconds, each pool keeping one; all share one budget.
namespace {
constexpr auto kIdleTime = std::chrono::seconds(10);
constexpr auto kPageCallIdleTime = std::chrono::seconds(5);
}  // namespace

TaskPool& workers() {
  static TaskPool* pool = new TaskPool(
      "pellam-worker", {.max_threads = 4096, .idle_time = kIdleTime, .budget = &thread_budget()});
  return *pool;
}

// Bounded by the budget, so that a page gone wild cannot exhaust the
// process or what shares its limits; a thread that cannot be made leaves
// the call queued until a running one is free.
//
// A call first waits for a CPU place. While as many calls as there are
// places already wait for their first, a further thread would only join
// them: the call stays queued instead, and a burst of calls costs no more
// thread creation than the CPU can take them in. (Calls that wait
// elsewhere have left their places and do not count.)
TaskPool::Options detail::page_call_options(CpuPlaces* places) {
  return {.max_threads = 16384,
          .idle_time = kPageCallIdleTime,
          .order = TaskPool::Order::NewestAndOldest,
          .budget = &thread_budget(),
          .share = ThreadBudget::Share::Page,
          .may_grow = [places](std::size_t starting) {
            const auto& p = places ? *places : cpu_places();
            return starting + p.newcomers_waiting() < p.places();
          }};
}

TaskPool& page_calls() {
  static TaskPool* pool = new TaskPool("pellam-call", detail::page_call_options());
  return *pool;
}

TaskPool& bulk_pool() {
  static TaskPool* pool = new TaskPool("pellam-bulk", {.max_threads = usable_cpus(),
                                                       .idle_time = kIdleTime,
                                                       .budget = &thread_budget(),
                                                       .make_thread = [](std::function<void()> body) {
                                                         return std::thread([body = std::move(body)] {
                                                           lower_this_thread();
                                                           body();
                                                         });
                                                       }});
  return *pool;
}

TaskPool& blocking_pool() {
  static TaskPool* pool = new TaskPool(
      "pellam-blocking", {.max_threads = 512, .idle_time = kIdleTime, .budget = &thread_budget()});
  return *pool;
}

}  // namespace pellam::runtime
