// One test server for a whole test binary, for tests whose client reads a
// process-wide connect host that can be set only once. Made on first use and
// stopped when the run of the tests ends (a gtest environment's tear-down),
// while the process still runs: never by static destruction at exit, where
// gRPC's own parts may already be gone and the shutdown never returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "test_server.hpp"

namespace pellam::cloud::testing {

class ProcessServerEnvironment : public ::testing::Environment {
 public:
  TestServer& get(const std::function<std::unique_ptr<TestServer>()>& make) {
    std::lock_guard lk(mu_);
    if (!server_) server_ = make();
    if (!server_) {
      ADD_FAILURE() << "the test server did not start";
      std::abort();
    }
    return *server_;
  }
  void TearDown() override {
    std::unique_ptr<TestServer> s;
    {
      std::lock_guard lk(mu_);
      s = std::move(server_);
    }
    if (s) s->stop();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<TestServer> server_;
};

// The first call makes the server with `make` (which may also set the
// connect host); every later call returns that one.
inline TestServer& process_server(const std::function<std::unique_ptr<TestServer>()>& make) {
  // gtest owns the environment and tears it down after the last test.
  static auto* env = static_cast<ProcessServerEnvironment*>(
      ::testing::AddGlobalTestEnvironment(new ProcessServerEnvironment));
  return env->get(make);
}

}  // namespace pellam::cloud::testing
