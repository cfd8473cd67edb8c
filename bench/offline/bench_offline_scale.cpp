// The offline store at the sizes a lab reaches in days offline:
//   1. the CPU of replaying one queued creation with 40,000 queued against
//      the same with 1,000 (the clean-up after each item must not grow with
//      the queue);
//   2. the CPU of a pass with nothing to do (the cloud away) with 100,000
//      projects and their queued creations, under the default log filter;
//   3. list_offline_projects of 100,000 projects from the command to its
//      reply, against the sqlite3 shell's JSON output of the same query.
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include "apphandle/managed_state.hpp"
#include "apphandle/recording_app.hpp"
#include "bench_report.hpp"
#include "command/bodies.hpp"
#include "command/invocation.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "offline/commands.hpp"
#include "offline/db.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "offline/sync_worker.hpp"
#include "queued_store.hpp"

using namespace pellam::offline;
namespace b = pellam::bench;
using json = nlohmann::json;

namespace {

int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The page is not there: events go nowhere, as to a page that has not loaded.
struct QuietApp : pellam::test_support::RecordingApp {
  void emit(std::string_view, const json&) override {}
};

// The default filter: WARN and above for the program's own modules.
void default_log_filter() {
  pellam::log::set_dispatcher({[](pellam::log::Level l, std::string_view) { return l <= pellam::log::Level::Warn; },
                               [](const pellam::log::Record&) {}});
}

struct Store {
  std::filesystem::path base;
  DbPool pool;
  std::filesystem::path file;
};

Store make_store(const std::filesystem::path& base, int n) {
  auto pool = init_offline_db_at(base);
  if (!pool) throw std::runtime_error(pool.error().to_string());
  if (auto filled = b::fill_queued_projects(*pool, n); !filled) throw std::runtime_error(filled.error());
  return Store{base, std::move(*pool), store_folder(base) / "pellam.sqlite"};
}

// The cloud answers at once: what is left is our own cost per item.
SyncServices instant_cloud(bool reachable) {
  SyncServices s;
  s.health_check = [reachable]() -> std::expected<bool, std::string> { return reachable; };
  s.create_project = [](const std::string&, pellam::model::NewProject) -> std::expected<std::string, CloudStepError> {
    return std::string("srv");
  };
  return s;
}

// CPU seconds per item of the next `count` due items.
double replay_cpu_per_item(Store& s, const pellam::AppHandlePtr& app, const SyncServices& cloud, int count) {
  auto items = fetch_pending_sync_items(s.pool);
  if (static_cast<int>(items.size()) < count) return -1;
  const double t0 = b::cpu_seconds();
  for (int i = 0; i < count; ++i)
    if (process_sync_item(items[i], "tok", s.pool, app, cloud)) {
      auto e = s.pool.fetch_optional("SELECT error_message FROM sync_queue WHERE id = ?", {items[i].id});
      std::fprintf(stderr, "item %s failed: %s\n", items[i].project_id.c_str(),
                   e && *e ? (*e)->opt_text("error_message").value_or(std::nullopt).value_or("").c_str() : "?");
      return -1;
    }
  return (b::cpu_seconds() - t0) / count;
}

struct TimedReply final : pellam::command::ReplyChannel {
  std::promise<std::size_t> done;
  void resolve_json(std::string text) override { done.set_value(text.size()); }
  void reject(json) override { done.set_value(0); }
};

}  // namespace

int main() try {
  const std::string tmp = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = tmp + "/pellam-bench-scale-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  default_log_filter();
  auto app = std::make_shared<QuietApp>();
  bool ok = true;

  // 1. Replay: per-item CPU, the large queue against the small one, in
  // alternating rounds of 50 items.
  {
    Store small = make_store(dir / "small", 1000);
    Store large = make_store(dir / "large", 40000);
    const SyncServices cloud = instant_cloud(true);
    b::Paired replay;
    if (!b::paired_rounds(
            7, [&] { return replay_cpu_per_item(large, app, cloud, 50); },
            [&] { return replay_cpu_per_item(small, app, cloud, 50); }, replay))
      throw std::runtime_error("replay failed");
    b::print_spread("replay CPU per item, 40,000 queued vs 1,000 queued", replay);
    b::report_info("replay CPU per item, 1,000 queued (ms)", replay.base_median() * 1e3, "ms");
    b::report_info("replay CPU per item, 40,000 queued (ms)", replay.ours_median() * 1e3, "ms");
    ok &= b::report("replay CPU per item, 40,000 queued / 1,000 queued", replay.round_ratio_median(), 1.3, true);
  }

  // 2. A pass with the token cached and the cloud away, 100,000 projects.
  Store big = make_store(dir / "big", 100000);
  app->manage(std::make_shared<DbPool>(big.pool));
  auto cache = std::make_shared<pellam::SyncTokenCache>();
  cache->set("tok");
  app->manage(cache);
  {
    const SyncServices away = instant_cloud(false);
    std::vector<double> cpu;
    for (int i = 0; i < 7; ++i) {
      const double t0 = b::cpu_seconds();
      run_sync_pass(app, big.pool, away);
      cpu.push_back(b::cpu_seconds() - t0);
    }
    ok &= b::report("sync pass with nothing to do, 100,000 projects, default log filter (CPU ms)",
                    b::median(cpu) * 1e3, 10, true, "ms");
    // The same pass when its DEBUG records are written: the dump's cost.
    pellam::log::set_dispatcher({[](pellam::log::Level, std::string_view) { return true; },
                                 [](const pellam::log::Record&) {}});
    const double t0 = b::cpu_seconds();
    run_sync_pass(app, big.pool, away);
    b::report_info("the same pass with DEBUG records written (CPU ms)", (b::cpu_seconds() - t0) * 1e3, "ms");
    default_log_filter();
  }

  // 3. list_offline_projects of 100,000 projects: the command to its reply
  // text, against sqlite3 -json of the same query.
  {
    pellam::command::CommandBodies bodies;
    register_offline_commands(bodies);
    pellam::command::set_command_bodies(std::move(bodies));
    std::size_t listed = 0;
    auto ours = [&] {
      auto reply = std::make_shared<TimedReply>();
      auto done = reply->done.get_future();
      const auto t0 = b::Clock::now();
      if (!pellam::command::dispatch_command({"list_offline_projects", json::object(), reply, app, nullptr}))
        return -1.0;
      listed = done.get();
      const double t = b::seconds_since(t0);
      return listed > 0 ? t : -1.0;
    };
    const std::string sql =
        "SELECT project_id, state, patient_first_name, patient_last_name, case_number, case_name, case_type, "
        "creator_id, notes, project_type, teeth, bridges, created_at, pickup_date, delivery_date, "
        "scanner_data_source FROM project ORDER BY created_at DESC";
    auto shell = [&] {
      const auto t0 = b::Clock::now();
      const int rc = run("sqlite3 -batch -json '" + big.file.string() + "' \"" + sql + "\" > '" +
                         (dir / "out.json").string() + "'");
      return rc == 0 ? b::seconds_since(t0) : -1.0;
    };
    b::Paired list;
    if (!b::paired_rounds(7, ours, shell, list)) throw std::runtime_error("list failed");
    b::print_spread("list_offline_projects, 100,000 projects, command to reply vs sqlite3 -json", list);
    std::printf("reply text: %zu bytes\n", listed);
    ok &= b::report("list_offline_projects 100000 projects, command to reply / sqlite3 -json (time)",
                    list.round_ratio_median(), 1.5, true);
    pellam::command::set_command_bodies({});
  }
  big.pool.close();
  std::filesystem::remove_all(dir);
  (void)ok;
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench_offline_scale: " << e.what() << "\n";
  return 1;
}
