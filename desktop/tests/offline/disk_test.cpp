// The store on a disk that stops taking writes for a while: the file replaced
// under the running program, the store folder made read-only (a read-only
// bind mount in the test's own mount namespace, see mount_ns_run.sh) or
// without write permission.
#include <fcntl.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "test_support.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
using testing::Store;

json project(const std::string& id) {
  return {{"id", id}, {"patientFirstName", "Ann"}, {"patientLastName", "Lee"}, {"caseName", "Case " + id}};
}

void save_profile(const DbPool& pool) {
  ASSERT_TRUE(save_offline_profile(pool, {{"id", "u1"}, {"email", "a@b.c"}, {"role", 3}, {"surname", "S"},
                                          {"firstname", "F"}, {"companyId", "comp-1"}}));
}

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
// restart, and no read-only connection was ever kept.
template <class Spell>
void serve_through_a_spell(const std::string& refusal, bool new_connections_open) {
  auto s = Store::open();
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

}  // namespace
}  // namespace pellam::offline
