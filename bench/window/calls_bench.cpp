// Page calls that wait never hold up the others, and the window stays on
// time: the real window shell and command bridge, a 10 ms GLib timer on the
// main loop recording how late it fires, and a page that times its calls.
//   1. has_pending_sync_items alone, then with 2,000 get_file_content calls
//      waiting on a cloud that takes the connection and never answers;
//   2. (2 CPUs only) 2,000 calls in flight (1,000 list_offline_projects,
//      1,000 has_pending_sync_items);
//   3. (all CPUs only) 200 get_file_content replies of 3 MiB at once, their
//      total time beside the same calls (same bodies, same delivery to the
//      page) with the bodies on a plain pool of one thread per CPU, each
//      measured twice, alternately, the better of the two kept.
// Runs itself on all CPUs of its set, on 2 and on 1 (its affinity set as
// taskset sets it). Needs a display (run-all.sh gives it one).
#include <fmt/format.h>
#include <glib.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "bench_page.hpp"
#include "bench_report.hpp"
#include "cloud/channel.hpp"
#include "command/bodies.hpp"
#include "context/context.hpp"
#include "env/app_mode.hpp"
#include "offline/commands.hpp"
#include "runtime/cpus.hpp"
#include "shell/shell.hpp"
#include "transfer/transfer.hpp"

namespace fs = std::filesystem;
namespace b = pellam::bench;
using namespace pellam;

namespace {

constexpr std::string_view kScript = R"(
async function run() {
  var cfg = await invoke("bench_phase", { phase: "idle" });
  await sleep(2000);
  var alone = await median();
  await invoke("bench_phase", { phase: "waiting" });
  for (var i = 0; i < 2000; i++)
    invoke("get_file_content", { token: "t", folderPath: "1970/01/01/C9/P1",
                                 file: { id: "w" + i, name: "wait.stl" } }).then(null, function () {});
  await sleep(2000);
  var waiting = await median();
  await invoke("bench_phase", { phase: "inflight", alone: alone, waiting: waiting });
  var calls = [], errors = 0;
  if (cfg.inflight) {
    for (var i = 0; i < 1000; i++) {
      calls.push(invoke("list_offline_projects", {}).then(null, function () { errors++; }));
      calls.push(invoke("has_pending_sync_items", {}).then(null, function () { errors++; }));
    }
    await Promise.all(calls);
  }
  if (!cfg.cpu) return invoke("bench_phase", { phase: "end", errors: errors });
  var best = { cpu: Infinity, plain: Infinity }, bad = 0;
  for (var round of ["plain", "cpu", "plain", "cpu"]) {
    await invoke("bench_phase", { phase: round, errors: errors });
    var t0 = performance.now(), big = [];
    for (var i = 0; i < 200; i++)
      big.push(invoke("get_file_content", { token: "t", folderPath: "1970/01/01/C9/P1",
                                            file: { id: "b" + i, name: "big.stl" } })
                 .then(function (v) { if (v.length !== 3 << 20 || v[513] !== g(513)) bad++; },
                       function () { bad++; }));
    await Promise.all(big);
    best[round] = Math.min(best[round], performance.now() - t0);
    await invoke("bench_phase", { phase: "rest" });
    await sleep(1000);
  }
  return invoke("bench_phase", { phase: "end", total: best.cpu, plain: best.plain, bad: bad });
}
function g(i) { return (i * 131 + (i >> 9)) & 255; }
run();
)";

struct Run {
  std::string cpus;  // "all CPUs", "2 CPUs", "1 CPU"
  bool cpu_phase = false;
  bool inflight_phase = false;
  std::string phase;
  b::TickLateness ticks;
  std::vector<std::uint8_t> big;
  AppHandlePtr app;
  int exit_code = 0;
} g;

gboolean on_tick(gpointer) {
  g.ticks.tick(g.phase);
  return G_SOURCE_CONTINUE;
}

double worst(const std::string& phase) { return g.ticks.worst(phase); }

std::string row(const char* what) { return std::string("window calls: ") + what + ", " + g.cpus; }

b::PlainPool* g_plain = nullptr;

bool phase(const nlohmann::json& a, command::ReplyChannel& reply) {
  const std::string next = a.value("phase", "");
  if (next == "idle") {
    reply.resolve_json(fmt::format(R"({{"cpu":{},"inflight":{}}})", g.cpu_phase, g.inflight_phase));
  } else {
    reply.resolve_json("null");
  }
  if (next == "inflight") {
    const double alone = a.value("alone", 0.0), waiting = a.value("waiting", 0.0);
    std::printf("%s: has_pending_sync_items alone %.2f ms, with 2,000 calls waiting %.2f ms; timer worst %.2f ms while "
                "they wait\n",
                g.cpus.c_str(), alone, waiting, worst("waiting"));
    b::report(row("cheap call with 2,000 calls waiting on a silent cloud minus alone (ms)"), waiting - alone, 50, true,
              "");
  }
  if (next == "plain" || next == "end") {
    if (g.phase == "inflight" && g.inflight_phase) {
      b::report(row("worst 10 ms timer lateness, 2,000 calls in flight (ms)"), worst("inflight"), 50, true, "");
      if (a.value("errors", 0) != 0) g.exit_code = 1;
    }
  }
  if (next == "end" && g.cpu_phase) {
    const double total = a.value("total", 0.0) / 1000.0, plain = a.value("plain", 0.0) / 1000.0;
    std::printf("%s: 200 replies of 3 MiB in %.2f s; the same calls with their bodies on a plain pool of %zu "
                "threads %.2f s; timer worst %.2f ms (plain pool %.2f ms)\n",
                g.cpus.c_str(), total, runtime::usable_cpus(), plain, worst("cpu"), worst("plain"));
    b::report(row("worst 10 ms timer lateness, 200 replies of 3 MiB (ms)"), worst("cpu"), 50, true, "");
    b::report(row("200 replies of 3 MiB, total time / same calls on a plain pool of one thread per CPU"),
              plain > 0 ? total / plain : 0, 1.2, true);
    if (a.value("bad", 0) != 0) g.exit_code = 1;
  }
  g.phase = next;
  if (next == "end") g.app->request_exit(g.exit_code);
  return true;
}

bool handle_command(command::Invocation inv) {
  // In the baseline's rounds the same body answers through the same reply
  // channel, only run by the plain pool.
  if (inv.name == "get_file_content" && g.phase == "plain" && g_plain) {
    g_plain->post([inv = std::move(inv)]() mutable {
      const auto* args = std::get_if<nlohmann::json>(&inv.body);
      model::File file;
      if (args) {
        const auto& f = args->value("file", nlohmann::json::object());
        file.id = f.value("id", "");
        file.name = f.value("name", "");
      }
      auto bytes = command::command_bodies()->get_file_content(inv.app, args ? args->value("token", "") : "",
                                                               args ? args->value("folderPath", "") : "",
                                                               std::move(file));
      if (bytes) return inv.reply->resolve_bytes(std::move(*bytes));
      inv.reply->reject(bytes.error());
    });
    return true;
  }
  if (inv.name != "bench_phase") return command::dispatch_command(std::move(inv));
  const auto* args = std::get_if<nlohmann::json>(&inv.body);
  return phase(args ? *args : nlohmann::json::object(), *inv.reply);
}

int run_window(int argc, char** argv) {
  b::run_without_realtime_right();
  const auto made = b::window_run_dir("pellam-bench-calls");
  if (!made) return 1;
  const fs::path dir = *made;

  // The silent cloud: connections wait in its backlog, nothing is ever said.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(silent, reinterpret_cast<sockaddr*>(&addr), len) || ::listen(silent, 4096) ||
      ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len))
    return 1;
  cloud::set_connect_host("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  env::set_app_mode("s3");

  g.big.resize(3 << 20);
  for (std::size_t i = 0; i < g.big.size(); ++i) g.big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  b::PlainPool plain;
  if (g.cpu_phase) g_plain = &plain;

  context::Context ctx = context::generated_context();
  ctx.assets = std::make_unique<b::BenchPage>(b::kCheapCallTiming, kScript);
  shell::Builder builder;
  builder.command_handler = handle_command;
  builder.setup = [&dir](shell::Application& app) -> std::expected<void, std::string> {
    g.app = app.handle();
    command::CommandBodies bodies;
    transfer::register_transfer_commands(bodies);
    offline::register_offline_commands(bodies);
    // The big replies come from memory: their cost is the reply's own.
    b::answer_file_content(bodies, "big.stl", [] { return g.big; });
    command::set_command_bodies(std::move(bodies));
    return b::open_store_and_tick(g.app, dir, on_tick, "calls");
  };
  auto r = shell::run_application(std::move(builder), std::move(ctx), {argc > 0 ? argv[0] : "calls_bench"});
  if (!r) std::fprintf(stderr, "window: %s\n", r.error().c_str());
  ::close(silent);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The calls still waiting on the silent cloud are not waited for.
  std::fflush(stdout);
  std::_Exit(r && *r == 0 ? g.exit_code : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--run") {
    g.cpus = argv[2];
    g.cpu_phase = g.cpus == "all CPUs";
    g.inflight_phase = g.cpus == "2 CPUs";
    return run_window(argc, argv);
  }
  return b::run_on_cpu_sets(argv[0], "window calls");
}
