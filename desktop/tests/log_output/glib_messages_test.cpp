// GLib's messages as the log's records: the real GLib calls, with the
// routing installed as the program installs it.
#define G_LOG_DOMAIN "Probe"

#include "log_output/glib_messages.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "log/capture.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "log_output/log_output.hpp"

using pellam::log::Level;
using namespace pellam::log_output;

namespace {

// Standard error a pipe while alive: what reached it, read at the end.
class StandardErrorPipe {
 public:
  // The non-blocking read end lets `taken` stop at an empty pipe instead of waiting. After the
  // last close, descriptor 2 is the only write end held here, so putting the saved one back closes
  // the pipe for writing.
  StandardErrorPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  // After `taken` the `restore` here does nothing; without it, standard error would stay on a pipe
  // about to lose its reader.
  ~StandardErrorPipe() {
    restore();
    ::close(read_);
  }
  // Puts standard error back before reading, so this ends the capture: what is written later goes
  // to the real one.
  std::string taken() {
    restore();
    std::string out;
    char buf[4096];
    // Both ends of the loop are normal: 0 once no write end is left, -1 when the pipe is empty but
    // still open elsewhere.
    for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  // `saved_` at -1 marks the work as done, so `taken` and the destructor can both call this
  // without closing a descriptor twice.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int read_ = -1, saved_ = -1;
};

// Owns its text, so a line can be compared after the record it was copied from is gone.
struct Line {
  Level level;
  std::string target, message;
  bool operator==(const Line&) const = default;
};
// GoogleTest finds this by its name and argument type, and prints readable lines when a comparison
// fails.
void PrintTo(const Line& l, std::ostream* os) {
  *os << pellam::log::level_name(l.level) << ' ' << l.target << ": " << l.message;
}

// The records a filter lets through.
class Recorder {
 public:
  // `filter` must parse, as the result is dereferenced unchecked. Both callbacks hold `this`, so
  // the recorder must stay where it was made until its destructor clears the dispatcher.
  explicit Recorder(const char* filter) : filter_(*Filter::parse(filter)) {
    pellam::log::set_dispatcher({[this](Level l, std::string_view t) { return filter_.enabled(l, t); },
                                 [this](const pellam::log::Record& r) {
                                   std::lock_guard lk(mu_);
                                   lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
                                 }});
  }
  ~Recorder() { pellam::log::clear_dispatcher(); }
  std::vector<Line> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  Filter filter_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

// The order matters: the test's `every` lists the expected records in the same sequence and its
// cases pick them by index.
void emit_every_level() {
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion '%s' failed", "GTK_IS_WIDGET (widget)");
  g_log("dconf", G_LOG_LEVEL_WARNING, "failed to commit changes to dconf: %s", "Could not connect");
  g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("Gtk", G_LOG_LEVEL_INFO, "an info");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "a debug line");
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
  // The macro takes its domain from `G_LOG_DOMAIN`, hence the target "Probe".
  g_warning("through the %s", "macro");
  // The structured API: a formatted one, and fields as a library passes them.
  g_log_structured("GLib", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 7);
  // A length of -1 means the value ends at its nul; 8 keeps just the first eight bytes, "cut
  // here".
  const GLogField fields[] = {{"GLIB_DOMAIN", "Gdk", -1}, {"MESSAGE", "cut here and not later", 8},
                              {"PRIORITY", "4", -1}};
  g_log_structured_array(G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields));
}

}  // namespace

TEST(GlibMessages, BecomeRecordsAtTheLogsLevelsAndNeverReachStandardError) {
  take_glib_messages();
  take_glib_messages();  // a second call changes nothing
  const std::vector<Line> every = {
      {Level::Error, "Gtk", "gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed"},
      {Level::Warn, "dconf", "failed to commit changes to dconf: Could not connect"},
      {Level::Info, "GLib-GIO", "a message"},
      {Level::Debug, "Gtk", "an info"},
      {Level::Debug, "WebKit", "a debug line"},
      {Level::Warn, std::string(pellam::log::targets::kGlibNoDomain), "no domain"},
      {Level::Warn, "Probe", "through the macro"},
      {Level::Warn, "GLib", "structured 7"},
      {Level::Warn, "Gdk", "cut here"},
  };
  // With "warn,Gtk=debug", Gtk's info (`every[3]`, a Debug record) comes in, while GLib-GIO's
  // message (`every[2]`, Info) falls below the general "warn".
  struct Case {
    const char* filter;
    std::vector<Line> written;
  } cases[] = {
      {"trace", every},
      // GLib's info and debug messages stay out unless the filter asks for them.
      {kDefaultFilter.data(), {every[0], every[1], every[2], every[5], every[6], every[7], every[8]}},
      {"warn,Gtk=debug", {every[0], every[1], every[3], every[5], every[6], every[7], every[8]}},
      {"off", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // Declared before the recorder, so it is destroyed after it: the dispatcher is cleared while
    // the pipe is still in place.
    StandardErrorPipe err;
    Recorder recorded(c.filter);
    emit_every_level();
    EXPECT_EQ(recorded.lines(), c.written);
    EXPECT_EQ(err.taken(), "");
  }
}

TEST(GlibMessagesDeathTest, AMessageGlibEndsTheProcessForReachesStandardErrorFirst) {
  // The child runs the test binary afresh, so each statement installs the routing itself, and the
  // fatal masks set below end with that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        take_glib_messages();
        g_error("the end %d", 1);
      },
      "ERROR Probe: the end 1\n");
  EXPECT_DEATH(
      {
        take_glib_messages();
        g_log_set_always_fatal(G_LOG_LEVEL_CRITICAL);
        g_critical("a critical made fatal");
      },
      "ERROR Probe: a critical made fatal\n");
  // The mask covers the "Gtk" domain alone. The blank before WARN belongs to the expected text:
  // the level fills five columns, as ERROR does.
  EXPECT_DEATH(
      {
        take_glib_messages();
        g_log_set_fatal_mask("Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
        g_log("Gtk", G_LOG_LEVEL_WARNING, "a warning made fatal");
      },
      " WARN Gtk: a warning made fatal\n");
  EXPECT_DEATH(
      {
        take_glib_messages();
        g_log_structured("GLib", G_LOG_LEVEL_ERROR, "MESSAGE", "structured end");
      },
      "ERROR GLib: structured end\n");
}

// The pipe is filled in non-blocking mode, where a full pipe ends the loop, then made blocking so
// that a plain write would hang. The read end stays open, since without a reader a write would
// raise SIGPIPE and the signal check would pass for the wrong reason. A failed `pipe2` exits with
// 3, which that check refuses.
TEST(GlibMessagesDeathTest, AStandardErrorThatTakesNothingDoesNotHoldTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard error a pipe that is full and never read: the line waits its
  // bound, then GLib ends the process as it would have.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK) != 0) ::_exit(3);
        while (::write(fds[1], "x", 1) == 1) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        ::dup2(fds[1], STDERR_FILENO);
        take_glib_messages();
        g_error("nobody reads this");
      },
      [](int status) { return WIFSIGNALED(status); }, "");
}
