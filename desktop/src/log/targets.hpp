// Log targets, one per module: the program's library logs as "desktop_lib"
// and below it by module path, the cloud client library under "grpc", the
// process entry as "pellam". The default filter keeps the first two from WARN
// on and the process entry's records from INFO on.
#pragma once

#include <array>
#include <string_view>

namespace pellam::log::targets {

inline constexpr std::string_view kProcess = "pellam";
// The library's root: application run, tray and window events, the
// project-download task and the error report.
inline constexpr std::string_view kLib = "desktop_lib";
inline constexpr std::string_view kCommand = "desktop_lib::command";
inline constexpr std::string_view kSettings = "desktop_lib::settings";
inline constexpr std::string_view kShell = "desktop_lib::shell";
inline constexpr std::string_view kOfflineDb = "desktop_lib::offline_sql::db";
inline constexpr std::string_view kOfflineSync = "desktop_lib::offline_sql::sync";
inline constexpr std::string_view kSync = "desktop_lib::sync";
inline constexpr std::string_view kProjectManager = "desktop_lib::projectmanagerservice";
inline constexpr std::string_view kCloudClient = "grpc::client";
// GLib's messages log under their GLib log domain ("Gtk", "GLib-GIO"); those
// that name none under this.
inline constexpr std::string_view kGlibNoDomain = "glib";

// The modules the default filter quiets below WARN.
inline constexpr std::array kQuietByDefault = {kLib,         kCommand, kSettings,       kShell,      kOfflineDb,
                                               kOfflineSync, kSync,    kProjectManager, kCloudClient};

}  // namespace pellam::log::targets
