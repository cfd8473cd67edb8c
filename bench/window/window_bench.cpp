// The window keeps its main loop free while an upload floods it with
// progress events: the real window shell with a small page that counts
// every upload_file_progress it receives, a 10 ms GLib timer on the main
// loop recording how late it fires, and one upload of a large file (1 GiB;
// PELLAM_BENCH_MIB sets another size) through upload_file_presigned against
// nginx, one event per 4,096 bytes. Then, with the same timer, 1,000
// get_file_content calls of a small file and 1,000 list_offline_projects
// (100 stored projects) in flight at once through the real command bridge,
// twice (the second time finds the threads the first one started); the
// page times each call. The cloud stand-in runs in a process of its own.
// Needs a display (run-all.sh gives it a
// private Xvfb when there is none).
#include <glib.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "bench_page.hpp"
#include "bench_report.hpp"
#include "cloud/calls.hpp"
#include "cloud/channel.hpp"
#include "cloud_storage.pb.h"
#include "command/bodies.hpp"
#include "context/context.hpp"
#include "offline/commands.hpp"
#include "env/app_mode.hpp"
#include "nginx.hpp"
#include "shell/shell.hpp"
#include "transfer/http.hpp"
#include "transfer/transfer.hpp"

namespace fs = std::filesystem;
namespace b = pellam::bench;
using namespace pellam;

namespace {

// Counts the progress events; when the upload's end is announced it
// reports the count (every event before it has been delivered by then).
constexpr std::string_view kScript = R"(
var count = 0, last = null;
var ev = window.pellam.event;
var invoke = window.pellamInternals.invoke;
function tasks(round) {
  var times = [], errors = 0, firstError = null, calls = [];
  function timed(cmd, args) {
    var t0 = performance.now();
    return invoke(cmd, args).then(
      function () { times.push(performance.now() - t0); },
      function (e) { errors++; firstError = firstError || e; times.push(performance.now() - t0); });
  }
  for (var i = 0; i < 1000; i++) {
    calls.push(timed("get_file_content",
                     { token: "tok", folderPath: "1970/01/01/C9/P1", file: { id: "f" + i, name: "small.stl" } }));
    calls.push(timed("list_offline_projects", {}));
  }
  Promise.all(calls).then(function () {
    times.sort(function (a, b) { return a - b; });
    invoke("bench_tasks_report", { round: round, answered: times.length, errors: errors, firstError: firstError,
                                  p50: times[Math.floor(times.length * 0.5)],
                                  p99: times[Math.floor(times.length * 0.99)] }).then(function () {
      if (round === 1) tasks(2);
    });
  });
}
ev.listen("upload_file_progress", function (e) { count++; last = e.payload; })
  .then(function () {
    return ev.listen("bench_done", function () {
      invoke("bench_report", { count: count, last: last }).then(function () { tasks(1); });
    });
  })
  .then(function () { return window.pellamInternals.invoke("bench_ready", {}); });
)";

// Forwards to the shell and counts what the upload sends.
class CountingHandle final : public AppHandle {
 public:
  explicit CountingHandle(AppHandlePtr inner) : inner_(std::move(inner)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    ++events;
    inner_->emit(event, payload);
  }
  void request_exit(int code) override { inner_->request_exit(code); }
  std::atomic<std::size_t> events{0};

 private:
  AppHandlePtr inner_;
};

struct Bench {
  fs::path dir, file;
  std::size_t size = 0;
  std::unique_ptr<b::Nginx> nginx;

  // Timer lateness, recorded on the main thread while `measuring`.
  std::atomic<bool> measuring{false};
  bool idle_phase = false;
  gint64 last_tick = 0;
  std::atomic<bool> tasks_phase{false};
  std::vector<double> lateness_ms, idle_lateness_ms, tasks_lateness_ms;
  double upload_seconds = 0;
  bool upload_ok = false;
  std::size_t sent = 0;
  std::thread worker;
  AppHandlePtr app;
  int exit_code = 1;
};

Bench g;

gboolean on_tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  const double late = std::max(0.0, (now - g.last_tick) / 1000.0 - 10.0);
  if (g.last_tick && g.measuring) g.lateness_ms.push_back(late);
  if (g.last_tick && g.idle_phase) g.idle_lateness_ms.push_back(late);
  if (g.last_tick && g.tasks_phase) g.tasks_lateness_ms.push_back(late);
  g.last_tick = now;
  return G_SOURCE_CONTINUE;
}

void start_upload() {
  g.worker = std::thread([] {
    auto counting = std::make_shared<CountingHandle>(g.app);
    auto client = transfer::HttpClient::build();
    model::Project project;
    project.id = "P1";
    project.creator_id = "C9";
    project.created_at = "0";
    g.measuring = true;
    const auto t0 = b::Clock::now();
    auto r = client ? transfer::upload_file_presigned(counting, *client, "tok", g.file, "big.bin", project, 0, g.size,
                                                  std::nullopt)
                    : std::expected<void, std::string>(std::unexpected(client.error()));
    g.upload_seconds = b::seconds_since(t0);
    g.upload_ok = r.has_value();
    if (!r) std::fprintf(stderr, "upload: %s\n", r.error().c_str());
    g.sent = counting->events;
    g.app->emit("bench_done", nullptr);
  });
}

std::string fmt_round(const char* pattern, const char* which) {
  char buf[160];
  std::snprintf(buf, sizeof buf, pattern, which);
  return buf;
}

struct Spread {
  double median, p99, worst;
};
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {b::median(v), v[v.size() * 99 / 100], v.back()};
}

bool tasks_report(const nlohmann::json& args) {
  g.tasks_phase = false;
  const auto late = spread_of(g.tasks_lateness_ms);
  const int round = args.value("round", 1);
  const char* which = round == 1 ? "first" : "second";
  const std::size_t answered = args.value("answered", std::size_t{0});
  const std::size_t errors = args.value("errors", std::size_t{0});
  std::printf("%s 2,000 calls in flight (1,000 get_file_content, 1,000 list_offline_projects): %zu answered, %zu "
              "errors%s%s; call time p50 %.1f ms, p99 %.1f ms\n",
              which, answered, errors, errors ? ", first: " : "", errors ? args["firstError"].dump().c_str() : "",
              args.value("p50", 0.0), args.value("p99", 0.0));
  std::printf("10 ms timer with the %s calls in flight: %zu ticks, lateness median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
              which, g.tasks_lateness_ms.size(), late.median, late.p99, late.worst);
  b::report(fmt_round("window: worst 10 ms timer lateness, 2,000 calls in flight, %s time (ms)", which), late.worst, 50,
            true, "");
  b::report(fmt_round("window: calls answered without error / made, %s time", which), (answered - errors) / 2000.0, 1,
            false);
  if (answered != 2000 || errors) g.exit_code = 1;
  if (round == 1) {
    // Once more with the threads and memory the first time left: what a
    // program that has been running meets.
    g.tasks_lateness_ms.clear();
    g.tasks_phase = true;
    return true;
  }
  g.app->request_exit(g.exit_code);
  return true;
}

bool handle_command(command::Invocation inv) {
  if (inv.name == "bench_tasks_report") {
    inv.reply->resolve_json("null");
    const auto* args = std::get_if<nlohmann::json>(&inv.body);
    return tasks_report(args ? *args : nlohmann::json::object());
  }
  if (inv.name == "bench_ready") {
    inv.reply->resolve_json("null");
    // First the same timer with nothing else going on: what this machine
    // gives an idle loop right now.
    g.idle_phase = true;
    g_timeout_add(3000, [](gpointer) -> gboolean {
      g.idle_phase = false;
      start_upload();
      return G_SOURCE_REMOVE;
    }, nullptr);
    return true;
  }
  if (inv.name != "bench_report") return command::dispatch_command(std::move(inv));
  const auto* args = std::get_if<nlohmann::json>(&inv.body);
  const std::size_t received = args && args->contains("count") ? (*args)["count"].get<std::size_t>() : 0;
  const std::string last = args && args->contains("last") ? (*args)["last"].dump() : "none";
  inv.reply->resolve_json("null");
  g.measuring = false;
  g.worker.join();

  std::vector<double> late = g.lateness_ms;
  std::sort(late.begin(), late.end());
  const double worst = late.empty() ? 0 : late.back();
  const double p99 = late.empty() ? 0 : late[late.size() * 99 / 100];
  std::printf("upload of %zu MiB through the window: %.2f s, %s; %zu progress events sent, %zu counted by the page "
              "(last %s)\n",
              g.size >> 20, g.upload_seconds, g.upload_ok ? "ok" : "FAILED", g.sent, received, last.c_str());
  std::printf("10 ms timer during the upload: %zu ticks, lateness median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
              late.size(), b::median(late), p99, worst);
  std::vector<double> idle = g.idle_lateness_ms;
  std::sort(idle.begin(), idle.end());
  std::printf("10 ms timer on the idle loop before it: %zu ticks, lateness median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
              idle.size(), b::median(idle), idle.empty() ? 0 : idle[idle.size() * 99 / 100],
              idle.empty() ? 0 : idle.back());
  b::report("window: worst 10 ms timer lateness during upload (ms)", worst, 50, true, "");
  b::report("window: progress events counted by the page / sent", g.sent ? double(received) / double(g.sent) : 0, 1,
            false);
  g.exit_code = g.upload_ok && received == g.sent && g.sent > 0 ? 0 : 1;
  g.tasks_phase = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  b::run_without_realtime_right();
  const char* mib_env = std::getenv("PELLAM_BENCH_MIB");
  g.size = (mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024) << 20;
  std::string tmpl = (fs::path(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") / "pellam-bench-win-XXXXXX").native();
  if (!::mkdtemp(tmpl.data())) return 1;
  g.dir = tmpl;
  const fs::path root = g.dir / "root";
  fs::create_directories(root);
  g.file = g.dir / "big.bin";
  {
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(g.file, std::ios::binary);
    for (std::size_t done = 0; done < g.size; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(block.size() * 8, g.size - done)));
    }
  }
  // A private session: the single-instance lock and WebKit's folders.
  for (const char* d : {"run", "data", "config", "cache"}) fs::create_directories(g.dir / d);
  fs::permissions(g.dir / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (g.dir / "run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g.dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g.dir / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (g.dir / "cache").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);

  g.nginx = std::make_unique<b::Nginx>(g.dir, root);
  if (!g.nginx->up()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  fs::create_directories(root / "dl");
  std::ofstream(root / "dl" / "small.stl") << std::string(4096, 's');
  // The cloud stand-in runs in a process of its own, as the real cloud is
  // another machine: its handshakes and memory management are not the
  // window's.
  int port_pipe[2], life_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) || ::pipe2(life_pipe, O_CLOEXEC)) return 1;
  const pid_t cloud_pid = ::fork();
  if (cloud_pid < 0) return 1;
  if (cloud_pid == 0) {
    ::close(port_pipe[0]);
    ::close(life_pipe[1]);
    auto cloud = pellam::cloud::testing::TestServer::start(b::pki("leaf-chain.pem"), b::pki("leaf.key"));
    if (!cloud) std::_Exit(1);
    ::cloud::storage::DownloadResponse dr;
    dr.add_resp()->set_url(g.nginx->url("dl/small.stl"));
    cloud->script(pellam::cloud::path::kGenerateDownloadUrl, pellam::cloud::testing::Reply{.messages = {b::bytes_of(dr)}});
    ::cloud::storage::PresignedUrl ur;
    ur.set_url(g.nginx->url("up/big.bin"));
    cloud->script(pellam::cloud::path::kGenerateUploadUrl, pellam::cloud::testing::Reply{.messages = {b::bytes_of(ur)}});
    const int port = cloud->port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    char c;
    while (::read(life_pipe[0], &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  ::close(port_pipe[1]);
  ::close(life_pipe[0]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  pellam::cloud::set_connect_host("localhost:" + std::to_string(port));
  env::set_app_mode("s3");

  context::Context ctx = context::generated_context();
  ctx.assets = std::make_unique<b::BenchPage>(kScript);
  shell::Builder builder;
  builder.command_handler = handle_command;
  builder.setup = [](shell::Application& app) -> std::expected<void, std::string> {
    g.app = app.handle();
    // The real command bridge with the transfer and offline-store bodies,
    // the store holding a profile and 100 projects.
    command::CommandBodies bodies;
    transfer::register_transfer_commands(bodies);
    offline::register_offline_commands(bodies);
    command::set_command_bodies(std::move(bodies));
    if (auto r = offline::start_offline_store_with(g.app, g.dir / "store", offline::SyncServices{}); !r)
      return std::unexpected(std::string("offline store did not open"));
    if (auto filled = b::fill_store(*g.app->state<offline::DbPool>(), true); !filled) return filled;
    b::start_ticks(on_tick, "window");
    return {};
  };
  auto r = shell::run_application(std::move(builder), std::move(ctx), {argc > 0 ? argv[0] : "window_bench"});
  if (!r) std::fprintf(stderr, "window: %s\n", r.error().c_str());
  ::close(life_pipe[1]);
  ::waitpid(cloud_pid, nullptr, 0);
  g.nginx.reset();
  std::error_code ec;
  fs::remove_all(g.dir, ec);
  return r && *r == 0 ? g.exit_code : 1;
}
