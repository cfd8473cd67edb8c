// Test helper: records every log record while alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace pellam::log {

// Installs itself as the process-wide dispatcher and copies records up to its level into a locked
// list; destruction leaves no dispatcher installed, not the earlier one.
class Capture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };

  // Levels grow with verbosity: a max of Warn (2) keeps Error (1) and drops Info (3).
  explicit Capture(Level max = Level::Trace) {
    set_dispatcher(Dispatcher{
        [max](Level l, std::string_view) { return static_cast<int>(l) <= static_cast<int>(max); },
        [this](const Record& r) {
          std::lock_guard lk(mu_);
          lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
        }});
  }
  // Waits until other threads' calls have left the dispatcher, as they use mu_ and lines_.
  ~Capture() { clear_dispatcher(); }
  Capture(const Capture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    std::lock_guard lk(mu_);
    for (auto& l : lines_)
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace pellam::log
