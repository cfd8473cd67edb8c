// Window mode's log: one filter in front of a console layer (ANSI colours) and
// a daily file layer (UTC dates, 7 files kept), each written by a background
// thread through a queue bounded in lines and in bytes that drops new lines
// when full and says so in its output ("N log records dropped since ...").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace pellam::log_output {

// Name of the environment variable that replaces the default filter.
inline constexpr const char* kFilterVariable = "PELLAM_LOG";

// The program's library logs under "desktop_lib::...", the cloud client under
// "grpc::..." (log/targets.hpp); both are quiet below WARN by default.
inline constexpr std::string_view kDefaultFilter =
    "info,desktop_lib=warn,grpc=warn,h2=warn,hyper=warn,mdns_sd=warn,mdns_sd::service_daemon=error";

inline constexpr std::size_t kQueueCapacity = 128000;
// Bytes a writer holds at most, its lines not yet written included: a
// console that no one reads (a pipe, a stopped terminal) holds no more.
inline constexpr std::size_t kQueueBytes = std::size_t{32} << 20;
// A record's message is written up to this many bytes (escapes counted),
// then cut with "… [cut N bytes]", N the bytes of the message left out.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxLogFiles = 7;
// How long releasing a writer waits for its queue to be written.
inline constexpr std::chrono::milliseconds kShutdownBound{3000};

// Directives separated by commas: "level" or "target=level" (a bare target
// means every level for it). The longest target that equals the record's
// target or is a "::" prefix of it decides.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();
  // PELLAM_LOG when set and valid, else the default.
  static Filter from_env();

  bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the general level
    int max;             // 0 = off, else the least severe level that passes
  };
  std::vector<Directive> directives_;
};

// The line a writer writes for `count` lines it lost, the first of them
// handed to it at `since`.
using DropNotice = std::function<std::string(std::size_t count, std::chrono::system_clock::time_point since)>;

// One background thread writing lines in order; push never blocks: a line
// that finds the queue full, in lines or in bytes, is dropped. With a
// notice, lost lines are told in the output: before the next line written
// after a drop, and at the end for the lines dropped after the last one or
// given up at the release.
class LineWriter {
 public:
  using Sink = std::function<void(const std::string&)>;
  explicit LineWriter(Sink sink, std::size_t capacity = kQueueCapacity, std::size_t byte_capacity = kQueueBytes,
                      DropNotice notice = {});
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  bool push(std::string line);
  // Writes what is queued, then stops the thread. Later pushes are dropped.
  // Waits at most `bound` for the writes: shortly before it the thread
  // gives up what is left and tells it; a sink that never returns (a
  // console no one reads) leaves the thread to end on its own, with what it
  // uses, so the program's exit is not held.
  void shutdown(std::chrono::milliseconds bound = kShutdownBound);
  // shutdown() in two steps, so that writers can be released under one
  // bound. stop(): no more lines are taken, and the thread writes what is
  // queued until shortly before `deadline`, then gives up the rest and
  // tells it. await(): waits for the thread until `deadline`.
  void stop(std::chrono::steady_clock::time_point deadline);
  void await(std::chrono::steady_clock::time_point deadline);
  // Lines lost: refused by push, or given up at the release.
  std::size_t dropped() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
  std::thread thread_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "pellam.2026-12-15.log" for the UTC date of `t`.
std::string daily_file_name(std::string_view prefix, std::string_view suffix,
                            std::chrono::system_clock::time_point t);

// Appends to <dir>/<prefix>.<UTC date>.<suffix>; the first line written on a
// new UTC day opens the new day's file, after removing the oldest files (by
// creation time) so that at most `max_files` remain with the new one.
class DailyFileWriter {
 public:
  static std::expected<std::unique_ptr<DailyFileWriter>, std::string> create(
      std::filesystem::path dir, std::string prefix, std::string suffix, std::size_t max_files,
      Clock clock = std::chrono::system_clock::now);
  ~DailyFileWriter();

  void write(std::string_view line);
  std::filesystem::path current_path() const { return dir_ / current_name_; }

 private:
  DailyFileWriter() = default;
  bool open(const std::string& name, std::string* error);
  void prune();

  std::filesystem::path dir_;
  std::string prefix_, suffix_;
  std::size_t max_files_ = 0;
  Clock clock_;
  std::string current_name_;
  int fd_ = -1;
};

// A record's text as valid UTF-8 with every control character written as an
// escape ("\n", "\r", "\t", "\x1b", "\u{85}"; the line and paragraph
// separators and the bidirectional controls U+061C, U+200E, U+200F,
// U+202A-U+202E and U+2066-U+2069 as "\u{2028}", "\u{202e}", ...), as
// journald and syslog writers do: a record is one line whatever a peer put
// into its text, writes no terminal sequence of its own and reads as it is
// stored. Each byte that is not part of a well-formed UTF-8 sequence
// (overlong, surrogate, above U+10FFFF, cut) is written as "\xHH". A
// backslash stays as it is. Past `limit` bytes of output the rest is cut,
// with "… [cut N bytes]" for the N bytes of `text` left out.
std::string escape_controls(std::string_view text, std::size_t limit = std::string_view::npos);

// Formats one record on one line: its target and message go through
// escape_controls, the message cut at kMaxMessageBytes. `thread_id` is
// written only when given (file layer).
std::string format_line(const log::Record& r, std::chrono::system_clock::time_point t, bool ansi,
                        std::optional<unsigned> thread_id);

// Small per-thread number shown as ThreadId(NN) in the file.
unsigned current_thread_number();

// Releasing a guard writes out its writer's queue and stops it.
class WorkerGuard {
 public:
  WorkerGuard() = default;
  explicit WorkerGuard(std::shared_ptr<LineWriter> w) : writer_(std::move(w)) {}
  WorkerGuard(WorkerGuard&&) = default;
  WorkerGuard& operator=(WorkerGuard&&) = default;
  ~WorkerGuard() {
    if (writer_) writer_->shutdown();
  }

 private:
  friend struct LogGuards;
  std::shared_ptr<LineWriter> writer_;
};

struct LogGuards {
  WorkerGuard console;
  WorkerGuard file;
  // Both writers are released together, under one kShutdownBound.
  ~LogGuards();
};

// The log folder: <local app data>/Norvik/Pellam/logs, or <temp>/Norvik/logs
// when there is no local app data folder (with a warning on stderr).
std::filesystem::path log_folder();

// Sets up the filter, both layers and installs the log dispatcher, whose
// console also takes the program's own console lines (log::console_line).
// Never fails: problems are warned about on stderr and the console goes on
// alone.
LogGuards init_logging();

}  // namespace pellam::log_output
