// The window benchmarks' page: an entry page and its script, served from
// memory as they are (no compression needed); the store they run against and
// their 10 ms tick.
#pragma once

#include <glib.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command/bodies.hpp"
#include "context/context.hpp"
#include "offline/commands.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "runtime/cpus.hpp"

namespace pellam::bench {

// The entry page only loads the script.
inline constexpr std::string_view kBenchIndex =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title>"
    "<script src=\"/bench.js\"></script></head><body>bench</body></html>";

// The page's invoke, and the time of one has_pending_sync_items call
// (timeOne) and the median of nine (median); sleep(ms).
inline constexpr std::string_view kCheapCallTiming = R"(
var invoke = window.pellamInternals.invoke;
function timeOne() {
  var t0 = performance.now();
  return invoke("has_pending_sync_items", {}).then(function () { return performance.now() - t0; });
}
async function median() {
  var v = [];
  for (var i = 0; i < 9; i++) v.push(await timeOne());
  v.sort(function (a, b) { return a - b; });
  return v[4];
}
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
)";

class BenchPage final : public context::Assets {
 public:
  // The script is the parts one after the other.
  explicit BenchPage(std::string_view script, std::string_view more = {}) : script_(script) { script_ += more; }
  void setup(AppHandle&) const override {}
  std::optional<std::vector<unsigned char>> get(std::string_view key) const override {
    std::string_view text = key == "/index.html" ? kBenchIndex : key == "/bench.js" ? std::string_view(script_) : std::string_view();
    if (text.empty()) return std::nullopt;
    return std::vector<unsigned char>(text.begin(), text.end());
  }
  context::AssetIter iter() const override { return context::AssetIter({}); }
  std::vector<context::CspHash> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::string script_;
};

// The program's own page with a module script of the benchmark's added to
// its entry document (served as /bench.js), so it runs after the page's own.
class PageWithScript final : public context::Assets {
 public:
  PageWithScript(std::unique_ptr<context::Assets> real, std::string_view script)
      : real_(std::move(real)), script_(script) {}
  void setup(AppHandle& app) const override { real_->setup(app); }
  std::optional<std::vector<unsigned char>> get(std::string_view key) const override {
    if (key == "/bench.js") return std::vector<unsigned char>(script_.begin(), script_.end());
    auto bytes = real_->get(key);
    if (key != "/index.html" || !bytes) return bytes;
    std::string html(bytes->begin(), bytes->end());
    const auto at = html.find("</head>");
    if (at == std::string::npos) return std::nullopt;
    html.insert(at, "<script type=\"module\" src=\"/bench.js\"></script>");
    return std::vector<unsigned char>(html.begin(), html.end());
  }
  context::AssetIter iter() const override { return real_->iter(); }
  std::vector<context::CspHash> csp_hashes(std::string_view html_path) const override {
    return real_->csp_hashes(html_path);
  }

 private:
  std::unique_ptr<context::Assets> real_;
  std::string script_;
};

// A profile and 100 projects, each with two teeth when `teeth`.
inline std::expected<void, std::string> fill_store(offline::DbPool& pool, bool teeth) {
  if (!offline::save_offline_profile(pool, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                            {"firstname", "f"}, {"companyId", "C9"}}))
    return std::unexpected(std::string("profile not stored"));
  for (int i = 0; i < 100; ++i) {
    nlohmann::json project = {{"patientFirstName", "Ann"}, {"patientLastName", "Lee"},
                              {"caseName", "Case " + std::to_string(i)}};
    if (teeth) project["teeth"] = {{{"idxs", {11, 12}}, {"material", 2}}};
    if (!offline::create_offline_project(pool, project)) return std::unexpected(std::string("project not stored"));
  }
  return {};
}

// The 10 ms tick on the main loop; a run that hangs ends after `limit_s`
// rather than holding the benchmarks.
inline void start_ticks(GSourceFunc on_tick, const char* name, unsigned limit_s = 900) {
  g_timeout_add(10, on_tick, nullptr);
  g_timeout_add_seconds(limit_s, [](gpointer name) -> gboolean {
    std::fprintf(stderr, "%s benchmark timed out\n", static_cast<const char*>(name));
    std::_Exit(1);
  }, const_cast<char*>(name));
}

// get_file_content answers `name` with `make()`, in the real body's slot so
// that it runs as every page call runs; other files go to the real body.
inline void answer_file_content(command::CommandBodies& bodies, std::string name,
                                std::function<std::vector<std::uint8_t>()> make) {
  bodies.get_file_content = [real = bodies.get_file_content, name = std::move(name), make = std::move(make)](
                                AppHandlePtr app, std::string token, std::string folder,
                                model::File file) -> command::BodyResult<std::vector<std::uint8_t>> {
    if (file.name == name) return make();
    return real(std::move(app), std::move(token), std::move(folder), std::move(file));
  };
}

// The window run's store in `dir` (filled as fill_store fills it) and its
// tick: the end of each window benchmark's set-up.
inline std::expected<void, std::string> open_store_and_tick(const AppHandlePtr& app, const std::filesystem::path& dir,
                                                            GSourceFunc on_tick, const char* name) {
  if (!offline::start_offline_store_with(app, dir / "store", offline::SyncServices{}))
    return std::unexpected(std::string("offline store did not open"));
  if (auto filled = fill_store(*app->state<offline::DbPool>(), false); !filled) return filled;
  start_ticks(on_tick, name);
  return {};
}

// How late the 10 ms tick fires, by the phase of the run it fired in.
class TickLateness {
 public:
  // Called by the tick; nothing is recorded outside a phase.
  void tick(const std::string& phase) {
    const gint64 now = g_get_monotonic_time();
    if (last_ && !phase.empty()) by_phase_[phase].push_back(std::max(0.0, (now - last_) / 1000.0 - 10.0));
    last_ = now;
  }
  double worst(const std::string& phase) const {
    auto it = by_phase_.find(phase);
    return it == by_phase_.end() || it->second.empty() ? 0 : *std::max_element(it->second.begin(), it->second.end());
  }

 private:
  gint64 last_ = 0;
  std::map<std::string, std::vector<double>> by_phase_;
};

// The window runs as a lab's user runs it: without the right to real-time
// priorities, which root has here. With it, WebKit makes its IPC threads
// real-time (in this process and in the web process it starts), and such a
// thread, unmapping a large reply's buffers, keeps the CPU the main loop was
// woken on for tens of milliseconds. Call it before the window starts.
inline void run_without_realtime_right() {
  ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);  // for the processes started
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &head, caps) == 0) {
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    auto& set = caps[CAP_SYS_NICE / 32];
    set.effective &= ~bit;
    set.permitted &= ~bit;
    set.inheritable &= ~bit;
    (void)::syscall(SYS_capset, &head, caps);
  }
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_RTPRIO, &none);
}

// A private folder for one window run (in memory where /dev/shm is), and
// the XDG folders and WebKit settings of a window run in it.
inline std::optional<std::filesystem::path> window_run_dir(const char* name) {
  namespace fs = std::filesystem;
  std::string tmpl =
      (fs::path(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") / (std::string(name) + "-XXXXXX")).native();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  const fs::path dir = tmpl;
  for (const char* d : {"run", "data", "config", "cache"}) fs::create_directories(dir / d);
  fs::permissions(dir / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  return dir;
}

// Runs this program again as `<argv0> --run <label>` on all CPUs of its set,
// on 2 and on 1, each in a process of its own with its affinity set before
// exec (as taskset sets it). A run that fails gives a result line that says
// so; the status is 1 when any did.
inline int run_on_cpu_sets(const char* argv0, const char* bench) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 1;
  int status_all = 0;
  for (int want : {0, 2, 1}) {
    const std::string label = want == 0 ? "all CPUs" : want == 1 ? "1 CPU" : "2 CPUs";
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
      ::execl("/proc/self/exe", argv0, "--run", label.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::printf("RESULT|%s: run on %s (run failed)|-|-|not met\n", bench, label.c_str());
      status_all = 1;
    }
  }
  return status_all;
}

// The baseline's scheduling: one thread per CPU at the program's priority,
// taking the calls in order.
class PlainPool {
 public:
  PlainPool() {
    for (std::size_t t = 0; t < runtime::usable_cpus(); ++t) threads_.emplace_back([this] { loop(); });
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

}  // namespace pellam::bench
