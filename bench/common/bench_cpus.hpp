// Pieces of the benchmarks that compare scheduling: a run of the benchmark
// on each of several CPU sets (its affinity set before exec, as taskset sets
// it), and the baseline's plain pool of threads.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellam::bench {

// "all CPUs" for 0, else "1 CPU", "2 CPUs", ...
inline std::string cpu_set_label(int cpus) {
  if (cpus == 0) return "all CPUs";
  return std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs");
}

// Runs this program again for each count of `sets` (0: every CPU of the
// current set), as `argv0 --run <label> extra...` with its affinity cut to
// that many CPUs of the current set, one after the other. A run that fails
// gives a result row "<what>: run on <label> (run failed)". 0 when all ran.
inline int run_on_cpu_sets(const char* argv0, const std::vector<int>& sets, const std::string& what,
                           const std::vector<std::string>& extra = {}) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 1;
  int status_all = 0;
  for (int want : sets) {
    const std::string label = cpu_set_label(want);
    std::vector<std::string> args = {argv0, "--run", label};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      if (want) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < want; ++c)
          if (CPU_ISSET(c, &mine)) CPU_SET(c, &set), ++taken;
        if (::sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(1);
      }
      ::execv("/proc/self/exe", argv.data());
      std::_Exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::printf("RESULT|%s: run on %s (run failed)|-|-|not met\n", what.c_str(), label.c_str());
      status_all = 1;
    }
  }
  return status_all;
}

// The baseline's scheduling: a fixed number of threads at the program's
// priority, taking the jobs in order.
class PlainPool {
 public:
  explicit PlainPool(std::size_t threads) {
    for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { loop(); });
  }
  ~PlainPool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  PlainPool(const PlainPool&) = delete;
  PlainPool& operator=(const PlainPool&) = delete;
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pellam::bench
