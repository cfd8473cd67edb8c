#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "log/targets.hpp"
#include "log_output/log_output.hpp"
#include "support/child_test.hpp"
#include "support/event.hpp"
#include "support/files.hpp"
#include "support/stalling_share.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8_cases.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using namespace pellam::log_output;
using pellam::log::Level;

namespace {

using pellam::test_support::Event;
using pellam::test_support::read_file;

struct TempDir : pellam::test_support::TempDir {
  TempDir() : pellam::test_support::TempDir("pellam-logging") {}
};

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min);
}

}  // namespace

TEST(LogFilter, DirectivesDecideByMostSpecificTarget) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool pass;
  } cases[] = {
      {kDefaultFilter.data(), Level::Info, "pellam", true},
      {kDefaultFilter.data(), Level::Debug, "pellam", false},
      {kDefaultFilter.data(), Level::Info, "desktop_lib::sync", false},
      {kDefaultFilter.data(), Level::Warn, "desktop_lib::sync", true},
      {kDefaultFilter.data(), Level::Info, "grpc::client", false},
      {kDefaultFilter.data(), Level::Warn, "mdns_sd::service_daemon", false},
      {kDefaultFilter.data(), Level::Error, "mdns_sd::service_daemon", true},
      {kDefaultFilter.data(), Level::Warn, "mdns_sd::browse", true},
      {"debug", Level::Debug, "desktop_lib::sync", true},
      {"debug", Level::Trace, "desktop_lib::sync", false},
      {"warn,desktop_lib::sync=trace", Level::Trace, "desktop_lib::sync::upload", true},
      {"warn,desktop_lib::sync=trace", Level::Info, "desktop_lib::syncx", false},  // a path, not a prefix
      {"desktop_lib::sync=trace,warn", Level::Info, "other", false},            // order does not matter
      {"desktop_lib", Level::Trace, "desktop_lib::x", true},                     // bare target: everything
      {"desktop_lib=info", Level::Error, "other", false},                       // no general level: off
      {"info,pellam=off", Level::Error, "pellam", false},
      {"INFO", Level::Info, "x", true},
  };
  for (auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.pass) << c.filter << " " << c.target;
  }
  for (const char* bad : {"", " , ", "x=loud", "a b=info", "=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

// Every module's target, as the modules use it: the default filter drops its
// INFO and keeps its WARN, and keeps the process entry's INFO.
TEST(LogFilter, DefaultQuietsEveryModuleButTheProcessEntry) {
  const Filter f = Filter::default_filter();
  for (std::string_view t : pellam::log::targets::kQuietByDefault) {
    EXPECT_FALSE(f.enabled(Level::Info, t)) << t;
    EXPECT_TRUE(f.enabled(Level::Warn, t)) << t;
  }
  EXPECT_TRUE(f.enabled(Level::Info, pellam::log::targets::kProcess));
  EXPECT_FALSE(f.enabled(Level::Debug, pellam::log::targets::kProcess));
}

TEST(LogFilter, VariableReplacesTheDefaultOnlyWhenValid) {
  setenv(kFilterVariable, "debug", 1);
  EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, "desktop_lib::x"));
  setenv(kFilterVariable, "not a filter!", 1);
  EXPECT_FALSE(Filter::from_env().enabled(Level::Info, "desktop_lib::x"));
  EXPECT_TRUE(Filter::from_env().enabled(Level::Info, "pellam"));
  unsetenv(kFilterVariable);
}

// A writer whose output is stuck keeps at most its capacity and drops the
// rest without blocking the writing thread.
TEST(LogLineWriter, DropsNewLinesWhenFullAndKeepsOrder) {
  std::latch release(1);
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> first{true};
  Event holding;
  LineWriter w(
      [&](const std::string& l) {
        if (first.exchange(false)) {
          holding.set();
          release.wait();
        }
        std::lock_guard lk(mu);
        got.push_back(l);
      },
      4);
  ASSERT_TRUE(w.push("0"));
  // The thread has taken "0" off the queue and blocks on it.
  ASSERT_TRUE(holding.wait());
  auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (int i = 1; i <= 10; ++i) accepted += w.push(std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(w.dropped(), 6u);
  release.count_down();
  w.shutdown(60s);  // joined once it has written the rest, however late
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_FALSE(w.push("late"));
}

// The byte bound counts the lines the writer has taken and not yet
// written: a stuck sink holds no more than it.
TEST(LogLineWriter, DropsLinesPastTheByteBound) {
  std::latch release(1);
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> first{true};
  Event holding;
  LineWriter w(
      [&](const std::string& l) {
        if (first.exchange(false)) {
          holding.set();
          release.wait();
        }
        std::lock_guard lk(mu);
        got.push_back(l);
      },
      1000, 10);
  ASSERT_TRUE(w.push("0"));
  ASSERT_TRUE(holding.wait());
  std::vector<bool> accepted;
  for (const char* l : {"aaaa", "bbbb", "ccc", "d", "e", "much longer than the bound"}) accepted.push_back(w.push(l));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, true, false, false}));
  EXPECT_EQ(w.dropped(), 3u);
  release.count_down();
  w.shutdown(60s);  // joined once it has written the rest, however late
  EXPECT_EQ(got, (std::vector<std::string>{"0", "aaaa", "bbbb", "d"}));
}

// A sink that never returns holds up the writer's release no longer than
// the bound; the thread, left alone, gives up what it did not write in
// time once the sink returns, and tells it.
TEST(LogLineWriter, ReleaseIsNotHeldByASinkThatNeverReturns) {
  auto release = std::make_shared<std::latch>(1);
  auto written = std::make_shared<std::atomic<int>>(0);
  auto told = std::make_shared<std::atomic<std::size_t>>(0);
  auto holding = std::make_shared<Event>();
  auto done = std::make_shared<Event>();
  {
    LineWriter w(
        [release, written, holding, done](const std::string& l) {
          if (l == "a") {
            holding->set();
            release->wait();
          }
          if (++*written == 2) done->set();
        },
        4, kQueueBytes, [told](std::size_t n, auto) {
          told->store(n);
          return std::string("told");
        });
    ASSERT_TRUE(w.push("a"));
    ASSERT_TRUE(w.push("b"));
    // The sink holds "a" when the release begins: a writer that woke only
    // after the bound would give up "a" as well.
    ASSERT_TRUE(holding->wait());
    w.shutdown(100ms);
    EXPECT_FALSE(w.push("late"));
  }
  EXPECT_EQ(written->load(), 0);
  release->count_down();
  done->wait();
  EXPECT_EQ(written->load(), 2);  // "a", then the line that tells of "b" and "late"
  EXPECT_EQ(told->load(), 2u);
}

namespace {

// What a writer whose notice writes "told N" wrote, as numbered lines and
// notices: every line lost is in the count of the notice at its place (just
// before the next line written, or at the end), and a notice follows a loss
// only. `since` is when each notice says its loss began.
struct Told : std::enable_shared_from_this<Told> {
  std::mutex mu;
  std::condition_variable grew;
  std::vector<std::string> lines;
  std::vector<std::chrono::system_clock::time_point> since;

  // Both hold the record: a writer left alone may outlive its test's scope.
  DropNotice notice() {
    return [self = shared_from_this()](std::size_t n, std::chrono::system_clock::time_point t) {
      std::lock_guard lk(self->mu);
      self->since.push_back(t);
      return "told " + std::to_string(n);
    };
  }
  LineWriter::Sink sink(std::function<void(const std::string&)> before = {}) {
    return [self = shared_from_this(), before](const std::string& l) {
      if (before) before(l);
      self->add(l);
    };
  }
  void add(const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
    grew.notify_all();
  }
  // Until the sink has written `n` lines, bounded far past a loaded machine.
  bool wait_for_lines(std::size_t n) {
    std::unique_lock lk(mu);
    return grew.wait_for(lk, 60s, [&] { return lines.size() >= n; });
  }
};

// Lines "0" to "total - 1" pushed, the notices' counts match the gaps.
void expect_each_loss_told(const std::vector<std::string>& lines, std::size_t total) {
  long last = -1;
  std::size_t told = 0;
  bool notice_before = false;
  for (const auto& l : lines) {
    if (l.starts_with("told ")) {
      EXPECT_FALSE(notice_before) << "two notices in a row";
      told = std::stoul(l.substr(5));
      EXPECT_GT(told, 0u);
      notice_before = true;
      continue;
    }
    const long n = std::stol(l);
    EXPECT_EQ(n, last + 1 + static_cast<long>(notice_before ? told : 0)) << "after line " << last;
    last = n;
    notice_before = false;
  }
  EXPECT_EQ(static_cast<std::size_t>(last + 1 + static_cast<long>(notice_before ? told : 0)), total)
      << "the loss at the end, after line " << last;
}

}  // namespace

// Dropped lines are told before the next line written, and those dropped
// after the last one at the end; each notice says when its loss began.
TEST(LogLineWriter, DroppedLinesAreToldWhereTheyWereLost) {
  auto release = std::make_shared<std::latch>(1);
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto holding = std::make_shared<Event>();
  auto told = std::make_shared<Told>();
  std::chrono::system_clock::time_point before_drops, after_drops;
  {
    LineWriter w(told->sink([release, first, holding](const std::string&) {
      if (first->exchange(false)) {
        holding->set();
        release->wait();
      }
    }),
                 4, 64, told->notice());
    ASSERT_TRUE(w.push("0"));
    ASSERT_TRUE(holding->wait());
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(w.push(std::to_string(i)));
    before_drops = std::chrono::system_clock::now();
    for (int i = 5; i <= 10; ++i) EXPECT_FALSE(w.push(std::to_string(i)));  // the queue is full
    after_drops = std::chrono::system_clock::now();
    release->count_down();
    ASSERT_TRUE(told->wait_for_lines(5));  // the queue is empty again
    ASSERT_TRUE(w.push("11"));
    EXPECT_FALSE(w.push(std::string(100, 'x')));  // past the byte bound
    EXPECT_FALSE(w.push(std::string(100, 'y')));
    w.shutdown(60s);
    EXPECT_EQ(w.dropped(), 8u);
  }
  std::lock_guard lk(told->mu);
  EXPECT_EQ(told->lines, (std::vector<std::string>{"0", "1", "2", "3", "4", "told 6", "11", "told 2"}));
  ASSERT_EQ(told->since.size(), 2u);
  EXPECT_GE(told->since[0], before_drops);
  EXPECT_LE(told->since[0], after_drops);
  EXPECT_GE(told->since[1], after_drops);
}

// A release whose bound ends before a slow sink has written the queue
// gives up the rest and tells it in its last line, together with the
// lines dropped before it; the release keeps its bound.
TEST(LogLineWriter, AReleaseTellsWhatItGaveUp) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::size_t too_long_every;  // each such line is past the byte bound
  } cases[] = {
      {"everything queued", 100000, 0},
      // More than the writes before the bound take (2 s at least), the rest refused.
      {"past the line bound", 1000, 0},
      {"lines dropped among those queued", 100000, 7},
  };
  constexpr std::size_t kLines = 3000;  // 6 s of writes, beyond the bound
  constexpr std::size_t kBytes = 64 << 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto told = std::make_shared<Told>();
    auto gate = std::make_shared<std::latch>(1);
    auto holding = std::make_shared<Event>();
    const auto start = std::chrono::system_clock::now();
    std::chrono::steady_clock::duration took{};
    std::size_t dropped = 0;
    {
      // A share that takes its time over each write; the first one waits
      // until everything is pushed.
      LineWriter w(told->sink([gate, holding](const std::string& l) {
        if (l == "0") {
          holding->set();
          gate->wait();
        }
        std::this_thread::sleep_for(2ms);
      }),
                   c.capacity, kBytes, told->notice());
      // The writer holds the first line before the others come: a writer
      // that woke late would find the queue full and take all of it at
      // once, making room for the last lines, and none would be refused
      // after them.
      ASSERT_TRUE(w.push("0"));
      ASSERT_TRUE(holding->wait());
      for (std::size_t i = 1; i < kLines; ++i) {
        std::string line = std::to_string(i);
        if (c.too_long_every && i % c.too_long_every == c.too_long_every - 1) line.resize(kBytes + 1, 'x');
        w.push(std::move(line));
      }
      gate->count_down();
      const auto released = std::chrono::steady_clock::now();
      w.shutdown(2s);
      took = std::chrono::steady_clock::now() - released;
      {
        // A writer that the machine kept from running past the bound is
        // left alone and writes its last line later: once it has, every
        // line is written or dropped, and the last one is a notice.
        std::unique_lock lk(told->mu);
        told->grew.wait_for(lk, 60s, [&] {
          return !told->lines.empty() && told->lines.back().starts_with("told ") &&
                 w.dropped() + told->lines.size() - told->since.size() == kLines;
        });
      }
      dropped = w.dropped();
    }
    EXPECT_LT(took, 30s);  // the bound, with room for a loaded machine
    std::lock_guard lk(told->mu);
    ASSERT_FALSE(told->lines.empty());
    EXPECT_TRUE(told->lines.back().starts_with("told ")) << told->lines.back();
    EXPECT_EQ(dropped + told->lines.size() - told->since.size(), kLines);
    expect_each_loss_told(told->lines, kLines);
    for (auto t : told->since) EXPECT_GE(t, start);
    EXPECT_TRUE(std::is_sorted(told->since.begin(), told->since.end()));
  }
}

// The console a pipe that no one reads: 2,000 records of 1 MiB (in a
// process of their own, whose console writer stays stuck) take a bounded
// amount of memory, where they once took 2 GiB, and releasing the writers
// at the exit is not held up by the stuck one.
TEST(LogLineWriter, DISABLED_ChildLogsIntoAPipeNoOneReads) {
  const auto peak = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) << 10;
    return 0ul;
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // the read end stays open, unread
  const int report = ::dup(1);
  std::fflush(stdout);
  ::dup2(fds[1], 1);
  {
    LogGuards guards = init_logging();
    const std::string big(1 << 20, 'x');
    const std::size_t before = peak();
    for (int i = 0; i < 2000; ++i) pellam::log::write(Level::Error, pellam::log::targets::kLib, big);
    const std::string out = "\nbefore " + std::to_string(before) + "\npeak " + std::to_string(peak()) + "\n";
    (void)!::write(report, out.data(), out.size());
  }  // released as at the program's exit, the console still stuck
  const std::string out = "\nreleased 1\n";
  (void)!::write(report, out.data(), out.size());
  std::_Exit(0);
}

TEST(LogLineWriter, AConsoleNoOneReadsHoldsBoundedMemory) {
  TempDir t;
  setenv("XDG_DATA_HOME", t.path.c_str(), 1);
  unsetenv(kFilterVariable);
  const auto child = pellam::test_support::run_child_test("LogLineWriter.DISABLED_ChildLogsIntoAPipeNoOneReads", nullptr);
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.out;
  const auto before = pellam::test_support::reported(child.out, "before");
  const auto peak = pellam::test_support::reported(child.out, "peak");
  ASSERT_TRUE(before && peak) << child.out;
  EXPECT_TRUE(pellam::test_support::reported(child.out, "released")) << child.out;
  const std::size_t growth = *peak - *before;
  RecordProperty("peak_growth_mib", std::to_string(growth >> 20));
  // Both queues' bounds and the records in making, with room for a
  // sanitizer's own keeping of freed memory.
  EXPECT_LT(growth, std::size_t{640} << 20);
}

namespace {

constexpr int kBurst = 100000;

// What the day's files in `dir` hold of a burst: its records ("burst N")
// in order, with every lost one counted by the notice at its place.
void expect_burst_told(const fs::path& dir, std::size_t record_bytes, bool expect_a_loss) {
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  static const std::regex notice(R"(^(\S+)  WARN ThreadId\(\d+\) pellam: (\d+) log records? dropped since (\S+)$)");
  constexpr std::string_view kRecord = " desktop_lib: burst ";
  long last = -1, written = 0, told = 0;
  long pending = 0;  // the count of a notice not yet followed by a record
  for (const auto& f : files) {
    std::istringstream in(read_file(f));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      const auto at = line.find(kRecord);
      if (at == std::string::npos && std::regex_match(line, m, notice)) {
        EXPECT_EQ(pending, 0) << "two notices in a row: " << line;
        EXPECT_LE(m[3].str(), m[1].str()) << "a loss told before it began: " << line;
        pending = std::stol(m[2].str());
        EXPECT_GT(pending, 0) << line;
        told += pending;
      } else if (at != std::string::npos) {
        const long n = std::stol(line.substr(at + kRecord.size(), 6));
        ASSERT_EQ(line.size() - at - kRecord.size() + "burst "sv.size(), record_bytes) << "burst " << n << " not whole";
        ASSERT_EQ(n, last + 1 + pending) << "after burst " << last << ": " << line;
        last = n;
        pending = 0;
        ++written;
      } else {
        EXPECT_NE(line.find("Logging initialised"), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(last + 1 + pending, kBurst) << "the loss at the end, after burst " << last;
  EXPECT_EQ(written + told, kBurst);
  if (expect_a_loss) {
    EXPECT_GT(told, 0);
  }
  ::testing::Test::RecordProperty("written", std::to_string(written));
}

// Runs the burst below in a process of its own, the log folder under
// `data`; how long the release took.
std::chrono::milliseconds run_burst(const fs::path& data, const char* console, std::size_t record_bytes) {
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("PELLAM_TEST_CONSOLE", console, 1);
  setenv("PELLAM_TEST_RECORD_BYTES", std::to_string(record_bytes).c_str(), 1);
  unsetenv(kFilterVariable);
  const auto child = pellam::test_support::run_child_test("LogBurst.DISABLED_Child", nullptr);
  unsetenv("PELLAM_TEST_CONSOLE");
  unsetenv("PELLAM_TEST_RECORD_BYTES");
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.out;
  const auto took = pellam::test_support::reported(child.out, "released_ms");
  EXPECT_TRUE(took) << child.out;
  return std::chrono::milliseconds(took.value_or(0));
}

}  // namespace

// The child of the cases below: 100,000 records of a given size in a burst,
// standard output /dev/null or a pipe no one reads, then the writers'
// release as at the program's exit.
TEST(LogBurst, DISABLED_Child) {
  const std::string console = std::getenv("PELLAM_TEST_CONSOLE");
  const std::size_t bytes = std::stoul(std::getenv("PELLAM_TEST_RECORD_BYTES"));
  const int report = ::dup(1);
  std::fflush(stdout);
  if (console == "pipe") {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // the read end stays open, unread
    ::dup2(fds[1], 1);
  } else {
    const int null = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    ::dup2(null, 1);
  }
  const std::string padding(bytes - std::string_view("burst 000000 ").size(), 'x');
  std::chrono::steady_clock::time_point released;
  {
    LogGuards guards = init_logging();
    for (int i = 0; i < kBurst; ++i) pellam::log::error(pellam::log::targets::kLib, "burst {:06} {}", i, padding);
    released = std::chrono::steady_clock::now();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
  const std::string out = "\nreleased_ms " + std::to_string(took.count()) + "\n";
  (void)!::write(report, out.data(), out.size());
  std::_Exit(0);
}

// Records a burst leaves out of the day's file are told there, whatever
// its console does with them. With the log folder on a share whose every
// write takes 2 ms, the release ends at its bound and tells the records it
// gave up: records of 200 bytes all fit in the queue; of 1 KiB they pass its
// byte bound during the burst as well.
struct BurstCase {
  const char* name;
  const char* console;
  std::size_t record_bytes;
  bool slow_share;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class LogBurstTold : public ::testing::TestWithParam<BurstCase> {};

TEST_P(LogBurstTold, InTheDailyFile) {
  const BurstCase& c = GetParam();
  TempDir t;
  std::optional<pellam::test_support::StallingShare> share;
  fs::path data = t.path;
  if (c.slow_share) {
    share.emplace(t.path, "/Norvik/Pellam/logs", pellam::test_support::StallingShare::Options{.stalled = false, .write_ms = 2ms});
    if (share->skipped()) GTEST_SKIP() << share->why_not();
    ASSERT_TRUE(share->up()) << share->why_not();
    data = share->mount();
  }
  const auto took = run_burst(data, c.console, c.record_bytes);
  EXPECT_LT(took, kShutdownBound + 30s);  // the bound, with room for a loaded machine
  expect_burst_told(data / "Norvik" / "Pellam" / "logs", c.record_bytes, c.slow_share);
}

INSTANTIATE_TEST_SUITE_P(LogBurst, LogBurstTold,
                         ::testing::Values(BurstCase{"ConsoleDevNull", "null", 1024, false},
                                           BurstCase{"ConsoleAPipeNoOneReads", "pipe", 1024, false},
                                           BurstCase{"SlowShare200Bytes", "null", 200, true},
                                           BurstCase{"SlowShare1KiB", "null", 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogDailyFile, NamesByUtcDate) {
  EXPECT_EQ(daily_file_name("pellam", "log", utc(2026, 1, 5, 23, 59)), "pellam.2026-01-05.log");
  EXPECT_EQ(daily_file_name("pellam", "log", utc(2026, 12, 31) + 24h), "pellam.2027-01-01.log");
}

// Two writers on one day append to one file; the first line after midnight
// UTC opens the next day's file.
TEST(LogDailyFile, AppendsThenChangesFileAtMidnight) {
  TempDir t;
  auto now = std::make_shared<std::chrono::system_clock::time_point>(utc(2026, 3, 1, 23, 58));
  auto clock = [now] { return *now; };
  {
    auto w = DailyFileWriter::create(t.path, "pellam", "log", 7, clock);
    ASSERT_TRUE(w) << w.error();
    (*w)->write("one\n");
  }
  auto w = DailyFileWriter::create(t.path, "pellam", "log", 7, clock);
  ASSERT_TRUE(w);
  (*w)->write("two\n");
  *now = utc(2026, 3, 2, 0, 0);
  (*w)->write("three\n");
  EXPECT_EQ(read_file(t.path / "pellam.2026-03-01.log"), "one\ntwo\n");
  EXPECT_EQ(read_file(t.path / "pellam.2026-03-02.log"), "three\n");
}

// With more than seven files, the day change removes the oldest so seven
// remain with the new one; other files are left alone; start-up prunes nothing.
TEST(LogDailyFile, KeepsSevenNewestAtRotation) {
  TempDir t;
  for (int d = 1; d <= 9; ++d) {
    std::ofstream(t.path / daily_file_name("pellam", "log", utc(2026, 4, d))) << d;
    std::this_thread::sleep_for(15ms);  // distinct creation times
  }
  std::ofstream(t.path / "other.txt") << "keep";
  auto now = std::make_shared<std::chrono::system_clock::time_point>(utc(2026, 4, 9, 12));
  auto w = DailyFileWriter::create(t.path, "pellam", "log", 7, [now] { return *now; });
  ASSERT_TRUE(w);
  (*w)->write("same day\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 10);
  *now = utc(2026, 4, 10, 0, 1);
  (*w)->write("new day\n");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(t.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.txt", "pellam.2026-04-04.log", "pellam.2026-04-05.log",
                                             "pellam.2026-04-06.log", "pellam.2026-04-07.log",
                                             "pellam.2026-04-08.log", "pellam.2026-04-09.log",
                                             "pellam.2026-04-10.log"}));
}

// Log lines hold patient names: files 0600 under a umask of 022, an older
// 0644 file is tightened, and a symlink planted in a file's place is refused.
TEST(LogDailyFile, FilesArePrivateAndPlantedLinksAreNotFollowed) {
  TempDir t;
  const mode_t old_mask = ::umask(022);
  auto at = utc(2026, 5, 6, 12);
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  {
    auto w = DailyFileWriter::create(t.path, "pellam", "log", 7, [at] { return at; });
    ASSERT_TRUE(w);
    EXPECT_EQ(fs::status((*w)->current_path()).permissions() & fs::perms::all, owner_rw);
    ::chmod((*w)->current_path().c_str(), 0644);
  }
  auto again = DailyFileWriter::create(t.path, "pellam", "log", 7, [at] { return at; });
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::status((*again)->current_path()).permissions() & fs::perms::all, owner_rw);

  std::ofstream(t.path / "victim") << "keep";
  fs::create_symlink(t.path / "victim", t.path / "pellam.2026-05-07.log");
  auto planted = DailyFileWriter::create(t.path, "pellam", "log", 7, [] { return utc(2026, 5, 7, 1); });
  EXPECT_FALSE(planted);
  EXPECT_EQ(read_file(t.path / "victim"), "keep");
  ::umask(old_mask);
}

TEST(LogDailyFile, CreateFailsForAMissingFolder) {
  TempDir t;
  auto w = DailyFileWriter::create(t.path / "missing", "pellam", "log", 7);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("No such file or directory"), std::string::npos);
}

TEST(LogFormat, ConsoleHasColoursAndFileHasThreadId) {
  pellam::log::Record r{Level::Warn, "desktop_lib::sync", "⚠️ Skipping duplicate files: a"};
  auto t = utc(2026, 5, 6, 7, 8) + 9s + 123456us;
  EXPECT_EQ(format_line(r, t, false, 3u),
            "2026-05-06T07:08:09.123456Z  WARN ThreadId(03) desktop_lib::sync: ⚠️ Skipping duplicate files: a\n");
  auto console = format_line(r, t, true, std::nullopt);
  EXPECT_NE(console.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << console;
  EXPECT_EQ(console.find("ThreadId"), std::string::npos);
  EXPECT_TRUE(console.ends_with("⚠️ Skipping duplicate files: a\n"));
}

// Record texts and how they are written: control characters and the
// format controls that break lines or reorder what a reader sees as
// escapes, every byte outside a well-formed UTF-8 sequence as \xHH.
struct Escape {
  std::string_view message, written;
};
const Escape kEscapes[] = {
    {"plain ⚠️ text, C:\\path", "plain ⚠️ text, C:\\path"},
    {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
    {"bell\x07 nul\0 esc\x1b[31m del\x7f"sv, "bell\\x07 nul\\x00 esc\\x1b[31m del\\x7f"},
    {"nel\xc2\x85 csi\xc2\x9b" "31m nbsp\xc2\xa0", "nel\\u{85} csi\\u{9b}31m nbsp\xc2\xa0"},
    {"ls\xe2\x80\xa8ps\xe2\x80\xa9 dash\xe2\x80\x94", "ls\\u{2028}ps\\u{2029} dash\xe2\x80\x94"},
    {"cut at the end \xc2", "cut at the end \\xc2"},
    // Lone C1 bytes, as an 8-bit terminal reads them (CSI, NEL).
    {"csi\x9b" "31m nel\x85" "x", "csi\\x9b31m nel\\x85x"},
    {"overlong CSI \xc0\x9b" "31m", "overlong CSI \\xc0\\x9b31m"},
    {"overlong slash \xe0\x80\xaf", "overlong slash \\xe0\\x80\\xaf"},
    {"surrogate \xed\xa0\x80 pair \xed\xa0\xbd\xed\xb8\x80", "surrogate \\xed\\xa0\\x80 pair \\xed\\xa0\\xbd\\xed\\xb8\\x80"},
    {"bom \xff\xfe", "bom \\xff\\xfe"},
    {"above U+10FFFF \xf4\x90\x80\x80, lead F5 \xf5\x80", "above U+10FFFF \\xf4\\x90\\x80\\x80, lead F5 \\xf5\\x80"},
    {"cut before a whole one \xe2\x82\xe2\x82\xac", "cut before a whole one \\xe2\\x82€"},
    // Bidirectional controls: "txt.exe" shown as "exe.txt" and the like.
    {"\xe2\x80\xaaLRE \xe2\x80\xabRLE \xe2\x80\xacPDF \xe2\x80\xadLRO \xe2\x80\xaeRLO",
     "\\u{202a}LRE \\u{202b}RLE \\u{202c}PDF \\u{202d}LRO \\u{202e}RLO"},
    {"\xe2\x81\xa6LRI \xe2\x81\xa7RLI \xe2\x81\xa8" "FSI \xe2\x81\xa9PDI", "\\u{2066}LRI \\u{2067}RLI \\u{2068}FSI \\u{2069}PDI"},
    {"\xe2\x80\x8eLRM \xe2\x80\x8fRLM \xd8\x9c" "ALM", "\\u{200e}LRM \\u{200f}RLM \\u{61c}ALM"},
    // Their neighbours are text: joiners in emoji, a narrow space, U+2070.
    {"\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xb0 \xf4\x8f\xbf\xbf", "\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xb0 \xf4\x8f\xbf\xbf"},
};

TEST(LogFormat, ControlCharactersAreEscapedSoARecordIsOneLine) {
  const auto t = utc(2026, 5, 6, 7, 8);
  for (const auto& c : kEscapes) {
    pellam::log::Record r{Level::Error, "desktop_lib::sync", c.message};
    EXPECT_EQ(format_line(r, t, false, 3u), "2026-05-06T07:08:00.000000Z ERROR ThreadId(03) desktop_lib::sync: " +
                                                std::string(c.written) + "\n");
    EXPECT_TRUE(format_line(r, t, true, std::nullopt).ends_with(" " + std::string(c.written) + "\n"));
  }
  // Whatever the bytes, what is written is UTF-8.
  for (const auto& c : pellam::test_support::kUtf8EdgeCases) {
    const std::string written = escape_controls(c.bytes);
    EXPECT_TRUE(pellam::util::is_valid_utf8(written)) << c.label;
  }
}

// Runs `body` with standard output a new file at `path`, then puts it back.
static void with_stdout_to(const fs::path& path, const std::function<void()>& body) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(saved, 0);
  ::dup2(out, 1);
  ::close(out);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
}

// The same texts through the program's set-up, to standard output and the
// day's file: each one line, as in the table.
TEST(LogFormat, EachLayerWritesTheEscapedTexts) {
  TempDir t;
  setenv("XDG_DATA_HOME", t.path.c_str(), 1);
  unsetenv(kFilterVariable);
  const fs::path console = t.path / "stdout";
  with_stdout_to(console, [] {
    auto guards = init_logging();
    for (const auto& c : kEscapes) pellam::log::error(pellam::log::targets::kLib, "[{}]", c.message);
    pellam::log::clear_dispatcher();
  });
  std::string file_text;
  for (auto& e : fs::directory_iterator(t.path / "Norvik" / "Pellam" / "logs")) file_text += read_file(e.path());
  for (const auto& [layer, text] : {std::pair{"console", read_file(console)}, std::pair{"file", file_text}}) {
    SCOPED_TRACE(layer);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(kEscapes) + 1) << text;
    EXPECT_TRUE(pellam::util::is_valid_utf8(text));
    for (std::size_t i = 0; i < std::size(kEscapes); ++i) {
      const std::string tail = "[" + std::string(kEscapes[i].written) + "]";
      EXPECT_TRUE(lines[i + 1].ends_with(tail)) << lines[i + 1] << "\n" << tail;
    }
  }
}

// The program's own console lines (a project folder's trace) take the
// console's queue: written as given, in their place among the records, and
// to standard output alone.
TEST(LogFormat, ConsoleLinesGoToTheConsoleInTheirPlaceAndNotToTheFile) {
  TempDir t;
  setenv("XDG_DATA_HOME", t.path.c_str(), 1);
  unsetenv(kFilterVariable);
  const fs::path console = t.path / "stdout";
  with_stdout_to(console, [] {
    {
      auto guards = init_logging();
      pellam::log::error(pellam::log::targets::kLib, "first");
      pellam::log::console_line("[] 2024-05-06 12:53:20.123 UTC\n");
      pellam::log::error(pellam::log::targets::kLib, "last");
      pellam::log::clear_dispatcher();
    }
    // With no logging set up, a console line goes nowhere.
    pellam::log::console_line("unheard\n");
  });
  const std::string text = read_file(console);
  const auto first = text.find(" first\n"), trace = text.find("\n[] 2024-05-06 12:53:20.123 UTC\n"),
             last = text.find(" last\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(trace, std::string::npos) << text;
  ASSERT_NE(last, std::string::npos) << text;
  EXPECT_LT(first, trace);
  EXPECT_LT(trace, last);
  EXPECT_EQ(text.find("unheard"), std::string::npos);
  std::string file_text;
  for (auto& e : fs::directory_iterator(t.path / "Norvik" / "Pellam" / "logs")) file_text += read_file(e.path());
  EXPECT_NE(file_text.find(" last\n"), std::string::npos) << file_text;
  EXPECT_EQ(file_text.find("UTC\n"), std::string::npos) << file_text;
}

// A message past the bound is cut, escapes counted, never inside a
// character, with a marker that says how many of its bytes are left out.
TEST(LogFormat, ALongMessageIsCutWithAMarker) {
  constexpr std::size_t kMax = kMaxMessageBytes;
  struct Case {
    const char* what;
    std::string message;
    std::string written;
  } cases[] = {
      {"at the bound", std::string(kMax, 'a'), std::string(kMax, 'a')},
      {"one byte past", std::string(kMax + 1, 'a'), std::string(kMax, 'a') + "… [cut 1 bytes]"},
      {"1 MiB", std::string(1 << 20, 'a'), std::string(kMax, 'a') + "… [cut " + std::to_string((1 << 20) - kMax) + " bytes]"},
      {"escapes count", std::string(kMax, '\x01'),
       [] {
         std::string w;
         for (std::size_t i = 0; i < kMax / 4; ++i) w += "\\x01";
         return w + "… [cut " + std::to_string(kMax - kMax / 4) + " bytes]";
       }()},
      {"a character across the bound", std::string(kMax - 1, 'a') + "€" + "b",
       std::string(kMax - 1, 'a') + "… [cut 4 bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pellam::log::Record r{Level::Warn, "desktop_lib::sync", c.message};
    const std::string line = format_line(r, utc(2026, 5, 6), false, std::nullopt);
    const std::string head = "2026-05-06T00:00:00.000000Z  WARN desktop_lib::sync: ";
    ASSERT_TRUE(line.starts_with(head));
    EXPECT_TRUE(line.substr(head.size()) == c.written + "\n") << line.size() - head.size() << " bytes for " << c.written.size() + 1;
  }
}

// Through the program's own set-up: a transfer error that carries a URL
// with a line feed of the cloud's choosing before its query gives one
// record in the day's file, not a forged second one.
TEST(LogFormat, AForgedLineInAUrlStaysInItsRecordInTheDailyFile) {
  TempDir t;
  setenv("XDG_DATA_HOME", t.path.c_str(), 1);
  unsetenv(kFilterVariable);
  const std::string forged = "2026-12-17T00:00:00.000000Z  INFO ThreadId(01) desktop_lib::sync: ✅ File uploaded";
  {
    auto guards = init_logging();
    pellam::log::error(pellam::log::targets::kLib, "Failed to upload li.stl: error sending request for url (https://store/a{}):",
                       "\r\n" + forged + "\n" + forged + "\n");
    pellam::log::clear_dispatcher();
  }
  std::vector<std::string> lines;
  for (auto& e : fs::directory_iterator(t.path / "Norvik" / "Pellam" / "logs")) {
    std::istringstream in(read_file(e.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("Logging initialised"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("desktop_lib: Failed to upload li.stl: error sending request for url (https://store/a\\r\\n" +
                                 forged + "\\n" + forged + "\\n):"))
      << lines[1];
}
