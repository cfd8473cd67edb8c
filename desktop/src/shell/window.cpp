/*
 * Builds the program's GTK window around a WebKit view and carries out show, hide, focus,
 * launch-id and close requests on it. create() runs build() once, and the other methods need the
 * widgets it leaves in window_ and view_. build() works from the inside out: web context, content
 * manager with scripts and handlers, view, then window, since each is handed to the next. The
 * signal handlers hold a bare pointer to the MainWindow, so it must stay alive while these objects
 * can still emit.
 */
#include "shell/window.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "platform/folders.hpp"
#include "runtime/fatal.hpp"
#include "shell/gtk_util.hpp"
#include "shell/scheme.hpp"
#include "shell/tray.hpp"

namespace pellam::shell {
namespace fs = std::filesystem;

std::unique_ptr<MainWindow> MainWindow::create(const context::Context& ctx, PageBridge& bridge, Hooks hooks) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<MainWindow> w(new MainWindow(ctx, std::move(hooks)));
  w->build(bridge);
  return w;
}

std::expected<void, std::string> MainWindow::show() {
  // Shows the web view as well as the window: after a hidden start the view inside has not been
  // shown yet, and showing the window alone would leave it blank.
  gtk_widget_show_all(window_);
  return {};
}

std::expected<void, std::string> MainWindow::hide() {
  gtk_widget_hide(window_);
  return {};
}

// Only a window on screen takes the focus: presenting a hidden one would
// show it, and a window hidden to the tray stays hidden until the user asks.
std::expected<void, std::string> MainWindow::set_focus() {
  if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
  return {};
}

namespace {

#ifdef GDK_WINDOWING_WAYLAND
// The next focus activates the window with the token; launchers that give
// only a start-up id give it as the token.
bool set_wayland_token(GdkDisplay* display, const LaunchIds& ids) {
  // One build can hold both backends, so the display is tested at run time. True means that this
  // is Wayland, even when both ids were empty and nothing was set; false sends the caller on to
  // the X11 way.
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return false;
  const std::string& token = ids.activation_token.empty() ? ids.startup_id : ids.activation_token;
  if (!token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  return true;
}
#endif

}  // namespace

void set_display_launch_ids(const LaunchIds& ids) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
#ifdef GDK_WINDOWING_WAYLAND
  if (set_wayland_token(display, ids)) return;
#endif
#ifdef GDK_WINDOWING_X11
  // The leader window's start-up id and time stamp; the first window that
  // maps sends the "remove" message.
  if (GDK_IS_X11_DISPLAY(display) && !ids.startup_id.empty())
    gdk_x11_display_set_startup_notification_id(display, ids.startup_id.c_str());
#endif
}

// As GTK's own applications answer a launch that reached a running copy: on
// X11 the window takes the start-up id (its time stamp for focus stealing)
// and the "remove" message is sent now or when the window maps; on Wayland
// the next focus activates the window with the token.
void MainWindow::set_launch_ids(const LaunchIds& ids) {
  // Needs window_, so it can be called only after build().
  GdkDisplay* display = gtk_widget_get_display(window_);
#ifdef GDK_WINDOWING_WAYLAND
  if (set_wayland_token(display, ids)) return;
#endif
  (void)display;
  if (!ids.startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), ids.startup_id.c_str());
}

void MainWindow::build(PageBridge& bridge) {
  // Must come before front(), which is undefined on an empty list.
  if (ctx_.config.app.windows.empty()) runtime::fatal("the configuration has no window");
  const context::WindowConfig& wc = ctx_.config.app.windows.front();
  label_ = wc.label;

  const bool automation = [] {
    const char* a = std::getenv("PELLAM_AUTOMATION");
    return a && std::string_view(a) == "1";
  }();

  // A folder that cannot be found leaves its string empty and is passed on as null, for which
  // WebKit uses its own default location.
  std::string data_dir, cache_dir;
  if (auto d = platform::local_app_data_dir()) data_dir = (*d / ctx_.config.identifier).string();
  if (const char* c = g_get_user_cache_dir()) cache_dir = (fs::path(c) / ctx_.config.identifier).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  // The context keeps its own reference to the data manager, so ours is dropped next.
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  register_page_scheme(web_context_, *ctx_.assets);

  // An automation session asks for a view through "create-web-view" and is given the program's one
  // view instead of a new one. view_ is still null when these handlers are connected; it is read
  // only when the signal fires, so build() must have set it by then.
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     to_cb(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* w = static_cast<MainWindow*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, w->ctx_.package.name.c_str());
                       webkit_application_info_set_version(info, guint64(w->ctx_.package.version.major),
                                                           guint64(w->ctx_.package.version.minor),
                                                           guint64(w->ctx_.package.version.patch));
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        to_cb(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          return static_cast<MainWindow*>(self)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto add_script = [&](std::string_view source) {
    // WebKit wants a C string, and a string_view need not end in a null byte, hence the copy.
    std::string s(source);
    WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  };
  // Scripts run in the order they are added, at document start and in the top frame only, so the
  // bootstrap script comes before the page scripts and a frame inside the page gets none of them.
  add_script(bootstrap_script());
  if (ctx_.page_scripts)
    for (auto s : *ctx_.page_scripts) add_script(s);
  bridge.add_handlers(ucm);

  // The context, the content manager and the automation flag can be set only while the view is
  // constructed, so all three must be ready here. The view starts with a floating reference, which
  // the window takes over in gtk_container_add.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Developer tools stay off unless the configuration turns them on.
  webkit_settings_set_enable_developer_extras(settings, wc.devtools.value_or(false));
  keep_on_own_page(view_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), int(wc.width), int(wc.height));
  gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), wc.decorations);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), wc.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window_), wc.always_on_top);
  if (ctx_.default_window_icon) {
    // A picture that cannot be converted is skipped, and the window opens without this icon. The
    // default icon also serves windows that set none of their own. GTK holds its own references,
    // so ours is released.
    if (GdkPixbuf* pix = pixbuf_from(*ctx_.default_window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window_), pix);
      gtk_window_set_default_icon(pix);
      g_object_unref(pix);
    }
  }
  // The window is not on screen yet; GTK remembers the request and applies it when the window is
  // shown.
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Both paths return TRUE, which keeps GTK from destroying the window: after a close that nobody
  // prevented, ending is left to closed(). That hook is called without a check and must be set,
  // while window_event may be empty. The tray host is looked up anew at each close request, as a
  // panel can come or go while the program runs.
  g_signal_connect(window_, "delete-event", to_cb(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<MainWindow*>(self);
                     WindowEvent ev{WindowEventKind::CloseRequested, false, tray_host_present()};
                     if (w->hooks_.window_event) w->hooks_.window_event(*w, ev);
                     if (ev.prevent_close) return TRUE;
                     w->hooks_.closed();
                     return TRUE;
                   }),
                   this);
  bridge.attach(view_, GTK_WINDOW(window_), label_);
  // A window configured as not visible is only realized: it gets its native window but is not
  // mapped, so nothing appears until show().
  if (wc.visible) gtk_widget_show_all(window_);
  else gtk_widget_realize(window_);
}

}  // namespace pellam::shell
