// An application handle for tests: records the events sent to the page and
// the exit requests instead of acting on them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
  // Window `main`: absent until set; a focus error makes focusing fail.
  void set_main_window(bool exists, std::optional<std::string> focus_error = std::nullopt) {
    std::lock_guard lk(mu_);
    main_exists_ = exists;
    focus_error_ = std::move(focus_error);
  }
  std::expected<bool, std::string> focus_window(std::string_view label) override {
    std::lock_guard lk(mu_);
    focused_.emplace_back(label);
    if (label != "main" || !main_exists_) return false;
    if (focus_error_) return std::unexpected(*focus_error_);
    return true;
  }
  std::vector<std::string> focused() const {
    std::lock_guard lk(mu_);
    return focused_;
  }

  // Dialog answers in order; once they run out, the dialog is refused. A
  // handler, when set, answers instead (it may block, like a user).
  void script_dialog_answers(std::vector<bool> answers) {
    std::lock_guard lk(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  void on_dialog(std::function<bool(const MessageDialog&)> handler) {
    std::lock_guard lk(mu_);
    dialog_handler_ = std::move(handler);
  }
  bool message_dialog(const MessageDialog& dialog) override {
    std::function<bool(const MessageDialog&)> handler;
    {
      std::lock_guard lk(mu_);
      dialogs_.push_back(dialog);
      handler = dialog_handler_;
      if (!handler) {
        if (answers_.empty()) return false;
        const bool a = answers_.front();
        answers_.pop_front();
        return a;
      }
    }
    return handler(dialog);
  }
  std::vector<MessageDialog> dialogs() const {
    std::lock_guard lk(mu_);
    return dialogs_;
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
  bool main_exists_ = false;
  std::optional<std::string> focus_error_;
  std::vector<std::string> focused_;
  std::deque<bool> answers_;
  std::function<bool(const MessageDialog&)> dialog_handler_;
  std::vector<MessageDialog> dialogs_;
};

}  // namespace pellam::test_support
