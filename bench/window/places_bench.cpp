// CPU-bound page-call bodies beside the main loop: a 10 ms GLib timer on the
// main thread, which holds no CPU place, and 60 bodies of 150 ms of CPU each
// spawned at once as the dispatcher spawns them (a thread of the page calls'
// pool, a ticket, a place). The timer's worst lateness while they run, and
// their total time beside the same bodies on a plain pool of one thread per
// usable CPU (no places). On 2 CPUs and on 1 (the process's CPU set, as
// taskset sets it), each measured twice, alternately, the better kept.
#include <fmt/format.h>
#include <glib.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "runtime/cpus.hpp"
#include "runtime/runtime.hpp"

namespace b = pellam::bench;
using namespace pellam;
using namespace std::chrono_literals;

namespace {

constexpr int kBodies = 60;
constexpr auto kBodyCpu = 150ms;

std::chrono::nanoseconds my_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void body() {
  const auto end = my_cpu() + kBodyCpu;
  volatile unsigned x = 0;
  while (my_cpu() < end)
    for (int i = 0; i < 1000; ++i) x = x + 1;
}

struct Timer {
  gint64 last = 0;
  double worst_ms = 0;
  bool on = false;
};

gboolean on_tick(gpointer p) {
  auto* t = static_cast<Timer*>(p);
  const gint64 now = g_get_monotonic_time();
  if (t->on && t->last) t->worst_ms = std::max(t->worst_ms, (now - t->last) / 1000.0 - 10.0);
  t->last = now;
  return G_SOURCE_CONTINUE;
}

// Runs the bodies with `spawn`, the main loop turning meanwhile; the bodies'
// total time in s and the timer's worst lateness in ms.
std::pair<double, double> round(const std::function<void(std::function<void()>)>& spawn) {
  GMainContext* ctx = g_main_context_default();
  Timer timer;
  guint id = g_timeout_add(10, on_tick, &timer);
  // Let the timer settle first.
  for (auto end = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < end;)
    g_main_context_iteration(ctx, TRUE);
  std::atomic<int> left{kBodies};
  timer.on = true;
  timer.last = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kBodies; ++i)
    spawn([&left] {
      body();
      --left;
      g_main_context_wakeup(nullptr);
    });
  while (left.load() > 0) g_main_context_iteration(ctx, TRUE);
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  timer.on = false;
  g_source_remove(id);
  return {total, timer.worst_ms};
}

// The baseline: a plain pool of one thread per usable CPU.
class PlainPool {
 public:
  explicit PlainPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~PlainPool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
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

int run(const std::string& label) {
  PlainPool plain(rt::usable_cpus());
  auto ours = [](std::function<void()> job) {
    const auto ticket = rt::next_call_ticket();
    rt::page_calls().spawn([ticket, job = std::move(job)] {
      rt::OnCpu on(ticket);
      job();
    });
  };
  auto base = [&plain](std::function<void()> job) { plain.post(std::move(job)); };
  std::pair<double, double> best_ours{1e9, 1e9}, best_plain{1e9, 1e9};
  for (int k = 0; k < 2; ++k) {
    auto o = round(ours);
    auto p = round(base);
    best_ours = {std::min(best_ours.first, o.first), std::min(best_ours.second, o.second)};
    best_plain = {std::min(best_plain.first, p.first), std::min(best_plain.second, p.second)};
  }
  std::printf("%s: 60 bodies of 150 ms in %.2f s (plain pool of %zu threads %.2f s); timer worst %.2f ms (plain pool "
              "%.2f ms)\n",
              label.c_str(), best_ours.first, rt::usable_cpus(), best_plain.first, best_ours.second,
              best_plain.second);
  b::report(fmt::format("window timer ({}): worst 10 ms timer lateness, 60 bodies of 150 ms at once (ms)", label),
            best_ours.second, 50, true, "");
  b::report(fmt::format("window timer ({}): 60 bodies of 150 ms, total time / plain pool of one thread per CPU", label),
            best_ours.first / best_plain.first, 1.2, true);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--run") return run(argv[2]);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 1;
  int status_all = 0;
  for (int want : {2, 1}) {
    const std::string label = want == 1 ? "1 CPU" : "2 CPUs";
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < want; ++c)
        if (CPU_ISSET(c, &mine)) CPU_SET(c, &set), ++taken;
      if (::sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(1);
      ::execl("/proc/self/exe", argv[0], "--run", label.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::printf("RESULT|window timer: run on %s (run failed)|-|-|not met\n", label.c_str());
      status_all = 1;
    }
  }
  return status_all;
}
