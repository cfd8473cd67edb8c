// The log front end's dispatcher under replacement while other threads log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log/capture.hpp"
#include "log/log.hpp"

using namespace std::chrono_literals;
namespace plog = pellam::log;

namespace {

// Threads that log without pause until stopped.
class Loggers {
 public:
  explicit Loggers(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, i] {
        while (!stop_) {
          plog::info("desktop_lib::test", "line {} of thread {}", ++count_, i);
        }
      });
  }
  ~Loggers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long count() const { return count_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

// Captures made and deleted every 50 µs while four threads log: no call
// reaches a capture that is gone (the sanitizers would say so).
TEST(LogDispatcher, CapturesComeAndGoWhileThreadsLog) {
  Loggers loggers(4);
  const auto start = std::chrono::steady_clock::now();
  const auto going = [&] {
    // Three seconds, and on until the loggers have had their turn.
    const auto now = std::chrono::steady_clock::now();
    return now < start + 3s || (loggers.count() == 0 && now < start + 60s);
  };
  int made = 0;
  while (going()) {
    std::optional<plog::Capture> cap;
    cap.emplace();
    std::this_thread::sleep_for(50us);
    cap.reset();
    ++made;
  }
  EXPECT_GT(made, 0);
  EXPECT_GT(loggers.count(), 0);
}

// Once set or clear has returned, no call is inside the old dispatcher and
// none enters it again, however long its calls take.
TEST(LogDispatcher, ReplacingReturnsOnlyOnceTheOldIsLeft) {
  struct Probe {
    std::atomic<int> inside{0};
    std::atomic<long> calls{0};
  };
  Loggers loggers(4);
  for (int round = 0; round < 200; ++round) {
    auto probe = std::make_shared<Probe>();
    plog::set_dispatcher(plog::Dispatcher{{}, [p = probe.get()](const plog::Record&) {
                                          ++p->inside;
                                          ++p->calls;
                                          std::this_thread::sleep_for(20us);
                                          --p->inside;
                                        }});
    while (probe->calls == 0) std::this_thread::yield();
    if (round % 2) {
      plog::clear_dispatcher();
    } else {
      plog::set_dispatcher(plog::Dispatcher{{}, [](const plog::Record&) {}});
    }
    EXPECT_EQ(probe->inside.load(), 0) << "round " << round;
    const long after = probe->calls;
    std::this_thread::sleep_for(100us);
    EXPECT_EQ(probe->calls.load(), after) << "round " << round;
  }
  plog::clear_dispatcher();
}

// A dispatcher may log itself and may even replace itself from inside its
// own call: neither waits for ever.
TEST(LogDispatcher, ADispatcherThatLogsOrReplacesItselfGoesOn) {
  std::atomic<int> nested{0};
  plog::set_dispatcher(plog::Dispatcher{{}, [&](const plog::Record& r) {
                                        if (r.message == "outer") plog::info("desktop_lib::test", "inner");
                                        if (r.message == "inner") ++nested;
                                      }});
  plog::info("desktop_lib::test", "outer");
  EXPECT_EQ(nested.load(), 1);

  plog::Capture after;
  plog::set_dispatcher(plog::Dispatcher{{}, [&](const plog::Record& r) {
                                        if (r.message == "replace") plog::clear_dispatcher();
                                      }});
  plog::info("desktop_lib::test", "replace");
  plog::info("desktop_lib::test", "dropped");
  EXPECT_FALSE(plog::enabled(plog::Level::Error, "desktop_lib::test"));
}

// A dispatcher that replaces itself while another thread's call is inside
// it: the replacement returns once that call has left, and no later record
// reaches the old one.
TEST(LogDispatcher, ADispatcherThatReplacesItselfWaitsOnlyForTheOtherCalls) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool other_inside = false, let_go = false, replaced = false;
    std::atomic<int> old_calls{0}, new_calls{0};
  };
  auto sh = std::make_shared<Shared>();
  plog::set_dispatcher(plog::Dispatcher{{}, [sh](const plog::Record& r) {
                                        ++sh->old_calls;
                                        if (r.message == "held") {
                                          std::unique_lock lk(sh->mu);
                                          sh->other_inside = true;
                                          sh->cv.notify_all();
                                          sh->cv.wait(lk, [&] { return sh->let_go; });
                                        } else if (r.message == "replace") {
                                          plog::set_dispatcher(plog::Dispatcher{
                                              {}, [sh](const plog::Record&) { ++sh->new_calls; }});
                                        }
                                      }});
  std::thread other([] { plog::info("desktop_lib::test", "held"); });
  {
    std::unique_lock lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->other_inside; });
  }
  // Owns what it touches: should it never return, it is left behind.
  std::thread replacer([sh] {
    plog::info("desktop_lib::test", "replace");
    std::lock_guard lk(sh->mu);
    sh->replaced = true;
    sh->cv.notify_all();
  });
  // Once records reach the new dispatcher, the replacement waits.
  for (int i = 0; i < 60000 && sh->new_calls == 0; ++i) {
    plog::info("desktop_lib::test", "probe");
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(sh->new_calls.load(), 0);
  {
    std::lock_guard lk(sh->mu);
    EXPECT_FALSE(sh->replaced) << "returned with another call inside the old dispatcher";
    sh->let_go = true;
    sh->cv.notify_all();
  }
  other.join();
  bool replaced;
  {
    std::unique_lock lk(sh->mu);
    replaced = sh->cv.wait_for(lk, 60s, [&] { return sh->replaced; });
  }
  if (!replaced) {
    replacer.detach();
    FAIL() << "the replacement had not returned 60 s after the other call left";
  }
  replacer.join();
  const int old_calls = sh->old_calls, new_calls = sh->new_calls;
  plog::info("desktop_lib::test", "after");
  EXPECT_EQ(sh->old_calls.load(), old_calls);
  EXPECT_EQ(sh->new_calls.load(), new_calls + 1);
  plog::clear_dispatcher();
}
