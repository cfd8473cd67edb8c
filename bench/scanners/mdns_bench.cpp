// mDNS discovery inside private network namespaces, against a zeroconf
// responder:
//  - list_scanner("ios_only") wall time (target: between 3.0 and 3.5 s);
//  - time from creating the browser to the first resolved service, as a
//    ratio to python-zeroconf's on the same link (target: below 2), and the
//    same for a browse that starts right after another one;
//  - a start that fails (browse refused) returns at once (target: < 10 ms).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "mdns_support.hpp"
#include "platform/mdns/mdns.hpp"
#include "scanners/scanners.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pellam::test_support::json;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double ours_first_resolve() {
  const auto t0 = Clock::now();
  auto browser = pellam::mdns::Browser::create();
  if (!browser) return -1;
  auto queue = (*browser)->browse(std::string(pellam::scanners::kServiceType));
  if (!queue) return -1;
  while (seconds_since(t0) < 10) {
    auto ev = (*queue)->recv_timeout(std::chrono::milliseconds(50));
    if (ev && std::holds_alternative<pellam::mdns::ServiceResolved>(*ev)) {
      double took = seconds_since(t0);
      (*browser)->shutdown();
      return took;
    }
  }
  return -1;
}

double zeroconf_first_resolve() {
  std::string cmd = std::string("/usr/bin/python3 ") + PELLAM_SOURCE_DIR +
                    "/bench/scanners/zeroconf_first_resolve.py 169.254.10.2";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double v = -1;
  if (std::fscanf(p, "%lf", &v) != 1) v = -1;
  pclose(p);
  return v;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int, char** argv) {
  if (std::getenv("PELLAM_MDNS_TEST_IFACE") == nullptr) {
    // Never on the host's network: re-run inside private namespaces.
    std::string wrapper = std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/scanners/netns_run.sh";
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      execl(wrapper.c_str(), wrapper.c_str(), argv[0], static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      std::puts("network namespaces unavailable (needs root): skipped");
      return 0;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  pellam::test_support::require_private_namespace();
  pellam::test_support::Responder responder(
      json{{"services", json::array({json{{"name", "bench"}, {"host", "ios-bench.local."},
                                          {"v4", json::array({"169.254.10.1"})}, {"v6", json::array()},
                                          {"txt", json::array()}}})}});
  if (!responder.ready()) {
    std::puts("responder did not start");
    return 1;
  }

  std::vector<double> walls;
  for (int i = 0; i < 2; ++i) {
    const auto t0 = Clock::now();
    auto list = pellam::scanners::list_scanner(std::string("ios_only"));
    walls.push_back(seconds_since(t0));
    if (list.size() != 2) std::printf("warning: %zu entries\n", list.size());
  }
  // A responder multicasts a given record at most once a second, and
  // avahi-core asks by multicast only. A browse that asks within a second of
  // the last multicast answer gets none and is answered after avahi's second
  // question, a second later. python-zeroconf asks for a unicast answer,
  // which is not held back. So each of our first runs starts more than a
  // second after the previous answer, and a run right after it shows the
  // other case.
  std::vector<double> ours, theirs, ours_again;
  for (int i = 0; i < 5; ++i) {
    ::usleep(1'200'000);
    ours.push_back(ours_first_resolve());
    ours_again.push_back(ours_first_resolve());
    theirs.push_back(zeroconf_first_resolve());
  }
  const auto f0 = Clock::now();
  auto browser = pellam::mdns::Browser::create();
  bool refused = browser && !(*browser)->browse("not-a-type").has_value();
  if (browser) (*browser)->shutdown();
  const double failed_start = seconds_since(f0);

  std::printf("list_scanner(\"ios_only\") wall time: %.3f s, %.3f s (target: 3.0 to 3.5 s)\n", walls[0], walls[1]);
  std::printf("first resolve, median of %zu: ours %.3f s, python-zeroconf %.3f s\n", ours.size(), median(ours),
              median(theirs));
  std::printf("first resolve per run (s), ours:");
  for (double t : ours) std::printf(" %.3f", t);
  std::printf("; ours right after another browse:");
  for (double t : ours_again) std::printf(" %.3f", t);
  std::printf("; python-zeroconf:");
  for (double t : theirs) std::printf(" %.3f", t);
  std::printf("\n");
  std::printf("ratio ours/zeroconf time: %.2f (target: below 2)\n", median(ours) / median(theirs));
  std::printf("failed start (browse refused%s): %.2f ms (target: below 10 ms)\n", refused ? "" : ": NOT REFUSED",
              failed_start * 1e3);
  namespace b = pellam::bench;
  b::report_between("mDNS: list_scanner(\"ios_only\") wall time, 2 runs", std::min(walls[0], walls[1]),
                    std::max(walls[0], walls[1]), 3.0, 3.5, " s");
  b::report("mDNS: first resolve / python-zeroconf's (time)", median(ours) / median(theirs), 2, true);
  b::report("mDNS: first resolve right after another browse / python-zeroconf's (time)",
            median(ours_again) / median(theirs), 2, true);
  // A browse that was not refused is a failed figure whatever its time.
  b::report("mDNS: failed start returns (ms)", refused ? failed_start * 1e3 : 1e9, 10, true, " ms");
  return 0;
}
