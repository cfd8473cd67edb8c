#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "offline/db.hpp"
#include "offline/sync_queue.hpp"
#include "test_support.hpp"

namespace pellam::offline {
namespace {

using testing::Store;
using testing::TempDir;

std::string strip_if_not_exists(std::string s) {
  auto pos = s.find("IF NOT EXISTS ");
  if (pos != std::string::npos) s.erase(pos, 14);
  return s;
}

// What sqlite_master must hold after a first start: each CREATE statement as
// written (SQLite drops "IF NOT EXISTS"), read back by the sqlite3 shell.
TEST(OfflineStore, FirstStartCreatesFoldersFileAndGoldenSchema) {
  TempDir base;
  ASSERT_FALSE(std::filesystem::exists(base.path / "Norvik"));
  auto pool = init_offline_db_at(base.path);
  ASSERT_TRUE(pool) << pool.error().to_string();
  auto file = base.path / "Norvik" / "Pellam" / "db" / "pellam.sqlite";
  ASSERT_TRUE(std::filesystem::is_regular_file(file));

  std::string expected;
  const auto& st = offline_schema_statements();
  ASSERT_EQ(st.size(), 10u);
  for (std::size_t i : {0, 1, 2, 4, 5, 6, 7, 8, 9}) expected += strip_if_not_exists(st[i]) + "\n";
  auto r = testing::sqlite3_shell(
      file, "SELECT sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL ORDER BY rowid");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, expected);

  auto names = testing::sqlite3_shell(file, "SELECT type || ':' || name FROM sqlite_master ORDER BY name");
  EXPECT_EQ(names.out,
            "table:company\nindex:idx_company_name\nindex:idx_profile_id\nindex:idx_project_created_at\n"
            "index:idx_project_creator\nindex:idx_sync_queue_status\ntable:project\nindex:sqlite_autoindex_company_1\n"
            "index:sqlite_autoindex_company_2\nindex:sqlite_autoindex_project_1\nindex:sqlite_autoindex_sync_queue_1\n"
            "index:sqlite_autoindex_user_profile_1\ntable:sqlite_sequence\ntable:sync_queue\ntable:user_profile\n");
}

TEST(OfflineStore, ExactSchemaTextOfTheQueueTable) {
  // The comments are part of the stored definition.
  const std::string& q = offline_schema_statements()[4];
  EXPECT_NE(q.find("\n            action TEXT NOT NULL,          -- 'create_project' | 'upload_scan_files'\n"),
            std::string::npos);
  EXPECT_NE(q.find("\n            UNIQUE(project_id, action)    -- prevent duplicate queue entries\n        )"),
            std::string::npos);
  EXPECT_TRUE(q.starts_with("CREATE TABLE IF NOT EXISTS sync_queue (\n            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"));
}

TEST(OfflineStore, SecondStartChangesNothing) {
  TempDir base;
  auto file = store_folder(base.path) / "pellam.sqlite";
  {
    auto pool = init_offline_db_at(base.path);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(enqueue_upload_scan_files(*pool, "p1", {"/a"}));
  }
  const std::string dump_sql = "SELECT sql FROM sqlite_master ORDER BY name; SELECT * FROM sync_queue;";
  auto before = testing::sqlite3_shell(file, dump_sql);
  auto again = init_offline_db_at(base.path);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(testing::sqlite3_shell(file, dump_sql).out, before.out);
}

TEST(OfflineStore, MigrationAddsScannerDataSourceToALegacyProjectTable) {
  TempDir base;
  auto folder = store_folder(base.path);
  std::filesystem::create_directories(folder);
  auto file = folder / "pellam.sqlite";
  auto made = testing::sqlite3_shell(
      file,
      "CREATE TABLE project (project_id TEXT PRIMARY KEY, case_number TEXT NOT NULL, creator_id TEXT, notes TEXT "
      "NOT NULL, teeth TEXT NOT NULL DEFAULT '[]', bridges TEXT NOT NULL DEFAULT '[]', created_at DATETIME NOT NULL "
      "DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME, project_type TEXT NOT NULL DEFAULT '{}', case_name TEXT NOT "
      "NULL DEFAULT '', case_type INTEGER NOT NULL DEFAULT 0, state INTEGER NOT NULL DEFAULT 0, pickup_date "
      "DATETIME, delivery_date DATETIME, patient_first_name TEXT NOT NULL, patient_last_name TEXT NOT NULL, "
      "is_complete INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO project (project_id, case_number, notes, patient_first_name, patient_last_name) "
      "VALUES ('old', '1', '', 'A', 'B');"
      "CREATE TABLE company (id TEXT PRIMARY KEY, name TEXT);"
      "CREATE TABLE user_profile (id TEXT PRIMARY KEY);"
      "CREATE TABLE sync_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL, status TEXT);");
  ASSERT_EQ(made.status, 0) << made.out;
  auto pool = init_offline_db_at(base.path);
  ASSERT_TRUE(pool) << pool.error().to_string();
  auto cols = testing::sqlite3_shell(file, "SELECT name FROM pragma_table_info('project') ORDER BY cid DESC LIMIT 1;"
                                           "SELECT quote(scanner_data_source) FROM project;"
                                           "SELECT count(*) FROM pragma_table_info('company');");
  // Last column, empty text in the old row; the other legacy table is left alone.
  EXPECT_EQ(cols.out, "scanner_data_source\n''\n2\n");
}

TEST(OfflineStore, MigrationFailureOtherThanDuplicateColumnIsAnError) {
  TempDir base;
  auto folder = store_folder(base.path);
  std::filesystem::create_directories(folder);
  // A view named project: CREATE TABLE IF NOT EXISTS passes, the ALTER fails.
  ASSERT_EQ(testing::sqlite3_shell(folder / "pellam.sqlite", "CREATE VIEW project AS SELECT 1 AS x;").status, 0);
  auto pool = init_offline_db_at(base.path);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), OfflineDbError::Kind::DatabaseError);
  EXPECT_TRUE(pool.error().to_string().starts_with("Database error: ")) << pool.error().to_string();
}

TEST(OfflineStore, OpeningFailures) {
  {
    auto r = init_offline_db_at(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Failed to get app data directory");
    EXPECT_EQ(r.error().debug(), "AppDataDirNotFound");
  }
  {
    TempDir base;
    std::filesystem::create_directories(base.path / "Norvik" / "Pellam");
    std::ofstream(base.path / "Norvik" / "Pellam" / "db") << "not a folder";
    auto r = init_offline_db_at(base.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OfflineDbError::Kind::CreateDirFailed);
    EXPECT_TRUE(r.error().to_string().starts_with("Failed to create app data directory: ")) << r.error().to_string();
    EXPECT_TRUE(r.error().debug().starts_with("CreateDirFailed(")) << r.error().debug();
  }
  {
    TempDir base;
    std::filesystem::create_directories(store_folder(base.path));
    std::ofstream(store_folder(base.path) / "pellam.sqlite") << std::string(4096, 'x');
    auto r = init_offline_db_at(base.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OfflineDbError::Kind::DatabaseError);
    EXPECT_EQ(r.error().to_string(), "Database error: file is not a database");
    EXPECT_TRUE(r.error().debug().starts_with("DatabaseError(DbError { code: 26")) << r.error().debug();
  }
}

// Every name in a folder.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename());
  return out;
}

// A journal, WAL or index beside the store that is not a file is named with
// what it is, and neither opened (a pipe would hang the start) nor followed
// (a link's target is outside the folder); once it is moved away the store
// opens as it was.
TEST(OfflineStore, ASideFileThatIsNotAFileIsNamedAndNotFollowed) {
  namespace fs = std::filesystem;
  struct Kind {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    std::function<std::string(const fs::path& outside)> told;
  };
  const std::vector<Kind> kinds = {
      {"a link to a file",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "notes.txt", at); },
       [](const fs::path& outside) { return "a symbolic link to " + (outside / "notes.txt").string(); }},
      {"a link to nothing",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "gone", at); },
       [](const fs::path& outside) { return "a symbolic link to " + (outside / "gone").string(); }},
      {"a folder",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         std::ofstream(at / "inside") << "x";
       },
       [](const fs::path&) { return std::string("a folder"); }},
      {"a named pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const fs::path&) { return std::string("a named pipe"); }},
  };
  for (const char* tail : {"-wal", "-shm", "-journal"}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(tail) + ", " + kind.name);
      TempDir base, outside;
      std::ofstream(outside.path / "notes.txt") << "not the store's";
      {
        auto pool = init_offline_db_at(base.path);
        ASSERT_TRUE(pool) << pool.error().to_string();
        ASSERT_TRUE(pool->execute("INSERT INTO company (id, name) VALUES ('c1', 'Lab')"));
      }
      const fs::path folder = store_folder(base.path);
      const fs::path file = folder / "pellam.sqlite";
      const fs::path side = file.string() + tail;
      kind.plant(side, outside.path);
      const std::string bytes = test_support::read_file(file);
      const auto names = names_in(folder);

      auto r = init_offline_db_at(base.path);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Database error: " + side.string() + " is " + kind.told(outside.path) +
                                           ", not a file");
      ASSERT_TRUE(r.error().in_the_way());
      EXPECT_EQ(r.error().in_the_way()->path, side);
      const std::string help = store_failure_help(r.error());
      EXPECT_NE(help.find("beside it, " + side.string() + " is " + kind.told(outside.path) + ", where SQLite keeps"),
                std::string::npos)
          << help;
      EXPECT_NE(help.find("Move " + side.filename().string() + " out of that folder"), std::string::npos) << help;
      EXPECT_EQ(test_support::read_file(file), bytes);
      EXPECT_EQ(names_in(folder), names);
      EXPECT_EQ(names_in(outside.path), std::set<std::string>{"notes.txt"});
      EXPECT_EQ(test_support::read_file(outside.path / "notes.txt"), "not the store's");

      fs::remove_all(side);
      auto again = init_offline_db_at(base.path);
      ASSERT_TRUE(again) << again.error().to_string();
      auto rows = again->fetch_all("SELECT name FROM company");
      ASSERT_TRUE(rows && rows->size() == 1u);
    }
  }
}

std::filesystem::perms mode_of(const std::filesystem::path& p) {
  return std::filesystem::symlink_status(p).permissions() & std::filesystem::perms::all;
}

// Patient data: folders 0700 and files 0600 under a umask of 022, the WAL
// and its index included, and a store made earlier with looser modes is
// tightened and keeps its rows: a WAL left looser by a killed run, and a
// WAL made after the file was tightened.
TEST(OfflineStore, FilesArePrivateWhateverTheUmask) {
  using std::filesystem::perms;
  const mode_t old_mask = ::umask(022);
  TempDir base;
  const auto folder = store_folder(base.path);
  const auto file = folder / "pellam.sqlite";
  const auto wal = file.string() + "-wal", shm = file.string() + "-shm";
  auto expect_private = [&] {
    EXPECT_EQ(mode_of(folder), perms::owner_all);
    for (const auto& f : {file.string(), wal, shm}) EXPECT_EQ(mode_of(f), perms::owner_read | perms::owner_write) << f;
  };
  {
    auto pool = init_offline_db_at(base.path);
    ASSERT_TRUE(pool) << pool.error().to_string();
    ASSERT_TRUE(pool->execute("INSERT INTO company (id, name) VALUES ('c1', 'Lab')"));
    for (auto p : {base.path / "Norvik", base.path / "Norvik" / "Pellam", folder}) EXPECT_EQ(mode_of(p), perms::owner_all) << p;
    expect_private();
    // A run that ends without closing leaves its WAL, here looser.
    std::filesystem::copy_file(wal, base.path / "wal");
    std::filesystem::copy_file(file, base.path / "file");
  }
  // The orderly close wrote the WAL into the file and removed it.
  ASSERT_FALSE(std::filesystem::exists(wal));
  ::chmod(folder.c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  {
    auto pool = init_offline_db_at(base.path);
    ASSERT_TRUE(pool) << pool.error().to_string();
    ASSERT_TRUE(pool->execute("INSERT INTO company (id, name) VALUES ('c2', 'Other')"));
    expect_private();
  }
  std::filesystem::copy_file(base.path / "file", file, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(base.path / "wal", wal);
  ::chmod(file.c_str(), 0644);
  ::chmod(wal.c_str(), 0644);
  {
    auto pool = init_offline_db_at(base.path);
    ASSERT_TRUE(pool) << pool.error().to_string();
    auto rows = pool->fetch_all("SELECT name FROM company");
    ASSERT_TRUE(rows && rows->size() == 1u);
    expect_private();
  }
  ::umask(old_mask);
}

TEST(OfflineStore, ConnectionTextKeepsSpacesAndTurnsBackslashes) {
  EXPECT_EQ(connection_text("/home/some one/.local/share/Norvik/Pellam/db/pellam.sqlite"),
            "sqlite:///home/some one/.local/share/Norvik/Pellam/db/pellam.sqlite");
  EXPECT_EQ(connection_text("C:\\Users\\x y\\pellam.sqlite"), "sqlite://C:/Users/x y/pellam.sqlite");
  EXPECT_FALSE(parse_connection_text("mysql://x"));
  EXPECT_EQ(*parse_connection_text("sqlite:///a b/c.sqlite"), std::filesystem::path("/a b/c.sqlite"));

  TempDir base;
  auto spaced = base.path / "with space";
  auto pool = init_offline_db_at(spaced);
  ASSERT_TRUE(pool) << pool.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(spaced / "Norvik" / "Pellam" / "db" / "pellam.sqlite"));

  // A later start checks the file through a URI of its path.
  auto odd = base.path / "a lab's 100% #1?";
  for (int start = 0; start < 2; ++start) {
    auto p = init_offline_db_at(odd);
    ASSERT_TRUE(p) << p.error().to_string();
    if (start == 0) {
      ASSERT_TRUE(p->execute("INSERT INTO company (id, name) VALUES ('c1', 'Lab')"));
    }
    auto rows = p->fetch_all("SELECT name FROM company");
    ASSERT_TRUE(rows && rows->size() == 1u);
    p->close();
  }
}

TEST(OfflineStore, PoolOpensAtMostFiveConnections) {
  auto s = Store::open();
  std::vector<DbPool::Lease> leases;
  for (int i = 0; i < 5; ++i) {
    auto l = s.pool.acquire();
    ASSERT_TRUE(l);
    leases.push_back(std::move(*l));
  }
  EXPECT_EQ(s.pool.open_connections(), 5u);
  // A sixth caller waits until one comes back.
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto l = s.pool.acquire();
    got = l.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  leases.pop_back();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(s.pool.open_connections(), 5u);
}

// The exit's close: a read in flight is waited for; within a wait, one that
// does not end is interrupted; either way the last connection to close
// writes the WAL into the file. Without a wait the close leaves a leased
// connection alone, and the file takes the WAL once that one comes back.
TEST(OfflineStore, CloseWaitsForReadsInFlightAndTheLastConnectionWritesTheWalIn) {
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "with a wait" : "without one");
    auto s = Store::open();
    ASSERT_TRUE(s.pool.execute("INSERT INTO sync_queue (project_id, action, payload) VALUES ('p', 'a', '[]')"));
    const std::string wal = s.file.string() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    std::atomic<bool> reading{false}, release{false};
    std::expected<void, DbError> read;
    std::thread reader([&] {
      read = s.pool.for_each_row(wait ? endless : "SELECT * FROM sync_queue", {}, [&](Row&) -> std::expected<void, DbError> {
        reading = true;
        while (!wait && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {};
      });
    });
    while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Generous: only a close that never interrupts reaches it.
    EXPECT_EQ(s.pool.close(wait ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(0)), wait);
    EXPECT_EQ(std::filesystem::exists(wal), !wait);
    release = true;
    reader.join();
    if (wait) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, SQLITE_INTERRUPT) << read.error().debug();
    } else {
      EXPECT_TRUE(read) << read.error().debug();
    }
    EXPECT_EQ(s.pool.open_connections(), 0u);
    EXPECT_FALSE(std::filesystem::exists(wal));
    EXPECT_EQ(s.sql("SELECT count(*) FROM sync_queue").out, "1\n");
  }
}

// Connections given back at the moment the exit's close drops the idle
// ones: each close writes the WAL in only where no other connection is
// open, so they close one after another and the last one still does.
TEST(OfflineStore, ConnectionsClosingAtOnceStillWriteTheWalIn) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto s = Store::open();
    ASSERT_TRUE(s.pool.execute("INSERT INTO sync_queue (project_id, action, payload) VALUES ('p', 'a', '[]')"));
    const std::string wal = s.file.string() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    constexpr int kLeased = 4;  // the fifth stays idle
    std::vector<std::optional<DbPool::Lease>> leases(kLeased);
    for (auto& l : leases) {
      auto got = s.pool.acquire();
      ASSERT_TRUE(got);
      l.emplace(std::move(*got));
    }
    ASSERT_TRUE(s.pool.execute("SELECT 1"));  // opens the idle one
    std::latch go(kLeased + 1);
    std::vector<std::thread> givers;
    for (auto& l : leases)
      givers.emplace_back([&go, &l] {
        go.arrive_and_wait();
        l.reset();
      });
    go.arrive_and_wait();
    EXPECT_TRUE(s.pool.close(std::chrono::milliseconds(60000)));
    for (auto& t : givers) t.join();
    EXPECT_EQ(s.pool.open_connections(), 0u);
    EXPECT_FALSE(std::filesystem::exists(wal));
  }
}

// A connection given back inside a transaction would keep its write lock
// for whoever gets it next; the pool closes it instead.
TEST(OfflineStore, ConnectionGivenBackInsideATransactionIsNotReused) {
  auto s = Store::open();
  {
    auto l = s.pool.acquire();
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*l)->execute("INSERT INTO company (id, name) VALUES ('x', 'y')"));
  }
  EXPECT_EQ(s.pool.open_connections(), 0u);
  // Another process can write at once, and the insert was not committed.
  EXPECT_EQ(s.sql("INSERT INTO company (id, name) VALUES ('z', 'w'); SELECT id FROM company;").out, "z\n");
  ASSERT_TRUE(s.pool.execute("INSERT INTO company (id, name) VALUES ('v', 'u')"));
}

// A writer that commits back to back, as the sync worker does from item to
// item, takes the file's lock again the moment it lets it go. A statement
// of another connection that finds the lock taken still gets in behind about
// one of its commits, whether it reads or starts a write; counted by the
// writer's statements that ended meanwhile, not by time. With the WAL a read
// never waits at all; in rollback mode (where the WAL cannot be had) it is
// one of the waiters.
void expect_waits_behind_about_one_commit(bool wal) {
  auto s = Store::open();
  // A fold of the WAL (due after the schema's commit) would be one more
  // connection's statements to wait behind.
  s.pool.set_fold_idle(std::chrono::hours(1));
  if (!wal) {
    auto mode = s.pool.fetch_optional("PRAGMA journal_mode=DELETE");
    ASSERT_TRUE(mode && *mode);
    ASSERT_EQ((**mode).text("journal_mode").value_or("?"), "delete");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      if (s.pool.execute("INSERT INTO company (id, name) VALUES (?, ?)", {std::to_string(i), "c" + std::to_string(i)}))
        ++commits;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (commits < 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  using Run = std::function<std::expected<std::uint64_t, DbError>(Connection&)>;
  struct Case {
    const char* name;
    bool waits;
    Run run;
  };
  const Case cases[] = {
      {"a read", !wal,
       [](Connection& c) -> std::expected<std::uint64_t, DbError> {
         auto r = c.fetch_optional("SELECT COUNT(*) FROM company");
         if (!r) return std::unexpected(r.error());
         return c.statements_waited_behind();
       }},
      {"a write transaction's begin", true,
       [](Connection& c) -> std::expected<std::uint64_t, DbError> {
         if (auto b = c.execute("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
         const std::uint64_t waited = c.statements_waited_behind();
         if (auto i = c.execute("INSERT INTO user_profile (id, email, role, surname, firstname, companyIsPractice, "
                                "companyIsLaboratory, companyIsManufacturer) VALUES (hex(randomblob(8)), 'e', 1, 's', "
                                "'f', 0, 0, 0)");
             !i)
           return std::unexpected(i.error());
         if (auto e = c.execute("COMMIT"); !e) return std::unexpected(e.error());
         return waited;
       }},
  };
  for (const auto& [name, waits, run] : cases) {
    std::uint64_t worst = 0;
    int waited = 0;
    for (int round = 0; round < 40; ++round) {
      auto lease = s.pool.acquire();
      ASSERT_TRUE(lease) << lease.error().to_string();
      auto behind = run(**lease);
      ASSERT_TRUE(behind) << name << ": " << behind.error().to_string();
      worst = std::max(worst, *behind);
      waited += *behind > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (waits) {
      // Else the writer never held the lock when it was wanted: nothing shown.
      EXPECT_GT(waited, 0) << name;
      EXPECT_LE(worst, 2u) << name << " waited behind " << worst << " of the writer's commits";
    } else {
      EXPECT_EQ(waited, 0) << name << " waited behind up to " << worst << " of the writer's commits";
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(commits.load(), 10);
}

TEST(OfflineStore, AWaitingStatementGetsInBehindAboutOneOfABackToBackWritersCommits) {
  for (bool wal : {true, false}) {
    SCOPED_TRACE(wal ? "WAL" : "rollback journal");
    expect_waits_behind_about_one_commit(wal);
  }
}

// A second process holds the write lock for a while; our writes wait for it
// instead of failing with "database is locked" (which would lose an enqueue).
TEST(OfflineStore, WritesWaitForAnotherProcessesWriteLock) {
  auto s = Store::open();
  std::string cmd = "(echo 'BEGIN IMMEDIATE;'; echo \"INSERT INTO company (id, name) VALUES ('x', 'y');\"; "
                    "echo '.shell touch " + (s.dir.path / "locked").string() + "'; sleep 1; echo 'COMMIT;') | sqlite3 " +
                    testing::shell_quote(s.file.string());
  std::thread holder([&] { testing::run_shell(cmd); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(s.dir.path / "locked") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(s.dir.path / "locked"));
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "p1", {"/f"}));
  holder.join();
  EXPECT_EQ(s.sql("SELECT project_id || ' ' || payload FROM sync_queue; SELECT id FROM company;").out,
            "p1 [\"/f\"]\nx\n");
}

}  // namespace
}  // namespace pellam::offline
