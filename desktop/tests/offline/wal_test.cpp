// The store's write-ahead log: a read holds its frames only while it runs,
// and once writes pause the log is folded into the file, so that a copy of
// the file alone holds every acknowledged project.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "test_support.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
using testing::Store;

auto& project = testing::sample_project;
auto& save_profile = testing::save_sample_profile;

// Whether a connection of its own, waiting for no one, can fold the whole
// WAL into the file and cut it to nothing: no reader holds its frames.
bool wal_can_start_over(const std::filesystem::path& file) {
  auto c = Connection::open(file, /*create=*/false);
  EXPECT_TRUE(c) << c.error().debug();
  if (!c) return false;
  auto wal = (*c)->checkpoint(Checkpoint::Truncate);
  EXPECT_TRUE(wal) << wal.error().debug();
  return wal && !wal->busy && std::filesystem::file_size(file.string() + "-wal") == 0;
}

// However a read ends - all its rows read, only the first, its reader or
// the statement stopping it half-way - the connection, kept open and idle,
// holds none of the WAL's frames; while the read runs it does.
TEST(OfflineStoreWal, AReadHoldsTheLogsFramesOnlyWhileItRuns) {
  auto s = Store::open();
  s.pool.set_fold_idle(std::chrono::hours(1));
  save_profile(s.pool);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(create_offline_project(s.pool, project("p" + std::to_string(i))));
  const std::string all = "SELECT * FROM project";
  struct Case {
    const char* name;
    std::function<void(Connection&)> read;
  };
  const Case cases[] = {
      {"all its rows", [&](Connection& c) { EXPECT_EQ(c.fetch_all(all).value().size(), 50u); }},
      {"the first of many rows", [&](Connection& c) { EXPECT_TRUE(c.fetch_optional(all).value()); }},
      {"ended by its reader",
       [&](Connection& c) {
         EXPECT_FALSE(c.for_each_row(all, {}, [](Row&) -> std::expected<void, DbError> {
           return std::unexpected(DbError{-1, "enough"});
         }));
       }},
      {"failing after its first rows",
       [&](Connection& c) {
         EXPECT_FALSE(c.fetch_all("SELECT CASE WHEN rowid < 10 THEN 1 ELSE abs(-9223372036854775807 - 1) END "
                                  "FROM project"));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frames not yet in the file, which a read beginning now may need.
    ASSERT_TRUE(update_project_state(s.pool, "p1", ++n));
    auto lease = s.pool.acquire();
    ASSERT_TRUE(lease);
    c.read(**lease);
    EXPECT_TRUE(wal_can_start_over(s.file));
  }
  ASSERT_TRUE(update_project_state(s.pool, "p1", ++n));
  bool held = false;
  ASSERT_TRUE(s.pool.for_each_row(all, {}, [&](Row&) -> std::expected<void, DbError> {
    if (!held) held = !wal_can_start_over(s.file);
    return {};
  }));
  EXPECT_TRUE(held) << "a running read did not hold the frames it may need";
}

// A WAL that grew while a long read held its frames does not keep that
// size: once the read has ended it starts over and is cut back to
// the limit for its page size at its first commit.
TEST(OfflineStoreWal, AWalThatGrewBehindALongReadIsCutBackOnceItStartsOver) {
  auto s = Store::open();
  s.pool.set_fold_idle(std::chrono::hours(1));
  save_profile(s.pool);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(create_offline_project(s.pool, project("p" + std::to_string(i))));
  const std::filesystem::path wal = s.file.string() + "-wal";
  const auto limit = static_cast<std::uintmax_t>(wal_size_limit(4096));
  const std::uintmax_t grown = limit + (2 << 20);
  // A commit's few frames, and the WAL's header.
  const std::uintmax_t cut_back = limit + (64 << 10);
  int n = 0;
  ASSERT_TRUE(update_project_state(s.pool, "p0", ++n));
  std::atomic<bool> end_read{false};
  std::latch reading(1);
  std::thread reader([&] {
    bool first = true;
    (void)s.pool.for_each_row("SELECT project_id FROM project", {}, [&](Row&) -> std::expected<void, DbError> {
      if (!first) return {};
      first = false;
      reading.count_down();
      while (!end_read) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return {};
    });
  });
  reading.wait();
  auto write = [&] {
    ++n;
    return update_project_state(s.pool, "p" + std::to_string(n % 10), n).has_value();
  };
  while (std::filesystem::file_size(wal) < grown && n < 20000) ASSERT_TRUE(write());
  EXPECT_GE(std::filesystem::file_size(wal), grown);
  end_read = true;
  reader.join();
  for (int i = 0; i < 2000 && std::filesystem::file_size(wal) > cut_back; ++i) ASSERT_TRUE(write());
  EXPECT_LE(std::filesystem::file_size(wal), cut_back);
}

// A backup tool copies the file while the program runs: ten seconds after
// the last acknowledged write the file alone holds every project, also
// when a read held the last frames across the pause for a while.
TEST(OfflineStoreWal, ACopyOfTheFileAloneHoldsEveryAcknowledgedProjectOnceWritesPause) {
  for (bool read_beside : {false, true}) {
    SCOPED_TRACE(read_beside ? "a read holding the last frames for 3 s" : "no read beside");
    auto s = Store::open();
    save_profile(s.pool);
    std::thread reader;
    std::latch reading(1);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(create_offline_project(s.pool, project("p" + std::to_string(i))));
      if (read_beside && i == 190)
        reader = std::thread([&] {
          bool first = true;
          (void)s.pool.for_each_row("SELECT project_id FROM project", {}, [&](Row&) -> std::expected<void, DbError> {
            if (!first) return {};
            first = false;
            reading.count_down();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return {};
          });
        });
      if (read_beside && i == 190) reading.wait();
    }
    const auto last = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(last + std::chrono::seconds(10));
    const auto copy = s.dir.path / "copy.sqlite";
    std::filesystem::copy_file(s.file, copy);
    if (reader.joinable()) reader.join();
    EXPECT_EQ(testing::sqlite3_shell(copy, "SELECT count(*) FROM project; PRAGMA integrity_check;").out, "200\nok\n");
  }
}

}  // namespace
}  // namespace pellam::offline
