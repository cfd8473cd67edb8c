// The real page through a replay of 10,000 queued creations: the real
// window shell showing the program's own page (its scripts as built in),
// a store of 10,000 offline projects each with its queued creation, and a
// cloud that answers each creation after 2 ms, so the events come far
// faster than from a real cloud. The store is on disk, as a lab's is, so
// that each of the worker's commits costs its syncs. The page starts the
// replay with its own "Sync now"; a script beside it times
// has_pending_sync_items, first at rest, then through the replay, at least
// once a second. The web process's peak memory is read from /proc at the
// end. PELLAM_BENCH_QUEUED sets another queue size, PELLAM_BENCH_STORE_DIR
// another folder for the store (/var/tmp by default).
// Needs a display (run-all.sh gives it a private Xvfb when there is none).
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "bench_page.hpp"
#include "bench_report.hpp"
#include "command/bodies.hpp"
#include "context/context.hpp"
#include "offline/commands.hpp"
#include "queued_store.hpp"
#include "shell/shell.hpp"

namespace fs = std::filesystem;
namespace b = pellam::bench;
using namespace pellam;

namespace {

// Runs beside the page's own scripts (a module, so after main.js): waits
// for the page to list the projects, times the cheap call at rest, presses
// "Sync now" and times the call every 250 ms until every creation was sent.
constexpr std::string_view kScript = R"(
const invoke = window.pellamInternals.invoke;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function timeOne() {
  const t0 = performance.now();
  await invoke("has_pending_sync_items", {});
  return performance.now() - t0;
}
(async () => {
  const total = await invoke("bench_queued", {});
  while (!(document.getElementById("root").getAttribute("data-listening") === "all" &&
           document.querySelectorAll("#offline-projects tr").length > 0)) await sleep(50);
  const rest = [];
  for (let i = 0; i < 21; i++) {
    rest.push(await timeOne());
    await sleep(50);
  }
  let sent = 0;
  await window.pellam.event.listen("sync_offline_project_synced_success", () => sent++);
  await invoke("bench_phase", { phase: "replay" });
  document.getElementById("sync-token").value = "tok";
  document.getElementById("sync-now").click();
  const during = [];
  const t0 = performance.now();
  for (;;) {
    const done = await invoke("bench_sent", {});
    if (done >= total) break;
    during.push(await timeOne());
    await sleep(250);
  }
  const seconds = (performance.now() - t0) / 1000;
  // The page's events still on their way are counted before the report.
  while (sent < total && performance.now() - t0 < 120000 + seconds * 1000) await sleep(100);
  await invoke("bench_report", { rest, during, seconds, sent });
})();
)";

struct Run {
  AppHandlePtr app;
  int queued = 10000;
  std::atomic<int> sent{0};
  bool replay_phase = false;
  std::vector<double> web_rss_mib;  // sampled during the replay
  double web_cpu0 = 0, own_cpu0 = 0;  // CPU seconds at the replay's start
  int exit_code = 1;
} g;

// The web processes this program started (WebKit's web content process).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream status(e.path() / "status");
    std::string line, comm, ppid;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) comm = line.substr(5);
      if (line.starts_with("PPid:")) ppid = line.substr(5);
    }
    auto trim = [](std::string s) { return s.erase(0, s.find_first_not_of(" \t")); };
    if (trim(ppid) == me && trim(comm).starts_with("WebKitWebProces")) out.push_back(std::stoi(name));
  }
  return out;
}

// A /proc/<pid>/status field in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return 0;
}

// User and system CPU seconds of a process so far.
double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double web_cpu_seconds() {
  double sum = 0;
  for (pid_t p : web_processes()) sum += cpu_seconds_of(p);
  return sum;
}

double web_mib(std::string_view field) {
  double sum = 0;
  for (pid_t p : web_processes()) sum += status_mib(p, field);
  return sum;
}

gboolean on_tick(gpointer) {
  static int n = 0;
  if (g.replay_phase && ++n % 50 == 0) g.web_rss_mib.push_back(web_mib("VmRSS"));
  return G_SOURCE_CONTINUE;
}

bool report(const nlohmann::json& args) {
  g.replay_phase = false;
  auto rest = args.value("rest", std::vector<double>{});
  auto during = args.value("during", std::vector<double>{});
  std::sort(during.begin(), during.end());
  const double at_rest = b::median(rest);
  const double worst = during.empty() ? 0 : during.back();
  const double p50 = b::median(during);
  const double peak_sampled = g.web_rss_mib.empty() ? 0 : *std::max_element(g.web_rss_mib.begin(), g.web_rss_mib.end());
  const double hwm = web_mib("VmHWM");
  const double seconds = args.value("seconds", 0.0);
  const double web_cpu = web_cpu_seconds() - g.web_cpu0, own_cpu = cpu_seconds_of(::getpid()) - g.own_cpu0;
  std::printf("replay of %d queued creations through the page: %.1f s, %d sent by the worker, %d counted by the page\n",
              g.queued, seconds, g.sent.load(), args.value("sent", 0));
  std::printf("CPU during the replay: web process %.1f s (%.0f %% of one CPU), this process %.1f s\n", web_cpu,
              seconds > 0 ? web_cpu / seconds * 100 : 0, own_cpu);
  auto quantile = [&](double q) {
    return during.empty() ? 0 : during[std::min(during.size() - 1, static_cast<std::size_t>(during.size() * q))];
  };
  const double p90 = quantile(0.9), p99 = quantile(0.99);
  std::printf("has_pending_sync_items: at rest median %.2f ms; during the replay %zu calls, median %.2f ms, p90 %.2f ms, "
              "p99 %.2f ms, worst %.2f ms\n",
              at_rest, during.size(), p50, p90, p99, worst);
  std::printf("web process memory: peak resident %.0f MiB (sampled during the replay), high-water mark %.0f MiB\n",
              peak_sampled, hwm);
  char name[120];
  std::snprintf(name, sizeof name, "page: worst cheap call during a replay of %d minus the same call at rest (ms)",
                g.queued);
  b::report(name, worst - at_rest, 250, true, "");
  std::snprintf(name, sizeof name, "page: p99 of the cheap call during a replay of %d minus the same call at rest (ms)",
                g.queued);
  b::report(name, p99 - at_rest, 100, true, "");
  b::report_info("page: web process peak resident memory during the replay (MiB)", std::max(peak_sampled, hwm), "");
  g.exit_code = !during.empty() && args.value("sent", 0) == g.queued ? 0 : 1;
  g.app->request_exit(g.exit_code);
  return true;
}

bool handle_command(command::Invocation inv) {
  const auto* args = std::get_if<nlohmann::json>(&inv.body);
  if (inv.name == "bench_queued") {
    inv.reply->resolve_json(std::to_string(g.queued));
    return true;
  }
  if (inv.name == "bench_sent") {
    inv.reply->resolve_json(std::to_string(g.sent.load()));
    return true;
  }
  if (inv.name == "bench_phase") {
    g.replay_phase = true;
    g.web_cpu0 = web_cpu_seconds();
    g.own_cpu0 = cpu_seconds_of(::getpid());
    inv.reply->resolve_json("null");
    return true;
  }
  if (inv.name == "bench_report") {
    inv.reply->resolve_json("null");
    return report(args ? *args : nlohmann::json::object());
  }
  return command::dispatch_command(std::move(inv));
}

// The cloud: healthy, each creation answered after 2 ms.
offline::SyncServices quick_cloud() {
  offline::SyncServices s;
  s.health_check = []() -> std::expected<bool, std::string> { return true; };
  s.create_project = [](const std::string&, model::NewProject) -> std::expected<std::string, offline::CloudStepError> {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g.sent.fetch_add(1);
    return std::string("srv");
  };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  b::run_without_realtime_right();
  if (const char* n = std::getenv("PELLAM_BENCH_QUEUED")) g.queued = std::max(1, std::atoi(n));
  const auto made = b::window_run_dir("pellam-bench-replay");
  if (!made) return 1;
  const fs::path dir = *made;
  const char* store_base = std::getenv("PELLAM_BENCH_STORE_DIR");
  std::string store_tmpl = (fs::path(store_base ? store_base : "/var/tmp") / "pellam-bench-replay-store-XXXXXX").native();
  if (!::mkdtemp(store_tmpl.data())) return 1;
  const fs::path store = store_tmpl;

  context::Context ctx = context::generated_context();
  ctx.assets = std::make_unique<b::PageWithScript>(std::move(ctx.assets), kScript);
  shell::Builder builder;
  builder.command_handler = handle_command;
  builder.setup = [&store](shell::Application& app) -> std::expected<void, std::string> {
    g.app = app.handle();
    command::CommandBodies bodies;
    offline::register_offline_commands(bodies);
    command::set_command_bodies(std::move(bodies));
    if (!offline::start_offline_store_with(g.app, store, quick_cloud()))
      return std::unexpected(std::string("offline store did not open"));
    if (auto filled = b::fill_queued_projects(*g.app->state<offline::DbPool>(), g.queued); !filled)
      return std::unexpected(filled.error());
    // On a slow disk the replay of 10,000 takes many minutes.
    b::start_ticks(on_tick, "replay", 3600);
    return {};
  };
  auto r = shell::run_application(std::move(builder), std::move(ctx), {argc > 0 ? argv[0] : "replay_bench"});
  if (!r) std::fprintf(stderr, "window: %s\n", r.error().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(store, ec);
  std::fflush(stdout);
  // The sync worker never ends; it is not waited for.
  std::_Exit(r && *r == 0 ? g.exit_code : 1);
}
