// Pool threads that end after idling, the page-call queue's order, and the
// budget the pools share.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task_limits.hpp"
#include "waits.hpp"

using namespace std::chrono_literals;
using namespace pellam::runtime;
using pellam::runtime::testing::eventually;
using pellam::runtime::testing::Gate;

namespace {

// Threads of this process with that name, as the kernel has them: a worker
// the pool forgot but that still runs counts here.
std::size_t os_threads_named(const std::string& name) {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  ::closedir(d);
  return n;
}


// Opens the gates when a test ends early, before its pools are shut down:
// declare it after them.
struct OpenAtEnd {
  std::vector<Gate*> gates;
  ~OpenAtEnd() {
    for (auto* g : gates) g->release();
  }
};

// Held jobs: each counts itself in `running`, waits at the gate, then counts
// itself in `done`.
struct Held {
  Gate gate;
  std::atomic<int> running{0}, done{0};
  bool spawn_on(TaskPool& pool, int n) {
    for (int i = 0; i < n; ++i)
      if (!pool.spawn([this] {
            ++running;
            gate.wait();
            ++done;
          }))
        return false;
    return true;
  }
};

// Makes real threads and counts those alive, as pids.current counts them.
struct LiveThreads {
  std::shared_ptr<std::atomic<std::uint64_t>> live = std::make_shared<std::atomic<std::uint64_t>>(0);
  TaskPool::ThreadMaker maker() const {
    return [live = live](std::function<void()> body) {
      ++*live;
      return std::thread([live, body = std::move(body)] {
        body();
        --*live;
      });
    };
  }
};

}  // namespace

TEST(PoolThreads, IdleWorkersEndDownToTheOnesKept) {
  struct Row {
    const char* name;
    std::size_t keep;
    bool idle_time_set_later;  // made never to end, then told to
  } rows[] = {
      {"idle-keep0", 0, false},
      {"idle-keep1", 1, false},
      {"idle-keep3", 3, false},
      {"idle-later", 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Held jobs;
    TaskPool pool(row.name, {.max_threads = 16,
                             .idle_time = row.idle_time_set_later ? Clock::duration::max() : Clock::duration(20ms),
                             .keep = row.keep});
    OpenAtEnd open_at_end{{&jobs.gate}};
    ASSERT_TRUE(jobs.spawn_on(pool, 16));
    ASSERT_TRUE(eventually([&] { return jobs.running.load() == 16; }));
    EXPECT_EQ(pool.thread_count(), 16u);
    jobs.gate.release();
    ASSERT_TRUE(eventually([&] { return jobs.done.load() == 16; }));
    if (row.idle_time_set_later) {
      // Nothing ends on its own...
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(pool.thread_count(), 16u);
      pool.set_idle_time(1ms);
    }
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == row.keep; }));
    // ...and the threads are really gone, joined by the starter.
    EXPECT_TRUE(eventually([&] { return os_threads_named(row.name) == row.keep + 1; })) << os_threads_named(row.name);
    // The pool still takes work after shrinking, to no worker at all too.
    Notify ran;
    ASSERT_TRUE(pool.spawn([&] { ran.notify_one(); }));
    EXPECT_TRUE(ran.wait_for(60s));
    pool.shutdown();
    EXPECT_EQ(pool.thread_count(), 0u);
  }
}

TEST(PoolThreads, AJobQueuedAsItsWorkerEndsStillRuns) {
  // Workers end the moment they idle: each job is queued while the worker
  // before it is deciding to end, or has just ended.
  for (std::size_t keep : {0u, 1u}) {
    SCOPED_TRACE(keep);
    TaskPool pool("racing-end", {.max_threads = 4, .idle_time = Clock::duration::zero(), .keep = keep});
    std::atomic<int> ran{0};
    for (int i = 1; i <= 2000; ++i) {
      ASSERT_TRUE(pool.spawn([&] { ++ran; }));
      if (i % 3 == 0) {
        ASSERT_TRUE(eventually([&] { return ran.load() == i; })) << "job " << i << " left without a worker";
      }
    }
    ASSERT_TRUE(eventually([&] { return ran.load() == 2000; }));
    pool.shutdown();
    EXPECT_EQ(ran.load(), 2000);
  }
}

TEST(PoolThreads, ShutdownWhileWorkersEndJoinsThemAll) {
  // Pools made and shut down while their workers are ending: the sanitizer
  // sees any worker that outlives its pool.
  for (int round = 0; round < 50; ++round) {
    auto pool = std::make_unique<TaskPool>("ending", TaskPool::Options{.max_threads = 8,
                                                                       .idle_time = std::chrono::microseconds(round * 20),
                                                                       .keep = 0});
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool->spawn([&] { ++ran; }));
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
    pool->shutdown();
    EXPECT_EQ(ran.load(), 8);
    pool.reset();
  }
}

TEST(PoolThreads, QueuedJobsAreTakenInTheOrderOfThePool) {
  struct Row {
    TaskPool::Order order;
    std::vector<int> taken;
  } rows[] = {
      {TaskPool::Order::FirstComeFirstServed, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // The newest first: the call made at the end of a burst runs at once,
      // and the oldest still every second turn.
      {TaskPool::Order::NewestAndOldest, {9, 1, 8, 2, 7, 3, 6, 4, 5}},
  };
  for (const auto& row : rows) {
    Gate gate;
    TaskPool pool("order", {.max_threads = 1, .order = row.order});
    OpenAtEnd open_at_end{{&gate}};
    std::atomic<bool> first_running{false};
    std::mutex mu;
    std::vector<int> taken;
    ASSERT_TRUE(pool.spawn([&] {
      first_running = true;
      gate.wait();
    }));
    ASSERT_TRUE(eventually([&] { return first_running.load(); }));
    for (int i = 1; i <= 9; ++i)
      ASSERT_TRUE(pool.spawn([&, i] {
        std::lock_guard lk(mu);
        taken.push_back(i);
      }));
    gate.release();
    pool.shutdown();
    EXPECT_EQ(taken, row.taken);
  }
}

TEST(PoolThreads, NoJobWaitsMuchLongerThanInArrivalOrder) {
  // One worker, 1,000 queued jobs: the job that waits longest is served by
  // turn 2×its place in line at most.
  constexpr int kJobs = 1000;
  Gate gate;
  TaskPool pool("fair", {.max_threads = 1, .order = TaskPool::Order::NewestAndOldest});
  OpenAtEnd open_at_end{{&gate}};
  std::atomic<bool> first_running{false};
  std::vector<int> turn_of(kJobs, -1);
  int turn = 0;
  ASSERT_TRUE(pool.spawn([&] {
    first_running = true;
    gate.wait();
  }));
  ASSERT_TRUE(eventually([&] { return first_running.load(); }));
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(pool.spawn([&, i] { turn_of[i] = turn++; }));
  gate.release();
  pool.shutdown();
  for (int i = 0; i < kJobs; ++i) EXPECT_LE(turn_of[i], 2 * i + 1) << "job " << i;
}

// While a call waits for its first CPU place, the page calls' pool makes no
// thread for the next: it could only wait beside it. Once the place is
// free, every call runs. A pool of page_calls()' making, on places of the
// test's own: the pool's threads are joined before the places go.
TEST(PoolThreads, PageCallsMakeNoThreadForACallThatCouldOnlyWaitForItsFirstPlace) {
  constexpr int kCalls = 50;
  CpuPlaces places(1, 1h);
  TaskPool calls("calls", detail::page_call_options(&places));
  std::atomic<bool> holding{false}, stop{false};
  std::thread holder([&] {
    OnCpu on(places);
    holding = true;
    while (!stop) std::this_thread::yield();  // computes: keeps the place
  });
  // Declared after the pool: the place is free before the pool waits for
  // its calls.
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Stop() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } stop_at_end{stop, holder};
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(calls.spawn([&] {
      ++started;
      OnCpu on(places);
      ++done;
    }));
  ASSERT_TRUE(eventually([&] { return places.newcomers_waiting() >= 1; }));
  std::this_thread::sleep_for(50ms);  // a pool that still grew would have by now
  EXPECT_LE(calls.thread_count(), 2u);
  EXPECT_LT(started.load(), kCalls);
  EXPECT_EQ(done.load(), 0);
  stop = true;
  holder.join();
  EXPECT_TRUE(eventually([&] { return done.load() == kCalls; }));
  EXPECT_EQ(places.newcomers_waiting(), 0u);
  calls.shutdown();
}

TEST(TaskLimits, ThePoolsStopShortOfEveryLimit) {
  using detail::pool_threads_allowed;
  struct Row {
    const char* what;
    TaskLimits limits;
    std::size_t held;
    std::size_t allowed;
  } rows[] = {
      {"none", {}, 0, SIZE_MAX},
      // 400 tasks, 100 of them in use (24 of them pool threads): the room
      // left plus those held, less a quarter of the limit.
      {"pids 400", {.pids = {{400, 100}}}, 24, 24 + 300 - 100},
      {"pids, tightest level", {.pids = {{10000, 200}, {400, 100}}}, 24, 224},
      {"pids, full", {.pids = {{400, 400}}}, 200, 200 - 100},
      {"pids over its max", {.pids = {{400, 450}}}, 0, kMinPoolThreads},
      {"pids small", {.pids = {{100, 30}}}, 0, 100 - 30 - 64},
      {"pids tiny", {.pids = {{50, 10}}}, 0, kMinPoolThreads},
      {"pids large, reserve capped", {.pids = {{100000, 0}}}, 0, 100000 - 1024},
      // RLIMIT_NPROC counts the user's other tasks, unseen: half of it.
      {"nproc 400", {.nproc = 400}, 0, (400 - 100) / 2},
      {"nproc 400 beside pids", {.nproc = 400, .pids = {{10000, 0}}}, 0, 150},
      {"nproc small", {.nproc = 60}, 0, kMinPoolThreads},
  };
  for (const auto& row : rows) EXPECT_EQ(pool_threads_allowed(row.limits, row.held), row.allowed) << row.what;
}

TEST(TaskLimits, PidsFilesAreRead) {
  using detail::pids_number;
  EXPECT_EQ(pids_number("400\n"), 400u);
  EXPECT_EQ(pids_number("0"), 0u);
  EXPECT_EQ(pids_number("max\n"), std::nullopt);
  EXPECT_EQ(pids_number(""), std::nullopt);
  EXPECT_EQ(pids_number("-1"), std::nullopt);
  EXPECT_EQ(pids_number("12 "), 12u);
  EXPECT_EQ(pids_number("4x"), std::nullopt);
}

TEST(ThreadBudget, PageCallsLeaveTheOwnPoolsTheirPartAndEveryJobRuns) {
  // 20 pool threads in all (the two starters count in pids.current); the
  // page's calls stop 5 short of it, the own pool's first worker counted.
  LiveThreads threads;
  ThreadBudget budget([live = threads.live] { return TaskLimits{.pids = {{2 + 20 + 64, live->load()}}}; },
                      Clock::duration::zero());
  Held calls, tasks;
  TaskPool page("page", {.max_threads = 1000,
                         .order = TaskPool::Order::NewestAndOldest,
                         .budget = &budget,
                         .share = ThreadBudget::Share::Page,
                         .make_thread = threads.maker()});
  TaskPool own("own", {.max_threads = 1000, .budget = &budget, .make_thread = threads.maker()});
  for (auto* pool : {&page, &own}) ASSERT_TRUE(spawn_blocking_on(*pool, [] {}));
  ASSERT_EQ(budget.allowed(), 20u);
  ASSERT_EQ(budget.allowed_to_page(), 15u);
  OpenAtEnd open_at_end{{&calls.gate, &tasks.gate}};
  ASSERT_TRUE(calls.spawn_on(page, 200));
  ASSERT_TRUE(eventually([&] { return calls.running.load() == 14; }));
  // The own pool gets the rest however many calls wait.
  ASSERT_TRUE(tasks.spawn_on(own, 10));
  ASSERT_TRUE(eventually([&] { return tasks.running.load() == 6; }));
  std::this_thread::sleep_for(50ms);  // a budget that leaks would show it now
  EXPECT_EQ(calls.running.load(), 14);
  EXPECT_EQ(tasks.running.load(), 6);
  EXPECT_EQ(budget.held(), 20u);
  EXPECT_EQ(page.thread_count() + own.thread_count(), 20u);
  tasks.gate.release();
  calls.gate.release();
  page.shutdown();
  own.shutdown();
  EXPECT_EQ(calls.done.load(), 200);
  EXPECT_EQ(tasks.done.load(), 10);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ThreadBudget, AWiderLimitLetsThePoolGrowAgainAndEndedThreadsAreGivenBack) {
  LiveThreads threads;
  auto max = std::make_shared<std::atomic<std::uint64_t>>(1 + 8 + 64);  // the starter, 8 workers, the reserve
  ThreadBudget budget([live = threads.live, max] { return TaskLimits{.pids = {{max->load(), live->load()}}}; },
                      Clock::duration::zero());
  Held jobs;
  TaskPool pool("grow",
                {.max_threads = 100, .idle_time = 10ms, .keep = 0, .budget = &budget, .make_thread = threads.maker()});
  OpenAtEnd open_at_end{{&jobs.gate}};
  ASSERT_TRUE(jobs.spawn_on(pool, 40));
  ASSERT_TRUE(eventually([&] { return jobs.running.load() == 8; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(jobs.running.load(), 8);
  *max = 1 + 30 + 64;
  ASSERT_TRUE(eventually([&] { return jobs.running.load() == 30; }));
  jobs.gate.release();
  ASSERT_TRUE(eventually([&] { return jobs.done.load() == 40; }));
  EXPECT_TRUE(eventually([&] { return budget.held() == 0; }));
  pool.shutdown();
}

TEST(ThreadBudget, ThreadsTheSystemRefusesLeaveTheJobsToTheRunningWorkers) {
  // The first 50 threads are made, then none: 2,000 waiting jobs all run on
  // those, no abort, and the pool goes on once threads can be made again.
  auto left = std::make_shared<std::atomic<int>>(50);
  Held jobs;
  TaskPool pool("refused", {.max_threads = 16384,
                            .idle_time = 5s,
                            .order = TaskPool::Order::NewestAndOldest,
                            .make_thread = [left](std::function<void()> body) {
                              if (left->fetch_sub(1) <= 0)
                                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                              return std::thread(std::move(body));
                            }});
  OpenAtEnd open_at_end{{&jobs.gate}};
  ASSERT_TRUE(jobs.spawn_on(pool, 2000));
  ASSERT_TRUE(eventually([&] { return jobs.running.load() == 49; }));  // one thread is the starter
  std::this_thread::sleep_for(50ms);
  // The starter asks again every 50 ms, and a thread counts while it is
  // asked for: the count is looked at between the asks.
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 49u; }));
  EXPECT_EQ(jobs.running.load(), 49);
  jobs.gate.release();
  ASSERT_TRUE(eventually([&] { return jobs.done.load() == 2000; }));
  pool.shutdown();
}

TEST(ThreadBudget, AWorkerAskedOfAFullBudgetIsNotCountedAndAPoolWithNoneStillMakesOne) {
  // Once armed, the budget's reading waits at a gate: the starter is held
  // while it asks a full budget for a worker.
  struct Reading {
    Gate gate;
    std::atomic<bool> armed{false}, asked{false};
  };
  auto reading = std::make_shared<Reading>();
  ThreadBudget budget(
      [reading] {
        if (reading->armed) {
          reading->asked = true;
          reading->gate.wait();
        }
        return TaskLimits{.nproc = 1};
      },
      Clock::duration::zero());
  ASSERT_EQ(budget.allowed(), kMinPoolThreads);
  for (std::size_t i = 0; i < kMinPoolThreads; ++i) ASSERT_TRUE(budget.take(ThreadBudget::Share::Own, true));
  Held jobs;
  std::atomic<int> later{0};
  TaskPool pool("asked", {.max_threads = 8, .idle_time = 10ms, .keep = 0, .budget = &budget});
  OpenAtEnd open_at_end{{&jobs.gate, &reading->gate}};
  reading->armed = true;
  // The worker a pool with none makes holds the first job; the second waits
  // and the starter asks for a worker for it.
  ASSERT_TRUE(jobs.spawn_on(pool, 2));
  ASSERT_TRUE(eventually([&] { return jobs.running.load() == 1 && reading->asked.load(); }));
  EXPECT_EQ(pool.thread_count(), 1u);
  // Both run on that worker, which then ends idle while the ask is still out.
  jobs.gate.release();
  ASSERT_TRUE(eventually([&] { return jobs.done.load() == 2 && pool.thread_count() == 0; }));
  // A job spawned now gets a worker, though the budget stays full.
  std::thread spawner([&] { EXPECT_TRUE(pool.spawn([&] { ++later; })); });
  reading->armed = false;
  reading->gate.release();
  spawner.join();
  EXPECT_TRUE(eventually([&] { return later.load() == 1; }, std::chrono::seconds(30)));
  pool.shutdown();
}
