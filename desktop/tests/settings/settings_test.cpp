#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "log/capture.hpp"
#include "settings/settings.hpp"
#include "support/files.hpp"
#include "support/stalling_share.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pellam::settings;
using pellam::test_support::read_file;

namespace {

// A private home with its XDG folders.
class SettingsFile : public ::testing::Test {
 protected:
  pellam::test_support::TempDir tmp{"pellam-settings"};
  fs::path home = tmp.path;
  fs::path file;
  void SetUp() override {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    unsetenv("ProgramFiles");
    file = home / "config" / "Norvik" / "Pellam" / "settings.json";
  }
  void put(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
};

const Settings kSample{"C:\\Scan\\launcher.exe", "/opt/q \"x\"", "", "cad", "/home/u/Projects"};

}  // namespace

TEST_F(SettingsFile, MissingFileGivesDefaultsWarnsAndCreatesNothing) {
  pellam::log::Capture cap;
  auto s = get_settings_or_default();
  EXPECT_EQ(s, default_settings());
  EXPECT_TRUE(cap.contains("Can't get settings: can't read settings file at " + file.string())) ;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(SettingsFile, DefaultsFollowProgramFilesAndTheDocumentsFolder) {
  pellam::log::Capture cap;
  auto d = default_settings();
  EXPECT_EQ(d.scannerAppPath, "/opt/Norvik/Tamsel/Tamsel_app/scannerlauncher");
  EXPECT_EQ(d.ioscannerAppPath, "/opt/Norvik/Quillon/Quillon_app/Quillon_launcher");
  EXPECT_EQ(d.dentalCadAppPath, "");
  EXPECT_EQ(d.partialCadAppPath, "");
  // No user-dirs.dirs: the conventional folder, with a warning.
  EXPECT_EQ(d.projectsPath, (home / "Documents").string() + "/Norvik/Pellam_Projects");
  EXPECT_TRUE(cap.contains("documents folder"));

  setenv("ProgramFiles", "/srv/apps", 1);
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  d = default_settings();
  EXPECT_EQ(d.scannerAppPath, "/srv/apps/Norvik/Tamsel/Tamsel_app/scannerlauncher");
  EXPECT_EQ(d.projectsPath, (home / "Docs").string() + "/Norvik/Pellam_Projects");

  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(default_settings().projectsPath, "/Pellam_Projects/Norvik/Pellam_Projects");
  EXPECT_EQ(settings_file_path().error().text(), "config directory not found");
}

TEST_F(SettingsFile, SaveThenLoadRoundTripsWithTwoSpaceLayout) {
  ASSERT_TRUE(save_settings(kSample));
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"scannerAppPath\": \"C:\\\\Scan\\\\launcher.exe\",\n"
            "  \"ioscannerAppPath\": \"/opt/q \\\"x\\\"\",\n"
            "  \"dentalCadAppPath\": \"\",\n"
            "  \"partialCadAppPath\": \"cad\",\n"
            "  \"projectsPath\": \"/home/u/Projects\"\n"
            "}");
  auto back = load_settings();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, kSample);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// The folder is 0700 and the file 0600 under a umask of 022; a file written
// earlier with 0644 is still read and is replaced by a private one.
TEST_F(SettingsFile, FolderAndFileArePrivateWhateverTheUmask) {
  const mode_t old_mask = ::umask(022);
  put("[\"a\", \"b\", \"c\", \"d\", \"e\"]");
  ::chmod(file.c_str(), 0644);
  ::chmod(file.parent_path().c_str(), 0755);
  ASSERT_TRUE(load_settings());
  ASSERT_TRUE(save_settings(kSample));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(home / "config");
  ASSERT_TRUE(save_settings(kSample));
  for (auto p : {file.parent_path(), file.parent_path().parent_path()})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_settings().value(), kSample);
  ::umask(old_mask);
}

TEST_F(SettingsFile, ReadsExtraKeysAndTheArrayForm) {
  put(R"({"projectsPath":"p","x":{"deep":[1,2]},"scannerAppPath":"s","ioscannerAppPath":"i",)"
      R"("dentalCadAppPath":"d","partialCadAppPath":"c"} )" "\r\n\t");
  auto s = load_settings();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, (Settings{"s", "i", "d", "c", "p"}));
  put(R"(["s","i","d","c","p"])");
  s = load_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Settings{"s", "i", "d", "c", "p"}));
}

TEST_F(SettingsFile, MalformedFilesGiveDefaultsWithTheParseWarning) {
  const std::string good =
      R"("scannerAppPath":"s","ioscannerAppPath":"i","dentalCadAppPath":"d","partialCadAppPath":"c")";
  const std::string cases[] = {
      "{" + good + "}",                                      // no projectsPath
      "{" + good + ",\"projectsPath\":5}",                   // not a string
      "{" + good + ",\"projectsPath\":\"p\",\"projectsPath\":\"q\"}",  // key twice
      "{" + good + ",\"projectsPath\":\"p\"}x",              // text after the value
      "\xEF\xBB\xBF{" + good + ",\"projectsPath\":\"p\"}",   // byte-order mark
      R"(["s","i","d","c"])",                                // four strings
      R"(["s","i","d","c","p","x"])",                        // six
      "\"just a string\"",
      "",
  };
  for (auto& text : cases) {
    put(text);
    pellam::log::Capture cap;
    EXPECT_EQ(get_settings_or_default(), default_settings()) << text;
    EXPECT_TRUE(cap.contains("Can't get settings: can't parse settings from " + file.string())) << text;
  }
  put("{\"scannerAppPath\":\"\xff\"}");
  auto r = load_settings();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "can't read settings file at " + file.string());
}

// What a neighbour or a broken disk may leave in the file's place: each is
// refused without waiting, without reading it whole and without building
// it, gives the defaults with the warning, and is left as it was.
TEST_F(SettingsFile, PlantedFilesGiveDefaultsAtOnceAndAreLeftAlone) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string good =
      R"("scannerAppPath":"s","ioscannerAppPath":"i","dentalCadAppPath":"d","partialCadAppPath":"c","projectsPath":"p")";
  const std::string read_warning = "Can't get settings: can't read settings file at " + file.string();
  const std::string parse_warning = "Can't get settings: can't parse settings from " + file.string();
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string warning;
    std::string cause;  // part of the kept cause
  } cases[] = {
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, read_warning,
       "not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, read_warning, "not a regular file"},
      {"folder", [&] { fs::create_directory(file); }, read_warning, "Is a directory"},
      {"2 MiB of [", [&] { put(std::string(2 * kMiB, '[')); }, read_warning, "more than a settings file holds"},
      {"1 TiB, sparse", [&] { put("{" + good + "}"); fs::resize_file(file, kMiB * kMiB); }, read_warning,
       "more than a settings file holds"},
      {"valid JSON of 2 MiB", [&] { put("{" + good + ",\"x\":\"" + std::string(2 * kMiB, 'x') + "\"}"); },
       read_warning, "more than a settings file holds"},
      {"1 MiB of [", [&] { put(std::string(kMiB, '[')); }, parse_warning, "nested deeper than 64"},
      {"a member nested 65 deep", [&] { put("{" + good + ",\"x\":" + std::string(65, '[') + std::string(65, ']') + "}"); },
       parse_warning, "nested deeper than 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(file.parent_path());
    c.plant();
    struct stat before {}, after {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    auto got = std::async(std::launch::async, [] {
      pellam::log::Capture cap;
      auto s = get_settings_or_default();
      return std::pair{s, cap.lines()};
    });
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A reader stuck in the FIFO's open: a writer lets it go.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      FAIL() << "the read waited";
    }
    auto [s, lines] = got.get();
    EXPECT_EQ(s, default_settings());
    auto r = load_settings();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().cause.value_or("").find(c.cause), std::string::npos) << r.error().cause.value_or("");
    // The warning gives the cause too.
    const std::string warned = c.warning + ": " + r.error().cause.value_or("");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& l) { return l.level == pellam::log::Level::Warn && l.message == warned; }),
              1);
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    fs::remove(file);
  }
  // Below both bounds a large file with deep extra members is read.
  put("{" + good + ",\"x\":\"" + std::string(kMiB - 400, 'x') + "\",\"y\":" + std::string(63, '[') +
      std::string(63, ']') + "}");
  ASSERT_LE(fs::file_size(file), kMiB);
  auto s = load_settings();
  ASSERT_TRUE(s) << s.error().text() << ": " << s.error().cause.value_or("");
  EXPECT_EQ(s->projectsPath, "p");
}

// settings.json on a share that stops answering, its reads alone or every
// look at it: each read gives the defaults with the warning within its
// bound (plus a loaded machine's margin) while the share stays silent. A
// read given up stays behind in the share; beyond a couple of them a read
// is refused at once, so pressing again and again piles up nothing. Once
// the share answers, they end and the file is read again.
TEST_F(SettingsFile, AShareThatStallsGivesTheDefaultsWithinTheBound) {
  using pellam::test_support::StallingShare;
  const std::string warning = "Can't get settings: can't read settings file at ";
  for (const bool reads_only : {true, false}) {
    SCOPED_TRACE(reads_only ? "reads stall" : "everything stalls");
    pellam::test_support::TempDir dir{"pellam-settings-share"};
    StallingShare share(dir.path, "/config/Norvik/Pellam", {.stalled = false, .reads_only = reads_only});
    if (share.skipped()) GTEST_SKIP() << share.why_not();
    ASSERT_TRUE(share.up()) << share.why_not();
    setenv("XDG_CONFIG_HOME", (share.mount() / "config").c_str(), 1);
    fs::create_directories(share.source() / "config" / "Norvik" / "Pellam");
    std::ofstream(share.source() / "config" / "Norvik" / "Pellam" / "settings.json") << write_settings_text(kSample);
    ASSERT_EQ(load_settings().value_or(Settings{}), kSample);

    ASSERT_TRUE(share.stall());
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      auto got = std::async(std::launch::async, [&warning] {
        pellam::log::Capture cap;
        auto s = get_settings_or_default();
        auto r = load_settings();
        return std::tuple{s, cap.contains(warning), r ? std::string("read") : r.error().cause.value_or(""),
                          cap.lines()};
      });
      // The bound is 2 s a read; the share answers nothing until woken.
      if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        share.wake();
        FAIL() << "the read waited for the share";
      }
      auto [s, warned, cause, lines] = got.get();
      EXPECT_EQ(s, default_settings());
      EXPECT_TRUE(warned);
      // The log tells a share that does not answer by its cause.
      const std::string told = warning + (share.mount() / "config" / "Norvik" / "Pellam" / "settings.json").string() +
                               ": " + cause;
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.message == told; })) << told;
      // The first two reads are given up and stay behind; the rest are not tried.
      EXPECT_EQ(cause, i == 0 ? "reading the file took too long"
                              : "too many reads that never answered are still waiting");
    }
    ASSERT_TRUE(share.wake());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (load_settings().value_or(Settings{}) != kSample && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(load_settings().value_or(Settings{}), kSample) << "the reads left behind did not end";
  }
}

// Descriptors this process holds open on `file`: one per read in flight (a
// read given up keeps its own until the share answers).
std::size_t reads_open_on(const fs::path& file) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec) == file) ++n;
  }
  return n;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// settings.json on a share whose reads wait until it is woken, the read's
// bound long enough that no read is given up meanwhile.
class SharedReads : public SettingsFile {
 protected:
  using Read = std::future<std::expected<Settings, SettingsError>>;
  pellam::test_support::TempDir dir{"pellam-settings-shared"};
  std::unique_ptr<pellam::test_support::StallingShare> share;
  fs::path on_share;
  // Kept here so that they are waited for after TearDown has woken the share.
  std::atomic<int> calling{0};
  std::deque<Read> reads;

  Read& read_soon() {
    reads.push_back(std::async(std::launch::async, [this] {
      ++calling;
      return load_settings();
    }));
    return reads.back();
  }

  void SetUp() override {
    SettingsFile::SetUp();
    share = std::make_unique<pellam::test_support::StallingShare>(
        dir.path, "/config/Norvik/Pellam", pellam::test_support::StallingShare::Options{.stalled = false, .reads_only = true});
    if (share->skipped()) GTEST_SKIP() << share->why_not();
    ASSERT_TRUE(share->up()) << share->why_not();
    fs::create_directories(share->source() / "config");
    setenv("XDG_CONFIG_HOME", (share->mount() / "config").c_str(), 1);
    on_share = share->mount() / "config" / "Norvik" / "Pellam" / "settings.json";
    ASSERT_TRUE(save_settings(kSample));
    detail::set_read_time(std::chrono::minutes(10));
    ASSERT_TRUE(share->stall());
  }
  void TearDown() override {
    if (share) share->wake();
    detail::set_read_time(std::chrono::milliseconds(0));
  }
};

// A burst of callers while a read waits on the share costs that one read,
// and each of them gets its result.
TEST_F(SharedReads, CallsMadeWhileAReadIsInFlightShareIt) {
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) read_soon();
  ASSERT_TRUE(wait_until([&] { return calling == kCalls && reads_open_on(on_share) >= 1; }));
  // Time for any caller that would read on its own to open the file too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reads_open_on(on_share), 1u);
  ASSERT_TRUE(share->wake());
  for (auto& c : reads) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().text() << ": " << r.error().cause.value_or("");
    EXPECT_EQ(*r, kSample);
  }
  EXPECT_TRUE(wait_until([&] { return reads_open_on(on_share) == 0; }));
}

// A read asked for after a save has returned sees that save, however many
// reads begun before it are still in flight.
TEST_F(SettingsFile, AReadAfterASaveIsNotTheOneBegunBeforeIt) {
  ASSERT_TRUE(save_settings(kSample));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) (void)load_settings();
    });
  int stale = 0;
  for (int i = 0; i < 200; ++i) {
    Settings s = kSample;
    s.projectsPath = "/projects/" + std::to_string(i);
    ASSERT_TRUE(save_settings(s));
    if (load_settings().value_or(Settings{}) != s) ++stale;
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale, 0);
}

// Why the defaults stand in, for the page: said for a file that is there
// and could not be read, not for one that is missing.
TEST_F(SettingsFile, TheDefaultsSayWhyWhenAFileIsThereButUnread) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::optional<std::string> because;
  } cases[] = {
      {"no file", [] {}, std::nullopt},
      {"no folder either", [&] { fs::remove_all(file.parent_path()); }, std::nullopt},
      {"a folder in its place", [&] { fs::create_directory(file); },
       "can't read settings file at " + file.string() + ": Is a directory (os error 21)"},
      {"a member missing", [&] { put(R"({"scannerAppPath":"s"})"); },
       "can't parse settings from " + file.string() + ": missing field `ioscannerAppPath`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(file.parent_path());
    c.plant();
    pellam::log::Capture cap;
    auto got = read_settings_or_default();
    EXPECT_EQ(got.settings, default_settings());
    EXPECT_EQ(got.defaults_because, c.because);
    EXPECT_TRUE(cap.contains("Can't get settings: "));
    auto page = to_page_json(got);
    std::vector<std::string> keys;
    for (auto& [k, v] : page.items()) keys.push_back(k);
    std::vector<std::string> want{"scannerAppPath", "ioscannerAppPath", "dentalCadAppPath", "partialCadAppPath",
                                  "projectsPath"};
    if (c.because) {
      want.push_back("defaultsBecause");
      EXPECT_EQ(page["defaultsBecause"], *c.because);
    }
    EXPECT_EQ(keys, want);
    fs::remove_all(file);
  }
  // A file read: no reason, the five members alone.
  ASSERT_TRUE(save_settings(kSample));
  auto got = read_settings_or_default();
  EXPECT_EQ(got.settings, kSample);
  EXPECT_FALSE(got.defaults_because);
  EXPECT_EQ(to_page_json(got), to_json(kSample));
}

TEST_F(SettingsFile, SaveFailuresNameTheirStep) {
  // The folder cannot be created: a file stands where it should be.
  fs::create_directories(home / "config" / "Norvik");
  std::ofstream(home / "config" / "Norvik" / "Pellam") << "x";
  auto r = save_settings(kSample);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "can't create directory for settings file at " + file.string());
  fs::remove(home / "config" / "Norvik" / "Pellam");

  Settings bad = kSample;
  bad.projectsPath = "\xff";
  r = save_settings(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "can't format settings");
  EXPECT_FALSE(fs::exists(file));

  // An unwritable folder keeps the old file whole.
  ASSERT_TRUE(save_settings(kSample));
  if (geteuid() != 0) {
    chmod(file.parent_path().c_str(), 0500);
    r = save_settings(Settings{"a", "b", "c", "d", "e"});
    chmod(file.parent_path().c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "can't save settings file: " + file.string());
    EXPECT_EQ(*load_settings(), kSample);
  }
}

// Readers racing a writer see one whole file or the other, never a part.
TEST_F(SettingsFile, ReadersNeverSeeAHalfWrittenFile) {
  Settings big = kSample;
  big.projectsPath = std::string(200000, 'p');
  ASSERT_TRUE(save_settings(kSample));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = load_settings();
      if (!s || !(*s == kSample || *s == big)) ++bad;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(save_settings(i % 2 ? kSample : big));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(SettingsJson, ReaderAndWriterForCommands) {
  auto s = read_settings(nlohmann::json::parse(
      R"({"scannerAppPath":"s","ioscannerAppPath":"i","dentalCadAppPath":"d","partialCadAppPath":"c","projectsPath":"p"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s).dump(),
            R"({"scannerAppPath":"s","ioscannerAppPath":"i","dentalCadAppPath":"d","partialCadAppPath":"c","projectsPath":"p"})");
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"null", "invalid type: null, expected struct Settings"},
      {R"({"scannerAppPath":1})", "invalid type: integer `1`, expected a string"},
      {R"({"scannerAppPath":"s"})", "missing field `ioscannerAppPath`"},
      {R"(["a"])", "invalid length 1, expected struct Settings with 5 elements"},
  };
  for (auto& c : cases) {
    auto r = read_settings(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error);
  }
}

namespace {

std::size_t threads_now() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

Settings numbered(int i) {
  Settings s = kSample;
  s.projectsPath = "/projects/" + std::to_string(i);
  return s;
}

int number_of(const Settings& s) {
  const std::string prefix = "/projects/";
  if (!s.projectsPath.starts_with(prefix)) return -1;
  return std::stoi(s.projectsPath.substr(prefix.size()));
}

}  // namespace

// Saves asked one after another, as the page's dispatcher asks them, each
// waited for on a thread of its own, and a read asked after each: whatever
// order the threads run in, every save is answered done, each read answers
// its save or a newer one, and the file ends with the last save asked. On a
// local disk and on a share that answers every request late.
TEST_F(SettingsFile, SavesTakeEffectInTheOrderAskedWhateverThreadsCarryThem) {
  using pellam::test_support::StallingShare;
  struct Case {
    const char* what;
    std::chrono::milliseconds late;
    int rounds;
  } cases[] = {{"local disk", std::chrono::milliseconds(0), 30}, {"share 40 ms late", std::chrono::milliseconds(40), 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pellam::test_support::TempDir dir{"pellam-settings-order"};
    std::unique_ptr<StallingShare> share;
    if (c.late.count() > 0) {
      share = std::make_unique<StallingShare>(dir.path, "/config/Norvik/Pellam",
                                              StallingShare::Options{.stalled = false, .late_ms = c.late});
      if (share->skipped()) {
        std::cerr << "share case skipped: " << share->why_not() << "\n";
        continue;
      }
      ASSERT_TRUE(share->up()) << share->why_not();
      fs::create_directories(share->source() / "config");
      setenv("XDG_CONFIG_HOME", (share->mount() / "config").c_str(), 1);
    }
    // A loaded machine's save on the late share stays within its bound.
    detail::set_save_time(std::chrono::minutes(2));
    constexpr int kThreads = 4, kEach = 5;
    int asked = 0;
    for (int round = 0; round < c.rounds; ++round) {
      std::mutex dispatch;  // the one thread the page's calls arrive on
      std::atomic<int> failed{0}, stale{0};
      std::string first_stale;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
          // Back to back, then answered.
          struct Asked {
            int number;
            SaveAsked save;
            ReadAsked read;
          };
          std::vector<Asked> mine;
          for (int k = 0; k < kEach; ++k) {
            std::lock_guard lk(dispatch);
            const int n = ++asked;
            auto save = ask_to_save(numbered(n));
            mine.push_back({n, std::move(save), ask_to_read()});
          }
          for (auto& a : mine) {
            auto got = read_settings_or_default(a.read);
            if (number_of(got.settings) < a.number && stale++ == 0) {
              std::lock_guard lk(dispatch);
              first_stale = fmt::format("save {} read as {} {}", a.number, number_of(got.settings),
                                        got.defaults_because.value_or(""));
            }
            if (!a.save.wait()) ++failed;
          }
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(failed.load(), 0) << "round " << round;
      EXPECT_EQ(stale.load(), 0) << "round " << round << ": " << first_stale;
      auto in_file = load_settings();
      ASSERT_TRUE(in_file) << in_file.error().text_with_cause();
      EXPECT_EQ(number_of(*in_file), asked) << "round " << round;
      EXPECT_EQ(number_of(get_settings_or_default()), asked) << "round " << round;
    }
    detail::set_save_time(std::chrono::milliseconds(0));
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  }
}

// settings.json on a share that stops answering: every save is answered
// within its bound with the error that says so, while a read asked after
// them answers the newest one without the file; however many saves are
// asked, one writer at most waits in the share, and the file stays whole
// with what it had. Once the share answers, the next save is written.
TEST_F(SettingsFile, SavesOnAShareThatStopsAnsweringAreAnsweredWithinTheirBound) {
  using pellam::test_support::StallingShare;
  pellam::test_support::TempDir dir{"pellam-settings-stalled-save"};
  StallingShare share(dir.path, "/config/Norvik/Pellam", {.stalled = false});
  if (share.skipped()) GTEST_SKIP() << share.why_not();
  ASSERT_TRUE(share.up()) << share.why_not();
  fs::create_directories(share.source() / "config");
  setenv("XDG_CONFIG_HOME", (share.mount() / "config").c_str(), 1);
  const fs::path in_source = share.source() / "config" / "Norvik" / "Pellam" / "settings.json";
  ASSERT_TRUE(save_settings(kSample));
  detail::set_save_time(std::chrono::milliseconds(300));
  detail::set_read_time(std::chrono::milliseconds(300));
  struct Reset {
    ~Reset() {
      detail::set_save_time(std::chrono::milliseconds(0));
      detail::set_read_time(std::chrono::milliseconds(0));
    }
  } reset;

  ASSERT_TRUE(share.stall());
  const std::size_t threads_before = threads_now();
  constexpr int kSaves = 20;
  std::vector<SaveAsked> saves;
  for (int i = 0; i < kSaves; ++i) saves.push_back(ask_to_save(numbered(i)));
  // Asked after them: the newest save's values, not the file's.
  auto meanwhile = read_settings_or_default();
  EXPECT_EQ(meanwhile.settings, numbered(kSaves - 1));
  EXPECT_FALSE(meanwhile.defaults_because);

  std::vector<std::future<std::expected<void, SettingsError>>> answers;
  for (auto& s : saves) answers.push_back(std::async(std::launch::async, [&s] { return s.wait(); }));
  // Bounded at 300 ms each; a generous margin for a loaded machine.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& a : answers) {
    if (a.wait_until(limit) != std::future_status::ready) {
      share.wake();
      FAIL() << "a save waited for the share";
    }
    auto r = a.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause.value_or(""),
              "the file keeps the settings it had, unless its file system takes this save when it answers");
    EXPECT_EQ(r.error().text(), "can't save settings file: " + (share.mount() / "config" / "Norvik" / "Pellam" /
                                                                 "settings.json").string() +
                                    ": its file system did not answer within 0.3 s");
  }
  answers.clear();  // their threads joined
  // The one writer waits in the share; no thread per save.
  EXPECT_LE(threads_now(), threads_before + 2);
  EXPECT_EQ(read_file(in_source), write_settings_text(kSample));
  // Told they failed, the saves stand no more: a read goes to the file.
  EXPECT_NE(read_settings_or_default().settings, numbered(kSaves - 1));

  ASSERT_TRUE(share.wake());
  ASSERT_TRUE(save_settings(numbered(100)));
  EXPECT_EQ(read_file(in_source), write_settings_text(numbered(100)));
  for (const auto& e : fs::directory_iterator(in_source.parent_path()))
    EXPECT_EQ(e.path().filename(), "settings.json") << "left behind";
}
