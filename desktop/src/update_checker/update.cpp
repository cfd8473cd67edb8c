#include "update_checker/update.hpp"

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "command/bodies.hpp"
#include "env/environments.hpp"
#include "log/log.hpp"
#include "platform/fd_write.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "runtime/cpu_places.hpp"
#include "pellam_update_trust_bundle.hpp"
#include "transfer/http.hpp"
#include "update_checker/charset.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace pellam::update_checker {
namespace fs = std::filesystem;
namespace {

constexpr auto kHour = std::chrono::seconds(3600);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The folder above `p`; none for a root (std::filesystem would call "/" its
// own parent).
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

struct Transfer {
  CURL* h = nullptr;
  std::size_t max_body = 0;
  std::string body;
  bool head_ok = false;    // a 2xx head arrived: the body is being read
  bool location = false;   // the current 3xx head names a redirect target
  long bad_status = 0;     // the final status when it is not 2xx
  bool too_big = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->location = false;
  } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l') &&
             std::equal(line.begin(), line.begin() + 9, "location:", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
             })) {
    t->location = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;
    if (code >= 200 && code < 300) {
      t->head_ok = true;
      return len;
    }
    if (code >= 300 && code < 400 && t->location) return len;  // the next hop follows it
    t->bad_status = code;
    return 0;  // the body of an error is not read
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (!t->head_ok) return len;
  if (t->body.size() + len > t->max_body) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// A temporary file that goes with its owner, whatever the outcome.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};


// One question on screen at a time: a check that finds it open takes its
// answer instead of stacking a second dialog.
struct Prompt {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool answer = false;
};
std::mutex g_prompt_mu;
std::shared_ptr<Prompt> g_prompt;

bool ask_to_update(AppHandle& app) {
  std::shared_ptr<Prompt> p;
  bool owner = false;
  {
    std::lock_guard lk(g_prompt_mu);
    if (!g_prompt) {
      g_prompt = std::make_shared<Prompt>();
      owner = true;
    }
    p = g_prompt;
  }
  if (!owner) {
    std::unique_lock lk(p->mu);
    runtime::wait_off_cpu(p->cv, lk, [&] { return p->done; });
    return p->answer;
  }
  const bool answer = app.message_dialog({"Pellam", "An update is available", "Update"});
  {
    std::lock_guard lk(g_prompt_mu);
    g_prompt.reset();
  }
  {
    std::lock_guard lk(p->mu);
    p->done = true;
    p->answer = answer;
  }
  p->cv.notify_all();
  return answer;
}

// The tool is started at most once per process.
std::mutex g_tool_mu;
bool g_tool_started = false;

std::expected<void, std::string> launch_once(const fs::path& maintenance_dir, const fs::path& exe_dir) {
  std::lock_guard lk(g_tool_mu);
  if (g_tool_started) return {};
  auto r = launch_updater(maintenance_dir, exe_dir);
  if (r) g_tool_started = true;
  return r;
}

}  // namespace

std::expected<std::vector<PackageInfo>, std::string> fetch_server_packages(const std::string& url,
                                                                           const FeedLimits& limits) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected("failed to build the HTTP client");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(h, curl_easy_cleanup);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{h, limits.max_body};
  const auto bundle = pellam_update_trust_bundle();
  // The size without the terminating NUL the embedding adds.
  curl_blob blob{const_cast<unsigned char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // Only the built-in roots: no system bundle, no folder, no SSL_CERT_FILE.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Each hop takes the proxy every https peer of the program takes for its
  // URL. A CONNECT answer is not the feed's: the header callback sees the
  // feed's heads only.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // https only, redirects included: the feed decides what the tool installs.
  const auto hops = transfer::perform_following_redirects(h, url, "https", limits.request, errbuf);
  if (!hops) return std::unexpected("Failed to connect to update server: " + hops.error());
  const auto rc = static_cast<CURLcode>(hops->curl_code);
  std::string client_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (!t.head_ok) client_text = hops->proxy.failure(h, rc, client_text).value_or(client_text);

  if (t.bad_status) return std::unexpected("Update server returned error: " + transfer::status_text(t.bad_status));
  if (t.too_big) return std::unexpected("Update feed larger than " + std::to_string(limits.max_body) + " bytes");
  if (rc != CURLE_OK) {
    if (t.head_ok) return std::unexpected(client_text);
    return std::unexpected("Failed to connect to update server: " + client_text);
  }
  if (!t.head_ok) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return std::unexpected("Update server returned error: " + transfer::status_text(code));
  }
  char* ct = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
  const auto charset = ct ? charset_of(ct) : std::nullopt;
  const std::string text = decode_body(t.body, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
  guard.reset();

  std::string tmpl = (platform::temp_dir() / ".tmpXXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  TempFile tmp{tmpl};
  auto written = platform::write_all(fd, text);
  const int close_rc = ::close(fd);
  if (!written) return std::unexpected(platform::os_error_text(written.error()));
  if (close_rc != 0) return std::unexpected(platform::os_error_text(errno));
  if (!util::is_valid_utf8(tmp.path)) return std::unexpected("Invalid UTF-8 update temp file path!");
  auto list = parse_packages(tmp.path, "PackageUpdate");
  if (!list) return std::unexpected(list.error().to_string());
  return std::move(*list);
}

bool decide_update(const std::vector<PackageInfo>& server, const std::vector<PackageInfo>& local) {
  if (server.size() != local.size()) return true;
  if (server.empty()) return false;
  for (const auto& s : server) {
    const PackageInfo* match = nullptr;
    for (const auto& l : local)
      if (l.name == s.name) {
        match = &l;
        break;
      }
    if (!match) {
      log::error(kUpdateTarget, "Local package does not contain server package: {}!", s.name);
      return true;
    }
    const bool newer = compare_versions(s.version, match->version) > 0;
    log::info(kUpdateTarget, "Package {} (server v{}) {} (local v{})", s.name, s.version.text, newer ? ">" : "-",
              match->version.text);
    if (newer) return true;
  }
  return false;
}

std::expected<bool, std::string> is_update_available(const fs::path& maintenance_dir, const std::string& url,
                                                     const FeedLimits& limits) {
  auto server = fetch_server_packages(url, limits);
  if (!server) return std::unexpected(server.error());
  auto local = read_local_components(maintenance_dir);
  if (!local) return std::unexpected(local.error());
  // An empty feed against an installation would read as "update" by length:
  // a broken feed must not make the user reinstall.
  if (server->empty() && !local->empty()) return std::unexpected("Update feed lists no packages");
  return decide_update(*server, *local);
}

std::expected<void, std::string> launch_updater(const fs::path& maintenance_dir, const fs::path& exe_dir) {
  std::error_code ec;
  const fs::path tool = util::join_path_with_forward_slashes(maintenance_dir, "maintenancetool");
  if (!fs::exists(tool, ec)) return std::unexpected("Maintenance tool not found");
  log::info(kUpdateTarget, "Updater path: {}", tool.string());
  const fs::path script = util::join_path_with_forward_slashes(exe_dir, "update.js");
  const auto script_type = fs::status(script, ec).type();
  if (script_type == fs::file_type::not_found || script_type == fs::file_type::none)
    return std::unexpected("Maintenance update file not found");
  // The tool would wait on a FIFO for ever, and we would have exited.
  if (script_type != fs::file_type::regular) return std::unexpected("Maintenance update file is not a regular file");
  // Our standard streams and working folder, a session of its own so it
  // outlives us; no descriptor above 2 (it would hold the instance lock).
  auto r = platform::spawn_detached(tool, {"--updater", "--script", script.string()}, {},
                                    {.keep_stdout = true, .keep_working_folder = true, .new_session = true});
  if (!r) return std::unexpected("Failed to launch updater: " + r.error());
  return {};
}

void run_update_check(AppHandle& app, const CheckSettings& settings) {
  log::debug(kUpdateTarget, "Checking for updates...");
  fs::path exe;
  if (settings.exe_path) {
    exe = *settings.exe_path;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      log::error(kUpdateTarget, "Failed to get current exe path!, {}", platform::os_error_text(ec.value()));
      return;
    }
  }
  const auto exe_dir = parent_of(exe);
  if (!exe_dir) {
    log::error(kUpdateTarget, "Could not get exe directory");
    return;
  }
  const auto maintenance_dir = parent_of(*exe_dir);
  if (!maintenance_dir) {
    log::error(kUpdateTarget, "Could not get maintenance directory");
    return;
  }
  const std::string url = settings.feed_url ? *settings.feed_url : env::loadenv_get().app_update_server_url;
  log::info(kUpdateTarget, "Using UPDATE_SERVICE_URL: {}", url);
  auto available = is_update_available(*maintenance_dir, url, settings.limits);
  if (!available) {
    log::error(kUpdateTarget, "Error in getting update configs: {}", available.error());
    return;
  }
  if (!*available) {
    log::debug(kUpdateTarget, "No updates available.");
    return;
  }
  log::info(kUpdateTarget, "Updates available");
  if (auto f = app.focus_window("main"); !f) log::warn(kUpdateTarget, "Main window focus failed! {}", f.error());
  if (!ask_to_update(app)) return;
  if (auto r = launch_once(*maintenance_dir, *exe_dir); !r) {
    std::fprintf(stderr, "Updater failed: %s\n", r.error().c_str());
    std::fflush(stderr);
    return;
  }
  app.request_exit(0);
}

namespace {
// A check that fails in a way nobody foresaw ends as a log line: the hourly
// loop goes on, the page's call is answered, quit does not wait for it.
void survive(const std::function<void()>& check) {
  try {
    check();
  } catch (const std::exception& e) {
    log::error(kUpdateTarget, "Update check failed: {}", e.what());
  } catch (...) {
    log::error(kUpdateTarget, "Update check failed");
  }
}
}  // namespace

void run_update_check(const AppHandlePtr& app) {
  survive([&] { run_update_check(*app, CheckSettings{}); });
}

void run_periodic_update_check(const AppHandlePtr& app, runtime::Clock::duration period,
                               const std::function<void(const AppHandlePtr&)>& check,
                               const runtime::CancellationToken& stop, runtime::TimerClock& clock) {
  runtime::Interval ticks(period, clock);
  while (ticks.tick(stop)) survive([&] { check(app); });
}

void run_periodic_update_check(AppHandlePtr app) {
  run_periodic_update_check(app, kHour, [](const AppHandlePtr& a) { run_update_check(a); }, runtime::CancellationToken{});
}

void detail::forget_tool_start_for_tests() {
  std::lock_guard lk(g_tool_mu);
  g_tool_started = false;
}

bool update_prompt_open() {
  std::lock_guard lk(g_prompt_mu);
  return g_prompt != nullptr;
}

void register_update_commands(command::CommandBodies& bodies) {
  bodies.check_for_updates = [](AppHandlePtr app) { run_update_check(app); };
}

}  // namespace pellam::update_checker
