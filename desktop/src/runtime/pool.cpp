// Task pools: a starter thread per pool grows it on demand, so spawning
// creates no thread on the caller's thread after the first spawn.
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

namespace pellam::rt {

TaskPool::TaskPool(std::string name, std::size_t max_threads, ThreadMaker make_thread)
    : name_(std::move(name)),
      max_threads_(max_threads ? max_threads : 1),
      make_thread_(make_thread ? std::move(make_thread)
                               : ThreadMaker([](std::function<void()> body) { return std::thread(std::move(body)); })) {}

TaskPool::~TaskPool() { shutdown(); }

namespace {
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }
}  // namespace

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
  return queue_.size() > idle_ + starting_ && workers_ < max_threads_;
}

// The starter thread itself, once; caller holds mu_.
bool TaskPool::start_starter() {
  try {
    starter_ = make_thread_([this] { starter_loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Without a worker a queued job would wait for one that may never come; caller holds mu_.
bool TaskPool::start_first_worker() {
  ++starting_;
  ++workers_;
  try {
    threads_.push_back(make_thread_([this] { worker_loop(); }));
  } catch (const std::system_error&) {
    --starting_;
    --workers_;
    return false;
  }
  return true;
}

bool TaskPool::spawn(std::function<void()> job) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  if (!starter_.joinable() && !start_starter()) return false;
  if (threads_.empty() && !start_first_worker()) return false;
  queue_.push_back(std::move(job));
  const bool wake = idle_ > 0;
  const bool grow = needs_worker();
  lk.unlock();
  if (wake) cv_.notify_one();
  if (grow) grow_cv_.notify_one();
  return true;
}

// Starts workers while more jobs wait than workers can take, up to the
// bound. Keeps going after shutdown begins until the queue is drained, so a
// job accepted before then still finds a worker.
void TaskPool::starter_loop() {
  name_thread(name_);
  std::unique_lock lk(mu_);
  for (;;) {
    grow_cv_.wait(lk, [&] { return needs_worker() || (stopping_ && queue_.empty()); });
    if (!needs_worker()) return;
    ++starting_;
    ++workers_;
    lk.unlock();
    std::thread t;
    try {
      t = make_thread_([this] { worker_loop(); });
    } catch (const std::system_error&) {
      // No thread for now: the jobs wait for running workers; try again soon.
    }
    lk.lock();
    if (t.joinable()) {
      threads_.push_back(std::move(t));
      continue;
    }
    --starting_;
    --workers_;
    grow_cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return stopping_ && queue_.empty(); });
  }
}

void TaskPool::worker_loop() {
  name_thread(name_);
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
    auto job = std::move(queue_.front());
    queue_.pop_front();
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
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
  return threads_.size();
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
// still running at exit do not race with static destruction.
TaskPool& workers() {
  static TaskPool* pool = new TaskPool("pellam-worker", 4096);
  return *pool;
}

// Bounded only so that a page gone wild cannot exhaust the process; a thread
// that cannot be made leaves the call queued until one can.
TaskPool& page_calls() {
  static TaskPool* pool = new TaskPool("pellam-call", 16384);
  return *pool;
}

TaskPool& bulk_pool() {
  static TaskPool* pool = new TaskPool("pellam-bulk", usable_cpus(), [](std::function<void()> body) {
    return std::thread([body = std::move(body)] {
      lower_this_thread();
      body();
    });
  });
  return *pool;
}

TaskPool& blocking_pool() {
  static TaskPool* pool = new TaskPool("pellam-blocking", 512);
  return *pool;
}

}  // namespace pellam::rt
