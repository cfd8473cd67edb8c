#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include "log/capture.hpp"
#include "runtime/runtime.hpp"
#include "waits.hpp"

using namespace std::chrono_literals;
using namespace pellam::runtime;

using pellam::runtime::testing::eventually;
using pellam::runtime::testing::Gate;

namespace {

// Who ran each job, and how often.
struct Runs {
  explicit Runs(std::size_t n) : times(n), on(n) {}
  std::mutex mu;
  std::vector<int> times;
  std::vector<std::thread::id> on;
  void ran(std::size_t i) {
    std::lock_guard lk(mu);
    ++times[i];
    on[i] = std::this_thread::get_id();
  }
  bool each_once() {
    std::lock_guard lk(mu);
    for (int t : times)
      if (t != 1) return false;
    return true;
  }
  std::size_t on_thread(std::thread::id id) {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (auto& t : on) n += t == id;
    return n;
  }
};

// A pool of one worker, held by a job until released: jobs queued behind it
// start only then, as on a pool at its thread budget.
struct HeldPool {
  TaskPool pool{"held", 1};
  Gate gate;
  std::atomic<bool> holding{false};
  HeldPool() {
    pool.spawn([this] {
      holding = true;
      gate.wait();
    });
    (void)eventually([&] { return holding.load(); });
  }
  ~HeldPool() {
    gate.release();
    pool.shutdown();
  }
};

}  // namespace

// However the jobs are shared out (free workers, a held pool, a pool that
// takes none), each runs exactly once, and the caller runs only what no
// worker took in time.
TEST(ClaimableJobs, EachJobRunsOnceByWhoeverClaimsItFirst) {
  struct Case {
    const char* what;
    int pool;  // 0: free workers, 1: held, 2: refuses every job
    std::chrono::milliseconds grace;
    bool caller_runs_all;
  } cases[] = {
      {"free workers, a grace far longer than they take to start", 0, 60000ms, false},
      {"a held pool: the caller runs all once the grace has passed", 1, 20ms, true},
      {"a pool that takes none: the caller runs all at once", 2, 3600000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr std::size_t kJobs = 40;
    auto runs = std::make_shared<Runs>(kJobs);
    TaskPool free_pool("free", 4);
    HeldPool held;
    TaskPool refusing("refusing", TaskPool::Options{.max_threads = 1, .make_thread = [](std::function<void()>) -> std::thread {
                                                      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                                                    }});
    TaskPool& pool = c.pool == 0 ? free_pool : c.pool == 1 ? held.pool : refusing;
    std::atomic<int> late_runs{0};
    std::atomic<bool> finished{false};
    {
      ClaimableJobs jobs(kJobs, [runs, &finished, &late_runs](std::size_t i) {
        if (finished) ++late_runs;
        std::this_thread::sleep_for(100us);
        runs->ran(i);
      });
      const std::size_t took = jobs.start(pool, 4);
      EXPECT_EQ(took, c.pool == 2 ? 0u : 4u);
      const auto began = Clock::now();
      EXPECT_TRUE(jobs.finish(c.grace));
      if (c.pool == 2) {
        EXPECT_LT(Clock::now() - began, 60s) << "waited out the grace for workers the pool refused";
      }
      finished = true;
    }
    EXPECT_TRUE(runs->each_once());
    const std::size_t here = runs->on_thread(std::this_thread::get_id());
    if (c.caller_runs_all) {
      EXPECT_EQ(here, kJobs);
    } else {
      EXPECT_EQ(here, 0u);
    }
    // The held pool's workers start now, find every job claimed and end.
    held.gate.release();
    held.pool.shutdown();
    free_pool.shutdown();
    EXPECT_EQ(late_runs.load(), 0);
  }
}

// Claims made at once from several threads while workers claim too: each
// job goes to exactly one of them, and a worker that starts after the last
// claim runs nothing.
TEST(ClaimableJobs, ClaimsThatRaceGiveEachJobToOne) {
  constexpr std::size_t kJobs = 2000;
  constexpr int kClaimers = 4;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::atomic<int>> taken(kJobs);
    TaskPool pool("claims", 4);
    HeldPool late;
    {
      ClaimableJobs jobs(kJobs, [&](std::size_t i) { ++taken[i]; });
      Gate go;
      std::vector<std::thread> claimers;
      for (int t = 0; t < kClaimers; ++t)
        claimers.emplace_back([&, t] {
          go.wait();
          for (std::size_t k = 0; k < kJobs; ++k) {
            const std::size_t i = t % 2 ? kJobs - 1 - k : k;
            if (t < 2) {
              jobs.run_here(i);
            } else if (jobs.claim(i)) {
              ++taken[i];
            }
          }
        });
      EXPECT_EQ(jobs.start(pool, 4), 4u);
      EXPECT_EQ(jobs.start(late.pool, 1), 1u);
      go.release();
      for (auto& t : claimers) t.join();
      jobs.stop();
      for (std::size_t i = 0; i < kJobs; ++i) ASSERT_EQ(taken[i].load(), 1) << "job " << i;
      // Every job is claimed: the late worker finds none and ends.
      late.gate.release();
      late.pool.shutdown();
    }
    pool.shutdown();
    for (std::size_t i = 0; i < kJobs; ++i) ASSERT_EQ(taken[i].load(), 1) << "job " << i;
  }
}

// stop() waits for a job a worker runs; finish() gives up on one on its
// cancel; neither waits for a worker that has not started.
TEST(ClaimableJobs, StopWaitsForRunningJobsAndACancelEndsFinish) {
  Gate release;
  std::atomic<bool> running{false}, ended{false};
  TaskPool pool("stuck", 2);
  HeldPool held;
  ClaimableJobs jobs(1, [&](std::size_t) {
    running = true;
    release.wait();
    ended = true;
  });
  ASSERT_EQ(jobs.start(held.pool, 1), 1u);  // never starts while the test looks
  ASSERT_EQ(jobs.start(pool, 1), 1u);
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  EXPECT_FALSE(jobs.finish(0ms, &cancel));
  canceller.join();
  EXPECT_FALSE(ended.load());
  std::thread stopper([&] { jobs.stop(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load());
  release.release();
  stopper.join();
  EXPECT_TRUE(ended.load()) << "stop returned with a job still running";
  pool.shutdown();
}

// A job that throws (out of memory in a read, say) is done all the same,
// whoever runs it: finish and stop return, the other jobs run, and the
// owner gets the job's error as a value.
TEST(ClaimableJobs, AJobThatThrowsIsDoneWithItsError) {
  enum class By { Worker, Finish, RunHere };
  struct Case {
    const char* what;
    By by;
  } cases[] = {
      {"run by a worker", By::Worker},
      {"run by the waiter in finish (the pool takes none)", By::Finish},
      {"run by the waiter through run_here", By::RunHere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pellam::log::Capture log;
    constexpr std::size_t kJobs = 3;
    auto runs = std::make_shared<Runs>(kJobs);
    auto failures = std::make_shared<std::pair<std::mutex, std::vector<std::pair<std::size_t, std::string>>>>();
    TaskPool free_pool("free", 2);
    TaskPool refusing("refusing", TaskPool::Options{.max_threads = 1, .make_thread = [](std::function<void()>) -> std::thread {
                                                      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                                                    }});
    {
      ClaimableJobs jobs(
          kJobs,
          [runs](std::size_t i) {
            if (i == 1) throw std::bad_alloc();
            runs->ran(i);
          },
          [failures](std::size_t i, const std::string& error) {
            std::lock_guard lk(failures->first);
            failures->second.emplace_back(i, error);
          });
      if (c.by == By::RunHere) {
        for (std::size_t i = 0; i < kJobs; ++i) EXPECT_TRUE(jobs.run_here(i));
      } else {
        jobs.start(c.by == By::Worker ? free_pool : refusing, 1);
        // Gives finish up, failing the test, should it wait on the job for ever.
        CancellationToken hung;
        std::atomic<bool> returned{false};
        std::thread watchdog([&] {
          for (int i = 0; i < 600 && !returned; ++i) std::this_thread::sleep_for(100ms);
          if (!returned) hung.cancel();
        });
        const bool done = jobs.finish(60s, &hung);
        returned = true;
        watchdog.join();
        EXPECT_TRUE(done) << "finish was still waiting 60 s after the job threw";
      }
      jobs.stop();
    }
    free_pool.shutdown();
    EXPECT_EQ(runs->times, (std::vector<int>{1, 0, 1}));
    std::lock_guard lk(failures->first);
    EXPECT_EQ(failures->second, (std::vector<std::pair<std::size_t, std::string>>{{1, "background task failed"}}));
    EXPECT_TRUE(log.contains("std::bad_alloc"));
  }
}
