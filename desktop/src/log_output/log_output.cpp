#include "log_output/log_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/fd_write.hpp"
#include "platform/folders.hpp"
#include "platform/private_files.hpp"
#include "log/targets.hpp"
#include "util/text.hpp"

namespace pellam::log_output {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<int> parse_level(std::string_view s) {
  auto l = lower(s);
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.'))
      return false;
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

void stderr_line(const std::string& s) {
  std::fputs(s.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}Z", buf, micros);
}

std::string_view level_colour(log::Level l) {
  switch (l) {
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Creation time when the file system keeps one, else the change time.
std::int64_t created_ns(const std::filesystem::path& p) {
  struct statx sx {};
  if (statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  return 0;
}


}  // namespace

// ---- Filter -------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(part)) {
          f.directives_.push_back({"", *lvl});
        } else if (valid_target(part)) {
          f.directives_.push_back({std::string(part), 5});
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(part.substr(0, eq));
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::default_filter() { return *parse(kDefaultFilter); }

Filter Filter::from_env() {
  if (const char* v = std::getenv(kFilterVariable))
    if (auto f = parse(v)) return *f;
  return default_filter();
}

bool Filter::enabled(log::Level level, std::string_view target) const {
  int general = 0;  // a target that no directive names is off without a general level
  std::optional<std::pair<std::size_t, int>> best;
  for (auto& d : directives_) {
    if (d.target.empty()) {
      general = d.max;
    } else if (target_matches(d.target, target) && (!best || d.target.size() >= best->first)) {
      best = std::pair{d.target.size(), d.max};
    }
  }
  return static_cast<int>(level) <= (best ? best->second : general);
}

// ---- LineWriter ---------------------------------------------------------------

namespace {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Before its deadline a release leaves the writer this share of its bound
// (at most 500 ms) to write the line that tells what it gave up.
std::chrono::nanoseconds notice_room(std::chrono::nanoseconds bound) {
  if (bound.count() <= 0) return {};
  return std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(500), bound / 4);
}

}  // namespace

struct LineWriter::State {
  struct Entry {
    std::string line;
    SysTime pushed;
    std::size_t dropped_before = 0;  // lines dropped just before this one
    SysTime dropped_since;           // when the first of them was
  };

  Sink sink;
  DropNotice notice;
  std::size_t capacity = 0;
  std::size_t byte_capacity = 0;
  std::mutex mu;
  std::condition_variable cv;  // the queue's changes and the thread's end
  std::deque<Entry> queue;
  std::size_t bytes = 0;  // of the lines queued or being written
  bool stopping = false;
  bool ended = false;
  std::size_t dropped = 0;
  // Dropped since the last line taken: told before the next one, or at the end.
  std::size_t untold = 0;
  SysTime untold_since;
  // Set by stop(): the moment the thread gives up the lines still queued,
  // as steady_clock ticks (read between lines, without the lock).
  std::atomic<SteadyTime::rep> give_up_at{std::numeric_limits<SteadyTime::rep>::max()};

  // Under `mu`.
  void drop(SysTime now) {
    if (untold++ == 0) untold_since = now;
    ++dropped;
  }
  void tell(std::size_t count, SysTime since) {
    if (count > 0 && notice) sink(notice(count, since));
  }
};

LineWriter::LineWriter(Sink sink, std::size_t capacity, std::size_t byte_capacity, DropNotice notice)
    : s_(std::make_shared<State>()) {
  s_->sink = std::move(sink);
  s_->notice = std::move(notice);
  s_->capacity = capacity;
  s_->byte_capacity = byte_capacity;
  thread_ = std::thread([s = s_] { run(s); });
}

LineWriter::~LineWriter() { shutdown(); }

bool LineWriter::push(std::string line) {
  auto& s = *s_;
  const SysTime now = std::chrono::system_clock::now();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping || s.queue.size() >= s.capacity || line.size() > s.byte_capacity - s.bytes) {
      s.drop(now);
      return false;
    }
    // The writer takes the whole queue at once; it only sleeps on an empty one.
    wake = s.queue.empty();
    s.bytes += line.size();
    s.queue.push_back({std::move(line), now, std::exchange(s.untold, 0), s.untold_since});
  }
  if (wake) s.cv.notify_all();
  return true;
}

void LineWriter::shutdown(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  stop(deadline);
  await(deadline);
}

void LineWriter::stop(std::chrono::steady_clock::time_point deadline) {
  auto& s = *s_;
  std::lock_guard lk(s.mu);
  if (!s.stopping) {
    const auto left = deadline - std::chrono::steady_clock::now();
    s.give_up_at.store((deadline - notice_room(left)).time_since_epoch().count(), std::memory_order_relaxed);
  }
  s.stopping = true;
  s.cv.notify_all();
}

void LineWriter::await(std::chrono::steady_clock::time_point deadline) {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  const bool ended = s.cv.wait_until(lk, deadline, [&] { return s.ended; });
  lk.unlock();
  if (ended)
    thread_.join();
  else
    thread_.detach();  // it shares the state, and ends once its write returns
}

std::size_t LineWriter::dropped() const {
  std::lock_guard lk(s_->mu);
  return s_->dropped;
}

void LineWriter::run(const std::shared_ptr<State>& sp) {
  auto& s = *sp;
  const auto giving_up = [&] {
    const auto at = s.give_up_at.load(std::memory_order_relaxed);
    return at != std::numeric_limits<SteadyTime::rep>::max() &&
           std::chrono::steady_clock::now().time_since_epoch().count() >= at;
  };
  std::unique_lock lk(s.mu);
  while (true) {
    s.cv.wait(lk, [&] { return s.stopping || !s.queue.empty(); });
    if (s.queue.empty() && s.stopping) {
      // The last line tells what was dropped after the last one written.
      const std::size_t count = std::exchange(s.untold, 0);
      const SysTime since = s.untold_since;
      lk.unlock();
      s.tell(count, since);
      lk.lock();
      s.ended = true;
      s.cv.notify_all();
      return;
    }
    std::deque<State::Entry> batch;
    batch.swap(s.queue);
    lk.unlock();
    std::size_t written = 0;
    std::size_t i = 0;
    for (; i < batch.size() && !giving_up(); ++i) {
      auto& e = batch[i];
      s.tell(e.dropped_before, e.dropped_since);
      s.sink(e.line);
      written += e.line.size();
      std::string().swap(e.line);
    }
    lk.lock();
    // Lines count until written: a sink that is stuck holds its batch.
    s.bytes -= written;
    if (i < batch.size()) {
      // The release's time is up: the lines left, those dropped among them
      // and after them, are told in one last line.
      std::size_t count = s.untold, given_up = 0;
      const SysTime since = batch[i].dropped_before > 0 ? batch[i].dropped_since : batch[i].pushed;
      const auto give_up = [&](const State::Entry& e) {
        ++given_up;
        count += 1 + e.dropped_before;
      };
      std::for_each(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end(), give_up);
      std::for_each(s.queue.begin(), s.queue.end(), give_up);
      s.dropped += given_up;
      s.untold = 0;
      s.bytes = 0;
      std::deque<State::Entry> queued;
      queued.swap(s.queue);
      lk.unlock();
      // Told first: freeing what was given up takes time the release may not have.
      s.tell(count, since);
      batch.clear();
      queued.clear();
      lk.lock();
      s.ended = true;
      s.cv.notify_all();
      return;
    }
  }
}

// ---- Daily file -----------------------------------------------------------------

std::string daily_file_name(std::string_view prefix, std::string_view suffix,
                            std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     suffix);
}

std::expected<std::unique_ptr<DailyFileWriter>, std::string> DailyFileWriter::create(
    std::filesystem::path dir, std::string prefix, std::string suffix, std::size_t max_files,
    Clock clock) {
  std::unique_ptr<DailyFileWriter> w(new DailyFileWriter());
  w->dir_ = std::move(dir);
  w->prefix_ = std::move(prefix);
  w->suffix_ = std::move(suffix);
  w->max_files_ = max_files;
  w->clock_ = std::move(clock);
  std::string err;
  if (!w->open(daily_file_name(w->prefix_, w->suffix_, w->clock_()), &err)) return std::unexpected(err);
  return w;
}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) close(fd_);
}

bool DailyFileWriter::open(const std::string& name, std::string* error) {
  auto path = dir_ / name;
  // Owner-only, and never through a symlink planted where the file belongs.
  auto fd = platform::open_private_file(path, O_WRONLY | O_APPEND);
  if (!fd) {
    if (error) *error = fmt::format("{}: {} (os error {})", path.string(), std::strerror(fd.error()), fd.error());
    return false;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = *fd;
  current_name_ = name;
  return true;
}

void DailyFileWriter::prune() {
  if (max_files_ == 0) return;
  std::error_code ec;
  std::vector<std::pair<std::int64_t, std::filesystem::path>> files;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    stderr_line(fmt::format("Log writer: can't list {}: {}", dir_.string(), ec.message()));
    return;
  }
  for (auto& e : it) {
    std::error_code fec;
    if (!e.is_regular_file(fec)) continue;
    auto name = e.path().filename().string();
    if (!name.starts_with(prefix_) || !name.ends_with(suffix_)) continue;
    files.emplace_back(created_ns(e.path()), e.path());
  }
  if (files.size() < max_files_) return;
  std::sort(files.begin(), files.end());
  std::size_t excess = files.size() - (max_files_ - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rec;
    if (!std::filesystem::remove(files[i].second, rec) || rec)
      stderr_line(fmt::format("Log writer: can't remove {}: {}", files[i].second.string(),
                              rec ? rec.message() : "not removed"));
  }
}

void DailyFileWriter::write(std::string_view line) {
  auto name = daily_file_name(prefix_, suffix_, clock_());
  if (name != current_name_) {
    prune();
    std::string err;
    if (!open(name, &err)) stderr_line("Log writer: " + err);
  }
  if (fd_ >= 0) (void)platform::write_all(fd_, line);  // else, or on an error, the line is lost
}

// ---- Formatting ---------------------------------------------------------------------

namespace {

// Format controls written as escapes beside the C0 and C1 controls: the line
// and paragraph separators break lines, and the bidirectional marks,
// embeddings, overrides and isolates make a reader see another text than
// the line holds.
bool is_escaped_format_control(char32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escape_controls(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  char buf[16];
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII, most of any text, is taken a run at a time.
    const std::size_t plain_end = i + std::min(limit - out.size(), text.size() - i);
    std::size_t plain = i;
    while (plain < plain_end && static_cast<unsigned char>(text[plain]) - 0x20u < 0x5fu) ++plain;
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = util::utf8_sequence_length(text, i);
    std::string_view piece;
    if (len == 0) {
      // Not part of a well-formed sequence: each such byte on its own.
      piece = {buf, fmt::format_to_n(buf, sizeof buf, "\\x{:02x}", c).size};
    } else {
      std::size_t at = i;
      const char32_t cp = util::next_code_point(text, at);
      if (cp == '\n') {
        piece = "\\n";
      } else if (cp == '\r') {
        piece = "\\r";
      } else if (cp == '\t') {
        piece = "\\t";
      } else if (cp < 0x20 || cp == 0x7f) {
        piece = {buf, fmt::format_to_n(buf, sizeof buf, "\\x{:02x}", c).size};
      } else if ((cp >= 0x80 && cp <= 0x9f) || is_escaped_format_control(cp)) {
        // U+0080 to U+009F: NEL breaks lines, CSI starts terminal sequences.
        piece = {buf, fmt::format_to_n(buf, sizeof buf, "\\u{{{:x}}}", static_cast<std::uint32_t>(cp)).size};
      } else {
        piece = text.substr(i, len);
      }
    }
    if (out.size() + piece.size() > limit) break;
    out += piece;
    i += len == 0 ? 1 : len;
  }
  if (i < text.size()) out += fmt::format("… [cut {} bytes]", text.size() - i);
  return out;
}

unsigned current_thread_number() {
  static std::atomic<unsigned> next{1};
  thread_local unsigned id = next.fetch_add(1);
  return id;
}

std::string format_line(const log::Record& r, std::chrono::system_clock::time_point t, bool ansi,
                        std::optional<unsigned> thread_id) {
  std::string level = fmt::format("{:>5}", log::level_name(r.level));
  std::string out;
  if (ansi) {
    out = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m ", timestamp(t), level_colour(r.level), level);
  } else {
    out = fmt::format("{} {} ", timestamp(t), level);
  }
  if (thread_id) out += fmt::format("ThreadId({:02}) ", *thread_id);
  if (ansi) {
    out += "\x1b[2m" + escape_controls(r.target) + ":\x1b[0m ";
  } else {
    out += escape_controls(r.target) + ": ";
  }
  out += escape_controls(r.message, kMaxMessageBytes);
  out += '\n';
  return out;
}

// ---- Set-up -------------------------------------------------------------------------

namespace {

// The log folder's base and its part below it (made owner-only: under the
// shared temporary folder another user could otherwise plant it).
struct LogFolderParts {
  std::filesystem::path base, rel;
  platform::Existing existing;
};
LogFolderParts log_folder_parts() {
  if (auto local = platform::local_app_data_dir())
    return {*local, std::filesystem::path("Norvik") / "Pellam" / "logs", platform::Existing::Tighten};
  return {platform::temp_dir(), std::filesystem::path("Norvik") / "logs", platform::Existing::Refuse};
}

// A writer's own record of the lines it lost, in its layer's form.
DropNotice drop_notice(bool ansi, bool thread_id) {
  return [ansi, thread_id](std::size_t count, std::chrono::system_clock::time_point since) {
    const std::string message =
        fmt::format("{} log record{} dropped since {}", count, count == 1 ? "" : "s", timestamp(since));
    return format_line({log::Level::Warn, log::targets::kProcess, message}, std::chrono::system_clock::now(), ansi,
                       thread_id ? std::optional(current_thread_number()) : std::nullopt);
  };
}

// The program's own console lines share the records' writer, its bound and
// its count of what was dropped: no thread that writes one waits for it.
std::function<void(std::string)> console_lines(const std::shared_ptr<LineWriter>& console) {
  return [console](std::string line) { console->push(std::move(line)); };
}

}  // namespace

LogGuards::~LogGuards() {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownBound;
  for (auto* g : {&console, &file})
    if (g->writer_) g->writer_->stop(deadline);
  for (auto* g : {&console, &file})
    if (g->writer_) std::exchange(g->writer_, nullptr)->await(deadline);
}

std::filesystem::path log_folder() {
  auto parts = log_folder_parts();
  return parts.base / parts.rel;
}

LogGuards init_logging() {
  if (!platform::local_app_data_dir()) stderr_line("Warning: Could not find local data dir, using temp");
  const std::filesystem::path dir = log_folder();
  const auto parts = log_folder_parts();
  auto made = platform::create_private_dirs(parts.base, parts.rel, parts.existing);
  if (!made) stderr_line("Warning: Failed to create log directory: " + made.error().message);

  auto filter = std::make_shared<const Filter>(Filter::from_env());

  // Standard output written directly, never through stdio: the exit
  // flushes stdout under its lock, which a write blocked on a console no
  // one reads would otherwise hold for good.
  auto console = std::make_shared<LineWriter>(
      [](const std::string& line) { (void)platform::write_all(STDOUT_FILENO, line); }, kQueueCapacity, kQueueBytes,
      drop_notice(true, false));

  // A folder refused for its owner or kind is not written into at all.
  auto file = !made && made.error().code == 0
                  ? std::expected<std::unique_ptr<DailyFileWriter>, std::string>(std::unexpect, made.error().message)
                  : DailyFileWriter::create(dir, "pellam", "log", kMaxLogFiles);
  if (!file) {
    stderr_line("Warning: File logging unavailable: " + file.error());
    log::set_dispatcher(log::Dispatcher{
        [filter](log::Level l, std::string_view t) { return filter->enabled(l, t); },
        [console](const log::Record& r) {
          console->push(format_line(r, std::chrono::system_clock::now(), true, std::nullopt));
        },
        console_lines(console)});
    return LogGuards{WorkerGuard(console), WorkerGuard()};
  }

  std::shared_ptr<DailyFileWriter> file_writer(std::move(*file));
  auto file_lines = std::make_shared<LineWriter>([file_writer](const std::string& line) { file_writer->write(line); },
                                                 kQueueCapacity, kQueueBytes, drop_notice(false, true));
  log::set_dispatcher(log::Dispatcher{
      [filter](log::Level l, std::string_view t) { return filter->enabled(l, t); },
      [console, file_lines](const log::Record& r) {
        auto now = std::chrono::system_clock::now();
        console->push(format_line(r, now, true, std::nullopt));
        file_lines->push(format_line(r, now, false, current_thread_number()));
      },
      console_lines(console)});
  log::info(log::targets::kProcess, "Logging initialised — mode: dev, dir: {}", dir.string());
  return LogGuards{WorkerGuard(console), WorkerGuard(file_lines)};
}

}  // namespace pellam::log_output
