// The log front end's dispatcher under replacement while other threads log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  const auto end = std::chrono::steady_clock::now() + 3s;
  int made = 0;
  while (std::chrono::steady_clock::now() < end) {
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
