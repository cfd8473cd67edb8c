// A cheap page call made right after a burst: 2,000 calls, each opening its
// own channel to a TLS cloud that completes the handshake and then holds the
// call (GenerateDownloadUrl, as get_file_content's first step), spawned as
// the dispatcher spawns them (a thread of the page calls' pool, a ticket, a
// CPU place); then one call whose body works 3 ms on the CPU. Its answer
// time, minus the same call alone, on all CPUs, on 2 and on 1 (the process's
// CPU set, as taskset sets it). The cloud runs in a process of its own on
// every CPU.
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_cpus.hpp"
#include "bench_report.hpp"
#include "client/calls.hpp"
#include "client/channel.hpp"
#include "runtime/runtime.hpp"
#include "test_server.hpp"

namespace b = pellam::bench;
using namespace pellam;
using namespace std::chrono_literals;

namespace {

constexpr int kBurst = 2000;

std::chrono::nanoseconds my_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Spawns a call whose body computes 3 ms, as the dispatcher spawns one, and
// gives its answer time in ms.
double cheap_call() {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::chrono::steady_clock::time_point started, placed;
  };
  auto d = std::make_shared<Done>();
  const auto t0 = std::chrono::steady_clock::now();
  const auto ticket = rt::next_call_ticket();
  rt::page_calls().spawn([d, ticket] {
    d->started = std::chrono::steady_clock::now();
    rt::OnCpu on(ticket);
    d->placed = std::chrono::steady_clock::now();
    const auto end = my_cpu() + 3ms;
    volatile unsigned x = 0;
    while (my_cpu() < end)
      for (int i = 0; i < 1000; ++i) x = x + 1;
    std::lock_guard lk(d->mu);
    d->done = true;
    d->cv.notify_all();
  });
  std::unique_lock lk(d->mu);
  d->cv.wait(lk, [&] { return d->done; });
  if (std::getenv("PELLAM_BURST_SPLIT"))
    std::printf("  thread after %.2f ms, place after %.2f ms more\n",
                std::chrono::duration<double, std::milli>(d->started - t0).count(),
                std::chrono::duration<double, std::milli>(d->placed - d->started).count());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int run(const std::string& label, const std::string& host) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kBurst + 1024);
  ::setrlimit(RLIMIT_NOFILE, &files);
  cloud::set_connect_host(host);

  std::vector<double> v;
  for (int i = 0; i < 9; ++i) v.push_back(cheap_call());
  const double alone = b::median(v);

  for (int i = 0; i < kBurst; ++i) {
    const auto ticket = rt::next_call_ticket();
    rt::page_calls().spawn([ticket] {
      rt::OnCpu on(ticket);
      (void)cloud::get_download_urls("t", "1970/01/01/C9/P1");
    });
  }
  const double after = cheap_call();
  std::printf("%s: a 3 ms call alone %.2f ms, right after %d held calls were fired %.2f ms\n", label.c_str(), alone,
              kBurst, after);
  b::report(fmt::format("cloud burst ({}): cheap call right after 2,000 held TLS calls minus alone (ms)", label),
            after - alone, 100, true, "");
  if (const char* hold = std::getenv("PELLAM_BURST_HOLD_S")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  std::fflush(stdout);
  std::_Exit(0);  // the held calls are not waited for
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--run") return run(argv[2], argv[3]);
  const std::string dir = PELLAM_TEST_PKI_DIR;
  auto server = cloud::testing::TestServer::start(cloud::testing::read_file(dir + "/leaf-chain.pem"),
                                                  cloud::testing::read_file(dir + "/leaf.key"));
  if (!server) return 1;
  server->script("/cloud.storage.CloudStorageService/GenerateDownloadUrl",
                 cloud::testing::Reply{.delay = std::chrono::hours(1), .gate = std::make_shared<cloud::testing::Gate>()});
  const std::string host = server->host();

  std::vector<int> sets = {0, 2, 1};
  if (const char* only = std::getenv("PELLAM_BURST_CPUS")) sets = {std::atoi(only)};
  const int status = b::run_on_cpu_sets(argv[0], sets, "cloud burst", {host});
  server->stop();
  return status;
}
