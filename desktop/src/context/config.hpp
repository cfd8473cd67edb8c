// The application's configuration for the window shell and the package
// information beside it; fixed at build time, built once at start-up.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::context {

struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when none was given
  friend bool operator==(const Url&, const Url&) = default;
};
// Absolute URL "scheme://host[:port][/path]"; the error says what is wrong.
std::expected<Url, std::string> parse_url(std::string_view text);

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: no pre-release
  std::string build;  // empty: no build metadata
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);
std::string to_string(const SemVer& v);

struct Color {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Color&, const Color&) = default;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };

// Window record, members in the order the record declares them.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // embedded page
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800.0, height = 600.0;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false, always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<nlohmann::json> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

struct SecurityConfig {
  std::optional<std::string> csp;      // absent: no policy added to pages
  std::optional<std::string> dev_csp;  // absent
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  std::vector<std::pair<std::string, std::string>> headers;  // none
  std::vector<std::string> capabilities;                     // none
  std::vector<std::string> asset_protocol_scope;             // empty
  bool isolation = false;
  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct AppGroup {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::optional<nlohmann::json> tray_icon;  // absent: the tray is built in code
  bool mac_os_private_api = false;
  bool with_global_api = true;  // the shell's global page object in every page
  bool enable_gtk_app_id = false;
  friend bool operator==(const AppGroup&, const AppGroup&) = default;
};

struct BuildGroup {
  Url dev_url;
  std::string frontend_dist;  // "../dist"
  friend bool operator==(const BuildGroup&, const BuildGroup&) = default;
};

struct BundleGroup {
  std::vector<std::string> icons;
  friend bool operator==(const BundleGroup&, const BundleGroup&) = default;
};

struct AppConfig {
  std::optional<std::string> schema;
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  AppGroup app;
  BuildGroup build;
  BundleGroup bundle;
  nlohmann::json plugins;  // object: plugin name -> JSON value
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // build name
  friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

inline constexpr std::string_view kWindowTitle = "Pellam (v1.9.2)";

// Both stop the program on a broken built-in constant (never with these).
AppConfig build_config();
PackageInfo build_package_info();

}  // namespace pellam::context
