#include "app/shell_events.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "log/log.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

namespace pellam::app {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kTarget = "desktop_lib";

std::mutex g_handle_mu;
AppHandlePtr g_handle;

// UPDATE CHECKER SEAM: run_update_check of the update checker goes here
// (awaited to its end, bounded by the checker's own request time limits).
void run_update_check(const AppHandlePtr&) {}
}  // namespace

void set_app_handle(AppHandlePtr handle) {
  std::lock_guard lk(g_handle_mu);
  if (!g_handle) g_handle = std::move(handle);
}

AppHandlePtr app_handle() {
  std::lock_guard lk(g_handle_mu);
  return g_handle;
}

void show_and_focus_main(gtk::Application& app) {
  gtk::Window* w = app.get_webview_window("main");
  if (!w) return;
  if (w->show()) (void)w->set_focus();
}

void handle_tray_menu_event(gtk::Application& app, const std::string& id) {
  if (id == "show") {
    show_and_focus_main(app);
  } else if (id == "update") {
    rt::spawn([h = app.handle()] { check_updates_from_tray(h); });
  } else if (id == "quit") {
    rt::spawn([h = app.handle()] { quit_from_tray(h); });
  } else {
    log::error(kTarget, "menu item MenuId(\"{}\") not handled", id);
  }
}

void handle_window_event(gtk::Window& window, gtk::WindowEvent& event) {
  if (event.kind != gtk::WindowEventKind::CloseRequested) return;
  if (auto r = window.hide(); !r) log::error(kTarget, "Failed to hide window: {}", r.error());
  event.prevent_close = true;
}

void handle_session_end(gtk::Application& app) {
  log::warn(kTarget, "Windows is preparing to shut down..");
  if (auto h = app_handle()) {
    quit_scanner_application();
    h->request_exit(0);
    return;
  }
  // A signal before set-up still ends the process.
  app.request_exit(0);
}

void focus_main_window(const AppHandlePtr& app, const gtk::SecondStart&) {
  if (auto* a = dynamic_cast<gtk::Application*>(app.get())) show_and_focus_main(*a);
}

void quit_scanner_application() {
  const auto settings = settings::get_settings_or_default();
  const fs::path path(settings.scannerAppPath);
  std::error_code ec;
  if (settings.scannerAppPath.empty() || !fs::exists(path, ec) || ec) return;
  const fs::path parent = path.parent_path();
  if (parent.empty() || path == path.root_path()) {
    log::error(kTarget, "Can't get parent directory of desktop scanner application {}", settings.scannerAppPath);
    return;
  }
  (void)platform::spawn_detached(path, {"--quit"}, parent);
}

void check_updates_from_tray(AppHandlePtr app) { run_update_check(app); }

void quit_from_tray(AppHandlePtr app) {
  quit_scanner_application();
  run_update_check(app);
  app->request_exit(0);
}

}  // namespace pellam::app
