#include "shell/tray.hpp"

#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/exit_files.hpp"
#include "shell/gtk_util.hpp"
#include "shell/single_instance.hpp"

namespace pellam::shell {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = log::targets::kShell;

// The pid of "<identifier>-tray-<pid>.png" as this program writes it (no
// sign, no leading zero), else 0.
pid_t tray_icon_pid(std::string_view name, std::string_view identifier) {
  const std::string prefix = std::string(identifier) + "-tray-";
  if (!name.starts_with(prefix) || !name.ends_with(".png")) return 0;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (digits.empty() || digits.front() == '0') return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

// Whether the icon of `pid` may still be in use: a process of that pid runs
// this very program (pids are reused, and one that now runs another program
// did not write the icon). A process we may not look at counts as running.
bool may_own_icon(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  struct stat self{}, other{};
  if (::stat("/proc/self/exe", &self) != 0) return true;
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) != 0) return errno != ENOENT;
  return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

}  // namespace

std::size_t remove_stale_tray_icons(const fs::path& dir, std::string_view identifier) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = tray_icon_pid(it->path().filename().string(), identifier);
    if (pid == 0 || pid == ::getpid()) continue;
    std::error_code sec;
    if (it->is_symlink(sec) || !it->is_regular_file(sec) || may_own_icon(pid)) continue;
    if (fs::remove(it->path(), sec)) ++removed;
  }
  return removed;
}

bool tray_host_present() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    if (owned) return true;
  }
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(d);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(d), gdk_x11_get_xatom_by_name_for_display(d, name.c_str())) != None;
}

std::expected<void, std::string> Tray::build(const std::string& identifier, const std::string& title,
                                             const context::IconImage& icon,
                                             const std::vector<TrayMenuItem>& menu,
                                             std::function<void(const std::string&)> on_menu_event) {
  if (indicator_ || off_) return std::unexpected("the tray is already built");
  // Icons of earlier runs that were killed, also where this run shows none.
  if (auto dir = instance_dir())
    if (auto n = remove_stale_tray_icons(*dir, identifier))
      log::debug(kTarget, "Removed {} tray icon(s) left by runs that ended without cleaning up", n);
  // The indicator speaks to the desktop over the session bus and crashes
  // without one; the program then runs without a tray.
  GError* bus_err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err);
  if (!bus) {
    log::warn(kTarget, "No session bus, the tray is not shown: {}", bus_err ? bus_err->message : "unknown error");
    if (bus_err) g_error_free(bus_err);
    off_ = true;
    return {};
  }
  g_object_unref(bus);
  GdkPixbuf* pix = pixbuf_from(icon);
  if (!pix) return std::unexpected("the tray icon is not a valid RGBA picture");
  // The indicator takes its icon from a file; keep it in the private runtime folder.
  auto dir = instance_dir();
  if (!dir) {
    g_object_unref(pix);
    return std::unexpected(dir.error());
  }
  const std::string name = identifier + "-tray-" + std::to_string(::getpid());
  const fs::path file = *dir / (name + ".png");
  GError* err = nullptr;
  const bool saved = gdk_pixbuf_save(pix, file.c_str(), "png", &err, nullptr);
  g_object_unref(pix);
  if (!saved) {
    std::string e = err ? err->message : "cannot write the tray icon";
    if (err) g_error_free(err);
    return std::unexpected(e);
  }
  runtime::remove_at_exit(file);
  GtkWidget* gmenu = gtk_menu_new();
  on_menu_ = std::move(on_menu_event);
  items_.clear();
  for (auto& item : menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(mi, item.enabled);
    items_.emplace_back(mi, item.id);
    gtk_menu_shell_append(GTK_MENU_SHELL(gmenu), mi);
  }
  for (auto& [mi, id] : items_)
    g_signal_connect(mi, "activate", to_cb(+[](GtkMenuItem* w, gpointer self) {
                       auto* tray = static_cast<Tray*>(self);
                       for (auto& [m, id] : tray->items_)
                         if (m == GTK_WIDGET(w) && tray->on_menu_) tray->on_menu_(id);
                     }),
                     this);
  gtk_widget_show_all(gmenu);
  // The icon is named by its absolute path: setting an icon theme path
  // makes the indicator read past the end of GTK's search-path array.
  indicator_ = app_indicator_new(identifier.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Without one the indicator's title is the program name, which is the
  // identifier.
  app_indicator_set_title(indicator_, title.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(gmenu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace pellam::shell
