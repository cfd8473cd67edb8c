#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <filesystem>

#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "waits.hpp"

using namespace std::chrono_literals;
using namespace pellam::runtime;

using pellam::runtime::testing::eventually;
using pellam::runtime::testing::Gate;

// A call that never returns by itself (a read of a share that stalls) is
// given up at its deadline or its cancel; given-up calls still stuck are
// counted, and past the cap a call is refused without being tried; once
// the stuck calls return they leave the count and their threads go.
TEST(BoundedCalls, AGivenUpCallGoesOnAloneAndTheCapRefusesMoreAtOnce) {
  StuckCalls ledger(2);
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  const auto stuck_call = [gate, started] {
    ++*started;
    gate->wait();
    return std::make_unique<int>(7);  // owned by the call: freed by it when given up
  };

  // Deadline, then a cancel from another thread; each is back long before
  // the gate opens (it never does until the end).
  auto late = run_bounded(Bound{Clock::now() + 100ms, nullptr, &ledger}, stuck_call);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), GivenUp::Deadline);
  CancellationToken cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto cancelled = run_bounded(Bound{Clock::time_point::max(), &cancel, &ledger}, stuck_call);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), GivenUp::Cancelled);
  ASSERT_TRUE(eventually([&] { return ledger.count() == 2; }));

  // At the cap: refused before it runs, whatever its bound.
  auto refused = run_bounded(Bound{Clock::now() + 60s, nullptr, &ledger}, stuck_call);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GivenUp::TooManyStuck);
  EXPECT_EQ(started->load(), 2);
  EXPECT_EQ(given_up_text(GivenUp::TooManyStuck), "too many reads that never answered are still waiting");

  // The stuck calls return: they leave the count, and the next call runs.
  gate->release();
  ASSERT_TRUE(eventually([&] { return ledger.count() == 0; }));
  auto ok = run_bounded(Bound{Clock::now() + 60s, nullptr, &ledger}, stuck_call);
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, 7);

  // A call's failure is the waiter's, and an unbounded call waits it out.
  EXPECT_THROW((void)run_bounded(Bound::within(60s), []() -> int { throw std::runtime_error("no"); }),
               std::runtime_error);
  auto slow = run_bounded(Bound{}, [] {
    std::this_thread::sleep_for(50ms);
    return 3;
  });
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, 3);

  // No thread is kept once idle.
  detail::bounded_pool().set_idle_time(10ms);
  EXPECT_TRUE(eventually([] { return detail::bounded_pool().thread_count() == 0; }));
  detail::bounded_pool().set_idle_time(10s);
}

// Stuck calls count in their file system's ledger and in the whole: a full
// file system refuses only its own calls, a full whole refuses every one;
// as the stuck calls return, both empty. A bound's idle limit ends each
// wait that long after it starts.
TEST(BoundedCalls, AFullFileSystemRefusesOnlyItsOwnCallsAndTheWholeBoundsThemAll) {
  StuckCalls whole(3);
  StuckCalls a(2, &whole), b(2, &whole);
  auto gate = std::make_shared<Gate>();
  const auto stuck_call = [gate] {
    gate->wait();
    return 1;
  };
  const auto on = [](StuckCalls& l) {
    Bound bound{Clock::time_point::max(), nullptr, &l, 50ms};
    return bound;
  };
  // A call whose thread had not started by the give-up is never tried, and
  // counts nothing.
  for (int i = 0; i < 100 && a.count() < 2; ++i) {
    const auto t0 = Clock::now();
    auto r = run_bounded(on(a), stuck_call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GivenUp::Deadline);
    EXPECT_GE(Clock::now() - t0, 50ms);
  }
  ASSERT_EQ(a.count(), 2u);
  EXPECT_EQ(whole.count(), 2u);
  EXPECT_EQ(run_bounded(on(a), stuck_call).error(), GivenUp::TooManyStuck);
  auto other = run_bounded(on(b), [] { return 2; });
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 2);
  for (int i = 0; i < 100 && b.count() < 1; ++i) EXPECT_EQ(run_bounded(on(b), stuck_call).error(), GivenUp::Deadline);
  ASSERT_EQ(whole.count(), 3u);
  EXPECT_TRUE(whole.full());
  EXPECT_FALSE(b.count() >= b.cap());
  EXPECT_EQ(run_bounded(on(b), [] { return 2; }).error(), GivenUp::TooManyStuck);
  gate->release();
  ASSERT_TRUE(eventually([&] { return a.count() == 0 && b.count() == 0 && whole.count() == 0; }));
  EXPECT_TRUE(run_bounded(on(b), [] { return 2; }));
}

// The file system of a path is the mount table's, found without looking at
// the path: a name that does not exist is on its folder's file system, a
// relative one is taken from the working folder, and a mount point's own
// device is the one it shows.
TEST(BoundedCalls, TheFileSystemOfAPathIsTheMountTables) {
  const auto dev = [](const char* p) {
    struct stat st {};
    EXPECT_EQ(::stat(p, &st), 0) << p;
    return static_cast<std::uint64_t>(st.st_dev);
  };
  struct Row {
    const char* path;
    const char* same_as;
  } rows[] = {{"/", "/"},
              {"/proc", "/proc"},
              {"/proc/self/no/such/name", "/proc"},
              {"/proc/./self/../self", "/proc"},
              {"/dev", "/dev"},
              {".", "."}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(file_system_of(row.path), dev(row.same_as));
  }
}

// Links are followed to the file system their target is on, as stat would
// find it: absolute and relative, chained, through "..", to a name not
// there; a loop ends rather than spinning.
TEST(BoundedCalls, TheFileSystemOfAPathIsWhereItsLinksLead) {
  namespace fs = std::filesystem;
  pellam::test_support::TempDir d;
  fs::create_directory_symlink("/proc", d.path / "to_proc");
  fs::create_directory_symlink("to_proc/self/..", d.path / "relative");
  fs::create_directory_symlink("relative", d.path / "chain");
  fs::create_directory(d.path / "sub");
  fs::create_directory_symlink("../../../../../../../../../dev", d.path / "sub" / "up");
  fs::create_symlink("/proc/no/such/name", d.path / "dangling");
  fs::create_symlink("loop", d.path / "loop");
  const auto dev = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<std::uint64_t>(st.st_dev);
  };
  struct Row {
    fs::path path;
    fs::path same_as;
  } rows[] = {{d.path / "to_proc", "/proc"},
              {d.path / "to_proc" / "self" / "status", "/proc"},
              {d.path / "chain" / "self", "/proc"},
              {d.path / "sub" / "up" / "null", "/dev"},
              {d.path / "sub" / ".." / "chain", "/proc"},
              {d.path / "dangling", "/proc"},
              {d.path / "loop", d.path}};
  ASSERT_NE(dev(d.path), dev("/proc"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(file_system_of(row.path), dev(row.same_as));
  }
}
