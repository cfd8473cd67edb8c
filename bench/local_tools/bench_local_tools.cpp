// Three measures of the local tool integration, each beside a baseline:
//   wake     rename of .notify -> the scan's completion channel, against a
//            bare inotify read loop on the same folder (p50, p99, max over
//            1,000 renames; the 2 s cancel step must never show)
//   cancel   cancel_scan -> run_scan returns (target: within 2.05 s)
//   collect  collect_project_files_in over 10,000 files, against
//            find -maxdepth 1 listing the same folder
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "exocad_config/config.hpp"
#include "fs/fs.hpp"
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

std::vector<double> bare_inotify(const stdfs::path& dir) {
  int fd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_ONLYDIR);
  std::vector<double> out;
  alignas(inotify_event) char buf[4096];
  for (int i = 0; i < kRenames; ++i) {
    const auto t0 = Clock::now();
    rename_in(dir, i);
    for (bool seen = false; !seen;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += sizeof(inotify_event) + ev->len;
        seen = seen || (ev->len && std::string_view(ev->name) == ".notify");
      }
    }
    out.push_back(us(Clock::now() - t0));
  }
  close(fd);
  return out;
}

std::vector<double> scan_watch(const stdfs::path& dir) {
  auto [tx, rx] = rt::bounded_channel<stdfs::path>(64);
  auto w = integration::scan::watch_project_folder(std::move(tx), dir, dir / ".notify");
  if (!w) std::abort();
  std::vector<double> out;
  for (int i = 0; i < kRenames; ++i) {
    const auto t0 = Clock::now();
    rename_in(dir, i);
    // The scan's own wait: steps of 2 s.
    while (!rx.recv_for(std::chrono::seconds(2))) {
    }
    out.push_back(us(Clock::now() - t0));
  }
  return out;
}

void bench_wake() {
  const auto dir = make_temp("bench-wake");
  const auto base = stats(bare_inotify(dir));
  const auto ours = stats(scan_watch(dir));
  std::printf("wake     p50 %.0f us (bare %.0f, ratio %.2f)  p99 %.0f us (bare %.0f, ratio %.2f)  max %.0f us\n",
              ours.p50, base.p50, ours.p50 / base.p50, ours.p99, base.p99, ours.p99 / base.p99, ours.max);
  std::printf("wake     target: no 2 s step (max < 1 s): %s\n", ours.max < 1e6 ? "met" : "MISSED");
  stdfs::remove_all(dir);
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
  if (!::exocad::exocad_config_is_set() && !::exocad::install_builtin_exocad_config()) std::abort();
  model::AuthProjectMsg m;
  m.project.id = "bench";
  m.project.project_type = model::Framework{};
  m.deviceType = "INTRAORAL";
  class NullApp : public AppHandle {
    void emit(std::string_view, const nlohmann::json&) override {}
    void request_exit(int) override {}
  };
  auto app = std::make_shared<NullApp>();
  double worst = 0, total = 0;
  const int rounds = 3;
  for (int r = 0; r < rounds; ++r) {
    stdfs::remove(pidfile);
    auto done = std::async(std::launch::async, [&] { return integration::scan::run_scan(app, m); });
    while (!stdfs::exists(pidfile) || stdfs::file_size(pidfile) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Land the cancel at a random point of the 2 s step.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 500 * r));
    const auto t0 = Clock::now();
    integration::scan::cancel_scan("bench");
    (void)done.get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    worst = std::max(worst, ms);
    total += ms;
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  std::printf("cancel   mean %.0f ms  worst %.0f ms (baseline: the 2,000 ms step, ratio %.3f)\n", total / rounds, worst,
              worst / 2000.0);
  std::printf("cancel   target: within 2,050 ms: %s\n", worst <= 2050 ? "met" : "MISSED");
  stdfs::remove_all(dir);
}

void bench_collect() {
  const auto dir = make_temp("bench-collect");
  for (int i = 0; i < 10000; ++i) std::ofstream(dir / ("scan_" + std::to_string(i) + (i % 2 ? ".stl" : ".PLY")));
  model::Project p;
  for (int i = 0; i < 100; ++i) p.files.push_back({std::to_string(i), "scan_" + std::to_string(i) + ".stl"});
  const std::vector<std::string> exts = {"ply", "stl", "dentalcad", "dentalproject", "constructioninfo"};
  double ours = 1e18, base = 1e18;
  std::size_t n = 0;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    n = project_fs::collect_project_files_in(dir, p, exts).size();
    ours = std::min(ours, us(Clock::now() - t0));
    t0 = Clock::now();
    const std::string cmd = "find '" + dir.string() + "' -maxdepth 1 -type f > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    base = std::min(base, us(Clock::now() - t0));
  }
  std::printf("collect  %zu files in %.1f ms (find -maxdepth 1: %.1f ms, ratio find/ours %.2f)\n", n, ours / 1000,
              base / 1000, base / ours);
  std::printf("collect  target: ratio >= 1.0 (no slower than find): %s\n", base / ours >= 1.0 ? "met" : "MISSED");
  stdfs::remove_all(dir);
}

}  // namespace

int main() {
  bench_wake();
  bench_collect();
  bench_cancel();
  return 0;
}
