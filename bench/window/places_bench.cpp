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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_cpus.hpp"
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

int run(const std::string& label) {
  b::PlainPool plain(rt::usable_cpus());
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
  return b::run_on_cpu_sets(argv[0], {2, 1}, "window timer");
}
