#include "app/shell_events.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

namespace pellam::app {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kTarget = log::targets::kLib;

std::mutex g_handle_mu;
AppHandlePtr g_handle;

std::mutex g_check_mu;
UpdateCheck g_check;
std::function<bool()> g_prompt_probe;

bool update_prompt_open() {
  std::function<bool()> probe;
  {
    std::lock_guard lk(g_check_mu);
    probe = g_prompt_probe;
  }
  return probe && probe();
}

void run_update_check(const AppHandlePtr& app) {
  UpdateCheck check;
  {
    std::lock_guard lk(g_check_mu);
    check = g_check;
  }
  if (check) check(app);
}

// The scanner program's starts, one after another in the order asked for, on
// a task: each reads the settings first, which on a share may take up to
// their bound, and neither the window nor its first frame waits for that.
// A "--quit" thus never overtakes the "--hidden" before it.
struct ScannerStarts {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> queue;  // argument, log target
  bool draining = false;
  std::uint64_t asked = 0;
  std::uint64_t done = 0;
};

ScannerStarts& scanner_starts() {
  static auto* starts = new ScannerStarts;  // tasks may still use it at exit
  return *starts;
}

void drain_scanner_starts() {
  auto& s = scanner_starts();
  std::unique_lock lk(s.mu);
  while (!s.queue.empty()) {
    auto [arg, target] = std::move(s.queue.front());
    s.queue.pop_front();
    lk.unlock();
    start_scanner_application(arg, target);
    lk.lock();
    ++s.done;
    s.cv.notify_all();
  }
  s.draining = false;
}

// Queues a start; gives its number for wait_for_scanner_start.
std::uint64_t queue_scanner_start(std::string_view arg, std::string_view log_target) {
  auto& s = scanner_starts();
  std::uint64_t n = 0;
  bool spawn = false;
  {
    std::lock_guard lk(s.mu);
    s.queue.emplace_back(std::string(arg), std::string(log_target));
    n = ++s.asked;
    spawn = !std::exchange(s.draining, true);
  }
  // Without a thread the caller starts it itself, late rather than never.
  if (spawn && !runtime::spawn(drain_scanner_starts)) drain_scanner_starts();
  return n;
}

void wait_for_scanner_start(std::uint64_t n) {
  auto& s = scanner_starts();
  std::unique_lock lk(s.mu);
  runtime::wait_off_cpu(s.cv, lk, [&] { return s.done >= n; });
}

std::atomic<bool> g_session_ending{false};
}  // namespace

void set_update_check(UpdateCheck check) {
  std::lock_guard lk(g_check_mu);
  g_check = std::move(check);
}

void set_update_prompt_probe(std::function<bool()> probe) {
  std::lock_guard lk(g_check_mu);
  g_prompt_probe = std::move(probe);
}

void set_app_handle(AppHandlePtr handle) {
  std::lock_guard lk(g_handle_mu);
  if (!g_handle) g_handle = std::move(handle);
}

AppHandlePtr app_handle() {
  std::lock_guard lk(g_handle_mu);
  return g_handle;
}

void show_and_focus_main(shell::Application& app) {
  shell::Window* w = app.get_webview_window("main");
  if (!w) return;
  if (w->show()) (void)w->set_focus();
}

void handle_tray_menu_event(shell::Application& app, const std::string& id) {
  if (id == "show") {
    show_and_focus_main(app);
  } else if (id == "update") {
    runtime::spawn([h = app.handle()] { check_updates_from_tray(h); });
  } else if (id == "quit") {
    runtime::spawn([h = app.handle()] { quit_from_tray(h); });
  } else {
    log::error(kTarget, "menu item MenuId(\"{}\") not handled", id);
  }
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  if (auto r = window.hide(); !r) log::error(kTarget, "Failed to hide window: {}", r.error());
  event.prevent_close = true;
  // Without a tray host nothing on the desktop shows that the program still
  // runs, nor offers "Show". WARN: the default filter keeps it.
  if (!event.tray_host)
    log::warn(kTarget,
              "No tray on this desktop: the window is hidden and Pellam keeps running; start pellam again (or "
              "Pellam from the applications menu) to show it");
}

void handle_session_end(shell::Application& app) {
  // A second signal while the first one's quit is under way adds nothing.
  if (g_session_ending.exchange(true)) return;
  log::warn(kTarget, "Windows is preparing to shut down..");
  if (auto h = app_handle()) {
    // The scanner's quit reads the settings; the window keeps answering
    // meanwhile and the exit follows the quit.
    if (runtime::spawn([h] {
          quit_scanner_application();
          h->request_exit(0);
        }))
      return;
    quit_scanner_application();
    h->request_exit(0);
    return;
  }
  // A signal before set-up still ends the process, and the scanner program
  // started with "--hidden" before the shell ran is asked to quit all the
  // same. No window exists yet to keep answering.
  quit_scanner_application();
  app.request_exit(0);
}

// The second start's arguments and folder have no effect; its launch ids
// let the window answer the launcher that started it.
void focus_main_window(const AppHandlePtr& app, const shell::SecondStart& second_start) {
  auto* a = dynamic_cast<shell::Application*>(app.get());
  if (!a) return;
  if (shell::Window* w = a->get_webview_window("main")) w->set_launch_ids(second_start.launch);
  show_and_focus_main(*a);
}

void start_scanner_application(std::string_view arg, std::string_view log_target) {
  const auto settings = settings::get_settings_or_default();
  const fs::path path(settings.scannerAppPath);
  std::error_code ec;
  if (settings.scannerAppPath.empty() || !fs::exists(path, ec) || ec) return;
  const fs::path parent = path.parent_path();
  if (parent.empty() || path == path.root_path()) {
    log::error(log_target, "Can't get parent directory of desktop scanner application {}", settings.scannerAppPath);
    return;
  }
  (void)platform::spawn_detached(path, {std::string(arg)}, parent);
}

void start_scanner_application_soon(std::string_view arg, std::string_view log_target) {
  (void)queue_scanner_start(arg, log_target);
}

void quit_scanner_application() { wait_for_scanner_start(queue_scanner_start("--quit", kTarget)); }

void wait_for_scanner_starts() {
  std::uint64_t asked = 0;
  {
    auto& s = scanner_starts();
    std::lock_guard lk(s.mu);
    asked = s.asked;
  }
  wait_for_scanner_start(asked);
}

void check_updates_from_tray(AppHandlePtr app) { run_update_check(app); }

void quit_from_tray(AppHandlePtr app, std::chrono::milliseconds check_limit) {
  quit_scanner_application();
  // The check runs on its own task; an accepted update requests the exit
  // itself. Past the limit the quit goes on without it.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  const bool started = runtime::spawn([app, done] {
    run_update_check(app);
    std::lock_guard lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  if (started) {
    std::unique_lock lk(done->mu);
    if (!done->cv.wait_for(lk, check_limit, [&] { return done->done; })) {
      // The user's answer is waited for, however long it takes.
      while (!done->done && update_prompt_open())
        done->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return done->done; });
      if (!done->done)
        log::warn(kTarget, "Update check still running after {}s, quitting", check_limit.count() / 1000);
    }
  }
  app->request_exit(0);
}

}  // namespace pellam::app
