// Page events on a real GLib main loop: every event and reply from every
// thread delivered once and in its thread's order, in batches bounded by
// count and text size that let a redraw-priority source run between them,
// and a flush that hands over everything queued at once.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_events.hpp"

namespace pellam::shell {
namespace {

constexpr int kRedrawPriority = G_PRIORITY_HIGH_IDLE + 20;

// Runs `loop` while `threads` producers each call `produce(t)`, until the
// sink quits the loop (or a generous bound that only ends a hung run).
void run_with_producers(GMainLoop* loop, int threads, const std::function<void(int)>& produce) {
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) producers.emplace_back([&, t] { produce(t); });
  g_timeout_add_seconds(120, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  for (auto& p : producers) p.join();
}

TEST(PageEvents, EveryEventOnceInOrderWithRedrawsBetweenBatches) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  PageEvents events;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<char> trace;  // 'b' batch delivered, 'r' redraw ran
  int delivered = 0;
  events.set_sink([&](std::vector<PendingEvent>& batch) {
    EXPECT_LE(batch.size(), PageEvents::kBatch);
    for (auto& e : batch) {
      EXPECT_EQ(e.event, "upload_file_progress");
      const auto p = nlohmann::json::parse(e.payload_json);
      seen.at(p["t"].get<std::size_t>()).push_back(p["n"].get<int>());
    }
    delivered += static_cast<int>(batch.size());
    trace.push_back('b');
    // What the page's work asks for: a redraw, which must come before the next batch.
    g_idle_add_full(
        kRedrawPriority, [](gpointer p) -> gboolean {
          static_cast<std::vector<char>*>(p)->push_back('r');
          return G_SOURCE_REMOVE;
        },
        &trace, nullptr);
    if (delivered == kThreads * kEach) g_main_loop_quit(loop);
  });
  run_with_producers(loop, kThreads, [&](int t) {
    for (int n = 0; n < kEach; ++n) events.push("upload_file_progress", nlohmann::json{{"t", t}, {"n", n}}.dump());
  });
  // Let the last redraw run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }

  ASSERT_EQ(delivered, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach)) << t;
    for (int n = 0; n < kEach; ++n) ASSERT_EQ(seen[t][n], n) << t;
  }
  ASSERT_GE(trace.size(), 2u);
  for (std::size_t i = 0; i + 1 < trace.size(); i += 2) {
    EXPECT_EQ(trace[i], 'b') << i;
    EXPECT_EQ(trace[i + 1], 'r') << i;
  }
  g_main_loop_unref(loop);
}

TEST(PageEvents, FlushDeliversAllQueuedNowAndNothingTwice) {
  PageEvents events;
  std::vector<int> got;
  events.set_sink([&](std::vector<PendingEvent>& batch) {
    for (auto& e : batch) got.push_back(std::stoi(e.payload_json));
  });
  for (int n = 0; n < 5000; ++n) events.push("e", std::to_string(n));
  events.flush();
  ASSERT_EQ(got.size(), 5000u);
  for (int n = 0; n < 5000; ++n) ASSERT_EQ(got[n], n);
  // The idle source finds nothing left and detaches; later events still flow.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(got.size(), 5000u);
  events.push("e", "5000");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(got.size(), 5001u);
  EXPECT_EQ(got.back(), 5000);
}


// Replies share the events' queue: a thread's reply never overtakes the
// events it queued before it, and large replies split into batches of about
// kBatchBytes (a batch may pass it by its last item only).
TEST(PageEvents, RepliesKeepTheirPlaceAmongEventsAndBatchesStayBounded) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  PageEvents events;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Per thread, the order items arrived: event n as 2n, its reply as 2n+1.
  std::vector<std::vector<int>> seen(kThreads);
  int delivered = 0;
  std::size_t batches = 0;
  const std::string big(40000, 'x');
  events.set_sink([&](std::vector<PendingEvent>& batch) {
    ++batches;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto& e = batch[i];
      if (i + 1 < batch.size()) bytes += e.payload_json.size();
      int t, n;
      if (e.callback) {
        EXPECT_TRUE(e.event.empty());
        EXPECT_EQ(e.page, 7u);
        t = static_cast<int>(e.callback / 100000);
        const int k = static_cast<int>(e.callback % 100000) - 1;  // callbacks start at 1
        EXPECT_EQ(e.ok, k % 2 == 0);
        n = k * 2 + 1;
        EXPECT_EQ(e.payload_json.size(), big.size());
      } else {
        const auto p = nlohmann::json::parse(e.payload_json);
        t = p["t"].get<int>();
        n = p["n"].get<int>() * 2;
      }
      seen.at(t).push_back(n);
    }
    EXPECT_LT(bytes, PageEvents::kBatchBytes);
    delivered += static_cast<int>(batch.size());
    if (delivered == kThreads * kEach * 2) g_main_loop_quit(loop);
  });
  run_with_producers(loop, kThreads, [&](int t) {
    for (int n = 0; n < kEach; ++n) {
      events.push("e", nlohmann::json{{"t", t}, {"n", n}}.dump());
      events.push_reply(static_cast<std::uint64_t>(t) * 100000 + n + 1, 7, n % 2 == 0, big);
    }
  });

  ASSERT_EQ(delivered, kThreads * kEach * 2);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach * 2)) << t;
    for (int i = 0; i < kEach * 2; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
  // 1,200 replies of 40,000 bytes cannot travel in fewer batches than this.
  EXPECT_GE(batches, kThreads * kEach * big.size() / (PageEvents::kBatchBytes + big.size()));
  g_main_loop_unref(loop);
}

// While the page has yet to run the script sent last, what comes in waits
// and goes out together with what follows; the wait ends when the page is
// done, or after kHoldMicros when it never says so. A flush does not wait.
TEST(PageEvents, ItemsGatherWhileTheLastScriptIsOnItsWay) {
  PageEvents events;
  std::vector<std::vector<std::string>> batches;
  std::vector<gint64> at;
  events.set_sink([&](std::vector<PendingEvent>& batch) {
    batches.emplace_back();
    for (auto& e : batch) batches.back().push_back(e.payload_json);
    at.push_back(g_get_monotonic_time());
    events.on_the_way();
  });
  auto spin = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  events.push("e", "1");
  spin();
  ASSERT_EQ(batches.size(), 1u);
  events.push("e", "2");
  events.push_reply(5, 7, true, "\"r\"");
  events.push("e", "3");
  spin();
  EXPECT_EQ(batches.size(), 1u);
  events.arrived();
  spin();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], (std::vector<std::string>{"2", "\"r\"", "3"}));

  // Never told: the next batch still goes, but not before the hold is over.
  events.push("e", "4");
  while (batches.size() < 3) g_main_context_iteration(nullptr, TRUE);
  EXPECT_GE(at[2] - at[1], PageEvents::kHoldMicros);

  events.push("e", "5");
  events.flush();
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[3], std::vector<std::string>{"5"});
}

}  // namespace
}  // namespace pellam::shell
