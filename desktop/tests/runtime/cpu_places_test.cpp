#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "waits.hpp"

using namespace std::chrono_literals;
using namespace pellam::runtime;

using pellam::runtime::testing::eventually;
using pellam::runtime::testing::Gate;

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

// The thread's own CPU time.
std::chrono::nanoseconds my_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Computes until this thread has used `cpu` of CPU time.
void compute_for(std::chrono::nanoseconds cpu) {
  const auto end = my_cpu() + cpu;
  volatile std::uint64_t x = 0;
  while (my_cpu() < end)
    for (int i = 0; i < 1000; ++i) x = x + 1;
}

// A holder is judged by what its thread does. One place; a second body
// comes while the holder is in its body. A holder that computes keeps its
// place, however long it computes; one that blocks lets the next body in,
// at once when the wait is marked or watched, within the window when it is
// not.
TEST(CpuPlaces, AHolderKeepsItsPlaceWhileItComputesAndLetsItGoWhenBlocked) {
  struct Row {
    const char* what;
    Clock::duration window;
    bool lets_go;
    // The holder's body; `queued` holds once the second body is in line.
    std::function<void(Gate&, const std::function<bool()>& queued)> body;
  };
  const std::vector<Row> rows = {
      {"computing", 100ms, false,
       [](Gate&, const auto& queued) {
         while (!queued()) compute_for(1ms);
         compute_for(1s);  // ten windows of CPU with the second body in line
       }},
      {"blocked in a marked wait", 1h, true,
       [](Gate& gate, const auto&) {
         OffCpu off;
         gate.wait();
       }},
      {"blocked in an unmarked wait", 20ms, true, [](Gate& gate, const auto&) { gate.wait(); }},
      // In a watched wait the thread is known to wait: its state tells at
      // once, with no window of a still clock.
      {"asleep in a watched wait", 1h, true,
       [](Gate& gate, const auto&) {
         WatchedWait watched;
         gate.wait();
       }},
      {"computing in a watched wait", 1h, false,
       [](Gate&, const auto& queued) {
         WatchedWait watched;
         while (!queued()) compute_for(1ms);
         compute_for(1s);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CpuPlaces places(1, row.window);
    Gate gate;
    std::atomic<bool> in_body{false}, second_in{false}, second_in_while_busy{false}, leave_second{false};
    std::thread holder([&] {
      OnCpu on(places);
      in_body = true;
      row.body(gate, [&] { return places.waiting() == 1; });
      in_body = false;
    });
    ASSERT_TRUE(eventually([&] { return in_body.load(); }));
    std::thread second([&] {
      OnCpu on(places);
      second_in_while_busy = in_body.load();
      second_in = true;
      while (!leave_second) std::this_thread::sleep_for(1ms);
    });
    if (row.lets_go) {
      EXPECT_TRUE(eventually([&] { return second_in.load(); }));
      EXPECT_TRUE(second_in_while_busy);
      gate.release();
    } else {
      ASSERT_TRUE(eventually([&] { return second_in.load(); }));
      EXPECT_FALSE(second_in_while_busy);
    }
    leave_second = true;
    holder.join();
    second.join();
    EXPECT_EQ(places.held(), 0u);
    EXPECT_EQ(places.waiting(), 0u);
  }
}

// A holder that was let go gives back nothing when it leaves, so the bound
// still holds; one that waited in a watched wait takes a place again before
// it goes on.
TEST(CpuPlaces, ALetGoHolderGivesBackNothingAndAWatchedWaitTakesAPlaceAfter) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched wait" : "unmarked wait");
    CpuPlaces places(1, 20ms);
    Gate gate;
    std::atomic<bool> holding{false}, in{false}, leave{false}, after{false};
    std::thread stuck([&] {
      OnCpu on(places);
      holding = true;
      {
        std::optional<WatchedWait> w;
        if (watched) w.emplace();
        gate.wait();
      }
      after = true;
      while (!leave) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    std::thread next([&] {
      OnCpu on(places);
      in = true;
      while (!leave) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return in.load(); }));
    gate.release();
    if (watched) {
      // Back from the wait it is in line again, and the place is next's.
      ASSERT_TRUE(eventually([&] { return places.waiting() == 1; }));
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(eventually([&] { return after.load(); }));
    }
    EXPECT_EQ(places.held(), 1u);
    leave = true;
    stuck.join();
    next.join();
    EXPECT_EQ(places.held(), 0u);
  }
}

// A let-go holder that computes again counts as a holder again: while it
// works, a free place goes to no one.
TEST(CpuPlaces, ALetGoHolderThatComputesAgainHoldsAPlaceAgain) {
  // A long window, so that a loaded machine preempting a computing holder
  // does not make it look blocked.
  CpuPlaces places(1, 200ms);
  Gate gate;
  std::atomic<bool> blocked{false}, first_in{false}, first_leave{false}, third_in{false};
  std::atomic<bool> computing{false}, third_in_while_computing{false};
  std::thread holder([&] {
    OnCpu on(places);
    blocked = true;
    gate.wait();  // unmarked: let go
    computing = true;
    // On until the test has seen it counted again (it lets the first body
    // go only then), and then while the others have their chance.
    const auto limit = Clock::now() + 60s;
    while (!first_leave && Clock::now() < limit) compute_for(1ms);
    compute_for(500ms);
    computing = false;
  });
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  std::thread first([&] {
    OnCpu on(places);
    first_in = true;
    while (!first_leave) compute_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return first_in.load(); }));
  std::thread third([&] {
    OnCpu on(places);
    third_in_while_computing = computing.load();
    third_in = true;
  });
  ASSERT_TRUE(eventually([&] { return places.waiting() == 1; }));
  gate.release();
  EXPECT_TRUE(eventually([&] { return places.held() == 2; }));
  first_leave = true;
  first.join();
  holder.join();
  third.join();
  EXPECT_TRUE(third_in);
  EXPECT_FALSE(third_in_while_computing);
  EXPECT_EQ(places.held(), 0u);
}

// Free places go to the newest ticket and to the longest wait in turn: a call
// made during a burst gets in after about two grants, and the oldest waiter
// still moves at every other grant.
TEST(CpuPlaces, FreePlacesGoToTheNewestTicketAndTheLongestWaitInTurn) {
  struct Row {
    const char* what;
    std::vector<std::uint64_t> tickets;  // in the order the waiters come
    std::vector<std::uint64_t> served;   // tickets in the order served
  };
  const std::vector<Row> rows = {
      {"tickets in the order of coming", {1, 2, 3, 4, 5, 6}, {6, 1, 5, 2, 4, 3}},
      {"an old call coming back from a wait", {10, 11, 12, 13, 3}, {13, 10, 12, 11, 3}},
      {"a newcomer behind a burst", {1, 2, 3, 4, 5, 6, 7, 99}, {99, 1, 7, 2, 6, 3, 5, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CpuPlaces places(1, 1h);
    std::mutex mu;
    std::vector<std::uint64_t> order;
    std::atomic<bool> release{false};
    std::thread holder([&] {
      OnCpu on(0, places);
      while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return places.held() == 1; }));
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < row.tickets.size(); ++i) {
      ts.emplace_back([&, t = row.tickets[i]] {
        OnCpu on(t, places);
        std::lock_guard lk(mu);
        order.push_back(t);
      });
      // In line before the next one comes.
      ASSERT_TRUE(eventually([&] { return places.waiting() == i + 1; }));
    }
    release = true;
    holder.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(order, row.served);
  }
}

// A wait inside the scope takes the place again under the call's own ticket,
// also when a place was held under another ticket during the wait.
TEST(CpuPlaces, ACallComesBackFromAWaitUnderItsOwnTicket) {
  for (const bool held_inside : {false, true}) {
    SCOPED_TRACE(held_inside ? "a place held under a newer ticket inside the wait" : "a plain wait");
    CpuPlaces places(1, 1h);
    std::mutex mu;
    std::vector<std::uint64_t> order;
    Gate back, release;
    std::atomic<bool> waiting_off{false};
    std::thread old_call([&] {
      OnCpu on(5, places);
      {
        OffCpu off;
        if (held_inside) OnCpu inner(50, places);
        waiting_off = true;
        back.wait();
      }
      std::lock_guard lk(mu);
      order.push_back(5);
    });
    ASSERT_TRUE(eventually([&] { return waiting_off.load(); }));
    std::thread holder([&] {
      OnCpu on(1, places);
      release.wait();
    });
    ASSERT_TRUE(eventually([&] { return places.held() == 1; }));
    back.release();
    ASSERT_TRUE(eventually([&] { return places.waiting() == 1; }));
    std::thread newer([&] {
      OnCpu on(9, places);
      std::lock_guard lk(mu);
      order.push_back(9);
    });
    ASSERT_TRUE(eventually([&] { return places.waiting() == 2; }));
    release.release();
    holder.join();
    old_call.join();
    newer.join();
    EXPECT_EQ(order, (std::vector<std::uint64_t>{9, 5}));
  }
}

// A body waiting for the first place of its call is a newcomer; one coming
// back from a wait is not.
TEST(CpuPlaces, OnlyABodyWaitingForItsFirstPlaceIsANewcomer) {
  CpuPlaces places(1, 1h);
  Gate back, release;
  std::atomic<bool> waiting_off{false};
  std::thread returning([&] {
    OnCpu on(places);
    OffCpu off;
    waiting_off = true;
    back.wait();
  });
  ASSERT_TRUE(eventually([&] { return waiting_off.load(); }));
  std::thread holder([&] {
    OnCpu on(places);
    release.wait();
  });
  ASSERT_TRUE(eventually([&] { return places.held() == 1; }));
  back.release();
  ASSERT_TRUE(eventually([&] { return places.waiting() == 1; }));
  EXPECT_EQ(places.newcomers_waiting(), 0u);
  std::thread newcomer([&] { OnCpu on(places); });
  ASSERT_TRUE(eventually([&] { return places.waiting() == 2; }));
  EXPECT_EQ(places.newcomers_waiting(), 1u);
  release.release();
  holder.join();
  returning.join();
  newcomer.join();
  EXPECT_EQ(places.newcomers_waiting(), 0u);
  EXPECT_EQ(places.waiting(), 0u);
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

// The first CPU this process may use, and the calling thread pinned to it.
int first_cpu() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) return c;
  return 0;
}

bool pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

// A holder that others preempt stays runnable while its clock all but
// stands: it keeps its place, and lets it go once it sleeps. The holder
// shares one CPU with a busy loop and runs in the idle class, so the loop
// takes nearly all of that CPU.
TEST(CpuPlaces, AHolderThatIsPreemptedKeepsItsPlaceUntilItSleeps) {
  const int cpu = first_cpu();
  CpuPlaces places(1, 1ms);
  std::atomic<int> busy_pinned{-1};  // -1 until the loop has tried
  std::atomic<bool> stop_busy{false};
  std::thread busy([&] {
    busy_pinned = pin_to(cpu) ? 1 : 0;
    volatile std::uint64_t x = 0;
    while (!stop_busy) x = x + 1;
  });
  Gate gate;
  std::atomic<bool> holding{false}, set_up{false}, sleep_now{false};
  std::atomic<clockid_t> holder_clock{};
  std::thread holder([&] {
    sched_param none{};
    set_up = pin_to(cpu) && ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) == 0;
    clockid_t id{};
    ::pthread_getcpuclockid(::pthread_self(), &id);
    holder_clock = id;
    OnCpu on(places);
    holding = true;
    volatile std::uint64_t x = 0;
    while (!sleep_now) x = x + 1;  // runnable all along
    gate.wait();                   // unmarked: asleep
  });
  ASSERT_TRUE(eventually([&] { return holding && busy_pinned >= 0; }));
  ASSERT_EQ(busy_pinned, 1);
  ASSERT_TRUE(set_up);
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    OnCpu on(places);
    second_in = true;
  });
  ASSERT_TRUE(eventually([&] { return places.waiting() == 1; }));
  // Wait for a span with the second body in line over which the holder's
  // clock moved less than a clock-only judgement calls busy (an eighth): a
  // look in that span saw its clock stand still.
  const auto cpu_of = [&] {
    timespec ts{};
    clock_gettime(holder_clock.load(), &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto t0 = Clock::now();
  const auto cpu0 = cpu_of();
  EXPECT_TRUE(eventually([&] {
    const auto span = Clock::now() - t0;
    return span >= 200ms && (cpu_of() - cpu0) * 8 < span;
  })) << "the holder was not preempted";
  EXPECT_FALSE(second_in) << "a runnable holder lost its place";
  sleep_now = true;
  EXPECT_TRUE(eventually([&] { return second_in.load(); }));
  gate.release();
  stop_busy = true;
  holder.join();
  second.join();
  busy.join();
  EXPECT_EQ(places.held(), 0u);
  EXPECT_EQ(places.waiting(), 0u);
}

// A let-go holder that computes again is counted by a body that enters while
// no one waits: the body waits until the holder leaves, whether the holder
// woke from an unmarked wait or inside a watched one.
TEST(CpuPlaces, ALetGoHolderThatComputesAgainIsCountedByABodyThatEnters) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "woke inside a watched wait" : "woke from an unmarked wait");
    CpuPlaces places(1, 1ms);
    Gate wake;
    std::atomic<bool> asleep{false}, computing{false}, stop{false};
    std::thread holder([&] {
      OnCpu on(places);
      {
        std::optional<WatchedWait> w;
        if (watched) w.emplace();
        asleep = true;
        wake.wait();
        computing = true;
        while (!stop) compute_for(1ms);
      }
      computing = false;
    });
    ASSERT_TRUE(eventually([&] { return asleep.load(); }));
    // A second body takes the sleeping holder's place and leaves it: the
    // place is free, the holder let go, and no one waits.
    std::thread([&] { OnCpu on(places); }).join();
    ASSERT_EQ(places.held(), 0u);
    wake.release();
    ASSERT_TRUE(eventually([&] { return computing.load(); }));
    std::atomic<bool> third_in{false}, third_in_while_computing{false};
    std::atomic<std::size_t> held_when_in{0};
    std::thread third([&] {
      OnCpu on(places);
      third_in_while_computing = computing.load();
      held_when_in = places.held();
      third_in = true;
    });
    if (watched) {
      // Counted again inside a watched wait it is library work: the third
      // body, a call not yet run, takes the one place more beside it.
      ASSERT_TRUE(eventually([&] { return third_in.load(); }));
      EXPECT_TRUE(third_in_while_computing);
      EXPECT_EQ(held_when_in, 2u);  // the holder, counted again, and the third
    } else {
      ASSERT_TRUE(eventually([&] { return third_in || places.waiting() == 1; }));
      EXPECT_FALSE(third_in);
      EXPECT_EQ(places.held(), 1u);  // the holder, counted again
    }
    stop = true;
    holder.join();
    third.join();
    EXPECT_TRUE(third_in);
    if (!watched) {
      EXPECT_FALSE(third_in_while_computing);
    }
    EXPECT_EQ(places.held(), 0u);
  }
}

// While every holder works inside a watched wait (a library's handshake on
// its thread), the newest call not yet run takes one place more beside them;
// a call back from a wait does not, and there is only the one.
TEST(CpuPlaces, ACallNotYetRunTakesOnePlaceMoreBesideLibraryWork) {
  CpuPlaces places(1, 10ms);
  Gate back;
  std::atomic<bool> away{false}, returned{false}, working{false}, stop{false}, leave{false};
  std::thread returning([&] {
    OnCpu on(places);
    {
      OffCpu off;
      away = true;
      back.wait();
    }
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return away.load() && places.held() == 0; }));
  std::thread holder([&] {
    OnCpu on(places);
    WatchedWait watched;
    working = true;
    while (!stop) compute_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return working.load(); }));
  back.release();
  ASSERT_TRUE(eventually([&] { return places.waiting() == 1; }));
  // Ten windows of the holder's work: the call back from its wait stays in
  // line.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  std::atomic<bool> first_in{false}, second_in{false};
  std::thread first([&] {
    OnCpu on(places);
    first_in = true;
    while (!leave) compute_for(1ms);
  });
  EXPECT_TRUE(eventually([&] { return first_in.load(); }));
  EXPECT_EQ(places.held(), 2u);
  EXPECT_FALSE(returned);
  std::thread second([&] {
    OnCpu on(places);
    second_in = true;
  });
  ASSERT_TRUE(eventually([&] { return places.waiting() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_in);
  EXPECT_EQ(places.held(), 2u);
  stop = true;
  leave = true;
  holder.join();
  first.join();
  returning.join();
  second.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(second_in);
  EXPECT_EQ(places.held(), 0u);
  EXPECT_EQ(places.waiting(), 0u);
}
