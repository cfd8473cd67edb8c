// Logging front end used by every module. Records carry a level, a target
// (the module's path, e.g. "desktop_lib::offline_sql::sync"; see targets.hpp) and a message.
// Until a dispatcher is installed (window mode's logging set-up, or a test's
// capture), records are dropped.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace pellam::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// enabled(level, target) is asked before a message is formatted. console,
// when set, takes a line of the program's own for the console, as it is and
// without waiting (queued, or dropped and counted as the records' lines are).
struct Dispatcher {
  std::function<bool(Level, std::string_view target)> enabled;
  std::function<void(const Record&)> write;
  std::function<void(std::string line)> console;
};

// Installs the process-wide dispatcher (replacing the previous one). Both
// return only once no other thread's call is inside the previous one, so
// what its functions use may go right after. Called from inside the
// dispatcher's own call (one that replaces itself), they wait for the other
// threads' calls alone, and the old dispatcher is kept alive, never freed,
// for the call still running in it. Records logged from inside a dispatcher
// more than 8 calls deep are dropped.
void set_dispatcher(Dispatcher d);
void clear_dispatcher();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// A line for the console (standard output), `line` ending in its line
// break. Never waits for the console: it goes to the installed dispatcher's
// console, and is dropped while there is none.
void console_line(std::string line);

namespace detail {
// One call into the installed dispatcher (none when there is none): while
// it lasts, set_dispatcher and clear_dispatcher wait for it to end.
class Call {
 public:
  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  const Dispatcher* get() const { return d_; }
  bool enabled(Level level, std::string_view target) const {
    return d_ && (!d_->enabled || d_->enabled(level, target));
  }

 private:
  void* slot_ = nullptr;
  const Dispatcher* d_ = nullptr;
};
}  // namespace detail

// The message is formatted only when its record passes the filter.
template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  const detail::Call d;
  if (!d.enabled(level, target)) return;
  d.get()->write(Record{level, target, fmt::format(f, std::forward<Args>(args)...)});
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace pellam::log
