// Page command permissions: a call name, window label and origin URL (split
// at NUL bytes) routed against the program's own tables; wildcard patterns.
// Contracts: routing is deterministic; an own command keeps its name and is
// never a plugin call; a plugin call names a registered plugin and the parts
// of its name; a pattern without wildcards matches exactly its own text.
#include <string>
#include <vector>

#include "context/acl.hpp"
#include "fuzz_support.hpp"

namespace {
using namespace pellam::context;

std::vector<std::string_view> split_nul(std::string_view s, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    auto nul = s.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(s.substr(0, nul));
    s.remove_prefix(nul + 1);
  }
  out.push_back(s);
  while (out.size() < parts) out.emplace_back();
  return out;
}

bool same_route(const std::expected<CommandRoute, std::string>& a, const std::expected<CommandRoute, std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (a->index() != b->index()) return false;
  if (auto* own = std::get_if<OwnCommand>(&*a)) return own->name == std::get<OwnCommand>(*b).name;
  const auto& pa = std::get<PluginCommand>(*a);
  const auto& pb = std::get<PluginCommand>(*b);
  return pa.plugin == pb.plugin && pa.command == pb.command && pa.grants == pb.grants;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PermissionAuthority authority(build_manifests(), build_resolved_permissions());
  const auto parts = split_nul(fuzz_text(data, size), 3);
  const std::string_view name = parts[0], window = parts[1], url = parts[2];

  for (const CallOrigin& origin : {CallOrigin::own_page(), CallOrigin::remote(std::string(url))}) {
    auto route = route_command(authority, registered_plugins(), name, window, window, origin);
    FUZZ_CHECK(same_route(route, route_command(authority, registered_plugins(), name, window, window, origin)));
    if (!route) {
      FUZZ_CHECK(!route.error().empty());
      continue;
    }
    if (auto* own = std::get_if<OwnCommand>(&*route)) {
      FUZZ_CHECK(own->name == name);
      FUZZ_CHECK(!split_plugin_command(name).has_value());
    } else {
      const auto& plugin = std::get<PluginCommand>(*route);
      auto split = split_plugin_command(name);
      FUZZ_CHECK(split.has_value());
      FUZZ_CHECK(split->first == plugin.plugin && split->second == plugin.command);
      bool registered = false;
      for (const auto& p : registered_plugins()) registered = registered || p.name == plugin.plugin;
      FUZZ_CHECK(registered);
      FUZZ_CHECK(!plugin.grants.empty());
    }
  }

  if (auto pattern = Pattern::compile(window)) {
    FUZZ_CHECK(pattern->matches(url) == pattern->matches(url));
    if (window.find_first_of("*?[") == std::string_view::npos) {
      FUZZ_CHECK(pattern->matches(window));
      FUZZ_CHECK(pattern->matches(url) == (url == window));
    }
    auto star = Pattern::compile("*");
    FUZZ_CHECK(star && star->matches(url));
  }
  return 0;
}
