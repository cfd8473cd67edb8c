// The start after a run that ended, at a store of 1 GiB on disk (/var/tmp):
// after an orderly exit, which wrote the WAL into the file (ours), against
// after a run that ended without it (killed, or an exit that left a leased
// connection open), whose WAL the start checks on a copy of the whole store
// (the baseline). Each round's run is a process of its own that writes one
// project and then closes the store or simply ends.
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_report.hpp"
#include "queued_store.hpp"
#include "offline/db.hpp"

extern char** environ;

using namespace pellam::offline;

namespace {

// As the orderly exit waits for leased connections.
constexpr std::chrono::seconds kCloseWait{3};
constexpr int kProjects = 100000;
constexpr int kNoteBytes = 10000;  // 100,000 projects of ~10 kB: about 1 GiB

int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A run of its own process (this program with --run) that writes one
// project, then ends with the store closed as the orderly exit closes it,
// or without closing it.
int one_run(const std::filesystem::path& base, int n, bool orderly) {
  auto pool = init_offline_db_at(base);
  if (!pool) return 2;
  if (!pool->execute("INSERT INTO project (project_id, case_number, notes, patient_first_name, patient_last_name) "
                     "VALUES (?, ?, '', 'A', 'B')",
                     {"run-" + std::to_string(n), std::to_string(n)}))
    return 3;
  if (!orderly) _exit(0);  // the connections as a killed run leaves them
  return pool->close(kCloseWait) ? 0 : 4;
}

bool run_in_child(const std::filesystem::path& base, int n, bool orderly) {
  std::string exe = "/proc/self/exe", flag = "--run", dir = base.string(), num = std::to_string(n),
              how = orderly ? "clean" : "unclean";
  std::vector<char*> argv = {exe.data(), flag.data(), dir.data(), num.data(), how.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--run")
    _exit(one_run(argv[2], std::stoi(argv[3]), std::string_view(argv[4]) == "clean"));
  const auto made = pellam::bench::new_store_on_disk("pellam-bench-restart");
  if (!made) return 1;
  const std::filesystem::path dir = *made;
  const std::filesystem::path file = store_folder(dir) / "pellam.sqlite";
  const std::string fill =
      "PRAGMA journal_mode=DELETE; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kProjects) +
      ") INSERT INTO project (project_id, case_number, notes, created_at, patient_first_name, patient_last_name, "
      "case_name) SELECT 'bench-' || i, i, substr(replace(hex(zeroblob(" + std::to_string(kNoteBytes) +
      ")), '0', 'n'), 1, " + std::to_string(kNoteBytes) +
      "), datetime('2024-01-01', '+' || i || ' minutes'), 'Ann', 'Lee', 'Case ' || i FROM n; "
      "PRAGMA journal_mode=WAL;";
  if (run("sqlite3 -batch '" + file.string() + "' \"" + fill + "\" > /dev/null") != 0) return 1;
  std::error_code ec;
  const double mib = static_cast<double>(std::filesystem::file_size(file, ec)) / (1 << 20);

  int n = 0;
  auto start_after = [&](bool orderly) -> double {
    if (!run_in_child(dir, n++, orderly)) return -1;
    const bool wal_left = std::filesystem::exists(file.string() + "-wal");
    if (wal_left == orderly) return -1;  // the run did not end as meant
    return pellam::bench::time_once([&] {
      auto pool = init_offline_db_at(dir);
      if (pool) pool->close(kCloseWait);
    });
  };
  pellam::bench::Paired start;
  if (!pellam::bench::paired_rounds(
          5, [&] { return start_after(true); }, [&] { return start_after(false); }, start)) {
    std::cerr << "a run or a start failed\n";
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::printf("store of %d projects: %.0f MiB\n", kProjects, mib);
  pellam::bench::print_spread("start after an orderly exit vs after an exit that left the WAL (1 GiB)", start);
  // The orderly exit spares the next start the copy of the whole store.
  pellam::bench::report("start after an orderly exit / after one that left the WAL, 1 GiB store",
                        start.round_ratio_median(), 0.75, true);
  pellam::bench::report_info("start after an orderly exit, 1 GiB store", start.ours_median() * 1e3, " ms");
  pellam::bench::report_info("start after an exit that left the WAL, 1 GiB store", start.base_median() * 1e3, " ms");
  std::filesystem::remove_all(dir);
  return 0;
}
