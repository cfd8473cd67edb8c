// The tray: an Ayatana indicator with the program's menu, its icon kept as a
// file in the private runtime folder; and whether the desktop has a tray host
// to show it at all.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/icon.hpp"
#include "shell/shell.hpp"

namespace pellam::shell {

// A tray host: a StatusNotifier watcher on the session bus, or else an
// XEmbed system tray on the display (the indicator's fall-back).
bool tray_host_present();

// Removes the "<identifier>-tray-<pid>.png" files in `dir` (the runtime
// folder) that a kill -9 left: those whose pid runs no process, or a process
// of another program (the pid was reused). The icon of a running copy of
// this program stays. Returns how many it removed.
std::size_t remove_stale_tray_icons(const std::filesystem::path& dir, std::string_view identifier);

class Tray {
 public:
  // Once; without a session bus the program runs without a tray. The item's
  // id is `identifier`, its title (what panels show as its name) `title`.
  // Menu events arrive on the main thread.
  std::expected<void, std::string> build(const std::string& identifier, const std::string& title,
                                         const context::IconImage& icon,
                                         const std::vector<TrayMenuItem>& menu,
                                         std::function<void(const std::string& id)> on_menu_event);

 private:
  AppIndicator* indicator_ = nullptr;
  bool off_ = false;
  std::function<void(const std::string&)> on_menu_;
  std::vector<std::pair<GtkWidget*, std::string>> items_;
};

}  // namespace pellam::shell
