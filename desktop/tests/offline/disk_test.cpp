// The store on a disk that stops taking writes for a while: the file replaced
// under the running program, the store folder made read-only (a read-only
// bind mount in the test's own mount namespace, see mount_ns_run.sh) or
// without write permission; and on a small disk (a tmpfs, mounted the same
// way) too full for a copy of it, or filled by a WAL that a long read holds.
#include <fcntl.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/capture.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "offline/sync_queue.hpp"
#include "support/fuse_mount.hpp"
#include "test_support.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
using testing::fill_disk;
using testing::free_bytes;
using testing::Store;
using testing::TmpfsMount;

auto& project = testing::sample_project;
auto& save_profile = testing::save_sample_profile;

std::set<std::string> listed_ids(const json& list) {
  std::set<std::string> ids;
  for (const auto& p : list) ids.insert(p.at("id").get<std::string>());
  return ids;
}

// `n` creations at once, each its own thread; their results in order.
std::vector<std::expected<std::string, std::string>> create_at_once(const DbPool& pool, const std::string& prefix,
                                                                    int n) {
  std::vector<std::expected<std::string, std::string>> out(n);
  std::latch go(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      out[i] = create_offline_project(pool, project(prefix + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  return out;
}

void expect_integrity_ok(const Store& s) {
  auto r = s.pool.fetch_optional("PRAGMA integrity_check");
  ASSERT_TRUE(r && *r) << (r ? "no row" : r.error().debug());
  EXPECT_EQ((*r)->text("integrity_check").value_or("?"), "ok");
  EXPECT_EQ(s.sql("PRAGMA integrity_check").out, "ok\n");
}

// A restore or sync tool that replaces the file (a copy renamed over it)
// leaves every connection to the old file refusing writes for good.
TEST(OfflineStoreDisk, AFileReplacedUnderTheProgramTakesWritesAgain) {
  auto s = Store::open();
  save_profile(s.pool);
  ASSERT_TRUE(create_offline_project(s.pool, project("before")));
  auto copy = s.file.parent_path() / "copy.sqlite";
  std::filesystem::copy_file(s.file, copy);
  std::filesystem::rename(copy, s.file);

  auto first = create_offline_project(s.pool, project("refused"));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("readonly"), std::string::npos) << first.error();
  for (const auto& r : create_at_once(s.pool, "after-", 8)) EXPECT_TRUE(r) << r.error();
  auto list = list_offline_projects(s.pool);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(listed_ids(*list), (std::set<std::string>{"before", "after-0", "after-1", "after-2", "after-3", "after-4",
                                                      "after-5", "after-6", "after-7"}));
  expect_integrity_ok(s);
}

// The access modes of this process's descriptors of `file`.
std::vector<int> access_modes_of(const std::filesystem::path& file) {
  std::vector<int> modes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target != file) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key, value;
    while (info >> key >> value)
      if (key == "flags:") modes.push_back(static_cast<int>(std::stol(value, nullptr, 8)) & O_ACCMODE);
  }
  return modes;
}

// A read-only bind mount over a folder, removed when it ends.
struct ReadOnlyMount {
  std::filesystem::path folder;
  bool in_force = false;
  std::string unavailable;  // why no mount was made
  explicit ReadOnlyMount(std::filesystem::path f) : folder(std::move(f)) {
    auto q = test_support::shell_quote(folder.string());
    auto r = test_support::run_shell("mount --bind " + q + " " + q + " 2>&1 && mount -o remount,bind,ro " + q + " " +
                                     q + " 2>&1");
    in_force = r.status == 0;
    if (!in_force) {
      unavailable = r.out;
      (void)test_support::run_shell("umount " + q + " 2>/dev/null");  // a bind mount that could not be made read-only
    }
  }
  void remove() {
    if (!in_force) return;
    auto r = test_support::run_shell("umount " + test_support::shell_quote(folder.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    in_force = r.status != 0;
  }
  ~ReadOnlyMount() { remove(); }
};

// Raises or lowers one capability in this thread's effective set (threads
// started later inherit it).
bool set_effective_capability(int cap, bool on) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  auto& word = data[CAP_TO_INDEX(cap)].effective;
  word = on ? (word | CAP_TO_MASK(cap)) : (word & ~CAP_TO_MASK(cap));
  return syscall(SYS_capset, &head, data) == 0;
}

// The folder's write permission taken away for a while. Root writes past
// permissions, so root's override is lowered in the test's thread (and the
// threads it starts) meanwhile.
struct NoWritePermission {
  std::filesystem::path folder;
  bool in_force = false;
  std::string unavailable;
  std::filesystem::perms before{};
  bool lowered = false;
  explicit NoWritePermission(std::filesystem::path f) : folder(std::move(f)) {
    before = std::filesystem::status(folder).permissions();
    if (geteuid() == 0 && !(lowered = set_effective_capability(CAP_DAC_OVERRIDE, false))) {
      unavailable = "root's permission override cannot be lowered";
      return;
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                             std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    in_force = true;
  }
  void remove() {
    if (!in_force && !lowered) return;
    if (lowered) {
      EXPECT_TRUE(set_effective_capability(CAP_DAC_OVERRIDE, true));
    }
    lowered = false;
    std::filesystem::permissions(folder, before);
    in_force = false;
  }
  ~NoWritePermission() { remove(); }
};

// A WAL beside a store file that cannot be read - a link, which is never
// followed, or a file without read permission - stops the start with what
// keeps the file from being read, not as damage: nothing in the folder
// changes and no copy is kept.
TEST(OfflineStoreDisk, AStoreThatCannotBeReadBesideAWalIsRefusedWithItsCause) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Makes the file unreadable; the cause told, and how to undo it.
    std::function<std::string(const fs::path& file, const fs::path& outside, std::function<void()>& undo)> make;
    const char* advice;
  };
  const std::vector<Case> cases = {
      {"a link to a store elsewhere",
       [](const fs::path& file, const fs::path& outside, std::function<void()>&) {
         fs::rename(file, outside / "store.sqlite");
         fs::create_symlink(outside / "store.sqlite", file);
         return "it is a symbolic link to " + (outside / "store.sqlite").string() + ", not a file";
       },
       "Once the cause above is put right"},
      {"no permission to read it",
       [](const fs::path& file, const fs::path&, std::function<void()>& undo) {
         fs::permissions(file, fs::perms::none);
         // Root reads past permissions: its overrides are lowered meanwhile.
         if (geteuid() == 0) {
           EXPECT_TRUE(set_effective_capability(CAP_DAC_OVERRIDE, false));
           EXPECT_TRUE(set_effective_capability(CAP_DAC_READ_SEARCH, false));
           undo = [] {
             EXPECT_TRUE(set_effective_capability(CAP_DAC_OVERRIDE, true));
             EXPECT_TRUE(set_effective_capability(CAP_DAC_READ_SEARCH, true));
           };
         }
         return std::string("Permission denied");
       },
       "Make sure the file belongs to you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir base, outside;
    const fs::path folder = store_folder(base.path);
    const fs::path file = folder / "pellam.sqlite";
    const fs::path wal = file.string() + "-wal";
    {
      auto pool = init_offline_db_at(base.path);
      ASSERT_TRUE(pool) << pool.error().to_string();
      ASSERT_TRUE(pool->execute("INSERT INTO company (id, name) VALUES ('c1', 'Lab')"));
      pool->close();
    }
    testing::write_to_wal_only(file, "INSERT INTO company (id, name) VALUES ('c2', 'Lab 2');");
    const std::string wal_bytes = test_support::read_file(wal);
    ASSERT_FALSE(wal_bytes.empty());
    std::function<void()> undo;
    const std::string cause = c.make(file, outside.path, undo);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());

    auto r = init_offline_db_at(base.path);
    if (undo) undo();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Database error: cannot read " + file.string() + ": " + cause);
    EXPECT_FALSE(r.error().kept_copy());
    const std::string help = store_failure_help(r.error());
    EXPECT_NE(help.find("The offline store " + file.string() + " could not be opened. Pellam has not changed it"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find(c.advice), std::string::npos) << help;
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(folder)) after.insert(e.path().filename());
    EXPECT_EQ(after, names);
    EXPECT_EQ(test_support::read_file(wal), wal_bytes);
  }
}

// `n` reads of one project at once, each its own thread.
std::vector<std::expected<json, std::string>> get_at_once(const DbPool& pool, const std::string& id, int n) {
  std::vector<std::expected<json, std::string>> out(n);
  std::latch go(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      out[i] = get_offline_project(pool, id);
    });
  for (auto& t : threads) t.join();
  return out;
}

// While the store folder takes no writes: every read answers from the
// connections already open, every write is refused with its command's text
// and SQLite's `refusal`; afterwards writes go through again without a
// restart, and no read-only connection was ever kept. The store is in
// rollback mode, as where the WAL cannot be had: each write needs a new
// journal in the folder.
template <class Spell>
void serve_through_a_spell(const std::string& refusal, bool new_connections_open) {
  auto s = Store::open();
  auto mode = s.pool.fetch_optional("PRAGMA journal_mode=DELETE");
  ASSERT_TRUE(mode && *mode);
  ASSERT_EQ((**mode).text("journal_mode").value_or("?"), "delete");
  save_profile(s.pool);
  for (const char* id : {"p-1", "p-2", "p-3"}) ASSERT_TRUE(create_offline_project(s.pool, project(id)));
  const std::set<std::string> earlier = {"p-1", "p-2", "p-3"};
  {
    Spell spell(s.file.parent_path());
    if (!spell.in_force) GTEST_SKIP() << "the folder cannot be made read-only here: " << spell.unavailable;
    ASSERT_FALSE(std::ofstream(s.file.parent_path() / "probe")) << "the folder still takes writes";

    // On a read-only mount SQLite would fall back to a read-only connection.
    auto fresh = DbPool::open(s.file, 1, /*create=*/false);
    EXPECT_EQ(fresh.has_value(), new_connections_open) << (fresh ? "" : fresh.error().debug());
    if (!fresh) {
      EXPECT_EQ(fresh.error().code, SQLITE_CANTOPEN) << fresh.error().debug();
    }

    // The page's reads, ten at once, while the one open connection is busy:
    // the pool has to try new connections for them.
    std::vector<std::expected<json, std::string>> reads(10);
    {
      auto busy = s.pool.acquire();
      ASSERT_TRUE(busy) << busy.error().debug();
      std::latch go(11);
      std::vector<std::thread> readers;
      for (int i = 0; i < 10; ++i)
        readers.emplace_back([&, i] {
          go.arrive_and_wait();
          reads[i] = list_offline_projects(s.pool);
        });
      go.arrive_and_wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets them reach the pool; not a bound
      { auto release = std::move(*busy); }
      for (auto& t : readers) t.join();
    }
    for (const auto& r : reads) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(listed_ids(*r), earlier);
    }

    // Refused writes keep their connections: the creations' own creator
    // query and the reads beside them still answer, round after round.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<std::expected<std::string, std::string>> made;
      std::vector<std::expected<json, std::string>> got;
      std::thread creator([&] { made = create_at_once(s.pool, "during-" + std::to_string(round) + "-", 8); });
      got = get_at_once(s.pool, "p-2", 8);
      creator.join();
      for (const auto& r : made) {
        ASSERT_FALSE(r) << "created " << *r;
        EXPECT_EQ(r.error(), "Failed to create project: " + refusal);
      }
      for (const auto& r : got) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->value("id", ""), "p-2") << r->dump();
      }
      auto profile = get_offline_profile(s.pool);
      ASSERT_TRUE(profile) << profile.error();
      EXPECT_EQ(profile->value("companyId", ""), "comp-1");
    }

    json renamed = project("p-1");
    renamed["caseName"] = "Renamed";  // SQLite writes nothing for an unchanged row
    const std::vector<std::pair<std::string, std::expected<void, std::string>>> writes = {
        {"Failed to update project state: ", update_project_state(s.pool, "p-1", 2)},
        {"Failed to update project: ", update_offline_project(s.pool, renamed)},
        {"Failed to delete project: ", delete_offline_project(s.pool, "p-3")},
        {"Failed to clear project data: ", clear_offline_project_data(s.pool)},
        {"Failed to clear existing profile: ",
         save_offline_profile(s.pool, {{"id", "u2"}, {"email", "x@y.z"}, {"role", 1}, {"surname", "T"},
                                       {"firstname", "G"}, {"companyId", "comp-2"}})},
        {"Failed to clear profile data: ", clear_offline_profile_data(s.pool)},
    };
    for (const auto& [text, r] : writes) {
      ASSERT_FALSE(r) << text << "went through";
      EXPECT_EQ(r.error(), text + refusal);
    }
    auto list = list_offline_projects(s.pool);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(listed_ids(*list), earlier);
    auto one = get_offline_project(s.pool, "p-1");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->value("state", -1), 0) << one->dump();
    EXPECT_EQ(one->value("caseName", ""), "Case p-1") << one->dump();

    for (int mode : access_modes_of(s.file)) EXPECT_EQ(mode, O_RDWR) << "a read-only connection was kept";
    spell.remove();
    ASSERT_FALSE(spell.in_force);
  }

  // Writable again, without a restart.
  auto made = create_at_once(s.pool, "after-", 8);
  std::set<std::string> want = earlier;
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(made[i]) << made[i].error();
    want.insert("after-" + std::to_string(i));
  }
  auto list = list_offline_projects(s.pool);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(listed_ids(*list), want);
  EXPECT_EQ(s.sql("SELECT count(*) FROM sync_queue WHERE action = 'create_project'").out, "11\n");
  ASSERT_TRUE(update_project_state(s.pool, "p-1", 2));
  EXPECT_EQ(s.sql("SELECT state FROM project WHERE project_id = 'p-1'").out, "2\n");
  for (int mode : access_modes_of(s.file)) EXPECT_EQ(mode, O_RDWR);
  expect_integrity_ok(s);
}

// A read-only mount refuses the journal with SQLITE_CANTOPEN, and a new
// connection could only be read-only.
TEST(OfflineStoreDisk, AFolderReadOnlyForAWhileTakesWritesAgain) {
  if (!std::getenv("PELLAM_TEST_MOUNT_NS")) GTEST_SKIP() << "makes mounts only in its own namespace (mount_ns_run.sh)";
  serve_through_a_spell<ReadOnlyMount>("unable to open database file", /*new_connections_open=*/false);
}

// A folder without write permission refuses the journal with
// SQLITE_READONLY_DIRECTORY; the file itself still opens read-write.
TEST(OfflineStoreDisk, AFolderWithoutWritePermissionForAWhileTakesWritesAgain) {
  serve_through_a_spell<NoWritePermission>("attempt to write a readonly database", /*new_connections_open=*/true);
}

// With the WAL every write goes to files already open, so a folder that
// takes no new files for a while changes nothing: writes go through, new
// connections open, and the store is whole afterwards. A start in such a
// folder, which cannot make the WAL and its index, is refused with the
// permission advice and leaves the store as it was.
TEST(OfflineStoreDisk, AStoreInWalModeTakesWritesInAFolderWithoutWritePermission) {
  auto s = Store::open();
  save_profile(s.pool);
  ASSERT_TRUE(create_offline_project(s.pool, project("p-1")));
  std::set<std::string> want = {"p-1"};
  {
    NoWritePermission spell(s.file.parent_path());
    if (!spell.in_force) GTEST_SKIP() << "the folder cannot be made read-only here: " << spell.unavailable;
    ASSERT_FALSE(std::ofstream(s.file.parent_path() / "probe")) << "the folder still takes writes";
    auto made = create_at_once(s.pool, "during-", 8);
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(made[i]) << made[i].error();
      want.insert("during-" + std::to_string(i));
    }
    ASSERT_TRUE(update_project_state(s.pool, "p-1", 2));
    auto list = list_offline_projects(s.pool);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(listed_ids(*list), want);
    EXPECT_GT(s.pool.open_connections(), 1u);
    for (int mode : access_modes_of(s.file)) EXPECT_EQ(mode, O_RDWR) << "a read-only connection was kept";
  }
  EXPECT_EQ(s.sql("SELECT state FROM project WHERE project_id = 'p-1'").out, "2\n");
  expect_integrity_ok(s);

  s.pool.close();
  const std::string bytes = test_support::read_file(s.file);
  {
    NoWritePermission spell(s.file.parent_path());
    ASSERT_TRUE(spell.in_force);
    auto refused = init_offline_db_at(s.dir.path);
    ASSERT_FALSE(refused);
    const std::string help = store_failure_help(refused.error());
    EXPECT_NE(help.find("Make sure the file belongs to you and that you may write to it and its folder"),
              std::string::npos)
        << refused.error().to_string() << "\n" << help;
  }
  EXPECT_EQ(test_support::read_file(s.file), bytes);
  auto again = init_offline_db_at(s.dir.path);
  ASSERT_TRUE(again) << again.error().to_string();
  auto list = list_offline_projects(*again);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(listed_ids(*list), want);
}

// A share that maps no shared memory cannot hold the WAL's index: there the
// store keeps its rollback journal, said in a WARN when it takes it, whether
// it is new, was made in WAL mode elsewhere and moved there, or has a WAL
// with committed work left by a run killed where the index could be mapped
// (the same folder seen beside the share). Its rows are kept, the WAL's work
// among them, and no index file is left beside it.
TEST(OfflineStoreDisk, AStoreOnAShareWithoutSharedMemoryKeepsItsRollbackJournal) {
  namespace fs = std::filesystem;
  enum class Made { There, InWalModeElsewhere, WithAWalLeftByAKilledRun };
  for (Made made : {Made::There, Made::InWalModeElsewhere, Made::WithAWalLeftByAKilledRun}) {
    SCOPED_TRACE(made == Made::There                ? "made there"
                 : made == Made::InWalModeElsewhere ? "made in WAL mode elsewhere"
                                                    : "with a WAL left by a killed run");
    testing::TempDir dir;
    test_support::FuseMount share(dir.path / "backing", dir.path / "share", "direct_io");
    if (!share.unavailable.empty()) GTEST_SKIP() << "no FUSE share here: " << share.unavailable;
    const fs::path file = store_folder(dir.path / "share") / "pellam.sqlite";
    const fs::path beside = store_folder(dir.path / "backing") / "pellam.sqlite";
    std::set<std::string> want = {"there"};
    if (made == Made::InWalModeElsewhere) {
      auto pool = init_offline_db_at(dir.path / "elsewhere");
      ASSERT_TRUE(pool) << pool.error().to_string();
      save_profile(*pool);
      ASSERT_TRUE(create_offline_project(*pool, project("elsewhere")));
      pool->close();
      ASSERT_TRUE(make_store_folder(dir.path / "share"));
      fs::copy_file(store_folder(dir.path / "elsewhere") / "pellam.sqlite", file);
      want.insert("elsewhere");
    }
    if (made == Made::WithAWalLeftByAKilledRun) {
      {
        auto pool = init_offline_db_at(dir.path / "backing");
        ASSERT_TRUE(pool) << pool.error().to_string();
        save_profile(*pool);
      }
      testing::write_to_wal_only(beside,
                                 "INSERT INTO project (project_id, case_number, notes, patient_first_name, "
                                 "patient_last_name) VALUES ('in the log', '1', '', 'Ann', 'Lee');"
                                 "INSERT INTO sync_queue (project_id, action, payload) "
                                 "VALUES ('in the log', 'create_project', '{}');");
      ASSERT_GT(fs::file_size(beside.string() + "-wal"), 0u);
      ASSERT_TRUE(fs::exists(beside.string() + "-shm"));
      want.insert("in the log");
    }
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      log::Capture capture;
      auto pool = init_offline_db_at(dir.path / "share");
      ASSERT_TRUE(pool) << pool.error().to_string() << "\n" << store_failure_help(pool.error());
      // Said when it is taken; a store that has it keeps it silently.
      EXPECT_EQ(capture.contains("The offline store keeps its rollback journal: write-ahead logging cannot be had "
                                 "there (its file system maps no shared memory)"),
                start == 0);
      auto mode = pool->fetch_optional("PRAGMA journal_mode");
      ASSERT_TRUE(mode && *mode);
      EXPECT_EQ((**mode).text("journal_mode").value_or("?"), "delete");
      if (start == 0) {
        if (made == Made::There) save_profile(*pool);
        ASSERT_TRUE(create_offline_project(*pool, project("there")));
      }
      auto list = list_offline_projects(*pool);
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(listed_ids(*list), want);
      for (const char* tail : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(beside.string() + tail)) << tail;
      pool->close();
    }
    for (const auto& e : fs::directory_iterator(beside.parent_path())) EXPECT_EQ(e.path(), beside);
    // Read beside the share, where the shell can map the index.
    EXPECT_EQ(testing::sqlite3_shell(beside, "PRAGMA integrity_check").out, "ok\n");
  }
}

std::vector<std::string> copies_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with("pellam.sqlite.damaged-")) out.push_back(e.path().filename());
  return out;
}

// A power cut in the middle of a commit, on a disk with room for the store
// and its journal but none for a copy of them to check: SQLite's own
// recovery runs in the file, as at any open. A store it brings back opens
// with every acknowledged write; one still damaged after it is refused, kept
// in a copy where the room that recovery freed allows one, and said so
// where it does not. Either way the file holds what SQLite's recovery makes
// of it (the sqlite3 shell's, on a copy elsewhere), and nothing else.
TEST(OfflineStoreDisk, AHotJournalOnADiskWithoutRoomForACopyIsRecoveredInPlace) {
  if (!std::getenv("PELLAM_TEST_MOUNT_NS")) GTEST_SKIP() << "makes mounts only in its own namespace (mount_ns_run.sh)";
  namespace fs = std::filesystem;
  enum class Left { HalfTheCopy, TheFileAndHalfTheJournal, HalfTheJournal };
  struct Case {
    const char* name;
    bool damaged;
    Left left;
  };
  for (const Case& c : {Case{"sound, room for half a copy", false, Left::HalfTheCopy},
                        Case{"damaged, room for a copy once recovered", true, Left::TheFileAndHalfTheJournal},
                        Case{"damaged, no room for a copy", true, Left::HalfTheJournal}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir outer;
    const fs::path disk = outer.path / "disk";
    fs::create_directories(disk);
    TmpfsMount mount(disk, "8m");
    if (!mount.in_force) GTEST_SKIP() << "no tmpfs can be mounted here: " << mount.unavailable;
    const fs::path file = store_folder(disk) / "pellam.sqlite";
    const fs::path journal = file.string() + "-journal";

    // 300 acknowledged creations, a page or so each.
    json acknowledged;
    {
      auto pool = init_offline_db_at(disk);
      ASSERT_TRUE(pool) << pool.error().to_string();
      save_profile(*pool);
      for (int i = 0; i < 300; ++i) {
        json p = project("p" + std::to_string(i));
        p["notes"] = std::string(3000, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(create_offline_project(*pool, p));
      }
      auto list = list_offline_projects(*pool);
      ASSERT_TRUE(list) << list.error();
      acknowledged = *list;
      pool->close();
    }
    if (c.damaged) testing::damage_index_page(file, "idx_project_created_at");
    testing::leave_hot_journal(file, outer.path / "spilled",
                               "UPDATE project SET case_name = 'not acknowledged' WHERE rowid % 5 = 0;");
    ASSERT_TRUE(fs::exists(journal));
    const std::uint64_t file_size = fs::file_size(file), journal_size = fs::file_size(journal);
    ASSERT_GT(journal_size, 40u * 4096u);

    // What SQLite's recovery makes of it, on a copy off this disk.
    const fs::path probe = outer.path / "probe.sqlite";
    fs::copy_file(file, probe);
    fs::copy_file(journal, probe.string() + "-journal");
    const std::string probe_check = testing::sqlite3_shell(probe, "PRAGMA quick_check").out;
    ASSERT_EQ(probe_check == "ok\n", !c.damaged) << probe_check;
    ASSERT_FALSE(fs::exists(probe.string() + "-journal"));
    const std::string recovered = test_support::read_file(probe);

    switch (c.left) {
      case Left::HalfTheCopy: fill_disk(disk, (file_size + journal_size) / 2); break;
      case Left::TheFileAndHalfTheJournal: fill_disk(disk, file_size + journal_size / 2); break;
      case Left::HalfTheJournal: fill_disk(disk, journal_size / 2); break;
    }
    ASSERT_LT(free_bytes(disk), file_size + journal_size) << "a copy would fit";

    auto pool = init_offline_db_at(disk);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(file.string() + ".check"));
    EXPECT_FALSE(fs::exists(file.string() + ".check-journal"));
    if (!c.damaged) {
      ASSERT_TRUE(pool) << pool.error().to_string() << "\n" << store_failure_help(pool.error());
      auto list = list_offline_projects(*pool);
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(*list, acknowledged);
      EXPECT_TRUE(copies_in(file.parent_path()).empty());
      pool->close();
      EXPECT_EQ(testing::sqlite3_shell(file, "PRAGMA integrity_check").out, "ok\n");
      continue;
    }
    ASSERT_FALSE(pool);
    const std::string text = pool.error().to_string();
    const std::string help = store_failure_help(pool.error());
    EXPECT_TRUE(text.starts_with("Database error: the store is damaged (quick_check: ")) << text;
    EXPECT_NE(text.find("its interrupted write was rolled back in it by SQLite, there being no room to check a copy "
                        "first, and it is otherwise left as found, "),
              std::string::npos)
        << text;
    EXPECT_EQ(test_support::read_file(file), recovered);
    EXPECT_NE(help.find(" is damaged. SQLite rolled back an interrupted write in it, as any open does"),
              std::string::npos)
        << help;
    EXPECT_EQ(help.find("belongs to you"), std::string::npos) << help;
    if (c.left == Left::TheFileAndHalfTheJournal) {
      ASSERT_TRUE(pool.error().kept_copy()) << text;
      EXPECT_EQ(test_support::read_file(*pool.error().kept_copy()), recovered);
      EXPECT_NE(text.find("a copy of it as it is now is kept at " + pool.error().kept_copy()->string()),
                std::string::npos)
          << text;
      EXPECT_NE(help.find("a copy of it as it is now is kept at " + pool.error().kept_copy()->string()),
                std::string::npos)
          << help;
    } else {
      EXPECT_FALSE(pool.error().kept_copy());
      EXPECT_TRUE(copies_in(file.parent_path()).empty()) << "a part of a copy was left";
      EXPECT_NE(text.find("no copy of it could be kept: cannot write "), std::string::npos) << text;
      EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
      EXPECT_NE(help.find("no copy of it could be kept: its disk has too little room ("), std::string::npos) << help;
      ASSERT_TRUE(pool.error().room());
      EXPECT_EQ(pool.error().room()->needed, fs::file_size(file));
      EXPECT_LT(pool.error().room()->free, pool.error().room()->needed);
    }
  }
}

// A long list of the projects, as the page makes one: it stops at its first
// row, holding the WAL's frames, until ended.
class HeldRead {
 public:
  explicit HeldRead(DbPool& pool)
      : thread_([this, &pool] {
          bool first = true;
          auto r = pool.for_each_row("SELECT project_id FROM project", {}, [&](Row&) -> std::expected<void, DbError> {
            if (!first) return {};
            first = false;
            reading_.count_down();
            while (!end_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return {};
          });
          EXPECT_TRUE(r) << r.error().debug();
          if (first) reading_.count_down();  // no row to hold: the wait is over
        }) {
    reading_.wait();
  }
  ~HeldRead() { end(); }
  void end() {
    end_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> end_{false};
  std::latch reading_{1};
  std::thread thread_;
};

// The page lists its projects while it writes, on a disk with little room:
// while a long read holds the WAL's frames the WAL cannot start over, grows
// and fills the disk, and writes are refused. Once the reads end, writes go
// through again without a restart (the refused write lets the WAL start
// over and tries again), and every acknowledged write is there.
TEST(OfflineStoreDisk, AFullDiskTakesWritesAgainOnceTheLongReadsEnd) {
  if (!std::getenv("PELLAM_TEST_MOUNT_NS")) GTEST_SKIP() << "makes mounts only in its own namespace (mount_ns_run.sh)";
  namespace fs = std::filesystem;
  testing::TempDir outer;
  const fs::path disk = outer.path / "disk";
  fs::create_directories(disk);
  TmpfsMount mount(disk, "8m");
  if (!mount.in_force) GTEST_SKIP() << "no tmpfs can be mounted here: " << mount.unavailable;
  auto pool = init_offline_db_at(disk);
  ASSERT_TRUE(pool) << pool.error().to_string();
  pool->set_fold_idle(std::chrono::hours(1));  // only a refused write folds the WAL here
  save_profile(*pool);
  std::map<std::string, std::string> acknowledged;  // id: its case name as last acknowledged
  auto page_write = [&](const std::string& id, const std::string& name) {
    json p = project(id);
    p["caseName"] = name;
    p["notes"] = std::string(2000, 'n');
    auto r = update_offline_project(*pool, p);
    if (r) acknowledged[id] = name;
    return r;
  };
  for (int i = 0; i < 100; ++i) {
    const std::string id = "p" + std::to_string(i);
    json p = project(id);
    p["notes"] = std::string(2000, 'n');
    ASSERT_TRUE(create_offline_project(*pool, p));
    acknowledged[id] = "Case " + id;
  }
  ASSERT_TRUE(page_write("p0", "Before the read"));  // frames the read may need

  HeldRead reader(*pool);
  fill_disk(disk, 256 * 1024);

  std::optional<std::string> refusal;
  for (int n = 0; n < 5000 && !refusal; ++n)
    if (auto r = page_write("p" + std::to_string(n % 100), "Write " + std::to_string(n)); !r) refusal = r.error();
  ASSERT_TRUE(refusal) << "the disk never filled";
  EXPECT_EQ(*refusal, "Failed to update project: database or disk is full");
  auto during = create_offline_project(*pool, project("during"));
  EXPECT_FALSE(during) << "created while the read held the WAL";
  auto one = get_offline_project(*pool, "p1");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->value("caseName", ""), acknowledged["p1"]);

  reader.end();
  const auto ended = std::chrono::steady_clock::now();
  std::expected<std::string, std::string> made = std::unexpected(std::string("not tried"));
  while (!made && std::chrono::steady_clock::now() < ended + std::chrono::seconds(10)) {
    made = create_offline_project(*pool, project("after"));
    if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(made) << "still refused 10 s after the reads ended: " << made.error();
  acknowledged["after"] = "Case after";
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(page_write("p" + std::to_string(i), "After " + std::to_string(i)));
    const std::string id = "after-" + std::to_string(i);
    EXPECT_TRUE(create_offline_project(*pool, project(id)));
    acknowledged[id] = "Case " + id;
  }

  auto list = list_offline_projects(*pool);
  ASSERT_TRUE(list) << list.error();
  std::map<std::string, std::string> listed;
  for (const auto& p : *list) listed[p.at("id").get<std::string>()] = p.value("caseName", "");
  EXPECT_EQ(listed, acknowledged);
  auto check = pool->fetch_optional("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((**check).text("integrity_check").value_or("?"), "ok");
  pool->close();
}

// While a read holds the WAL's frames on a full disk, a write refused for
// want of room is answered at once, however long the read goes on and
// however many write at the same time: the page's saves and the sync
// worker's marks alike. None waits for the read to end, nor behind another
// write's try to make room. The fold goes on trying meanwhile, so once the
// read ends the WAL gives its room back with no write to ask for it.
TEST(OfflineStoreDisk, AWriteRefusedOnAFullDiskIsAnsweredAtOnceWhileAReadHoldsTheLog) {
  if (!std::getenv("PELLAM_TEST_MOUNT_NS")) GTEST_SKIP() << "makes mounts only in its own namespace (mount_ns_run.sh)";
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  // The bound is 1 s. A write that waited for the read (or behind another
  // write's wait) would wait out the busy time-out, made 10 min here, so
  // the margin can be a loaded machine's.
  constexpr auto kAnswered = std::chrono::seconds(60);
  detail::set_busy_timeout_for_tests(std::chrono::minutes(10));
  struct Restore {
    ~Restore() { detail::set_busy_timeout_for_tests(kBusyTimeout); }
  } restore;
  testing::TempDir outer;
  const fs::path disk = outer.path / "disk";
  fs::create_directories(disk);
  TmpfsMount mount(disk, "8m");
  if (!mount.in_force) GTEST_SKIP() << "no tmpfs can be mounted here: " << mount.unavailable;
  auto pool = init_offline_db_at(disk);
  ASSERT_TRUE(pool) << pool.error().to_string();
  pool->set_fold_idle(std::chrono::hours(1));  // only the refusals ask for a fold
  save_profile(*pool);
  auto save = [&](const std::string& id, const std::string& name) {
    json p = project(id);
    p["caseName"] = name;
    p["notes"] = std::string(2000, 'n');
    return update_offline_project(*pool, p);
  };
  for (int i = 0; i < 100; ++i) {
    json p = project("p" + std::to_string(i));
    p["notes"] = std::string(2000, 'n');
    ASSERT_TRUE(create_offline_project(*pool, p));
  }
  auto queued = pool->fetch_optional("SELECT min(id) AS id FROM sync_queue");
  ASSERT_TRUE(queued && *queued);
  const std::int64_t item = (**queued).i64("id").value_or(-1);
  ASSERT_TRUE(save("p0", "Before the read"));

  HeldRead reader(*pool);
  fill_disk(disk, 256 * 1024);
  bool full = false;
  for (int n = 0; n < 5000 && !full; ++n) full = !save("p" + std::to_string(n % 100), "Write " + std::to_string(n));
  ASSERT_TRUE(full) << "the disk never filled";

  // Rounds of three saves and a mark at once, the read held all along.
  struct Answer {
    std::string what;
    std::optional<std::string> refusal;  // none: accepted
    Clock::duration took{};
  };
  std::vector<Answer> answers;
  std::mutex answers_mu;
  for (int round = 0; round < 4; ++round) {
    std::latch go(4);
    std::vector<std::thread> writers;
    auto timed = [&](std::string what, auto write) {
      writers.emplace_back([&, what = std::move(what), write] {
        go.arrive_and_wait();
        const auto t0 = Clock::now();
        auto r = write();
        Answer a{what, r ? std::nullopt : std::optional<std::string>(r.error()), Clock::now() - t0};
        std::lock_guard lk(answers_mu);
        answers.push_back(std::move(a));
      });
    };
    for (int i = 0; i < 3; ++i)
      timed(fmt::format("round {} save {}", round, i),
            [&, i, round] { return save("p" + std::to_string(i), fmt::format("Round {} {}", round, i)); });
    timed(fmt::format("round {} mark", round), [&]() -> std::expected<void, std::string> {
      auto r = set_sync_status(*pool, item, "in_progress");
      if (!r) return std::unexpected(r.error().message);
      return {};
    });
    for (auto& t : writers) t.join();
  }
  reader.end();

  ASSERT_EQ(answers.size(), 16u) << "a write was never answered";
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.what);
    EXPECT_LT(a.took, kAnswered) << std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count() << " ms";
    // A mark is smaller than the save that filled the disk, and may fit in
    // what that save's refused frames took; a save never does.
    const bool mark = a.what.ends_with("mark");
    if (mark && !a.refusal) continue;
    ASSERT_TRUE(a.refusal) << "accepted while the read held the WAL on a full disk";
    EXPECT_EQ(*a.refusal, mark ? "database or disk is full" : "Failed to update project: database or disk is full");
  }

  const fs::path wal = store_folder(disk) / "pellam.sqlite-wal";
  const auto ended = Clock::now();
  while (fs::file_size(wal) > 0 && Clock::now() < ended + std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fs::file_size(wal), 0u) << "the WAL kept its room after the read ended";
  EXPECT_TRUE(save("p1", "After the read"));
  auto one = get_offline_project(*pool, "p1");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->value("caseName", ""), "After the read");
  auto check = pool->fetch_optional("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((**check).text("integrity_check").value_or("?"), "ok");
  pool->close();
}

// A start on a disk that is full says so, and how much room it needs, not
// that the file may belong to someone else.
TEST(OfflineStoreDisk, AStartOnAFullDiskSaysItNeedsRoom) {
  if (!std::getenv("PELLAM_TEST_MOUNT_NS")) GTEST_SKIP() << "makes mounts only in its own namespace (mount_ns_run.sh)";
  testing::TempDir outer;
  const auto disk = outer.path / "disk";
  std::filesystem::create_directories(disk);
  TmpfsMount mount(disk, "1m");
  if (!mount.in_force) GTEST_SKIP() << "no tmpfs can be mounted here: " << mount.unavailable;
  fill_disk(disk, 0);
  auto pool = init_offline_db_at(disk);
  ASSERT_FALSE(pool);
  const std::string help = store_failure_help(pool.error());
  EXPECT_NE(help.find("its disk"), std::string::npos) << pool.error().to_string() << "\n" << help;
  EXPECT_NE(help.find("room"), std::string::npos) << help;
  EXPECT_EQ(help.find("belongs to you"), std::string::npos) << help;
}

}  // namespace
}  // namespace pellam::offline
