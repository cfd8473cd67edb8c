#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"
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
