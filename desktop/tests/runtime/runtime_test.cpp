/*
 * Exercises the runtime library's notifications, channels, worker pools, CPU counting,
 * cancellation and interval timer through their public calls. The concurrency tests hold threads
 * at a known point with a Notify, a CancellationToken or a full channel, look at the state, then
 * let the threads go and check the totals after a join or a pool shutdown. Loops that wait for a
 * count carry a 60 s deadline in several pool tests, so a stuck pool shows up as a failed
 * expectation. The interval tests use a ManualClock instead, which records the waits asked of it,
 * so their numbers are exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log/capture.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using namespace pellam::runtime;

TEST(Notify, StoresOnePermitOnly) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait_for(0ms));   // the stored permit
  EXPECT_FALSE(n.wait_for(20ms)); // only one was stored
}

TEST(Notify, WakesWaiter) {
  Notify n;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    n.wait();
    woke = true;
  });
  // The sleep gives the thread time to block in wait(). If it starts later than that, the
  // notification is stored as a permit and wait() still returns, so a slow machine cannot hang the
  // join.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  n.notify_one();
  t.join();
  EXPECT_TRUE(woke);
}

TEST(BoundedChannel, SenderWaitsAtCapacity) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_FALSE(tx.send_for(3, 20ms));  // full
  std::atomic<bool> sent{false};
  std::thread t([&, tx2 = tx]() mutable {
    ASSERT_TRUE(tx2.send(3));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  // Taking 1 frees a slot, which is what lets the blocked send(3) finish. Joining before this recv
  // would wait for ever.
  EXPECT_EQ(rx.recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(BoundedChannel, SendFailsOnceReceiverDropped) {
  auto [tx, rx] = bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.send("a"));
  std::thread t([&, r = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    r.close();
  });
  auto res = tx.send("b");  // waits (full) until the receiver goes
  t.join();
  ASSERT_FALSE(res);
  // A failed send hands the unsent value back in its error, so the caller does not lose it.
  EXPECT_EQ(res.error().value, "b");
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedChannel, RecvEndsWhenAllSendersGone) {
  auto [tx, rx] = bounded_channel<int>(4);
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx2.send(7));
  }
  { auto dropped = std::move(tx); }
  // The value queued by the copy outlives both senders. The end of the channel shows as nullopt
  // only once the queue is empty.
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Broadcast, EveryReceiverSeesValuesAndLagIsReported) {
  BroadcastSender<int> tx(2);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  // send returns the number of receivers subscribed at that moment, here a and b.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(a.recv().value(), 1);
  tx.send(2);
  tx.send(3);
  EXPECT_EQ(a.recv().value(), 2);
  // b missed value 1 (capacity 2 holds 2 and 3)
  auto lag = b.recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, BroadcastRecvError::Kind::Lagged);
  // b had read nothing when 2 and 3 pushed 1 out, so one value was skipped. After the lag is
  // reported once, b goes on from the oldest value still held, which is 2.
  EXPECT_EQ(lag.error().skipped, 1u);
  EXPECT_EQ(b.recv().value(), 2);
  EXPECT_EQ(b.recv().value(), 3);
  // The sender is still alive, so an empty channel gives Timeout here and not Closed.
  EXPECT_EQ(b.recv_for(10ms).error().kind, BroadcastRecvError::Kind::Timeout);
}

TEST(Broadcast, ClosedWhenSenderGone) {
  // The optional lets the test destroy the sender with reset() while the receiver lives on. The
  // buffered 5 must still arrive before Closed is reported.
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto r = tx->subscribe();
  tx->send(5);
  tx.reset();
  EXPECT_EQ(r.recv().value(), 5);
  EXPECT_EQ(r.recv().error().kind, BroadcastRecvError::Kind::Closed);
}

// The handle that goes last frees the channel's state and its mutex, so it
// must have released that mutex first (the thread sanitizer's run sees an
// unlock of freed memory; the address sanitizer does not).
TEST(Channels, TheLastHandleToGoFreesTheStateAfterItsLock) {
  // Each row lets the handles go in a different order. Where a handle must outlive its partner, it
  // is kept in an optional declared outside the inner block that destroys the partner.
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"sender after its receiver",
       [] {
         auto [tx, rx] = bounded_channel<int>(1);
         (void)tx.send(1);
       }},
      {"receiver after its sender",
       [] {
         std::optional<Receiver<int>> rx;
         {
           auto [tx, r] = bounded_channel<int>(1);
           (void)tx.send(1);
           rx.emplace(std::move(r));
         }
         EXPECT_EQ(rx->recv(), 1);
       }},
      {"a copied sender, the copy after the rest",
       [] {
         std::optional<Sender<int>> copy;
         {
           auto [tx, rx] = bounded_channel<int>(1);
           copy.emplace(tx);
         }
         // The receiver went with the inner block, so the copied sender finds the channel closed
         // and the send fails at once.
         EXPECT_FALSE(copy->send(1));
       }},
      {"broadcast receiver after its sender",
       [] {
         std::optional<BroadcastReceiver<int>> rx;
         {
           BroadcastSender<int> tx(1);
           rx.emplace(tx.subscribe());
           tx.send(1);
         }
         EXPECT_EQ(rx->recv().value(), 1);
       }},
      {"broadcast sender after its receiver",
       [] {
         BroadcastSender<int> tx(1);
         { auto rx = tx.subscribe(); }
         EXPECT_EQ(tx.send(1), 0u);
       }},
  };
  for (const auto& [what, run] : rows) {
    SCOPED_TRACE(what);
    run();
  }
}

TEST(Pools, SpawnBlockingReturnsValueOrJoinError) {
  auto ok = spawn_blocking([] { return 41 + 1; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  // The caller gets a fixed message and not the exception's own text, so "boom" must not be
  // expected in the error.
  auto bad = spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "background task failed");
  auto v = spawn_blocking([] {});
  EXPECT_TRUE(v);
}

TEST(Pools, LongTasksDoNotStarveOthers) {
  // Many tasks that wait on one another must all make progress.
  constexpr int kTasks = 64;
  // The tasks share it: one that has just counted still notifies after the
  // test has seen the count.
  struct Shared {
    Notify counted;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
  };
  auto sh = std::make_shared<Shared>();
  for (int i = 0; i < kTasks; ++i) {
    // Each task holds its thread until all 64 have started, so the test can pass only if the
    // shared pool runs 64 tasks at the same time.
    ASSERT_TRUE(spawn([sh] {
      ++sh->started;
      while (sh->started.load() < kTasks) std::this_thread::sleep_for(1ms);
      ++sh->finished;
      // Notify keeps a single permit, so notifications from several tasks can merge into one. The
      // waiting loop therefore checks the count itself and waits at most 100 ms at a time.
      sh->counted.notify_one();
    }));
  }
  const auto deadline = Clock::now() + 60s;
  while (sh->finished.load() < kTasks && Clock::now() < deadline) (void)sh->counted.wait_for(100ms);
  EXPECT_EQ(sh->finished.load(), kTasks);
}

TEST(Pools, WorkersRunAtThePriorityOfTheProgram) {
  // The first worker is made by spawn, the second by the starter thread.
  const int program = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  TaskPool pool("nice", 2);
  CancellationToken release;
  // -100 lies outside the nice range of -20 to 19, so a slot that no job filled cannot pass for a
  // real priority.
  std::atomic<int> seen[2] = {-100, -100};
  std::atomic<int> next{0};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(pool.spawn([&] {
      // next can reach 2 before the second priority is stored. The slots are read only after
      // shutdown(), when both jobs have ended.
      seen[next++] = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      // Holding the first worker here forces the second job onto another thread. Otherwise one
      // worker could run both and the second would go unmeasured.
      release.wait_for(60s);
    }));
  const auto deadline = Clock::now() + 60s;
  while (next.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  release.cancel();
  pool.shutdown();
  EXPECT_EQ(seen[0].load(), program);
  EXPECT_EQ(seen[1].load(), program);
}

TEST(Pools, OneWorkerRunsJobsInSpawnOrderAndShutdownDrainsTheQueue) {
  // Shut down at once: the jobs were queued before any worker existed.
  std::vector<int> order;
  std::mutex mu;
  {
    TaskPool pool("order", 1);
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(pool.spawn([&, i] {
        std::lock_guard lk(mu);
        order.push_back(i);
      }));
    pool.shutdown();
    // Shutdown has both drained the queue and ended the worker, so order can be read below without
    // the mutex.
    EXPECT_EQ(pool.thread_count(), 0u);
  }
  // The fatal check keeps the loop below from indexing past the end if jobs were lost.
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(Pools, BlockedWorkersNeverExceedTheBoundAndQueuedJobsRunAfterThem) {
  constexpr int kJobs = 12, kBound = 3;
  TaskPool pool("bounded", kBound);
  CancellationToken release;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < kJobs; ++i)
    ASSERT_TRUE(pool.spawn([&] {
      const int now = ++running;
      // Raises the recorded peak without a lock. A failed exchange reloads m, so the loop ends
      // when this job has stored its count or another has stored one at least as high: with most
      // at 2 and now at 3 it stores 3.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      release.wait_for(60s);
      --running;
      ++done;
    }));
  const auto deadline = Clock::now() + 60s;
  while (running.load() < kBound && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(running.load(), kBound);
  // Give a pool that ignores its bound the chance to show it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(most.load(), kBound);
  EXPECT_EQ(pool.thread_count(), std::size_t(kBound));
  // The token stays cancelled, so the nine jobs still queued pass their wait at once when a worker
  // reaches them.
  release.cancel();
  pool.shutdown();
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_EQ(most.load(), kBound);
}

TEST(Pools, ShutdownRefusesLaterWorkAndRunsEveryAcceptedJobOnce) {
  TaskPool pool("closing", 4);
  std::atomic<int> accepted{0}, refused{0}, ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 6; ++p)
    producers.emplace_back([&] {
      // Each job also spawns one of its own, racing the shutdown too.
      auto job = [&] {
        ++ran;
        // The nested spawn may come after the shutdown has begun. It is counted as accepted or
        // refused by what spawn returned, so the totals stay exact either way.
        if (pool.spawn([&] { ++ran; })) ++accepted;
        else ++refused;
      };
      while (pool.spawn(job)) ++accepted;
      // A producer leaves its loop only on a refusal, so the six give at least six refusals;
      // nested jobs may add more.
      ++refused;
    });
  while (accepted.load() < 2000) std::this_thread::sleep_for(1ms);
  pool.shutdown();
  // accepted is raised after spawn returns, so ran can be ahead of it for a moment. The two are
  // comparable only when the pool has drained and the producers have been joined.
  for (auto& t : producers) t.join();
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_GE(refused.load(), 6);
  EXPECT_FALSE(pool.spawn([] {}));
  auto r = spawn_blocking_on(pool, [] { return 1; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "background task failed");
}

// Makes the first `allowed` threads asked for, then fails as the system
// does when it has no threads left.
struct RationedThreads {
  // Shared with the makers handed out, so a test can change the ration after the pool has been
  // built. It is atomic because the pool may ask for threads from more than one thread.
  std::shared_ptr<std::atomic<int>> left;
  explicit RationedThreads(int allowed) : left(std::make_shared<std::atomic<int>>(allowed)) {}
  TaskPool::ThreadMaker maker() const {
    return [left = left](std::function<void()> body) {
      // fetch_sub returns the count before the subtraction: with 1 allowed, the first call sees 1
      // and makes a thread, the second sees 0 and throws. Failed calls push the count below zero,
      // so a new ration has to be assigned, not added.
      if (left->fetch_sub(1) <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
  }
};

TEST(Pools, AJobIsRefusedWhenThePoolHasNoWorkerAndCannotMakeOne) {
  // 0: not even the starter; 1: the starter but no worker.
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    RationedThreads threads(allowed);
    TaskPool pool("no-threads", 4, threads.maker());
    std::atomic<int> ran{0};
    // With no worker to run it, an accepted job would stay queued for ever, so spawn must say no.
    EXPECT_FALSE(pool.spawn([&] { ++ran; }));
    auto r = spawn_blocking_on(pool, [] { return 1; });  // answers instead of waiting for ever
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "background task failed");
    // Zero in both rounds: the starter thread made in the second one is not counted as a worker.
    EXPECT_EQ(pool.thread_count(), 0u);
    pool.shutdown();  // returns: nothing was accepted
    EXPECT_EQ(ran.load(), 0);
  }
}

TEST(Pools, OnceAWorkerExistsEveryAcceptedJobRunsThoughNoMoreThreadsCanBeMade) {
  RationedThreads threads(1);  // the starter
  TaskPool pool("one-worker", 8, threads.maker());
  EXPECT_FALSE(pool.spawn([] {}));
  *threads.left = 1;  // room for one worker again
  CancellationToken release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.spawn([&] {
    // Keeps the only worker busy, so the jobs spawned below have to queue behind this one.
    release.wait_for(60s);
    ++ran;
  }));
  // The starter tries to grow the pool for these and fails; they wait for
  // the one worker.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.spawn([&] { ++ran; }));
  // spawn_blocking_on waits for its job, which cannot run until the worker is released. Calling it
  // on this thread would hold up the very cancel() it depends on.
  auto r = std::async(std::launch::async, [&] { return spawn_blocking_on(pool, [] { return 7; }); });
  release.cancel();
  ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(r.get().value_or(0), 7);
  pool.shutdown();
  // The held job and the 20 queued ones make 21; the blocking job returns 7 and does not count
  // itself.
  EXPECT_EQ(ran.load(), 21);
}

TEST(Pools, WhatATaskThrowsIsLoggedAndTheWorkerGoesOn) {
  // Created before the pool so that it is already capturing when the first task throws.
  pellam::log::Capture cap;
  TaskPool pool("throwing", 1);
  Notify done;
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("Is a directory (os error 21)"); }));
  // An int carries no message, so its log line ends after "failed", with no colon or text.
  ASSERT_TRUE(pool.spawn([] { throw 7; }));
  ASSERT_TRUE(pool.spawn([&] { done.notify_one(); }));  // the one worker survived both
  ASSERT_TRUE(done.wait_for(60s));
  auto r = spawn_blocking_on(pool, []() -> int { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "background task failed");
  pool.shutdown();
  std::vector<std::string> errors;
  for (const auto& l : cap.lines())
    if (l.level == pellam::log::Level::Error) errors.push_back(l.message);
  // The order is fixed because a single worker runs the jobs in the order they were spawned. A
  // throwing blocking job is logged with its text as well, though its caller sees only the general
  // message.
  EXPECT_EQ(errors, (std::vector<std::string>{"Task on throwing failed: Is a directory (os error 21)",
                                              "Task on throwing failed", "Task on throwing failed: disk gone"}));
}

TEST(Cpus, TheQuotaAndTheAffinityBothBound) {
  using namespace pellam::runtime::detail;
  // Quota divided by period, rounded up: 150000 over 100000 is 1.5 and gives 2, and 50000 over
  // 100000 gives 1. "max", malformed text and a zero on either side give no limit.
  struct {
    const char* cpu_max;
    std::optional<std::size_t> cpus;
  } quotas[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000\n", 1},
      {"100000 100000", 1},          {"", std::nullopt},      {"garbage", std::nullopt},
      {"100000 0", std::nullopt},    {"0 100000", std::nullopt}, {"12x 100000", std::nullopt},
  };
  for (auto& q : quotas) EXPECT_EQ(cpus_of_cpu_max(q.cpu_max), q.cpus) << q.cpu_max;

  EXPECT_EQ(cgroup_v2_path("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  // Only the line starting with "0::" counts; the numbered controller lines are passed over.
  EXPECT_EQ(cgroup_v2_path("12:cpu:/old\n0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("12:cpu,cpuacct:/only-v1\n"), std::nullopt);

  // The smaller of the two numbers wins, and the result is at least 1 even for a count of 0.
  EXPECT_EQ(usable_cpus_from(8, std::nullopt), 8u);
  EXPECT_EQ(usable_cpus_from(8, 2), 2u);
  EXPECT_EQ(usable_cpus_from(1, 4), 1u);
  EXPECT_EQ(usable_cpus_from(0, std::nullopt), 1u);

  // This process: no more than its affinity mask holds.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(usable_cpus(), 1u);
  // An upper bound and not an equality, since a CPU quota may lower the number further.
  EXPECT_LE(usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(Pools, BulkWorkRunsBelowTheProgramAndPassesOnWhatItThrows) {
  const int program = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  auto seen = run_bulk([] {
    // Both values are read inside the job, on the thread that runs it, because they are kept per
    // thread.
    return std::pair{::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())),
                     static_cast<int>(::syscall(SYS_ioprio_get, 1, static_cast<int>(::gettid())))};
  });
  // 19 is the weakest nice value, so a program already there stays at 19.
  EXPECT_EQ(seen.first, std::min(19, program + kBulkNiceSteps));
  // The I/O class sits above the low 13 bits, which hold the level within the class.
  EXPECT_EQ(seen.second >> 13, 3) << "idle I/O class";
  // Unlike spawn_blocking, run_bulk rethrows the job's own exception in the caller.
  EXPECT_THROW(run_bulk([]() -> int { throw std::runtime_error("bad"); }), std::runtime_error);

}

TEST(Cancellation, CopiesShareTheFlagAndWakeSleepers) {
  CancellationToken t;
  auto copy = t;
  EXPECT_FALSE(copy.is_cancelled());
  std::thread th([&] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  auto start = Clock::now();
  // false means the sleep was cut short by the cancellation. The wide 2 s limit below still tells
  // that apart from a full 5 s sleep.
  EXPECT_FALSE(sleep_for(5s, copy));
  EXPECT_LT(Clock::now() - start, 2s);
  th.join();
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(Interval, CatchesUpMissedTicks) {
  ManualClock clock;
  // The ticks are due at 0, 30, 60, 90, 120 and 150 ms. A recorded wait also moves the manual
  // clock on, so it stands at 30 ms after the second tick and at 130 ms after the advance.
  Interval iv(30ms, clock);
  iv.tick();  // immediate
  EXPECT_TRUE(clock.waits().empty());
  iv.tick();  // on schedule: waits one period
  EXPECT_EQ(clock.waits(), (std::vector<Clock::duration>{30ms}));
  clock.advance(100ms);  // late by 100 ms: the ticks of 60 and 90 ms were missed
  iv.tick();
  iv.tick();
  iv.tick();  // the tick of 120 ms was due too (now is 130 ms)
  EXPECT_EQ(clock.waits().size(), 1u);  // fired back to back
  iv.tick();  // caught up: waits for 150 ms, the schedule not shifted
  // From 130 ms to the tick of 150 ms is 20 ms. A timer that restarted from the late tick would
  // have waited a full 30 ms.
  EXPECT_EQ(clock.waits(), (std::vector<Clock::duration>{30ms, 20ms}));
  EXPECT_EQ(iv.next_deadline(), Clock::time_point{} + 180ms);
}

TEST(Interval, CancelledTokenEndsTheTickWithoutWaiting) {
  ManualClock clock;
  Interval iv(1h, clock);
  CancellationToken token;
  EXPECT_TRUE(iv.tick(token));
  token.cancel();
  // The next tick lies an hour ahead, yet the cancelled token makes tick return false before a
  // wait is recorded.
  EXPECT_FALSE(iv.tick(token));
  EXPECT_TRUE(clock.waits().empty());
}
