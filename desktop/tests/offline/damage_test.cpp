// A damaged store at the open: found by the check before anything writes
// it, left as found, a byte-for-byte copy kept beside it; and commits that
// sync the folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "offline/db.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "test_support.hpp"

namespace pellam::offline {
namespace {

namespace fs = std::filesystem;
using testing::leave_hot_journal;
using testing::sqlite3_shell;
using testing::TempDir;
using test_support::read_file;

// Projects p<from> to p<to>, each with its queued creation, as the page
// leaves them; one commit.
std::string projects_sql(int from, int to) {
  return "BEGIN; WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(to) +
         ") INSERT INTO project (project_id, case_number, notes, patient_first_name, patient_last_name) "
         "SELECT 'p' || i, i, 'notes', 'Ann', 'Lee' FROM n; "
         "INSERT INTO sync_queue (project_id, action, payload) "
         "SELECT project_id, 'create_project', '{\"id\":\"' || project_id || '\"}' FROM project "
         "WHERE project_id NOT IN (SELECT project_id FROM sync_queue); COMMIT;";
}
const std::string kFill = projects_sql(1, 300);

// A store made by the program under `base`, filled and closed.
fs::path filled_store(const fs::path& base) {
  auto pool = init_offline_db_at(base);
  EXPECT_TRUE(pool) << pool.error().to_string();
  pool->close();
  const fs::path file = store_folder(base) / "pellam.sqlite";
  EXPECT_EQ(sqlite3_shell(file, kFill).status, 0);
  return file;
}

// Every file in the store folder with its bytes.
std::vector<std::pair<std::string, std::string>> folder_bytes(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(folder)) out.emplace_back(e.path().filename(), read_file(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> kept_copies(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("pellam.sqlite.damaged-")) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Opens a damaged store and checks what every damaged store gets: refused,
// every file as it was, one copy of the file (and of its journal) beside it,
// the same copy again on the next start.
void expect_refused_and_kept(const fs::path& base, std::string_view finding) {
  const fs::path folder = store_folder(base);
  const fs::path file = folder / "pellam.sqlite";
  const auto before = folder_bytes(folder);
  std::vector<std::string> sides;  // the journal and WAL there, which the copy keeps too
  for (const char* tail : {"-journal", "-wal"})
    if (fs::exists(folder / ("pellam.sqlite" + std::string(tail)))) sides.push_back(tail);

  auto r = init_offline_db_at(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OfflineDbError::Kind::DatabaseError);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(text.starts_with("Database error: the store is damaged (")) << text;
  EXPECT_NE(text.find(finding), std::string::npos) << text;
  EXPECT_EQ(r.error().place(), file);
  ASSERT_TRUE(r.error().kept_copy()) << text;
  const fs::path copy = *r.error().kept_copy();
  EXPECT_NE(text.find("a copy of it as found is kept at " + copy.string()), std::string::npos) << text;
  EXPECT_EQ(copy.parent_path(), folder);

  // Nothing that was there changed, and only the copy was added.
  auto after = folder_bytes(folder);
  std::erase_if(after, [&](const auto& f) { return f.first.starts_with(copy.filename().string()); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_file(copy), read_file(file));
  for (const char* tail : {"-journal", "-wal"}) {
    const bool had = std::find(sides.begin(), sides.end(), tail) != sides.end();
    EXPECT_EQ(fs::exists(copy.string() + tail), had) << tail;
    if (had) {
      EXPECT_EQ(read_file(copy.string() + tail), read_file(file.string() + tail)) << tail;
    }
  }
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string help = store_failure_help(r.error());
  EXPECT_NE(help.find(file.string()), std::string::npos) << help;
  EXPECT_NE(help.find("is damaged. Pellam has not changed it, and a copy of it as it was found is kept at " +
                      copy.string()),
            std::string::npos)
      << help;

  // The next start finds the same damage and keeps no second copy.
  auto again = init_offline_db_at(base);
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().kept_copy());
  EXPECT_EQ(*again.error().kept_copy(), copy);
  EXPECT_EQ(kept_copies(folder).size(), 1 + sides.size());
}

// A table lost while rows that depend on it are there is damage, not a
// first start: made anew, an empty project table would let the clean-up
// drop all 300 queued creations as orphans, an empty queue would leave 300
// projects unsent. Both stay in the file, untouched.
TEST(OfflineStoreDamage, ALostTableIsNotAFirstStart) {
  struct Case {
    const char* drop;
    const char* finding;
    const char* still_there;
  };
  for (const Case& c : {Case{"DROP TABLE project", "table project missing", "SELECT count(*) FROM sync_queue"},
                        Case{"DROP TABLE sync_queue", "table sync_queue missing", "SELECT count(*) FROM project"},
                        Case{"DROP TABLE project; DROP TABLE company", "tables company, project missing",
                             "SELECT count(*) FROM sync_queue"}}) {
    SCOPED_TRACE(c.drop);
    TempDir base;
    const fs::path file = filled_store(base.path);
    ASSERT_EQ(sqlite3_shell(file, c.drop).status, 0);
    expect_refused_and_kept(base.path, c.finding);
    EXPECT_EQ(sqlite3_shell(file, c.still_there).out, "300\n");
  }
}

// Every table and index of the file, with its text.
std::string schema_of(const fs::path& file) {
  return sqlite3_shell(file, "SELECT type, name, sql FROM sqlite_master ORDER BY name").out;
}

// A first start cut short between the schema's statements (a kill, a power
// cut) left some of the tables; those missing are made at the next start
// while nothing stored depends on them, and the store then works as any.
TEST(OfflineStoreDamage, AStoreLeftHalfMadeIsCompleted) {
  TempDir fresh;
  {
    auto pool = init_offline_db_at(fresh.path);
    ASSERT_TRUE(pool) << pool.error().to_string();
  }
  const std::string golden = schema_of(store_folder(fresh.path) / "pellam.sqlite");
  const auto& st = offline_schema_statements();
  const std::string profile_row =
      "INSERT INTO user_profile (id, email, role, surname, firstname, companyIsPractice, companyIsLaboratory, "
      "companyIsManufacturer) VALUES ('u0', 'a@b.c', 1, 'S', 'F', 0, 1, 0);";
  struct Case {
    const char* name;
    std::string made;  // what the cut-short start left
    const char* kept;  // a query of rows that must stay, and its answer
    const char* kept_rows;
  };
  const std::vector<Case> cases = {
      {"the first two tables", st[0] + ";" + st[1] + ";", "SELECT count(*) FROM user_profile", "0\n"},
      {"the first two and a profile", st[0] + ";" + st[1] + ";" + profile_row, "SELECT id FROM user_profile", "u0\n"},
      {"all but the queue, no projects", st[0] + ";" + st[1] + ";" + st[2] + ";", "SELECT count(*) FROM project", "0\n"},
      {"all but project, an empty queue", st[0] + ";" + st[1] + ";" + st[4] + ";", "SELECT count(*) FROM sync_queue",
       "0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    fs::create_directories(store_folder(base.path));
    const fs::path file = store_folder(base.path) / "pellam.sqlite";
    ASSERT_EQ(sqlite3_shell(file, c.made).status, 0);
    auto pool = init_offline_db_at(base.path);
    ASSERT_TRUE(pool) << pool.error().to_string();
    EXPECT_EQ(schema_of(file), golden);
    EXPECT_EQ(sqlite3_shell(file, c.kept).out, c.kept_rows);
    EXPECT_TRUE(kept_copies(store_folder(base.path)).empty());

    ASSERT_TRUE(save_offline_profile(*pool, {{"id", "u1"}, {"email", "a@b.c"}, {"role", 3}, {"surname", "S"},
                                             {"firstname", "F"}, {"companyId", "comp-1"}}));
    auto made = create_offline_project(
        *pool, {{"id", "p1"}, {"patientFirstName", "Ann"}, {"patientLastName", "Lee"}, {"caseName", "Crown"}});
    ASSERT_TRUE(made) << made.error();
    auto list = list_offline_projects(*pool);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].value("id", ""), "p1");
    EXPECT_EQ(sqlite3_shell(file, "SELECT project_id || ' ' || action FROM sync_queue").out, "p1 create_project\n");
  }
}

// A store with none of the tables (foreign ones aside) is a first start.
TEST(OfflineStoreDamage, AStoreWithNoneOfTheTablesIsAFirstStart) {
  TempDir base;
  fs::create_directories(store_folder(base.path));
  const fs::path file = store_folder(base.path) / "pellam.sqlite";
  ASSERT_EQ(sqlite3_shell(file, "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);").status, 0);
  auto pool = init_offline_db_at(base.path);
  ASSERT_TRUE(pool) << pool.error().to_string();
  EXPECT_EQ(sqlite3_shell(file, "SELECT count(*) FROM sqlite_master WHERE type = 'table'").out, "6\n");
  EXPECT_TRUE(kept_copies(store_folder(base.path)).empty());
}

// A first start that cannot finish the schema leaves none of its tables, as a
// kill -9 half-way must: else the next start finds some of them and refuses
// the store as damaged. Its last statement is blocked by a foreign table of
// the index's name.
TEST(OfflineStoreDamage, AFirstStartThatStopsHalfWayLeavesNoneOfTheTables) {
  TempDir base;
  fs::create_directories(store_folder(base.path));
  const fs::path file = store_folder(base.path) / "pellam.sqlite";
  ASSERT_EQ(sqlite3_shell(file, "CREATE TABLE idx_sync_queue_status (x);").status, 0);
  auto r = init_offline_db_at(base.path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("there is already a table named idx_sync_queue_status"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(sqlite3_shell(file, "SELECT group_concat(name) FROM sqlite_master").out, "idx_sync_queue_status\n");

  ASSERT_EQ(sqlite3_shell(file, "DROP TABLE idx_sync_queue_status;").status, 0);
  auto pool = init_offline_db_at(base.path);
  ASSERT_TRUE(pool) << pool.error().to_string();
  EXPECT_TRUE(kept_copies(store_folder(base.path)).empty());
}

// A file that is no database at all is refused by SQLite before anything
// could write it: left as it is, with no copy, and the user told where it is.
TEST(OfflineStoreDamage, AFileThatIsNotAStoreIsLeftAsItIsWithoutACopy) {
  TempDir base;
  fs::create_directories(store_folder(base.path));
  const fs::path file = store_folder(base.path) / "pellam.sqlite";
  const std::string bytes(4096, 'x');
  std::ofstream(file) << bytes;
  auto r = init_offline_db_at(base.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database error: file is not a database");
  EXPECT_FALSE(r.error().kept_copy());
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_TRUE(kept_copies(store_folder(base.path)).empty());
  const std::string help = store_failure_help(r.error());
  EXPECT_TRUE(help.starts_with("The offline store " + file.string() + " could not be opened. Pellam has not changed "
                               "it"))
      << help;
}

TEST(OfflineStoreDamage, ADamagedIndexPageIsSeenAtTheOpenAndTheFileKept) {
  TempDir base;
  const fs::path file = filled_store(base.path);
  testing::damage_index_page(file, "idx_project_created_at");
  // The shell sees what the program must see.
  ASSERT_NE(sqlite3_shell(file, "PRAGMA quick_check").out, "ok\n");
  expect_refused_and_kept(base.path, "quick_check: ");
}

TEST(OfflineStoreDamage, ATornHotJournalIsSeenOnACopyAndNothingIsRolledBack) {
  TempDir base;
  const fs::path file = filled_store(base.path);
  const fs::path journal = file.string() + "-journal";
  leave_hot_journal(file, base.path / "spilled");
  ASSERT_GT(fs::file_size(journal), 4096u);
  // Cut within its records: only part of the old pages can come back.
  fs::resize_file(journal, fs::file_size(journal) / 2);
  // What SQLite makes of it, on a copy: a damaged store.
  fs::copy_file(file, base.path / "probe.sqlite");
  fs::copy_file(journal, base.path / "probe.sqlite-journal");
  ASSERT_NE(sqlite3_shell(base.path / "probe.sqlite", "PRAGMA quick_check").out, "ok\n");

  expect_refused_and_kept(base.path, "");
  EXPECT_FALSE(fs::exists(file.string() + ".check"));
  EXPECT_FALSE(fs::exists(file.string() + ".check-journal"));
}

// A store with 30 projects more, one commit each, committed only in its
// WAL, as a killed run leaves it.
fs::path store_with_work_in_its_wal(const fs::path& base) {
  const fs::path file = filled_store(base);
  std::string commits;
  for (int i = 301; i <= 330; ++i) commits += projects_sql(i, i);
  testing::write_to_wal_only(file, commits);
  EXPECT_GT(fs::file_size(file.string() + "-wal"), 0u);
  return file;
}

void overwrite(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// SQLite reads a WAL whose header is not valid as empty, so the work in it
// would go without a word: such a WAL is damage, kept with the file.
TEST(OfflineStoreDamage, AWalThatIsNotThisStoresIsDamageAndKept) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& wal, const fs::path& elsewhere)> make;
    const char* finding;
  };
  const std::vector<Case> cases = {
      {"random bytes",
       [](const fs::path& wal, const fs::path&) {
         std::mt19937 random(7);
         std::string bytes(fs::file_size(wal), '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         overwrite(wal, bytes);
       },
       "it does not begin as one"},
      {"junk shorter than a header", [](const fs::path& wal, const fs::path&) { overwrite(wal, "not a log"); },
       "it does not begin as one"},
      {"a header of which one byte changed",
       [](const fs::path& wal, const fs::path&) {
         std::string bytes = read_file(wal);
         bytes[16] ^= 0x01;  // the first salt
         overwrite(wal, bytes);
       },
       "its header's checksum does not match"},
      {"the WAL of a store of another page size",
       [](const fs::path& wal, const fs::path& elsewhere) {
         const fs::path other = elsewhere / "other.sqlite";
         ASSERT_EQ(sqlite3_shell(other, "PRAGMA page_size = 8192; CREATE TABLE t (x);").status, 0);
         testing::write_to_wal_only(other, "INSERT INTO t VALUES (1);");
         fs::copy_file(other.string() + "-wal", wal, fs::copy_options::overwrite_existing);
       },
       "its page size is 8192 bytes, the store's 4096"},
      {"a WAL of another format version",
       [](const fs::path& wal, const fs::path&) {
         std::string bytes = read_file(wal);
         bytes[7] ^= 0x01;
         overwrite(wal, bytes);
       },
       "its format version is 3007001"},
      {"a header of zeros before its frames",
       [](const fs::path& wal, const fs::path&) {
         std::string bytes = read_file(wal);
         std::fill(bytes.begin(), bytes.begin() + 32, '\0');
         overwrite(wal, bytes);
       },
       "it does not begin as one"},
      {"the start of a header, other bytes to its end, zeros after",
       [](const fs::path& wal, const fs::path&) {
         std::string bytes = read_file(wal).substr(0, 8) + std::string(24, 'x');
         overwrite(wal, bytes + std::string(4096, '\0'));
       },
       "its header's checksum does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base, elsewhere;
    const fs::path file = store_with_work_in_its_wal(base.path);
    c.make(file.string() + "-wal", elsewhere.path);
    expect_refused_and_kept(base.path,
                            std::string("pellam.sqlite-wal is not a write-ahead log of this store: ") + c.finding);
  }
}

// A WAL cut short is what a crash in the middle of its write leaves, and
// cannot be told from one: it opens with the commits SQLite finds whole in
// it, as do frames of a commit that never ended after the last one. So does
// a WAL of zeros, or a header cut short with zeros after it: a power cut
// leaves that where a new WAL's size was recorded before its first data,
// and SQLite reads it as empty.
TEST(OfflineStoreDamage, AWalCutShortOrEndingInAnUnfinishedCommitOpensWithItsCommits) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    std::int64_t least, most;  // projects found
  };
  const std::vector<Case> cases = {
      {"frames of an unfinished commit after the last",
       [](const fs::path& file) {
         const auto committed = fs::file_size(file.string() + "-wal");
         testing::write_to_wal_only(file, "UPDATE project SET notes = hex(randomblob(1500));", /*commit=*/false);
         EXPECT_GT(fs::file_size(file.string() + "-wal"), committed);
       },
       330, 330},
      {"cut to half", [](const fs::path& file) {
         const fs::path wal = file.string() + "-wal";
         fs::resize_file(wal, fs::file_size(wal) / 2);
       },
       301, 329},
      {"cut within its header", [](const fs::path& file) { fs::resize_file(file.string() + "-wal", 16); }, 300, 300},
      {"32 bytes of zeros", [](const fs::path& file) { overwrite(file.string() + "-wal", std::string(32, '\0')); },
       300, 300},
      {"a page of zeros", [](const fs::path& file) { overwrite(file.string() + "-wal", std::string(4096, '\0')); },
       300, 300},
      {"many pages of zeros, written",
       [](const fs::path& file) { overwrite(file.string() + "-wal", std::string(300 * 4096 + 100, '\0')); }, 300,
       300},
      {"many pages of zeros, never written (a hole)",
       [](const fs::path& file) {
         const fs::path wal = file.string() + "-wal";
         const auto size = fs::file_size(wal);
         fs::resize_file(wal, 0);
         fs::resize_file(wal, size);
       },
       300, 300},
      {"the start of its header, then zeros to its end",
       [](const fs::path& file) {
         const fs::path wal = file.string() + "-wal";
         const std::string bytes = read_file(wal);
         overwrite(wal, bytes.substr(0, 12) + std::string(bytes.size() - 12, '\0'));
       },
       300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const fs::path file = store_with_work_in_its_wal(base.path);
    c.make(file);
    auto pool = init_offline_db_at(base.path);
    ASSERT_TRUE(pool) << pool.error().to_string();
    auto n = pool->fetch_optional("SELECT count(*) AS n FROM project WHERE notes = 'notes'");
    ASSERT_TRUE(n && *n);
    EXPECT_GE((*n)->i64("n").value_or(-1), c.least);
    EXPECT_LE((*n)->i64("n").value_or(-1), c.most);
    auto queued = pool->fetch_optional(
        "SELECT count(*) AS n FROM project WHERE project_id NOT IN (SELECT project_id FROM sync_queue)");
    ASSERT_TRUE(queued && *queued);
    EXPECT_EQ((*queued)->i64("n").value_or(-1), 0) << "a project without its queued creation";
    pool->close();
    EXPECT_EQ(sqlite3_shell(file, "PRAGMA integrity_check").out, "ok\n");
    EXPECT_TRUE(kept_copies(store_folder(base.path)).empty());
  }
}

// An administrator deletes the store after a crash (or empties it) and
// leaves its WAL: SQLite would drop the WAL, and the work in it with it.
// The start is refused without making a file in the store's place, the
// WAL is kept as found and copied, not the empty file, and the user is told
// that the WAL may hold the work.
TEST(OfflineStoreDamage, AStoreDeletedWithItsWalLeftKeepsTheWal) {
  for (bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "the file deleted" : "the file emptied");
    TempDir base, elsewhere;
    const fs::path folder = store_folder(base.path);
    const fs::path file = store_with_work_in_its_wal(base.path);
    const fs::path wal = file.string() + "-wal";
    const std::string store_bytes = read_file(file);
    if (deleted) fs::remove(file);
    else fs::resize_file(file, 0);
    fs::remove(file.string() + "-shm");  // a crash's index goes with the file
    const auto before = folder_bytes(folder);

    auto r = init_offline_db_at(base.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OfflineDbError::Kind::DatabaseError);
    ASSERT_TRUE(r.error().kept_copy()) << r.error().to_string();
    const fs::path copy = *r.error().kept_copy();
    EXPECT_EQ(copy.parent_path(), folder);
    EXPECT_TRUE(copy.filename().string().starts_with("pellam.sqlite.damaged-")) << copy;
    EXPECT_TRUE(copy.filename().string().ends_with("-wal")) << copy;
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Database error: the store is damaged (the store's file is {} beside its write-ahead log "
                          "pellam.sqlite-wal); its write-ahead log is left as found, a copy of its write-ahead log as "
                          "found is kept at {}",
                          deleted ? "missing" : "empty", copy.string()));
    const std::string help = store_failure_help(r.error());
    EXPECT_EQ(help, fmt::format("The offline store {} is {}, and its write-ahead log {} is left beside it. Pellam has "
                                "not changed the log, and a copy of it as it was found is kept at {}. Projects and "
                                "work saved while offline may be in that log: keep it, and ask your administrator or "
                                "support to recover them. To start with a new, empty store, move {} out of that "
                                "folder, then start Pellam again.",
                                file.string(), deleted ? "missing" : "empty", wal.string(), copy.string(),
                                deleted ? "pellam.sqlite-wal" : "pellam.sqlite and pellam.sqlite-wal"));

    // Nothing in the folder changed, no file was made in the store's place,
    // and the one copy is of the WAL.
    auto after = folder_bytes(folder);
    std::erase_if(after, [&](const auto& f) { return f.first.starts_with("pellam.sqlite.damaged-"); });
    EXPECT_EQ(after, before);
    EXPECT_EQ(fs::exists(file), !deleted);
    EXPECT_EQ(kept_copies(folder), std::vector<std::string>{copy.filename().string()});
    EXPECT_EQ(read_file(copy), read_file(wal));
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // With the store's file brought back, the copy holds all the work.
    const fs::path restored = elsewhere.path / "restored.sqlite";
    std::ofstream(restored, std::ios::binary) << store_bytes;
    fs::copy_file(copy, restored.string() + "-wal");
    EXPECT_EQ(sqlite3_shell(restored, "SELECT count(*) FROM project; PRAGMA integrity_check;").out, "330\nok\n");

    // The next start keeps no second copy.
    auto again = init_offline_db_at(base.path);
    ASSERT_FALSE(again);
    ASSERT_TRUE(again.error().kept_copy());
    EXPECT_EQ(*again.error().kept_copy(), copy);
    EXPECT_EQ(kept_copies(folder).size(), 1u);
    EXPECT_EQ(fs::exists(file), !deleted);
  }
  // A WAL of zeros holds nothing: left without the store's file, the start
  // is a first start.
  TempDir base;
  const fs::path folder = store_folder(base.path);
  fs::create_directories(folder);
  overwrite(folder / "pellam.sqlite-wal", std::string(4096, '\0'));
  auto pool = init_offline_db_at(base.path);
  ASSERT_TRUE(pool) << pool.error().to_string();
  auto n = pool->fetch_optional("SELECT count(*) AS n FROM project");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->i64("n").value_or(-1), 0);
  pool->close();
  EXPECT_TRUE(kept_copies(folder).empty());
}

// An intact hot journal is checked on a copy too, then rolled back into the
// store, which opens with every row as before the killed write, and then
// takes the WAL.
TEST(OfflineStoreDamage, AnIntactHotJournalIsRolledBackAndTheStoreOpens) {
  TempDir base;
  const fs::path file = filled_store(base.path);
  leave_hot_journal(file, base.path / "spilled");
  ASSERT_TRUE(fs::exists(file.string() + "-journal"));
  auto pool = init_offline_db_at(base.path);
  ASSERT_TRUE(pool) << pool.error().to_string();
  EXPECT_FALSE(fs::exists(file.string() + "-journal"));
  auto n = pool->fetch_optional("SELECT count(*) AS n FROM project WHERE notes = 'notes'");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->i64("n").value_or(-1), 300);
  auto mode = pool->fetch_optional("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ((*mode)->text("journal_mode").value_or("?"), "wal");
  pool->close();
  EXPECT_EQ(sqlite3_shell(file, "PRAGMA integrity_check").out, "ok\n");
  EXPECT_TRUE(kept_copies(store_folder(base.path)).empty());
  EXPECT_FALSE(fs::exists(file.string() + ".check"));
}

// A commit the page is told of must outlive a power cut: every connection of
// the pool writes ahead to the log and syncs it at each commit (EXTRA, 3,
// syncing the folder too where a connection is in rollback mode), and a
// store from before in rollback mode is switched, its rows kept.
TEST(OfflineStoreDamage, EveryPooledConnectionCommitsDurably) {
  TempDir before;
  const fs::path old_file = filled_store(before.path);
  ASSERT_EQ(sqlite3_shell(old_file, "PRAGMA journal_mode = DELETE").out, "delete\n");
  auto old_pool = init_offline_db_at(before.path);
  ASSERT_TRUE(old_pool) << old_pool.error().to_string();
  auto kept = old_pool->fetch_optional("SELECT count(*) FROM sync_queue");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(std::get<std::int64_t>((*kept)->at(0)), 300);
  old_pool->close();
  EXPECT_EQ(sqlite3_shell(old_file, "PRAGMA journal_mode").out, "wal\n");

  auto s = testing::Store::open();
  std::vector<DbPool::Lease> leases;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto l = s.pool.acquire();
    ASSERT_TRUE(l);
    auto row = (*l)->fetch_optional("PRAGMA synchronous");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(std::get<std::int64_t>((*row)->at(0)), 3);
    auto mode = (*l)->fetch_optional("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode);
    EXPECT_EQ(std::get<std::string>((*mode)->at(0)), "wal");
    leases.push_back(std::move(*l));
  }
  EXPECT_EQ(s.pool.open_connections(), kMaxConnections);
}

}  // namespace
}  // namespace pellam::offline
