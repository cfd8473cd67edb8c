// Three measures of the local tool integration, each beside a baseline run
// in the same process, alternating with it round by round. Every ratio is
// ours / baseline in time: 0.50x takes half the baseline's time, 2.00x twice.
//   wake     rename of .notify -> the scan's completion channel, against a
//            bare inotify read loop on a folder of its own (p50, p99, max over
//            1,000 renames each; the 2 s cancel step must never show)
//   cancel   cancel_scan -> run_scan returns, cancels landed across a whole
//            2 s step, against a bare 2 s polling wait cancelled at the same
//            moment (target: within 2.05 s)
//   collect  collect_project_files_in over 10,000 files, against
//            find -maxdepth 1 -type f listing the same folder, find's own
//            start-up (the same find on an empty folder) taken off
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "exocad_config/config.hpp"
#include "project_fs/project_fs.hpp"
#include "integration/scan/scan.hpp"
#include "settings/settings.hpp"

namespace stdfs = std::filesystem;
using namespace pellam;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRenames = 1000;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double p50, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100], v.back()};
}

stdfs::path make_temp(const char* prefix) {
  std::string t = (stdfs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

void rename_in(const stdfs::path& dir, int i) {
  std::ofstream(dir / "notify.tmp") << "/p/a" << i << ".stl\n";
  stdfs::rename(dir / "notify.tmp", dir / ".notify");
}

// A bare inotify loop: the least a watcher can do.
class BareWatch {
 public:
  explicit BareWatch(const stdfs::path& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_ONLYDIR) < 0) std::abort();
  }
  ~BareWatch() { close(fd_); }
  void wait_for_notify() {
    alignas(inotify_event) char buf[4096];
    for (bool seen = false; !seen;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) std::abort();
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += sizeof(inotify_event) + ev->len;
        seen = seen || (ev->len && std::string_view(ev->name) == ".notify");
      }
    }
  }

 private:
  int fd_;
};

void bench_wake() {
  const auto bare_dir = make_temp("bench-wake-bare");
  const auto scan_dir = make_temp("bench-wake-scan");
  BareWatch bare(bare_dir);
  auto [tx, rx] = runtime::bounded_channel<stdfs::path>(64);
  auto w = integration::scan::watch_project_folder(std::move(tx), scan_dir, scan_dir / ".notify");
  if (!w) std::abort();
  auto time_bare = [&, i = 0]() mutable {
    const auto t0 = Clock::now();
    rename_in(bare_dir, i++);
    bare.wait_for_notify();
    return us(Clock::now() - t0);
  };
  auto time_scan = [&, i = 0]() mutable {
    const auto t0 = Clock::now();
    rename_in(scan_dir, i++);
    // The scan's own wait: steps of 2 s.
    while (!rx.recv_for(std::chrono::seconds(2))) {
    }
    return us(Clock::now() - t0);
  };
  for (int i = 0; i < 10; ++i) (void)time_bare(), (void)time_scan();  // warm-up, not recorded
  std::vector<double> ours, base;
  for (int i = 0; i < kRenames; ++i) {
    if (i % 2) {
      base.push_back(time_bare());
      ours.push_back(time_scan());
    } else {
      ours.push_back(time_scan());
      base.push_back(time_bare());
    }
  }
  const auto o = stats(ours), b = stats(base);
  std::printf("wake     %d renames each, alternating: p50 %.0f us (bare %.0f, %.2fx)  p99 %.0f us (bare %.0f, %.2fx)  "
              "max %.0f us (bare %.0f)\n",
              kRenames, o.p50, b.p50, o.p50 / b.p50, o.p99, b.p99, o.p99 / b.p99, o.max, b.max);
  bench::report_info("scan wake-up after rename p50 / bare inotify loop p50 (time)", o.p50 / b.p50);
  bench::report_info("scan wake-up after rename p99 / bare inotify loop p99 (time)", o.p99 / b.p99);
  bench::report("scan wake-up after rename, worst of 1000 (no 2 s step)", o.max / 1000, 1000, true, " ms");
  w->watcher.reset();
  stdfs::remove_all(bare_dir);
  stdfs::remove_all(scan_dir);
}

void bench_cancel() {
  const auto dir = make_temp("bench-cancel");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  const auto pidfile = dir / "pid";
  const auto scanner = dir / "scanner";
  std::ofstream(scanner) << "#!/bin/sh\necho $$ > " << pidfile.string() << "\nexec sleep 600\n";
  stdfs::permissions(scanner, stdfs::perms::owner_all);
  auto s = settings::default_settings();
  s.projectsPath = (dir / "projects").string();
  s.ioscannerAppPath = scanner.string();
  if (!settings::save_settings(s)) std::abort();
  if (!pellam::exocad_config::exocad_config_is_set() && !pellam::exocad_config::install_builtin_exocad_config()) std::abort();
  model::AuthProjectMsg m;
  m.project.id = "bench";
  m.project.project_type = model::Framework{};
  m.deviceType = "INTRAORAL";
  class NullApp : public AppHandle {
    void emit(std::string_view, const nlohmann::json&) override {}
    void request_exit(int) override {}
  };
  auto app = std::make_shared<NullApp>();
  // The least a 2 s polling wait can take to notice a flag.
  auto bare_wait = [](std::atomic<bool>& flag) {
    auto [tx, rx] = runtime::bounded_channel<int>(1);
    while (!rx.recv_for(std::chrono::seconds(2)))
      if (flag.load()) return;
  };
  // The bare wait starts when the scanner is seen, a few ms after the scan's
  // own wait began. Paired rounds land 20, 270, ..., 1770 ms after the bare
  // wait's step began (so neither side sits on a step edge); a last round
  // lands just after the scan's own check, the worst case for the target.
  constexpr int kPaired = 8;
  double worst = 0;
  std::vector<double> ratios;
  // Printed after the loop: the flow writes its own trace line to stdout.
  std::string rounds;
  for (int r = 0; r <= kPaired; ++r) {
    const bool probe = r == kPaired;
    stdfs::remove(pidfile);
    auto done = std::async(std::launch::async, [&] { return integration::scan::run_scan(app, m); });
    while (!stdfs::exists(pidfile) || stdfs::file_size(pidfile) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> flag{false};
    auto bare = std::async(std::launch::async, [&] { bare_wait(flag); });
    std::this_thread::sleep_for(std::chrono::milliseconds(probe ? 2000 : 2020 + 250 * r));
    const auto t0 = Clock::now();
    integration::scan::cancel_scan("bench");
    flag = true;
    auto bare_ms = std::async(std::launch::async, [&] {
      bare.get();
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    });
    (void)done.get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double b = bare_ms.get();
    char buf[64];
    if (probe) {
      std::snprintf(buf, sizeof buf, "  edge %.0f", ms);
    } else {
      std::snprintf(buf, sizeof buf, " %.0f/%.0f", ms, b);
      ratios.push_back(ms / b);
    }
    rounds += buf;
    worst = std::max(worst, ms);
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  const double ratio = bench::median(ratios);
  std::printf("cancel   latency per round (ms), ours/bare:%s\n", rounds.c_str());
  std::printf("cancel   worst %.0f ms; ours / bare 2 s polling wait, median of %d rounds %.2fx (rounds %.2f..%.2f)\n",
              worst, kPaired, ratio, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  bench::report_info("cancel_scan latency / bare 2 s polling wait (time)", ratio);
  bench::report("cancel_scan until run_scan returns, worst of 9", worst, 2050, true, " ms");
  stdfs::remove_all(dir);
}

void bench_collect() {
  const auto dir = make_temp("bench-collect");
  const auto empty = make_temp("bench-collect-empty");
  for (int i = 0; i < 10000; ++i) std::ofstream(dir / ("scan_" + std::to_string(i) + (i % 2 ? ".stl" : ".PLY")));
  model::Project p;
  for (int i = 0; i < 100; ++i) p.files.push_back({std::to_string(i), "scan_" + std::to_string(i) + ".stl"});
  const std::vector<std::string> exts = {"ply", "stl", "dentalcad", "dentalproject", "constructioninfo"};
  std::size_t n = 0;
  auto find_in = [](const stdfs::path& d) {
    const std::string cmd = "find '" + d.string() + "' -maxdepth 1 -type f > /dev/null";
    return bench::time_once([&] {
      if (std::system(cmd.c_str()) != 0) std::abort();
    });
  };
  // Each baseline round runs find on an empty folder, then on the 10,000
  // files; the listing's cost is the difference of the two medians.
  std::vector<double> start_up;
  bench::Paired run;
  const bool ok = bench::paired_rounds(
      15, [&] { return bench::time_once([&] { n = project_fs::collect_project_files_in(dir, p, exts).size(); }); },
      [&] {
        start_up.push_back(find_in(empty));
        return find_in(dir);
      },
      run);
  if (!ok) std::abort();
  const double listing = run.base_median() - bench::median(start_up);
  const double ratio = run.ours_median() / listing;
  std::printf("collect  %zu of 10000 files collected over %zu rounds (ms, median and range): ours %.2f (%.2f..%.2f); "
              "find %.2f (%.2f..%.2f), of which start-up on an empty folder %.2f (%.2f..%.2f)\n",
              n, run.ours.size(), run.ours_median() * 1e3, *std::min_element(run.ours.begin(), run.ours.end()) * 1e3,
              *std::max_element(run.ours.begin(), run.ours.end()) * 1e3, run.base_median() * 1e3,
              *std::min_element(run.base.begin(), run.base.end()) * 1e3,
              *std::max_element(run.base.begin(), run.base.end()) * 1e3, bench::median(start_up) * 1e3,
              *std::min_element(start_up.begin(), start_up.end()) * 1e3,
              *std::max_element(start_up.begin(), start_up.end()) * 1e3);
  std::printf("collect  ours / find's listing (start-up off) %.2fx; ours / find's whole run %.2fx\n", ratio,
              run.ratio_median());
  if (listing <= 0) {
    std::printf("collect  find's listing did not stand out from its start-up: no ratio\n");
    bench::report_info("collect_project_files_in 10000 files / find -maxdepth 1 (time, not measurable)", 0);
  } else {
    bench::report("collect_project_files_in 10000 files / find -maxdepth 1 (time)", ratio, 1.0, true);
  }
  stdfs::remove_all(dir);
  stdfs::remove_all(empty);
}

}  // namespace

int main() {
  bench_wake();
  bench_collect();
  bench_cancel();
  return 0;
}
