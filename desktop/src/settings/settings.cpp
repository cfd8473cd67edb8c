#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "platform/folders.hpp"
#include "platform/private_files.hpp"
#include "platform/regular_file.hpp"
#include "runtime/bounded.hpp"
#include "runtime/cpu_places.hpp"
#include "settings/file_saves.hpp"
#include "util/text.hpp"

namespace pellam::settings {
namespace {

namespace m = pellam::model;
constexpr std::string_view kTarget = log::targets::kSettings;

constexpr auto settings_table = m::record<Settings>(
    "Settings", m::field("scannerAppPath", &Settings::scannerAppPath, m::text),
    m::field("ioscannerAppPath", &Settings::ioscannerAppPath, m::text),
    m::field("dentalCadAppPath", &Settings::dentalCadAppPath, m::text),
    m::field("partialCadAppPath", &Settings::partialCadAppPath, m::text),
    m::field("projectsPath", &Settings::projectsPath, m::text));

// Five paths take a few hundred bytes; the bounds only keep a planted file
// from costing the window time or memory.
constexpr std::uint64_t kMaxSettingsBytes = 1024 * 1024;
constexpr int kMaxDepth = 64;
constexpr auto kReadTime = std::chrono::seconds(2);

// Reads given up on a share that never answers: a few at most, so pressing
// for the settings again and again piles up no threads; past them a read is
// refused at once and the defaults answer.
constexpr std::size_t kMaxStuckReads = 2;
runtime::StuckCalls& stuck_reads() {
  static auto* calls = new runtime::StuckCalls(kMaxStuckReads);
  return *calls;
}

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

std::expected<Settings, model::JsonReadError> read_settings(const nlohmann::json& value) {
  return settings_table(value);
}

nlohmann::ordered_json to_json(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["scannerAppPath"] = s.scannerAppPath;
  j["ioscannerAppPath"] = s.ioscannerAppPath;
  j["dentalCadAppPath"] = s.dentalCadAppPath;
  j["partialCadAppPath"] = s.partialCadAppPath;
  j["projectsPath"] = s.projectsPath;
  return j;
}

std::string write_settings_text(const Settings& s) {
  // Throws nlohmann::json::type_error for a text that is not UTF-8.
  return to_json(s).dump(2);
}

std::expected<Settings, std::string> parse_settings_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark before the value"));
  // The value model keeps one entry per key; a repeated key in the file's
  // top-level object is caught while parsing.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  // Nesting is bounded too: each level of a value costs memory to build.
  struct TooDeep {};
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(
        text.begin(), text.end(),
        [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
          if ((ev == nlohmann::json::parse_event_t::object_start || ev == nlohmann::json::parse_event_t::array_start) &&
              depth >= kMaxDepth)
            throw TooDeep{};
          if (ev == nlohmann::json::parse_event_t::key && depth == 1 && !duplicate) {
            auto key = parsed.get_ref<const std::string&>();
            if (!seen.insert(key).second) duplicate = key;
          }
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("values nested deeper than {} levels", kMaxDepth));
  }
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  auto s = read_settings(value);
  if (!s) return std::unexpected(s.error().message);
  return *s;
}

std::expected<std::filesystem::path, SettingsError> settings_file_path() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected(SettingsError{"config directory not found", std::nullopt, true});
  return *roaming / "Norvik" / "Pellam" / "settings.json";
}

Settings default_settings() {
  std::string program_files = "/opt";
  if (const char* v = std::getenv("ProgramFiles"); v && util::is_valid_utf8(v)) program_files = v;

  std::string base;
  if (auto recorded = platform::recorded_documents_dir()) {
    base = recorded->string();
  } else if (auto docs = platform::home_documents_dir()) {
    log::warn(kTarget, "Can't read the recorded documents folder, using {} instead", docs->string());
    base = docs->string();
  } else {
    base = "/Pellam_Projects";
  }

  Settings s;
  s.scannerAppPath = program_files + "/Norvik/Tamsel/Tamsel_app/scannerlauncher";
  s.ioscannerAppPath = program_files + "/Norvik/Quillon/Quillon_app/Quillon_launcher";
  s.projectsPath = base + "/Norvik/Pellam_Projects";
  return s;
}

namespace {

std::atomic<std::int64_t> g_read_ms{0};  // 0: kReadTime
std::atomic<std::int64_t> g_save_ms{0};  // 0: kSaveTime

// The window tests' setting of a bound, read once by each caller: 0 (none)
// but in a test build.
std::int64_t window_tests_ms([[maybe_unused]] const char* variable) {
#ifdef PELLAM_TEST_BUILD
  if (const char* v = std::getenv(variable)) return std::strtoll(v, nullptr, 10);
#endif
  return 0;
}

// A bound as in force: what a unit test set, else the window tests'
// setting, else the default.
std::chrono::milliseconds in_force(const std::atomic<std::int64_t>& set, std::int64_t window_ms,
                                   std::chrono::milliseconds fallback) {
  if (const auto ms = set.load(); ms > 0) return std::chrono::milliseconds(ms);
  if (window_ms > 0) return std::chrono::milliseconds(window_ms);
  return fallback;
}

std::chrono::milliseconds read_time() {
  // The window tests hold a read at their share for as long as they need:
  // a loaded machine then never sees it given up before they look.
  static const std::int64_t window_ms = window_tests_ms("PELLAM_TEST_SETTINGS_READ_MS");
  return in_force(g_read_ms, window_ms, std::chrono::duration_cast<std::chrono::milliseconds>(kReadTime));
}

std::expected<Settings, SettingsError> read_settings_file() {
  auto path = settings_file_path();
  if (!path) return std::unexpected(path.error());
  const std::string shown = path->string();

  // Through the regular-file helper: a FIFO, a device or a link to one put
  // in its place is refused without waiting or reading, as is a size no
  // settings file has; the file itself is left as it is. The open and the
  // reads run on a thread of their own: on a share that stalls any one of
  // them may never return, and the caller waits for none past the bound.
  struct Failure {
    std::string text;
    bool missing = false;
  };
  const auto unreadable = [&](Failure f) {
    return std::unexpected(SettingsError{"can't read settings file at " + shown, std::move(f.text), f.missing});
  };
  const auto bound = runtime::Bound{runtime::Clock::now() + read_time(), nullptr, &stuck_reads()};
  auto read = runtime::run_bounded(bound, [p = *path, deadline = bound.deadline]() -> std::expected<std::string, Failure> {
    // A share may answer a file replaced by a save meanwhile as stale: the
    // name then leads to the new file.
    for (int tries = 1;; ++tries) {
      auto file = platform::RegularFile::open(p);
      if (!file && file.error().os_error == ESTALE && tries < 3) continue;
      if (!file) return std::unexpected(Failure{file.error().os_text(), file.error().os_error == ENOENT});
      if (file->size() > kMaxSettingsBytes)
        return std::unexpected(Failure{fmt::format("{} bytes, more than a settings file holds ({} at most)",
                                                   file->size(), kMaxSettingsBytes)});
      // Given up, it still stops between pieces once the bound has passed.
      auto text = file->read_rest(deadline);
      if (!text && text.error().os_error == ESTALE && tries < 3) continue;
      if (!text) return std::unexpected(Failure{text.error().os_text()});
      return std::move(*text);
    }
  });
  if (!read) return unreadable(Failure{std::string(runtime::given_up_text(read.error()))});
  if (!*read) return unreadable(std::move(read->error()));
  std::string text = std::move(**read);
  if (!util::is_valid_utf8(text))
    return std::unexpected(
        SettingsError{"can't read settings file at " + shown, "stream did not contain valid UTF-8"});

  auto s = parse_settings_text(text);
  if (!s) return std::unexpected(SettingsError{"can't parse settings from " + shown, s.error()});
  log::debug(kTarget, "Successfully loaded settings from file {}", shown);
  return *s;
}

// The read in flight, which callers that come meanwhile wait for instead of
// reading too: a burst of them (the page asking again and again, a flow
// beside it) costs one read, and on a share that stalls one thread. It is
// not a copy kept: once its result is handed out the next call reads anew.
struct SharedRead {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<Settings, SettingsError>> result;
};

struct Flight {
  std::mutex mu;
  std::shared_ptr<SharedRead> read;
};

// Never destroyed: a task may still be reading when the program exits.
Flight& flight_now() {
  static auto* f = new Flight;
  return *f;
}

// A save ends the sharing: whoever asks after it reads the new file.
void end_shared_read() {
  Flight& f = flight_now();
  std::lock_guard lk(f.mu);
  f.read.reset();
}

}  // namespace

void detail::set_read_time(std::chrono::milliseconds t) { g_read_ms = t.count(); }
void detail::set_save_time(std::chrono::milliseconds t) { g_save_ms = t.count(); }

runtime::Clock::duration detail::save_time() {
  // The window tests on a share that answers late keep a loaded machine's
  // save within its bound.
  static const std::int64_t window_ms = window_tests_ms("PELLAM_TEST_SETTINGS_SAVE_MS");
  return in_force(g_save_ms, window_ms, std::chrono::duration_cast<std::chrono::milliseconds>(kSaveTime));
}

std::expected<Settings, SettingsError> load_settings() {
  std::shared_ptr<SharedRead> flight;
  bool mine = false;
  {
    Flight& f = flight_now();
    std::lock_guard lk(f.mu);
    if (!f.read) {
      f.read = std::make_shared<SharedRead>();
      mine = true;
    }
    flight = f.read;
  }
  if (!mine) {
    // The reader's wait is bounded, and so is this one through it.
    std::unique_lock lk(flight->mu);
    runtime::wait_off_cpu(flight->cv, lk, [&] { return flight->result.has_value(); });
    return *flight->result;
  }
  std::expected<Settings, SettingsError> result = std::unexpected(SettingsError{});
  try {
    result = read_settings_file();
  } catch (const std::exception& e) {
    // Out of memory or threads: those who wait get the failure too.
    result = std::unexpected(SettingsError{"can't read settings file", e.what()});
  }
  {
    Flight& f = flight_now();
    std::lock_guard lk(f.mu);
    if (f.read == flight) f.read.reset();
  }
  {
    std::lock_guard lk(flight->mu);
    flight->result = result;
  }
  flight->cv.notify_all();
  return result;
}

std::expected<void, SettingsError> detail::write_settings_file(const std::filesystem::path& path,
                                                               const std::string& text,
                                                               const std::function<bool()>& still_wanted) {
  const std::string shown = path.string();
  runtime::OffCpu off;  // the write ends in an fsync

  // The folder is owner-only, like the file (0600 from mkostemp below).
  const std::filesystem::path rel = std::filesystem::path("Norvik") / "Pellam";
  if (auto made = platform::create_private_dirs(path.parent_path().parent_path().parent_path(), rel); !made)
    return std::unexpected(
        SettingsError{"can't create directory for settings file at " + shown, made.error().message});

  // A temporary file in the same folder, renamed over the old one: a reader
  // sees the old or the new file, never a half-written one.
  auto fail = [&](int e) {
    return std::unexpected(SettingsError{"can't save settings file: " + shown, errno_text(e)});
  };
  std::string tmp = (path.parent_path() / ".settings.json.XXXXXX").string();
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return fail(e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  int sync_err = fsync(fd) != 0 ? errno : 0;
  if (close(fd) != 0 && sync_err == 0) sync_err = errno;
  if (sync_err != 0) {
    unlink(tmp.c_str());
    return fail(sync_err);
  }
  if (!still_wanted()) {
    unlink(tmp.c_str());
    return std::unexpected(SettingsError{"can't save settings file: " + shown, "given up"});
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return fail(e);
  }
  end_shared_read();
  return {};
}

SaveAsked ask_to_save(Settings s) {
  SaveAsked asked;
  auto path = settings_file_path();
  if (!path) {
    asked.refused_ = path.error();
    return asked;
  }
  std::string text;
  try {
    text = write_settings_text(s);
  } catch (const nlohmann::json::exception& e) {
    asked.refused_ = SettingsError{"can't format settings", e.what()};
    return asked;
  }
  asked.file_ = detail::FileSaves::of(*path);
  asked.asked_ = asked.file_->ask(std::move(s), std::move(text));
  return asked;
}

std::expected<void, SettingsError> SaveAsked::wait() const {
  if (refused_) return std::unexpected(*refused_);
  return file_->wait(*asked_);
}

std::expected<void, SettingsError> save_settings(Settings s) { return ask_to_save(std::move(s)).wait(); }

ReadAsked ask_to_read() {
  ReadAsked asked;
  if (auto path = settings_file_path()) {
    asked.file_ = detail::FileSaves::of(*path);
    asked.newest_ = asked.file_->newest();
  }
  return asked;
}

std::optional<Settings> ReadAsked::pending() const {
  if (!newest_ || file_->ended(*newest_)) return std::nullopt;
  return newest_->value;
}

SettingsOrDefault read_settings_or_default(const ReadAsked& asked) {
  // A save asked before this read and not yet in the file: the file may
  // still hold what it replaces.
  if (auto pending = asked.pending()) return {std::move(*pending), std::nullopt};
  auto s = load_settings();
  if (s) return {*s, std::nullopt};
  // With its cause, so that a share that does not answer and a file that
  // may not be read are told apart.
  log::warn(kTarget, "Can't get settings: {}", s.error().text_with_cause());
  std::optional<std::string> because;
  if (!s.error().missing) because = s.error().text_with_cause();
  return {default_settings(), std::move(because)};
}

Settings get_settings_or_default() { return read_settings_or_default().settings; }

nlohmann::ordered_json to_page_json(const SettingsOrDefault& s) {
  auto j = to_json(s.settings);
  if (s.defaults_because) j["defaultsBecause"] = *s.defaults_because;
  return j;
}

}  // namespace pellam::settings
