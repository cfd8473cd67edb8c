#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "log/targets.hpp"
#include "log_output/log_output.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using namespace pellam::log_output;
using pellam::log::Level;

namespace {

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
  LineWriter w(
      [&](const std::string& l) {
        if (first.exchange(false)) release.wait();
        std::lock_guard lk(mu);
        got.push_back(l);
      },
      4);
  ASSERT_TRUE(w.push("0"));
  // Let the thread take "0" and block on it.
  for (int i = 0; i < 200 && first.load(); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (int i = 1; i <= 10; ++i) accepted += w.push(std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(w.dropped(), 6u);
  release.count_down();
  w.shutdown();
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_FALSE(w.push("late"));
}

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

// Control characters in a record's text are written as escapes: a peer's
// text holding line breaks or terminal sequences stays within its record.
TEST(LogFormat, ControlCharactersAreEscapedSoARecordIsOneLine) {
  struct Case {
    std::string_view message, written;
  } cases[] = {
      {"plain ⚠️ text, C:\\path", "plain ⚠️ text, C:\\path"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"bell\x07 nul\0 esc\x1b[31m del\x7f"sv, "bell\\x07 nul\\x00 esc\\x1b[31m del\\x7f"},
      {"nel\xc2\x85 csi\xc2\x9b" "31m nbsp\xc2\xa0", "nel\\u{85} csi\\u{9b}31m nbsp\xc2\xa0"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9 dash\xe2\x80\x94", "ls\\u{2028}ps\\u{2029} dash\xe2\x80\x94"},
      {"cut at the end \xc2", "cut at the end \xc2"},
  };
  const auto t = utc(2026, 5, 6, 7, 8);
  for (const auto& c : cases) {
    pellam::log::Record r{Level::Error, "desktop_lib::sync", c.message};
    EXPECT_EQ(format_line(r, t, false, 3u), "2026-05-06T07:08:00.000000Z ERROR ThreadId(03) desktop_lib::sync: " +
                                                std::string(c.written) + "\n");
    EXPECT_TRUE(format_line(r, t, true, std::nullopt).ends_with(" " + std::string(c.written) + "\n"));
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
