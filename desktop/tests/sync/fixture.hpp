// Shared test parts: temp folders, sha256sum, the presigned-storage stand-in
// (a Python HTTP server) and the cloud's gRPC test server as the connect host.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/calls.hpp"
#include "client/channel.hpp"
#include "command/testing.hpp"
#include "cloud.pb.h"
#include "cloud_storage.pb.h"
#include "env/app_mode.hpp"
#include "model/records.hpp"
#include "runtime/pool.hpp"
#include "support/files.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "process_server.hpp"
#include "test_server.hpp"

namespace pellam::sync::testing {

namespace fs = std::filesystem;
namespace path = pellam::cloud::path;
using pellam::cloud::testing::RecordedCall;
using pellam::cloud::testing::Reply;

using pellam::test_support::TempDir;

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}
inline std::string slurp(const fs::path& p) { return pellam::test_support::read_file(p); }
inline std::string run(const std::string& cmd) { return pellam::test_support::run_shell(cmd).out; }

// The digest as the coreutils tool writes it.
inline std::string sha256sum(const fs::path& p) { return run("sha256sum '" + p.native() + "'").substr(0, 64); }

inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Runs `f` when it goes: releases a stalled stand-in even when a test stops early.
struct OnExit {
  std::function<void()> f;
  ~OnExit() {
    if (f) f();
  }
};

// Runs `f` on a thread of its own and gives its value once it ends, or none
// when it has not ended within `bound` (a generous one: it catches a call
// that waits for ever, not a slow one). `release` is then called again and
// again until the stuck call goes (it must, or the thread is left running).
template <class T>
std::optional<T> ended_within(std::future<T>& task, std::chrono::seconds bound, const std::function<void()>& release) {
  if (task.wait_for(bound) == std::future_status::ready) return task.get();
  do release();
  while (task.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  return std::nullopt;
}

template <class F>
auto ends_within(std::chrono::seconds bound, F f, const std::function<void()>& release)
    -> std::optional<std::invoke_result_t<F&>> {
  auto task = std::async(std::launch::async, std::move(f));
  return ended_within(task, bound, release);
}

// The same with `f` run as a job of `pool` (here when the pool takes no job).
template <class F>
auto ends_within_on(rt::TaskPool& pool, std::chrono::seconds bound, F f, const std::function<void()>& release)
    -> std::optional<std::invoke_result_t<F&>> {
  auto result = std::make_shared<std::promise<std::invoke_result_t<F&>>>();
  auto task = result->get_future();
  auto job = [result, f = std::move(f)]() mutable { result->set_value(f()); };
  if (!pool.spawn(job)) job();
  return ended_within(task, bound, release);
}

// Opens each FIFO for writing and closes it, so a reader blocked in its open
// goes on (and reads an empty file).
inline void release_fifos(const std::vector<fs::path>& fifos) {
  for (const auto& f : fifos) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

// The presigned-storage stand-in, stopped with the object.
class PresignServer {
 public:
  // With `tls`, https under the test PKI's localhost leaf.
  explicit PresignServer(bool tls = false)
      : tls_(tls), server_(std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/sync/presign_server.py", args(store, tls)) {}
  std::string base() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_.port());
  }
  std::string url(const std::string& name, const std::string& extra = "") const {
    return base() + "/" + name + "?X-Amz-Signature=good" + extra;
  }
  std::string log() const { return run("curl -s '" + base() + "/_log'"); }
  TempDir store;

 private:
  static std::vector<std::string> args(const TempDir& store, bool tls) {
    std::vector<std::string> out{store.path.string()};
    if (tls) {
      const std::string pki = PELLAM_TEST_PKI_DIR;
      out.insert(out.end(), {"--tls", pki + "/leaf-chain.pem", pki + "/leaf.key"});
    }
    return out;
  }
  bool tls_;
  pellam::test_support::ScriptServer server_;
};

inline std::string pki(const std::string& f) {
  return pellam::cloud::testing::read_file(std::string(PELLAM_TEST_PKI_DIR) + "/" + f);
}

// One cloud test server per test process, stored as the connect host, and
// stopped once the last test has run.
inline pellam::cloud::testing::TestServer& cloud_server() {
  return pellam::cloud::testing::process_server([] {
    auto s = pellam::cloud::testing::TestServer::start(pki("leaf-chain.pem"), pki("leaf.key"));
    if (s) pellam::cloud::set_connect_host(s->host());
    return s;
  });
}

template <class M>
std::string bytes_of(const M& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

inline std::vector<pellam::cloud::testing::RecordedCall> calls_of(const std::string& method) {
  std::vector<pellam::cloud::testing::RecordedCall> out;
  for (auto& c : cloud_server().calls())
    if (c.method == method) out.push_back(c);
  return out;
}

// The calls of one method after the first `mark` calls.
inline std::vector<RecordedCall> calls_since(std::size_t mark, const std::string& method) {
  std::vector<RecordedCall> out;
  auto all = cloud_server().calls();
  for (std::size_t i = mark; i < all.size(); ++i)
    if (all[i].method == method) out.push_back(all[i]);
  return out;
}

// What each end-to-end test starts from: a private folder, a recording app,
// project P1 of creator C9 made at epoch 0, and `mark`, the count of cloud
// calls before the test (its own calls come after).
struct TransferTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<command::testing::RecordingApp> app = std::make_shared<command::testing::RecordingApp>();
  std::size_t mark = 0;
  model::Project project;

  void SetUp() override {
    mark = cloud_server().calls().size();
    project.id = "P1";
    project.creator_id = "C9";
    project.created_at = "0";
  }

  // The test's own calls of one method.
  std::vector<RecordedCall> calls(const std::string& method) const { return calls_since(mark, method); }
};

}  // namespace pellam::sync::testing
