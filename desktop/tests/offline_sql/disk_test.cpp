// The store on a disk that stops taking writes for a while: the file replaced
// under the running program, the store folder made read-only (a read-only
// bind mount in the test's own mount namespace, see mount_ns_run.sh).
#include <fcntl.h>
#include <sqlite3.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "offline_sql/profile.hpp"
#include "offline_sql/project.hpp"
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
  bool mounted = false;
  std::string unavailable;  // why no mount was made
  explicit ReadOnlyMount(std::filesystem::path f) : folder(std::move(f)) {
    auto q = test_support::shell_quote(folder.string());
    auto r = test_support::run_shell("mount --bind " + q + " " + q + " 2>&1 && mount -o remount,bind,ro " + q + " " +
                                     q + " 2>&1");
    mounted = r.status == 0;
    if (!mounted) {
      unavailable = r.out;
      (void)test_support::run_shell("umount " + q + " 2>/dev/null");  // a bind mount that could not be made read-only
    }
  }
  void remove() {
    if (!mounted) return;
    auto r = test_support::run_shell("umount " + test_support::shell_quote(folder.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    mounted = r.status != 0;
  }
  ~ReadOnlyMount() { remove(); }
};

TEST(OfflineStoreDisk, AFolderReadOnlyForAWhileTakesWritesAgain) {
  if (!std::getenv("PELLAM_TEST_MOUNT_NS")) GTEST_SKIP() << "makes mounts only in its own namespace (mount_ns_run.sh)";
  auto s = Store::open();
  save_profile(s.pool);
  for (const char* id : {"p-1", "p-2", "p-3"}) ASSERT_TRUE(create_offline_project(s.pool, project(id)));
  const std::set<std::string> earlier = {"p-1", "p-2", "p-3"};
  {
    ReadOnlyMount ro(s.file.parent_path());
    if (!ro.mounted) GTEST_SKIP() << "no read-only bind mount can be made here: " << ro.unavailable;
    ASSERT_FALSE(std::ofstream(s.file.parent_path() / "probe")) << "the folder still takes writes";

    // SQLite would fall back to a read-only connection here.
    auto fresh = DbPool::open(s.file, 1, /*create=*/false);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().code, SQLITE_CANTOPEN) << fresh.error().debug();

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
    // Served by the connection that was open before, never by a read-only one.
    for (const auto& r : reads) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(listed_ids(*r), earlier);
    }
    auto refused = create_offline_project(s.pool, project("during"));
    EXPECT_FALSE(refused);

    for (int mode : access_modes_of(s.file)) EXPECT_EQ(mode, O_RDWR) << "a read-only connection was kept";
    ro.remove();
    ASSERT_FALSE(ro.mounted);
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
  for (int mode : access_modes_of(s.file)) EXPECT_EQ(mode, O_RDWR);
  expect_integrity_ok(s);
}

}  // namespace
}  // namespace pellam::offline
