// Mode "local" against a cloud endpoint that takes the TCP connection and
// never answers its TLS handshake: the connect host of this process.
#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "cloud/calls.hpp"
#include "fixture.hpp"
#include "runtime/pool.hpp"
#include "runtime/signal.hpp"
#include "runtime/waits.hpp"
#include "support/listener.hpp"
#include "transfer/transfer.hpp"

namespace pellam::transfer {
namespace {

using namespace testing;

const bool kMode = env::set_app_mode("local");

// Connections queue on it once their TCP handshake is done; nothing ever
// reads them.
test_support::Listener& silent_cloud() {
  static auto* listener = [] {
    auto* l = new test_support::Listener();
    cloud::set_connect_host("127.0.0.1:" + std::to_string(l->port));
    return l;
  }();
  return *listener;
}

// A connection is waiting in the listener's queue (within `limit`).
bool connected_within(const test_support::Listener& l, std::chrono::milliseconds limit) {
  pollfd p{l.fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// A cancel while the channel waits for its handshake ends the transfer
// within a second or so, with the cancel's text; gRPC's own connect time-out
// would hold it for 20 s. Nothing is written and no thread is left.
TEST(Connect, ACancelEndsATransferWhoseCloudNeverFinishesItsHandshake) {
  (void)kMode;
  auto& cloud = silent_cloud();
  const auto pools = {&runtime::blocking_pool(), &runtime::bulk_pool(), &runtime::detail::bounded_pool()};
  for (auto* pool : pools) pool->set_idle_time(std::chrono::seconds(0));
  OnExit idle{[&] {
    for (auto* pool : pools) pool->set_idle_time(std::chrono::seconds(10));
  }};
  TempDir dir;
  model::Project project;
  project.id = "P1";
  project.files = {{"f1", "crown.stl"}};
  const fs::path folder = dir.path / "project";
  fs::create_directories(folder);
  // A download with nothing to fetch makes first whatever threads stay for
  // good (a pool's kept worker); it connects nowhere.
  {
    model::Project none = project;
    none.files.clear();
    ASSERT_TRUE(download_files("tok", folder, none, std::nullopt, std::nullopt));
  }

  struct Case {
    const char* what;
    std::function<std::string(const runtime::CancellationToken&)> transfer;
    std::string text;
  } cases[] = {
      {"file-service download",
       [&](const runtime::CancellationToken& c) {
         auto r = download_files("tok", folder, project, std::nullopt, std::nullopt, c);
         return r ? std::string("downloaded") : r.error();
       },
       "Couldn't download file: the download was cancelled"},
      {"listing of a download",
       [&](const runtime::CancellationToken& c) {
         auto r = cloud::get_download_urls("tok", "C9/P1/", std::nullopt, &c);
         if (r) return std::string("listed");
         const auto* s = r.error().status();
         return s ? "status " + std::string(cloud::code_name(s->code)) : r.error().debug();
       },
       "status Cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.take_connections();
    const std::size_t threads_before = own_threads();
    runtime::CancellationToken cancel;
    std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
    std::atomic<bool> connected{false};
    std::thread canceller([&, cancel]() mutable {
      // The connection is made; its handshake then waits for ever.
      connected = connected_within(cloud, std::chrono::milliseconds(60000));
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel.cancel();
    });
    auto r = ends_within(std::chrono::seconds(120), [&] { return c.transfer(cancel); }, [] {});
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_TRUE(r) << "the cancel did not end the transfer";
    EXPECT_TRUE(connected) << "the transfer never connected";
    EXPECT_EQ(*r, c.text);
    const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration{cancelled_at.load()}};
    // The handshake never ends and the wait has no deadline of its own: only
    // the cancel ends it, well before the 120 s the row allows.
    EXPECT_LT(ended - at, std::chrono::seconds(60)) << "the connect wait did not look at the cancel";
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(runtime::testing::eventually([&] { return own_threads() <= threads_before; }, std::chrono::seconds(30)))
        << own_threads() << " threads, " << threads_before << " before";
  }
}

}  // namespace
}  // namespace pellam::transfer
