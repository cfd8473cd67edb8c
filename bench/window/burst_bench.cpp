// The page's cheap call and the window's timer while a burst is still under
// way: the real window shell and command bridge, a 10 ms GLib timer on the
// main loop recording how late it fires, and a page that times its calls.
//   1. (1 and 2 CPUs) has_pending_sync_items right after 200
//      get_tooth_implants_info calls that wait on a projects folder whose
//      day folder stops answering (pellam-stalling-fs), minus the call alone;
//   2. (1 and 2 CPUs) 60 bodies of 150 ms of CPU at once: the timer's worst
//      lateness, and their total time beside the same bodies on a plain pool
//      of one thread per CPU (alternate rounds, the better of two kept);
//   2b. (1 CPU) the same 60 bodies beside eight busy loops (other programs)
//      on that CPU: the most bodies computing at once, and their total time
//      beside the same bodies on the plain pool, which is a semaphore of one
//      there (one round each: a round takes over a minute);
//   3. has_pending_sync_items made in the same turn as 2,000 get_file_content
//      calls that wait on a TLS cloud stand-in which completes each handshake
//      and then holds GenerateDownloadUrl, minus the call alone, and the
//      timer's worst lateness from the firing until that call answered;
//   4. (all CPUs) the threads of the process 90 s after those 2,000 calls
//      were answered, minus its threads at rest (counted in /proc/self/task).
// Runs itself on all CPUs of its set, on 2 and on 1. Needs a display
// (run-all.sh gives it one); row 1 needs root and /dev/fuse.
#include <fmt/format.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "bench_page.hpp"
#include "bench_report.hpp"
#include "cloud/calls.hpp"
#include "cloud/channel.hpp"
#include "cloud_storage.pb.h"
#include "command/args.hpp"
#include "command/bodies.hpp"
#include "context/context.hpp"
#include "env/app_mode.hpp"
#include "project_fs/project_fs.hpp"
#include "implants/implants.hpp"
#include "nginx.hpp"
#include "offline/commands.hpp"
#include "runtime/cpus.hpp"
#include "settings/settings.hpp"
#include "shell/shell.hpp"
#include "support/stalling_share.hpp"
#include "transfer/transfer.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
namespace b = pellam::bench;
using namespace pellam;

namespace {

constexpr std::string_view kScript = R"(
async function run() {
  var cfg = await invoke("bench_phase", { phase: "idle" });
  await sleep(2000);
  var alone = await median();
  await invoke("bench_phase", { phase: "rest" });
  if (cfg.share) {
    // The same line of calls that wait on nothing: what the bridge itself costs.
    var quick = [];
    for (var i = 0; i < 200; i++) quick.push(invoke("has_pending_sync_items", {}));
    var line = await timeOne();
    await Promise.all(quick);
    await invoke("bench_phase", { phase: "line", alone: alone, line: line });
    await invoke("bench_phase", { phase: "share" });
    var teeth = [], bad = 0;
    for (var i = 0; i < 200; i++)
      teeth.push(invoke("get_tooth_implants_info", { fdiCode: 21, project: cfg.project })
                   .then(function (v) { if (!v || v.number !== 21) bad++; }, function () { bad++; }));
    var behind = await timeOne();
    await invoke("bench_phase", { phase: "wake", alone: alone, behind: behind });
    await Promise.all(teeth);
    await invoke("bench_phase", { phase: "woken", bad: bad });
  }
  if (cfg.burn) {
    var best = { ours: Infinity, plain: Infinity }, failed = 0;
    for (var round of ["plain", "ours", "plain", "ours"]) {
      await invoke("bench_phase", { phase: round });
      var t0 = performance.now(), calls = [];
      for (var i = 0; i < 60; i++)
        calls.push(invoke("get_file_content", { token: "t", folderPath: "1970/01/01/C9/P1",
                                                file: { id: "b" + i, name: "burn.stl" } })
                     .then(null, function () { failed++; }));
      await Promise.all(calls);
      best[round] = Math.min(best[round], performance.now() - t0);
      await invoke("bench_phase", { phase: "rest" });
      await sleep(500);
    }
    await invoke("bench_phase", { phase: "burnt", ours: best.ours, plain: best.plain, failed: failed });
  }
  if (cfg.loaded) {
    var took = {}, failed = 0;
    for (var round of ["plain-loaded", "ours-loaded"]) {
      await invoke("bench_phase", { phase: round });
      var t0 = performance.now(), calls = [];
      for (var i = 0; i < 60; i++)
        calls.push(invoke("get_file_content", { token: "t", folderPath: "1970/01/01/C9/P1",
                                                file: { id: "l" + i, name: "burn.stl" } })
                     .then(null, function () { failed++; }));
      await Promise.all(calls);
      took[round] = performance.now() - t0;
      await invoke("bench_phase", { phase: "rest" });
      await sleep(500);
    }
    await invoke("bench_phase", { phase: "loaded", ours: took["ours-loaded"], plain: took["plain-loaded"],
                                  failed: failed });
  }
  await invoke("bench_phase", { phase: "burst" });
  var held = [];
  for (var i = 0; i < 2000; i++)
    held.push(invoke("get_file_content", { token: "t", folderPath: "1970/01/01/C9/P1",
                                           file: { id: "w" + i, name: "wait.stl" } }).then(null, function () {}));
  var first = await timeOne();
  await invoke("bench_phase", { phase: "release", alone: alone, first: first });
  await Promise.all(held);
  await invoke("bench_phase", { phase: "answered" });
  return invoke("bench_phase", { phase: "end" });
}
run();
)";

// The project whose folder's day stalls; the page sends the same record.
constexpr std::string_view kProject =
    R"({"id":"p1","state":2,"patient_first_name":"Anna","patient_last_name":"Berg","case_number":"7",)"
    R"("case_name":"Crown 12","case_type":0,"creator_id":"lab","files":[],"notes":"","teeth":[],"bridges":[],)"
    R"("created_at":"1715000000123","actions":[],"pickup_date":"","delivery_date":"","transfers":[],)"
    R"("scanner_data_source":""})";

constexpr std::string_view kConstructionInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ConstructionInfo><Teeth>"
    "<Tooth><Number>21</Number><ReconstructionType>Crown</ReconstructionType></Tooth>"
    "</Teeth></ConstructionInfo>";

constexpr auto kBurn = std::chrono::milliseconds(150);
constexpr int kSettleSeconds = 90;
constexpr int kBusyLoops = 8;

struct Run {
  std::string cpus;
  bool share_rows = false;  // 1 and 2 CPUs
  bool burn_rows = false;   // 1 and 2 CPUs
  bool thread_row = false;  // all CPUs
  bool loaded_rows = false;  // 1 CPU
  std::string phase;
  b::TickLateness ticks;
  std::unique_ptr<test_support::StallingShare> share;
  b::PlainPool* plain = nullptr;
  int rest_threads = 0;
  std::vector<pid_t> busy;  // the busy loops of a loaded round
  std::map<std::string, int> most_inside;  // by round
  int life_fd = -1;  // closing it lets the cloud stand-in answer
  AppHandlePtr app;
  int exit_code = 0;
} g;

gboolean on_tick(gpointer) {
  g.ticks.tick(g.phase);
  return G_SOURCE_CONTINUE;
}

double worst(const std::string& phase) { return g.ticks.worst(phase); }

std::string row(const char* what) { return std::string("window burst: ") + what + ", " + g.cpus; }

int thread_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Bodies inside burn() now, and the most at once since the round began.
std::atomic<int> g_inside{0}, g_most_inside{0};

// Busy loops beside the program, as other programs on its CPUs; they inherit
// its CPU set, and end with it should it end first.
void start_busy_loops() {
  const pid_t parent = ::getpid();
  for (int i = 0; i < kBusyLoops; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) std::_Exit(0);
      for (;;) asm volatile("");
    }
    if (pid > 0) g.busy.push_back(pid);
  }
}

void stop_busy_loops() {
  for (pid_t pid : g.busy) ::kill(pid, SIGKILL);
  for (pid_t pid : g.busy) ::waitpid(pid, nullptr, 0);
  g.busy.clear();
}

// 150 ms of this thread's own CPU time, as a page call that computes spends.
std::vector<std::uint8_t> burn() {
  const int inside = ++g_inside;
  for (int most = g_most_inside.load(); inside > most && !g_most_inside.compare_exchange_weak(most, inside);) {
  }
  timespec t0{}, t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  const auto ns = [](const timespec& s) { return std::int64_t(s.tv_sec) * 1'000'000'000 + s.tv_nsec; };
  volatile std::uint64_t x = 0;
  do {
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  } while (ns(t) - ns(t0) < std::chrono::nanoseconds(kBurn).count());
  --g_inside;
  return {static_cast<std::uint8_t>(x & 1)};
}

void reply_later(command::ReplyChannelPtr reply, int seconds) {
  auto* held = new command::ReplyChannelPtr(std::move(reply));
  g_timeout_add_seconds(seconds, [](gpointer p) -> gboolean {
    auto* r = static_cast<command::ReplyChannelPtr*>(p);
    (*r)->resolve_json("null");
    delete r;
    return G_SOURCE_REMOVE;
  }, held);
}

bool phase(const nlohmann::json& a, const command::ReplyChannelPtr& reply) {
  const std::string next = a.value("phase", "");
  if (next == "idle") {
    reply->resolve_json(fmt::format(R"({{"share":{},"burn":{},"loaded":{},"project":{}}})",
                                    g.share_rows && g.share, g.burn_rows, g.loaded_rows, kProject));
  } else if (next != "answered" || !g.thread_row) {  // that one answers after the settling time
    reply->resolve_json("null");
  }
  if (next == "rest" && g.phase != "plain" && g.phase != "ours" && !g.phase.ends_with("-loaded"))
    g.rest_threads = thread_count();
  if (next.ends_with("-loaded")) {
    g_most_inside = 0;
    start_busy_loops();
  }
  if (g.phase.ends_with("-loaded")) {
    stop_busy_loops();
    g.most_inside[g.phase] = g_most_inside.load();
  }
  if (next == "line") {
    const double alone = a.value("alone", 0.0), line = a.value("line", 0.0);
    std::printf("%s: has_pending_sync_items behind 200 has_pending_sync_items %.2f ms\n", g.cpus.c_str(), line);
    b::report_info(row("cheap call behind 200 cheap calls minus alone, for comparison (ms)"), line - alone, "");
  }
  if (next == "wake") {
    const double alone = a.value("alone", 0.0), behind = a.value("behind", 0.0);
    std::printf("%s: has_pending_sync_items alone %.2f ms, behind 200 calls on a stalled projects folder %.2f ms\n",
                g.cpus.c_str(), alone, behind);
    b::report(row("cheap call behind 200 get_tooth_implants_info on a stalled projects folder minus alone (ms)"),
              behind - alone, 100, true, "");
    if (!g.share->wake()) g.exit_code = 1;
  }
  if (next == "woken" && a.value("bad", 0) != 0) {
    std::printf("%s: %d get_tooth_implants_info calls answered wrongly\n", g.cpus.c_str(), a.value("bad", 0));
    g.exit_code = 1;
  }
  if (next == "burnt") {
    const double ours = a.value("ours", 0.0), plain = a.value("plain", 0.0);
    std::printf("%s: 60 bodies of 150 ms of CPU in %.0f ms, on a plain pool of %zu threads %.0f ms; timer worst "
                "%.2f ms (plain pool %.2f ms)\n",
                g.cpus.c_str(), ours, runtime::usable_cpus(), plain, worst("ours"), worst("plain"));
    b::report(row("worst 10 ms timer lateness, 60 bodies of 150 ms of CPU at once (ms)"), worst("ours"), 50, true, "");
    b::report(row("60 bodies of 150 ms of CPU, total time / same bodies on a plain pool of one thread per CPU"),
              plain > 0 ? ours / plain : 0, 1.2, true);
    if (a.value("failed", 0) != 0) g.exit_code = 1;
  }
  if (next == "loaded") {
    const double ours = a.value("ours", 0.0), plain = a.value("plain", 0.0);
    const int most = g.most_inside["ours-loaded"];
    std::printf("%s: beside %d busy loops, 60 bodies of 150 ms of CPU in %.0f ms, at most %d computing at once, "
                "%zu places; on a plain pool of %zu threads %.0f ms, at most %d at once\n",
                g.cpus.c_str(), kBusyLoops, ours, most, runtime::cpu_places().places(), runtime::usable_cpus(), plain,
                g.most_inside["plain-loaded"]);
    b::report(row("60 bodies of 150 ms of CPU beside eight busy loops on the CPU, most computing at once"), most,
              static_cast<double>(runtime::cpu_places().places() + 1), true, "");
    b::report(row("the same bodies beside the busy loops, total time / same bodies on a plain pool of one thread "
                  "per CPU"),
              plain > 0 ? ours / plain : 0, 0.8, false);
    if (a.value("failed", 0) != 0) g.exit_code = 1;
  }
  if (next == "release") {
    const double alone = a.value("alone", 0.0), first = a.value("first", 0.0);
    std::printf("%s: has_pending_sync_items alone %.2f ms, in the turn that fired 2,000 held calls %.2f ms; timer "
                "worst %.2f ms meanwhile\n",
                g.cpus.c_str(), alone, first, worst("burst"));
    b::report(row("cheap call right after 2,000 calls fired at a TLS cloud that holds them minus alone (ms)"),
              first - alone, 60, true, "");
    b::report(row("worst 10 ms timer lateness while a burst of 2,000 TLS calls starts (ms)"), worst("burst"), 50, true,
              "");
    ::close(g.life_fd);
    g.life_fd = -1;
  }
  if (next == "answered" && g.thread_row) {
    const int burst = thread_count();
    reply_later(reply, kSettleSeconds);
    g_timeout_add_seconds(kSettleSeconds - 1, [](gpointer burst) -> gboolean {
      const int after = thread_count();
      std::printf("%s: threads at rest %d, when the 2,000 calls were answered %d, %d s later %d\n", g.cpus.c_str(),
                  g.rest_threads, static_cast<int>(reinterpret_cast<std::intptr_t>(burst)), kSettleSeconds, after);
      b::report(row("threads 90 s after 2,000 answered calls minus threads at rest"), after - g.rest_threads, 64, true,
                "");
      return G_SOURCE_REMOVE;
    }, reinterpret_cast<gpointer>(static_cast<std::intptr_t>(burst)));
  }
  g.phase = next;
  if (next == "end") g.app->request_exit(g.exit_code);
  return true;
}

bool handle_command(command::Invocation inv) {
  const auto* args = std::get_if<nlohmann::json>(&inv.body);
  // In the baseline's rounds the same body answers through the same reply
  // channel, only run by the plain pool.
  if (inv.name == "get_file_content" && (g.phase == "plain" || g.phase == "plain-loaded") && g.plain) {
    g.plain->post([reply = inv.reply] { reply->resolve_bytes(burn()); });
    return true;
  }
  if (inv.name != "bench_phase") return command::dispatch_command(std::move(inv));
  return phase(args ? *args : nlohmann::json::object(), inv.reply);
}

// The cloud stand-in in a process of its own, as the real cloud is another
// machine: a TLS gRPC server that takes each call and holds
// GenerateDownloadUrl until the bench closes `life`, then answers them all.
pid_t start_cloud(int& port, int& life) {
  int port_pipe[2], life_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) || ::pipe2(life_pipe, O_CLOEXEC)) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(life_pipe[1]);
    auto cloud = pellam::cloud::testing::TestServer::start(b::pki("leaf-chain.pem"), b::pki("leaf.key"));
    if (!cloud) std::_Exit(1);
    cloud->script(pellam::cloud::path::kGenerateDownloadUrl,
                  pellam::cloud::testing::Reply{.messages = {b::bytes_of(::cloud::storage::DownloadResponse{})},
                                                .delay = std::chrono::hours(1),
                                                .gate = std::make_shared<pellam::cloud::testing::Gate>()});
    const int p = cloud->port();
    if (::write(port_pipe[1], &p, sizeof p) != sizeof p) std::_Exit(1);
    char c;
    while (::read(life_pipe[0], &c, 1) > 0) {
    }
    // A call the stand-in has recorded came over a finished TLS handshake.
    std::printf("cloud stand-in: %zu calls held when they were let go\n", cloud->calls().size());
    std::fflush(stdout);
    cloud->stop();
    std::_Exit(0);
  }
  ::close(port_pipe[1]);
  ::close(life_pipe[0]);
  life = life_pipe[1];
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return -1;
  ::close(port_pipe[0]);
  return pid;
}

// The projects folder on the stalling share, the project's day stalled, its
// folder holding one .constructionInfo file.
bool start_share(const fs::path& dir) {
  settings::Settings s = settings::default_settings();
  s.projectsPath = (dir / "share/mount").string();
  if (!settings::save_settings(s)) return false;
  const auto read = command::read_project_arg("bench", nlohmann::json{{"project", nlohmann::json::parse(kProject)}});
  if (!read) return false;
  const model::Project p = *read;
  const fs::path folder = project_fs::project_folder_path(s, p, std::nullopt);
  const fs::path rel = fs::relative(folder, s.projectsPath);
  g.share = std::make_unique<test_support::StallingShare>(dir / "share", "/" + rel.parent_path().string());
  if (!g.share->up()) {
    std::printf("%s: the stalling projects folder is not there (%s); its row is left out\n", g.cpus.c_str(),
                g.share->why_not().c_str());
    g.share.reset();
    return !g.share_rows;
  }
  fs::create_directories(g.share->source() / rel);
  std::ofstream(g.share->source() / rel / "case.constructionInfo") << kConstructionInfo;
  return true;
}

int run_window(int argc, char** argv) {
  b::run_without_realtime_right();
  const auto made = b::window_run_dir("pellam-bench-burst");
  if (!made) return 1;
  const fs::path dir = *made;
  int port = 0;
  const pid_t cloud_pid = start_cloud(port, g.life_fd);
  if (cloud_pid < 0) return 1;
  pellam::cloud::set_connect_host("localhost:" + std::to_string(port));
  env::set_app_mode("s3");
  if (g.share_rows && !start_share(dir)) g.exit_code = 1;
  b::PlainPool plain;
  g.plain = &plain;

  context::Context ctx = context::generated_context();
  ctx.assets = std::make_unique<b::BenchPage>(b::kCheapCallTiming, kScript);
  shell::Builder builder;
  builder.command_handler = handle_command;
  builder.setup = [&dir](shell::Application& app) -> std::expected<void, std::string> {
    g.app = app.handle();
    command::CommandBodies bodies;
    transfer::register_transfer_commands(bodies);
    offline::register_offline_commands(bodies);
    implants::register_implants_commands(
        bodies, [](const settings::Settings& s, const model::Project& p, const std::optional<std::string>& c) {
          return project_fs::project_folder_path(s, p, c).string();
        });
    // The computing bodies stand in get_file_content's slot.
    b::answer_file_content(bodies, "burn.stl", burn);
    command::set_command_bodies(std::move(bodies));
    runtime::spawn([] { pellam::cloud::prepare_channels(); });  // as the program does at start
    return b::open_store_and_tick(g.app, dir, on_tick, "burst");
  };
  auto r = shell::run_application(std::move(builder), std::move(ctx), {argc > 0 ? argv[0] : "burst_bench"});
  if (!r) std::fprintf(stderr, "window: %s\n", r.error().c_str());
  if (g.life_fd >= 0) ::close(g.life_fd);
  ::waitpid(cloud_pid, nullptr, 0);
  g.share.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(r && *r == 0 ? g.exit_code : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--run") {
    g.cpus = argv[2];
    g.share_rows = g.cpus != "all CPUs";
    g.burn_rows = g.cpus != "all CPUs";
    g.thread_row = g.cpus == "all CPUs";
    g.loaded_rows = g.cpus == "1 CPU";
    return run_window(argc, argv);
  }
  return b::run_on_cpu_sets(argv[0], "window burst");
}
