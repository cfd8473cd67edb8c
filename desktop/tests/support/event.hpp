// A one-shot event another thread sets and a test waits on: when that
// thread gets to run is the machine's business, so a test waits for what
// it did, not for a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pellam::test_support {

class Event {
 public:
  void set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool is_set() {
    std::lock_guard lk(mu_);
    return set_;
  }
  // Bounded so that a broken writer fails the test instead of hanging it;
  // the bound is far past what a loaded machine takes.
  bool wait(std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace pellam::test_support
