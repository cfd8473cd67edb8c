// An application handle for tests: records the events sent to the page and
// the exit requests instead of acting on them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apphandle/app_handle.hpp"

namespace pellam::test_support {

class RecordingApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::string payload_text;  // the payload as the page receives it (member order kept)
  };

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(event), payload, payload.dump()});
  }
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(event), nlohmann::json::parse(payload.dump()), payload.dump()});
  }
  void request_exit(int code) override {
    std::lock_guard lk(mu_);
    exit_codes_.push_back(code);
  }
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lk(mu_);
    return exit_codes_;
  }
  // Forgets the events recorded so far.
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<int> exit_codes_;
};

}  // namespace pellam::test_support
