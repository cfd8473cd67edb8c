/*
 * Gathers the build-time parts into one Context and moves them in, so the caller becomes the
 * owner; the asset store itself only refers to the embedded tables.
 */
#include "context/context.hpp"

#include "context/page_scripts.hpp"

namespace pellam::context {

Context generated_context() {
  AppConfig config = build_config();
  auto assets = std::make_unique<AssetStore>(embedded_asset_table(), embedded_global_hashes(), embedded_page_hashes());
  PackageInfo package = build_package_info();
  auto manifests = build_manifests();
  ResolvedPermissions resolved = build_resolved_permissions();
  PermissionAuthority authority(std::move(manifests), std::move(resolved));
  // Members are filled by position. The icon members are all optional, so exchanging
  // default_window_icon() with the second nullopt would still compile.
  return Context{std::move(config),
                 std::move(package),
                 std::nullopt,
                 default_window_icon(),
                 std::nullopt,
                 std::move(assets),
                 std::move(authority),
                 std::vector<std::string_view>{dialog_page_script(), shell_page_script()}};
}

}  // namespace pellam::context
