#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using namespace pellam::rt;

namespace {

// Waits (really) until pred holds; false after a generous limit.
template <class P>
bool eventually(P pred, std::chrono::seconds limit = 30s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(CpuPlaces, NoMoreBodiesWorkAtOnceThanThereArePlaces) {
  CpuPlaces places(2, 1h);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        OnCpu on(places);
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(places.held(), 0u);
}

// Every marked wait of the runtime leaves the place: with a hold-over of an
// hour, the next body can only get in because the holder left.
TEST(CpuPlaces, AMarkedWaitLeavesThePlaceAndTakesOneAfter) {
  struct Wait {
    const char* what;
    std::function<void(std::function<void()> started)> run;  // blocks until released below
  };
  Notify notify;
  CancellationToken token;
  auto [tx, rx] = bounded_channel<int>(1);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  const std::vector<Wait> waits = {
      {"Notify::wait", [&](auto started) { started(); notify.wait(); }},
      {"CancellationToken::wait_for", [&](auto started) { started(); (void)token.wait_for(1h); }},
      {"Receiver::recv", [&](auto started) { started(); (void)rx.recv(); }},
      {"spawn_blocking", [&](auto started) {
         (void)spawn_blocking([&] {
           started();
           std::unique_lock lk(mu);
           cv.wait(lk, [&] { return open; });
         });
       }},
      {"OffCpu", [&](auto started) {
         OffCpu off;
         started();
         std::unique_lock lk(mu);
         cv.wait(lk, [&] { return open; });
       }},
  };
  std::function<void()> release[] = {
      [&] { notify.notify_one(); },
      [&] { token.cancel(); },
      [&] { (void)tx.send(1); },
      [&] {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
      },
      [&] {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
      },
  };
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(waits[i].what);
    {
      std::lock_guard lk(mu);
      open = false;
    }
    CpuPlaces places(1, 1h);
    std::atomic<bool> waiting{false}, after{false}, other{false};
    std::thread holder([&] {
      OnCpu on(places);
      waits[i].run([&] { waiting = true; });
      after = true;
      std::this_thread::sleep_for(20ms);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    std::thread next([&] {
      OnCpu on(places);
      other = true;
    });
    EXPECT_TRUE(eventually([&] { return other.load(); }));
    next.join();
    release[i]();
    // Back from the wait, the holder has a place again.
    ASSERT_TRUE(eventually([&] { return after.load(); }));
    EXPECT_EQ(places.held(), 1u);
    holder.join();
    EXPECT_EQ(places.held(), 0u);
  }
}

// A body that waits where no one marked it holds its place only for the
// hold-over; its place is then taken over, and leaving later gives back
// nothing, so the bound still holds.
TEST(CpuPlaces, AnUnmarkedWaitIsTakenOverAfterTheHoldOver) {
  CpuPlaces places(1, 50ms);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> holding{false}, in{false}, leave{false};
  std::thread stuck([&] {
    OnCpu on(places);
    holding = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });  // not marked
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::thread next([&] {
    OnCpu on(places);
    in = true;
    while (!leave) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(eventually([&] { return in.load(); }));
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  stuck.join();
  // The taken-over holder gave nothing back: the place is still next's.
  EXPECT_EQ(places.held(), 1u);
  leave = true;
  next.join();
  EXPECT_EQ(places.held(), 0u);
}

// Bodies waiting for a place get one in the order they came: a cheap call
// waits behind those before it, never behind everyone who comes later.
TEST(CpuPlaces, WaitersAreServedInTheOrderTheyCame) {
  CpuPlaces places(1, 1h);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> release{false};
  auto holder = std::make_unique<std::thread>([&] {
    OnCpu on(places);
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return places.held() == 1; }));
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      OnCpu on(places);
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    // In line before the next one comes.
    ASSERT_TRUE(eventually([&] { return places.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  release = true;
  holder->join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(CpuPlaces, ThreadsWithoutAPlaceAndNestedHoldsChangeNothing) {
  CpuPlaces places(1, 1h);
  {
    OffCpu off;  // holds none: nothing to leave or take
    EXPECT_EQ(places.held(), 0u);
  }
  OnCpu outer(places);
  {
    OnCpu inner(places);  // already holds one
    EXPECT_EQ(places.held(), 1u);
  }
  EXPECT_EQ(places.held(), 1u);
}
