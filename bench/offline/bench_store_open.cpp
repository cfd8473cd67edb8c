// Opening the offline store with 100,000 projects (and their queued
// creations): the program's open, its check (PRAGMA quick_check) included,
// against the same open without the check. The file is on disk (/var/tmp),
// as a lab's is, after the page cache has seen it once: the cost of a start
// on a warm machine.
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "bench_report.hpp"
#include "queued_store.hpp"
#include "offline/db.hpp"

using namespace pellam::offline;

namespace {

constexpr int kProjects = 100000;

int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main() {
  const auto made = pellam::bench::new_store_on_disk("pellam-bench-open");
  if (!made) return 1;
  const std::filesystem::path dir = *made;
  const std::filesystem::path file = store_folder(dir) / "pellam.sqlite";
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kProjects) +
      ") INSERT INTO project (project_id, case_number, notes, teeth, created_at, patient_first_name, "
      "patient_last_name, case_name) SELECT 'bench-' || i, i, 'notes of the case', "
      "'[{\"idxs\":[11,12],\"material\":2}]', datetime('2024-01-01', '+' || i || ' minutes'), 'Ann', 'Lee', "
      "'Case ' || i FROM n; INSERT INTO sync_queue (project_id, action, payload) SELECT project_id, "
      "'create_project', '{\"id\":\"' || project_id || '\",\"patientFirstName\":\"Ann\",\"notes\":\"n\"}' "
      "FROM project;";
  if (run("sqlite3 -batch '" + file.string() + "' \"" + fill + "\"") != 0) return 1;
  std::error_code ec;
  const double mib = static_cast<double>(std::filesystem::file_size(file, ec)) / (1 << 20);

  pellam::bench::Paired open;
  pellam::bench::paired_rounds(
      7,
      [&] {
        const double t = pellam::bench::time_once([&] {
          auto pool = init_offline_db_at(dir);
          if (pool) pool->close();
        });
        return t;
      },
      [&] {
        // The open as it was: the pool and the schema, no check.
        return pellam::bench::time_once([&] {
          auto pool = DbPool::open(file, kMaxConnections);
          if (pool) {
            (void)create_offline_schema(*pool);
            pool->close();
          }
        });
      },
      open);
  const double check = pellam::bench::best_seconds(5, [&] { (void)check_offline_store(file); });

  std::printf("store of %d projects and %d queued items: %.1f MiB\n", kProjects, kProjects, mib);
  pellam::bench::print_spread("open with the check vs open without it (100,000 projects)", open);
  std::printf("check alone (quick_check and the tables), best of 5: %.1f ms\n", check * 1e3);
  // Paid once a run, before the window shows the page: a second at most.
  pellam::bench::report("store open at 100,000 projects, check included", open.ours_median() * 1e3, 1000, true,
                        " ms");
  pellam::bench::report_info("store open with the check / without it (100,000 projects)", open.ratio_median());
  pellam::bench::report_info("check alone at 100,000 projects", check * 1e3, " ms");
  std::filesystem::remove_all(dir);
  return 0;
}
