// Everything about the application that is fixed at build time, handed once
// to the window shell: configuration, package, icons, page assets, the
// permission authority and the plugins' page scripts.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "context/acl.hpp"
#include "context/assets.hpp"
#include "context/config.hpp"
#include "context/icon.hpp"

namespace pellam::context {

struct Context {
  AppConfig config;
  PackageInfo package;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<IconImage> default_window_icon;
  std::optional<IconImage> tray_icon;
  std::unique_ptr<Assets> assets;
  PermissionAuthority authority;
  std::optional<std::vector<std::string_view>> page_scripts;  // dialog, shell
};

// Builds the context; a broken built-in value stops the program.
Context generated_context();

}  // namespace pellam::context
