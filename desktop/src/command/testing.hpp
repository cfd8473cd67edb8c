// Test implementations of the invocation interface: a reply channel and an
// application handle that record what the bridge sends.
//
//   auto app = std::make_shared<command::testing::RecordingApp>();
//   auto reply = std::make_shared<command::testing::RecordingReply>();
//   command::dispatch_command({"get_settings", json::object(), reply, app});
//   auto r = reply->wait(std::chrono::seconds(10));   // bounded
//   EXPECT_TRUE(r && r->ok);  EXPECT_EQ(r->text, "{...}");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apphandle/app_handle.hpp"
#include "apphandle/recording_app.hpp"
#include "command/invocation.hpp"

namespace pellam::command::testing {

class RecordingReply : public ReplyChannel {
 public:
  struct Reply {
    bool ok = false;           // resolved (true) or rejected (false)
    std::string text;          // the JSON text of the value or of the error
    std::thread::id thread;    // the thread that replied
    bool bytes = false;        // came through resolve_bytes
  };

  void resolve_json(std::string json_text) override { record({true, std::move(json_text), std::this_thread::get_id(), false}); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    record({true, bytes_to_json_array(bytes), std::this_thread::get_id(), true});
  }
  void reject(nlohmann::json error) override { record({false, error.dump(), std::this_thread::get_id(), false}); }

  // The first reply, waiting up to `timeout` for it.
  std::optional<Reply> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !replies_.empty(); });
    if (replies_.empty()) return std::nullopt;
    return replies_.front();
  }
  // The first reply if one came already.
  std::optional<Reply> peek() const {
    std::lock_guard lk(mu_);
    if (replies_.empty()) return std::nullopt;
    return replies_.front();
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return replies_.size();
  }

 private:
  void record(Reply r) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(r));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
};

using test_support::RecordingApp;

}  // namespace pellam::command::testing
