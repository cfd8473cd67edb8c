// Which of the window shell's built-in commands ("plugin:<plugin>|<command>")
// the page may call, from which window and origin, and how a page call is
// routed: own commands to the dispatcher, built-in ones through the table to
// the plugin registered under that name.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellam::context {

// File-name wildcard pattern ("*", "?", "[...]"), matched case-sensitively
// against a whole label or URL.
class Pattern {
 public:
  struct Error {
    std::size_t pos;
    std::string message;
  };
  static std::expected<Pattern, Error> compile(std::string_view text);
  bool matches(std::string_view s) const noexcept;
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const Pattern& a, const Pattern& b) { return a.text_ == b.text_; }

 private:
  struct Token {
    enum Kind { Char, Any, Star, Class } kind;
    char c = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  std::string text_;
  std::vector<Token> tokens_;
  static bool match_one(const Token& t, char c) noexcept;
};

struct GrantOrigin {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::optional<Pattern> url;  // Remote only
  friend bool operator==(const GrantOrigin&, const GrantOrigin&) = default;
};

// Where a page call comes from: the program's own page, or another URL.
struct CallOrigin {
  bool local = true;
  std::string url;
  static CallOrigin own_page() { return {}; }
  static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<Pattern> window_patterns;
  std::vector<Pattern> webview_patterns;
  std::optional<std::uint64_t> scope_id;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// Ordered by the key's bytes; looked up without building a key text.
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct ResolvedPermissions {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, Scope> scopes_by_id;
  std::map<std::string, Scope> scopes_by_plugin;
};

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::optional<std::uint64_t> version;  // non-zero when present
  friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // declared order
  friend bool operator==(const PermissionGroup&, const PermissionGroup&) = default;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry> entries;
  std::map<std::string, PermissionGroup> groups;
  std::optional<nlohmann::json> global_scope_schema;
  friend bool operator==(const PermissionManifest&, const PermissionManifest&) = default;
};

struct ScopeCache {
  std::mutex lock;
  std::map<std::string, nlohmann::json> table;
};

class PermissionAuthority {
 public:
  PermissionAuthority(std::map<std::string, PermissionManifest> manifests, ResolvedPermissions resolved);

  // The grants of `key` that fit the call, copied in table order; nothing
  // when the key is denied, not allowed, or no grant fits.
  std::optional<std::vector<CommandGrant>> check_command_access(std::string_view key, std::string_view window,
                                                                std::string_view webview,
                                                                const CallOrigin& origin) const;

  const std::map<std::string, PermissionManifest>& manifests() const noexcept { return manifests_; }
  const GrantMap& allowed() const noexcept { return allowed_; }
  const GrantMap& denied() const noexcept { return denied_; }
  const std::map<std::uint64_t, Scope>& scopes_by_id() const noexcept { return scopes_by_id_; }
  const std::map<std::string, Scope>& scopes_by_plugin() const noexcept { return scopes_by_plugin_; }
  const std::map<std::uint64_t, std::unique_ptr<ScopeCache>>& scope_cache_by_id() const noexcept {
    return scope_cache_by_id_;
  }
  ScopeCache& global_scope_cache() const noexcept { return *global_scope_cache_; }

  // Same table and manifests; the caches are not compared.
  friend bool operator==(const PermissionAuthority& a, const PermissionAuthority& b) {
    return a.manifests_ == b.manifests_ && a.allowed_ == b.allowed_ && a.denied_ == b.denied_ &&
           a.scopes_by_id_ == b.scopes_by_id_ && a.scopes_by_plugin_ == b.scopes_by_plugin_;
  }

 private:
  std::map<std::string, PermissionManifest> manifests_;
  GrantMap allowed_;
  GrantMap denied_;
  std::map<std::uint64_t, Scope> scopes_by_id_;
  std::map<std::string, Scope> scopes_by_plugin_;
  std::map<std::uint64_t, std::unique_ptr<ScopeCache>> scope_cache_by_id_;
  std::unique_ptr<ScopeCache> global_scope_cache_;
};

// The built-in tables; a pattern that fails to compile stops the program.
std::map<std::string, PermissionManifest> build_manifests();
ResolvedPermissions build_resolved_permissions();

// A plugin that the program registers with the window shell, with the
// commands it answers.
struct RegisteredPlugin {
  std::string_view name;
  std::span<const std::string_view> commands;
};
// The nine core groups, "dialog" and "single-instance"; no "shell".
std::span<const RegisteredPlugin> registered_plugins() noexcept;

// Page call texts.
std::string command_not_found(std::string_view name);  // "Command {name} not found"
std::string not_allowed_by_acl(std::string_view key);  // "Command {key} not allowed by ACL"
std::string plugin_not_found(std::string_view name);   // "plugin {name} not found"

struct OwnCommand {
  std::string name;  // goes to dispatch_command, which answers "Command {name} not found" itself
};
struct PluginCommand {
  std::string plugin;
  std::string command;
  std::vector<CommandGrant> grants;
};
using CommandRoute = std::variant<OwnCommand, PluginCommand>;

// Splits "plugin:<plugin>|<command>"; nothing for an own command name.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name) noexcept;

// Judges one page call; the error is the text the page's call fails with.
std::expected<CommandRoute, std::string> route_command(const PermissionAuthority& authority,
                                                       std::span<const RegisteredPlugin> plugins,
                                                       std::string_view name, std::string_view window_label,
                                                       std::string_view webview_label, const CallOrigin& origin);

// The common case: a call from the program's own page in a webview that
// carries its window's label, against the registered plugins.
std::expected<CommandRoute, std::string> check(const PermissionAuthority& authority, std::string_view name,
                                               std::string_view window_label);

}  // namespace pellam::context
