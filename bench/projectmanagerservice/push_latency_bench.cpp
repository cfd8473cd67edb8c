// From a push of the stand-in service to the page event, over loopback:
// 1,000 NewCase events, p50/p99. Baseline side by side: the service's own
// acknowledgement of the push command (the control pipe's round trip), which
// every sample includes. Target: p99 under 20 ms.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "log/log.hpp"
#include "pm_service.hpp"
#include "projectmanagerservice/projectmanagerservice.hpp"

namespace pms = pellam::projectmanagerservice;
using Clock = std::chrono::steady_clock;

namespace {

// Records when each new-case event reached the page.
class TimingApp : public pellam::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  // The pushed name is the event's index as text, so stoi recovers it and would throw on any other
  // name. Other events are ignored, as they would shift the positions main reads by.
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != "create_new_case_intraoral") return;
    std::lock_guard lk(mu);
    arrived.emplace_back(std::stoi(payload["name"].get<std::string>()), Clock::now());
    cv.notify_all();
  }
  void request_exit(int) override {}
  // Guards arrived, which main reads while holding it too; cv is notified after each addition.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, Clock::time_point>> arrived;
};

// Takes a copy, so the caller's samples keep their order. The index is p times the count, cut to
// the last element: with 1,000 samples, p = 0.99 reads index 990 of the sorted values. v must hold
// at least one sample.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main() {
  // The packages are installed only when the gRPC one is not there yet.
  if (!std::filesystem::exists(PELLAM_PM_SERVICE_DIR "/node_modules/@grpc/grpc-js")) {
    if (std::system("npm ci --no-audit --no-fund --prefix " PELLAM_PM_SERVICE_DIR " >/dev/null") != 0) return 1;
  }
  // Records that pass the level test go to an empty sink, so logging prints nothing among the
  // figures.
  pellam::log::set_dispatcher({[](pellam::log::Level l, std::string_view) { return l <= pellam::log::Level::Warn; },
                               [](const pellam::log::Record&) {}});
  pellam::test_support::PmService service("127.0.0.60");
  auto app = std::make_shared<TimingApp>();
  auto client = pms::GrpcClient::init();
  // Registered before the connection is made, so that no event can come in without a receiver.
  pms::register_on_notify(*client, app);
  if (!pms::connect_dynamic_scan("127.0.0.60")) return 1;
  if (!pms::set_dynamic_scan_project({pellam::model::RequestParams{1, pellam::model::ProjectData{"a", "", ""}}, {}})
           .success)
    return 1;
  // Pushing starts only after the service has counted one "recv", which keeps the set-up out of
  // the first sample.
  service.wait_count("recv", 1);

  constexpr int kEvents = 1000;
  std::vector<double> total, ack;
  for (int i = 0; i < kEvents; ++i) {
    const auto t0 = Clock::now();
    service.push({{"request", {{"action", 5}, {"project", {{"id", "n"}, {"name", std::to_string(i)}, {"color", "c"}}}}}});
    const auto t1 = Clock::now();
    std::unique_lock lk(app->mu);
    // One event is in flight at a time: round i goes on once i + 1 arrivals are recorded. The
    // condition is tested before sleeping, so an event that came before the lock was taken is not
    // missed. One that takes over 10 s ends the bench with 1.
    if (!app->cv.wait_for(lk, std::chrono::seconds(10), [&] { return app->arrived.size() > static_cast<std::size_t>(i); }))
      return 1;
    // Uses the time noted in the handler, so waking this thread is not counted. The entry is found
    // by position, which fits round i because each round waits for its own arrival.
    total.push_back(std::chrono::duration<double, std::milli>(app->arrived[i].second - t0).count());
    ack.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  pms::disconnect_dynamic_scan();
  std::printf("projectmanagerservice/push_latency: %d events over loopback\n", kEvents);
  std::printf("  control-pipe ack (baseline)  p50 %7.3f ms  p99 %7.3f ms\n", pct(ack, 0.5), pct(ack, 0.99));
  std::printf("  push -> page event           p50 %7.3f ms  p99 %7.3f ms\n", pct(total, 0.5), pct(total, 0.99));
  std::printf("  ratio p50 event/ack          %7.3f\n", pct(total, 0.5) / pct(ack, 0.5));
  std::printf("  target: p99 under 20 ms\n");
  pellam::bench::report_info("project-manager push -> page event p50 / control-pipe ack p50 (time)",
                             pct(total, 0.5) / pct(ack, 0.5));
  // Only the p99 is held to a limit; missing it leaves the exit code at 0.
  pellam::bench::report("project-manager push -> page event p99 (ms)", pct(total, 0.99), 20, true, " ms");
  return 0;
}
