// Offline store: create_offline_project and list_offline_projects with
// 10,000 projects, against the same SQL run by the sqlite3 shell on a store
// of the same schema. Also checks that the pending count uses the status
// index. Prints ratios (ours / shell; below 1 is faster).
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench_report.hpp"
#include "offline/db.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"

using namespace pellam::offline;
using Clock = std::chrono::steady_clock;

namespace {

// Must stay above 5000, because the single-row lookup asks for bench-5000. The report labels spell
// out 10,000 themselves and don't follow this value.
constexpr int kProjects = 10000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Gives the command's exit code, or -1 when it was ended by a signal or could not be started, so
// only 0 means success.
int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Quotes a value as an SQL literal by doubling each single quote: O'Neil becomes 'O''Neil'. The
// JSON columns go through it too.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The one source of project data for both sides, so they store the same values. createdAt grows by
// 1 ms per project.
nlohmann::json page_project(int i) {
  return {{"id", "bench-" + std::to_string(i)},
          {"patientFirstName", "Ann"},
          {"patientLastName", "Lee"},
          {"caseName", "Case " + std::to_string(i)},
          {"caseNumber", std::to_string(i)},
          {"notes", "n"},
          {"createdAt", 1714558830123 + i},
          {"teeth", {{{"idxs", {11, 12}}, {"material", 2}}}},
          {"bridges", {1}}};
}

}  // namespace

int main() {
  // On a RAM-backed folder when there is one, so the ratio shows our cost
  // rather than the disk's fsync time, which both sides pay alike.
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/pellam-bench-offline-XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl, so dir can only be taken from it
  // afterwards.
  if (!mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;
  // Run in both stores before their first project. Its companyId, 'comp', is the creator_id that
  // the script's inserts write out literally.
  const std::string profile_sql =
      "INSERT INTO user_profile (id, email, role, surname, firstname, companyId, companyIsPractice, "
      "companyIsLaboratory, companyIsManufacturer, createdAt) VALUES ('u', 'e', 1, 's', 'f', 'comp', 0, 0, 0, "
      "'2024-01-01T00:00:00+00:00');";

  // Ours.
  auto pool = init_offline_db_at(dir / "ours");
  if (!pool) {
    std::cerr << pool.error().to_string() << "\n";
    return 1;
  }
  if (!pool->execute(profile_sql)) return 1;
  // This one variable is reused by every later timing, including the lambdas that capture it by
  // reference, so each must set it again just before its work.
  auto t0 = Clock::now();
  for (int i = 0; i < kProjects; ++i)
    if (!create_offline_project(*pool, page_project(i))) return 1;
  double ours_create = seconds_since(t0);
  // The shell: the same statements, one transaction per project as ours.
  auto shell_pool = init_offline_db_at(dir / "shell");
  // Opening the second store through the same init call gives the shell the same schema. The pool
  // is closed before sqlite3 opens the file, so no connection of ours is left on it.
  if (!shell_pool) return 1;
  std::filesystem::path shell_db = store_folder(dir / "shell") / "pellam.sqlite";
  shell_pool->close();
  std::filesystem::path script = dir / "create.sql";
  {
    // The stream lives in its own block so that it is flushed and closed before the shell reads
    // the script.
    std::ofstream out(script);
    out << profile_sql << "\n";
    for (int i = 0; i < kProjects; ++i) {
      auto p = page_project(i);
      std::string id = p["id"];
      auto payload = p;
      // The page object lacks these two keys. They are added to the queued payload with the same
      // values the project row gets, 0 and an empty string.
      payload["caseType"] = 0;
      payload["scannerDataSource"] = "";
      out << "SELECT companyId FROM user_profile WHERE companyId IS NOT NULL LIMIT 1;\n"
          << "BEGIN IMMEDIATE;\n"
          << "INSERT OR REPLACE INTO project (project_id, state, patient_first_name, patient_last_name, case_number, "
             "case_name, case_type, creator_id, notes, project_type, teeth, bridges, created_at, pickup_date, "
             "delivery_date, scanner_data_source) VALUES ("
          << sql_text(id) << ", 0, 'Ann', 'Lee', " << sql_text(std::to_string(i)) << ", "
          << sql_text("Case " + std::to_string(i)) << ", 0, 'comp', 'n', '', " << sql_text(p["teeth"].dump()) << ", "
          << sql_text(p["bridges"].dump()) << ", "
          << sql_text(format_db_datetime(*UtcDateTime::from_millis(1714558830123 + i))) << ", NULL, NULL, '');\n"
          << "INSERT OR IGNORE INTO sync_queue (project_id, action, payload, status) VALUES (" << sql_text(id)
          << ", 'create_project', " << sql_text(payload.dump()) << ", 'pending');\n"
          << "COMMIT;\n";
    }
  }
  // The script is already written, so this time covers starting sqlite3, reading the script and
  // running it.
  t0 = Clock::now();
  if (run("sqlite3 -batch '" + shell_db.string() + "' < '" + script.string() + "' > /dev/null") != 0) return 1;
  double shell_create = seconds_since(t0);
  // Listing and one project: ours up to the reply text the page receives,
  // the shell's JSON output of the same query, in alternating rounds.
  const std::string columns =
      "project_id, state, patient_first_name, patient_last_name, case_number, case_name, case_type, creator_id, "
      "notes, project_type, teeth, bridges, created_at, pickup_date, delivery_date, scanner_data_source";
  // Returns a callable that times one run of the query. sql is captured by copy because the
  // parameter is gone by the time the rounds run. The text sits inside double quotes on a shell
  // command line, so it must hold no double quote, dollar sign or backtick; single quotes, as in
  // 'bench-5000', pass through unchanged. A failed command gives -1.0 in place of a time.
  auto shell_query = [&](const std::string& sql) {
    return [&, sql] {
      t0 = Clock::now();
      const int rc = run("sqlite3 -batch -json '" + shell_db.string() + "' \"" + sql + "\" > '" +
                         (dir / "out.json").string() + "'");
      return rc == 0 ? seconds_since(t0) : -1.0;
    };
  };
  std::size_t listed = 0;
  pellam::bench::Paired list;
  pellam::bench::paired_rounds(
      11,
      [&] {
        t0 = Clock::now();
        auto text = list_offline_projects_text(*pool);
        const double t = seconds_since(t0);
        // Taken after the clock is read, so it adds nothing to the time. It keeps the last round's
        // size, and zero there ends the run below.
        listed = text ? text->size() : 0;
        return text ? t : -1.0;
      },
      shell_query("SELECT " + columns + " FROM project ORDER BY created_at DESC"), list);
  if (listed == 0) return 1;
  pellam::bench::Paired one;
  pellam::bench::paired_rounds(
      11,
      [&] {
        t0 = Clock::now();
        auto text = get_offline_project_text(*pool, "bench-5000");
        const double t = seconds_since(t0);
        // A reply of null means no project was found. It counts as a failed round, so an empty
        // lookup can't pass for a fast one.
        return text && *text != "null" ? t : -1.0;
      },
      shell_query("SELECT " + columns + " FROM project WHERE project_id = 'bench-5000'"), one);

  // The pending count must be served by the status index.
  auto plan = pool->fetch_all("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM sync_queue WHERE status IN ('pending', 'failed')");
  // Joins the plan's steps into one line. It stays empty if the query fails, which also fails the
  // index check at the end.
  std::string detail;
  if (plan)
    for (auto& r : *plan)
      if (auto d = r.text("detail")) detail += *d + "; ";

  std::printf("create_offline_project x%d: ours %.3f s, sqlite3 shell %.3f s, ratio %.2f\n", kProjects, ours_create,
              shell_create, ours_create / shell_create);
  pellam::bench::print_spread("list_offline_projects (10,000 rows, reply text) vs sqlite3 -json", list);
  pellam::bench::print_spread("get_offline_project (reply text) vs sqlite3 -json single row", one);
  // This ratio comes from a single run of 10,000 creations per side, while the next two are
  // medians over alternating rounds.
  pellam::bench::report("create_offline_project x10000 / sqlite3 shell (time)", ours_create / shell_create, 1.5, true);
  pellam::bench::report("list_offline_projects 10000 rows / sqlite3 -json (time)", list.ratio_median(), 1.5, true);
  pellam::bench::report("get_offline_project / sqlite3 -json one row (time)", one.ratio_median(), 1.5, true);
  std::printf("has_pending_sync_items plan: %s\n", detail.c_str());
  std::filesystem::remove_all(dir);
  // Here only the index name in the plan decides the exit code; a ratio over its 1.5 limit doesn't
  // change it.
  return detail.find("idx_sync_queue_status") != std::string::npos ? 0 : 1;
}
