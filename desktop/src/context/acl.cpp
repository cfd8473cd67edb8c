/*
 * Turns fixed lists of plugin commands into a permission table and judges page calls against it.
 * build_manifests and build_resolved_permissions both walk kPlugins: the first describes what
 * could be granted, the second makes the grants themselves, for window "main" on the program's own
 * page. PermissionAuthority takes over both results, but its access check reads just the denied
 * and allowed maps, so changing a manifest alone changes no decision. route_command passes names
 * without the "plugin:" prefix on as own commands; other names must first hold a grant, then name
 * a registered plugin and one of its commands.
 */
#include "context/acl.hpp"

#include <algorithm>

#include "runtime/fatal.hpp"

namespace pellam::context {
namespace {

using SV = std::string_view;

// Every command of each plugin, in key order.
constexpr SV kApp[] = {"app_hide", "app_show", "default_window_icon", "name", "set_app_theme", "vessor_version",
                       "version"};
// All four are granted by default, and each also has a row in kRepeated.
constexpr SV kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr SV kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr SV kMenu[] = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                        "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr SV kPath[] = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                        "resolve_directory"};
constexpr SV kResources[] = {"close"};
constexpr SV kTray[] = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                        "set_visible"};
constexpr SV kWebview[] = {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                           "internal_toggle_devtools", "print", "reparent", "set_webview_focus",
                           "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                           "webview_hide", "webview_position", "webview_show", "webview_size"};
constexpr SV kWindow[] = {
    "available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
    "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
    "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "set_always_on_bottom",
    "set_always_on_top", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
    "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
    "set_minimizable", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_size",
    "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
    "toggle_maximize", "unmaximize", "unminimize"};
constexpr SV kDialog[] = {"ask", "confirm", "message", "open", "save"};
constexpr SV kShell[] = {"execute", "kill", "open", "spawn", "stdin_write"};

// The commands each default group leaves out.
constexpr SV kAppOut[] = {"app_hide", "app_show", "default_window_icon", "set_app_theme"};
// This leaves get_all_webviews, internal_toggle_devtools, webview_position and webview_size
// granted by default.
constexpr SV kWebviewOut[] = {"clear_all_browsing_data", "create_webview", "create_webview_window", "print",
                              "reparent", "set_webview_focus", "set_webview_position", "set_webview_size",
                              "set_webview_zoom", "webview_close", "webview_hide", "webview_show"};
// Names are compared whole, so "toggle_maximize" here does not cover "internal_toggle_maximize",
// which stays granted. A new window command missing from this list is granted to the page by
// default.
constexpr SV kWindowOut[] = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
    "set_always_on_bottom", "set_always_on_top", "set_closable", "set_content_protected", "set_cursor_grab",
    "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
    "set_focus", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
    "set_min_size", "set_minimizable", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_size",
    "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
    "unmaximize", "unminimize"};
// Just "open" stays in the default group.
constexpr SV kShellOut[] = {"execute", "kill", "spawn", "stdin_write"};

// One row feeds both builders. manifest_key names the manifest, while plugin goes into the call
// key: "core:window" is the manifest of calls such as "plugin:window|title". The spans and views
// own nothing, so they must refer to storage that outlives the table, as the static arrays above
// do. An empty left_out means that each command is granted by default.
struct PluginSpec {
  SV manifest_key;  // "core:window", "dialog"
  SV plugin;        // "window", "dialog"
  std::span<const SV> commands;
  std::span<const SV> left_out;
  SV default_description;
};

constexpr SV kCoreGroupDescription = "Default permissions for the plugin.";
constexpr SV kDialogDescription =
    "This permission set configures the types of dialogs\n"
    "available from the dialog plugin.\n\n"
    "#### Granted Permissions\n\n"
    "All dialog types are enabled.\n";
constexpr SV kShellDescription =
    "This permission set configures which\n"
    "shell functionality is exposed by default.\n\n"
    "#### Granted Permissions\n\n"
    "It allows to use the `open` functionality with a reasonable\n"
    "scope pre-configured. It will allow opening `http(s)://`,\n"
    "`tel:` and `mailto:` links.\n";

// A row here yields manifest entries and grants but does not make a plugin callable; that also
// takes a row in kRegistered. "shell" has a row here and none there, so "plugin:shell|open" passes
// the grant check and then fails with "plugin shell not found".
const PluginSpec kPlugins[] = {
    {"core:app", "app", kApp, kAppOut, kCoreGroupDescription},
    {"core:event", "event", kEvent, {}, kCoreGroupDescription},
    {"core:image", "image", kImage, {}, kCoreGroupDescription},
    {"core:menu", "menu", kMenu, {}, kCoreGroupDescription},
    {"core:path", "path", kPath, {}, kCoreGroupDescription},
    {"core:resources", "resources", kResources, {}, kCoreGroupDescription},
    {"core:tray", "tray", kTray, {}, kCoreGroupDescription},
    {"core:webview", "webview", kWebview, kWebviewOut, kCoreGroupDescription},
    {"core:window", "window", kWindow, kWindowOut, kCoreGroupDescription},
    {"dialog", "dialog", kDialog, {}, kDialogDescription},
    {"shell", "shell", kShell, kShellOut, kShellDescription},
};

// The order is kept as written, both in the core group's member list and in the lines of its
// description.
constexpr SV kCoreMembers[] = {"core:path:default",    "core:event:default",     "core:window:default",
                               "core:webview:default", "core:app:default",       "core:image:default",
                               "core:resources:default", "core:menu:default",    "core:tray:default"};

// Keys whose allow entry the default groups reach more than once.
constexpr std::pair<SV, int> kRepeated[] = {{"plugin:dialog|open", 2},
                                            {"plugin:event|emit", 3},
                                            {"plugin:event|emit_to", 2},
                                            {"plugin:event|listen", 3},
                                            {"plugin:event|unlisten", 3}};

// Kept as text and parsed when build_manifests runs, so a syntax slip shows up at run time, not at
// build time.
constexpr SV kShellScopeSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "ShellScopeEntry",
  "description": "Shell scope entry.",
  "anyOf": [
    {
      "type": "object",
      "required": ["cmd", "name"],
      "properties": {
        "name": {"description": "The name for this allowed shell command configuration. This name is what the page uses to call the command.", "type": "string"},
        "cmd": {"description": "The command name. It can start with a base folder variable such as `$APPDATA`; it is resolved to a path at run time.", "type": "string"},
        "args": {"description": "The allowed arguments for the command execution.", "allOf": [{"$ref": "#/definitions/ShellScopeEntryAllowedArgs"}]}
      },
      "additionalProperties": false
    },
    {
      "type": "object",
      "required": ["name", "sidecar"],
      "properties": {
        "name": {"description": "The name for this allowed shell command configuration. This name is what the page uses to call the command.", "type": "string"},
        "sidecar": {"description": "If this command is a sidecar command.", "type": "boolean"},
        "args": {"description": "The allowed arguments for the command execution.", "allOf": [{"$ref": "#/definitions/ShellScopeEntryAllowedArgs"}]}
      },
      "additionalProperties": false
    }
  ],
  "definitions": {
    "ShellScopeEntryAllowedArgs": {
      "description": "A set of command arguments allowed to be executed by the page: true allows any arguments, false none, a list fixes each argument.",
      "anyOf": [
        {"description": "Fixed or validated arguments, one item per argument.", "type": "array", "items": {"$ref": "#/definitions/ShellScopeEntryAllowedArg"}},
        {"description": "true: any arguments; false: no arguments.", "type": "boolean"}
      ]
    },
    "ShellScopeEntryAllowedArg": {
      "description": "One allowed argument: a fixed text or a value checked by a regular expression.",
      "anyOf": [
        {"description": "A fixed argument that never changes.", "type": "string"},
        {
          "description": "An argument that the page supplies, checked against a regular expression.",
          "type": "object",
          "required": ["validator"],
          "properties": {
            "validator": {"description": "A regular expression that the whole argument must match.", "type": "string"},
            "raw": {"description": "Use the expression as written instead of anchoring it to the whole argument.", "default": false, "type": "boolean"}
          },
          "additionalProperties": false
        }
      ]
    }
  }
})json";

// Used for manifest identifiers: "set_icon" becomes "set-icon", giving "allow-set-icon". Call keys
// keep the underscores.
std::string dashed(SV command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Must give exactly the text a page call carries, for example "plugin:event|emit_to", because
// route_command looks the call's name up unchanged.
std::string command_key(SV plugin, SV command) {
  std::string k = "plugin:";
  k.append(plugin).append("|").append(command);
  return k;
}

bool in(std::span<const SV> list, SV s) { return std::find(list.begin(), list.end(), s) != list.end(); }

// A fresh grant on each call: local origin, one window pattern, no webview pattern and no scope
// id. Having no webview pattern does no harm, since a match on either the window or the webview
// label is enough.
CommandGrant main_window_grant() {
  auto pattern = Pattern::compile("main");
  // The dereference in the return below needs a compiled pattern, so this path relies on fatal not
  // returning.
  if (!pattern) pellam::runtime::fatal("invalid window pattern at " + std::to_string(pattern.error().pos) + ": " +
                              pattern.error().message);
  return CommandGrant{GrantOrigin{GrantOrigin::Kind::Local, std::nullopt}, {std::move(*pattern)}, {}, std::nullopt};
}

// Local and remote do not overlap: a local grant never fits a remote call, nor a remote grant a
// local one. A remote grant without a URL pattern fits no call at all.
bool origin_fits(const GrantOrigin& g, const CallOrigin& call) {
  if (g.kind == GrantOrigin::Kind::Local) return call.local;
  return !call.local && g.url && g.url->matches(call.url);
}

// An empty list matches nothing; it does not stand for "any label".
bool any_match(const std::vector<Pattern>& patterns, SV label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const Pattern& p) { return p.matches(label); });
}

// Registered with the shell: the core groups, dialog and single instance.
constexpr RegisteredPlugin kRegistered[] = {
    {"app", kApp},       {"event", kEvent},         {"image", kImage}, {"menu", kMenu},
    {"path", kPath},     {"resources", kResources}, {"tray", kTray},   {"webview", kWebview},
    {"window", kWindow}, {"dialog", kDialog},       {"single-instance", {}},
};

}  // namespace

// Turns the text into tokens from left to right: "a*[0-9]" becomes Char 'a', Star and a Class with
// the range 0 to 9. There is no escape character; a literal star is written "[*]". It works on
// single bytes, so "?" takes one byte of a multi-byte UTF-8 character. The original text is kept
// for text() and for equality.
std::expected<Pattern, Pattern::Error> Pattern::compile(std::string_view text) {
  Pattern p;
  p.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*') {
      // A run of stars becomes one token, since "a**b" matches the same texts as "a*b". The two
      // patterns still compare unequal, because equality looks at the text.
      if (p.tokens_.empty() || p.tokens_.back().kind != Token::Star) p.tokens_.push_back({Token::Star});
    } else if (c == '?') {
      p.tokens_.push_back({Token::Any});
    } else if (c == '[') {
      Token t{Token::Class};
      std::size_t j = i + 1;
      // "!" or "^" negates only directly after the bracket; later in the class it is an ordinary
      // character.
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      // A "]" in first place is a member, not the end, so "[]a]" matches "]" or "a". It follows
      // that "[]" counts as unclosed.
      while (j < text.size() && (text[j] != ']' || first)) {
        char lo = text[j];
        char hi = lo;
        // A "-" forms a range only with a character other than "]" after it. "[a-c]" gives one
        // range from a to c, while "[a-]" gives the two single characters "a" and "-".
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          hi = text[j + 2];
          // A reversed range such as "[z-a]" is refused, with the position of its lower bound,
          // here 1.
          if (hi < lo) return std::unexpected(Error{j, "invalid range pattern"});
          j += 2;
        }
        // A single character is stored as a range whose two ends are equal, so match_one needs
        // just one test.
        t.ranges.emplace_back(lo, hi);
        ++j;
        first = false;
      }
      // The text ended before a closing "]"; the error points at the opening bracket.
      if (j >= text.size()) return std::unexpected(Error{i, "invalid range pattern"});
      p.tokens_.push_back(std::move(t));
      // Stops on the closing bracket; the loop's own increment then steps past it.
      i = j;
    } else {
      p.tokens_.push_back({Token::Char, c});
    }
  }
  return p;
}

bool Pattern::match_one(const Token& t, char c) noexcept {
  switch (t.kind) {
    case Token::Char:
      return c == t.c;
    case Token::Any:
      return true;
    case Token::Class: {
      // Both ends of a range are included. A negated class turns the result round: "[!a-c]"
      // refuses "b" and takes "d".
      const bool hit =
          std::any_of(t.ranges.begin(), t.ranges.end(), [&](const auto& r) { return c >= r.first && c <= r.second; });
      return hit != t.negated;
    }
    // matches handles a star before it gets here, because a star may take no character or many.
    case Token::Star:
      break;
  }
  return false;
}

// Every token but "*" takes exactly one character, so on a miss it is enough
// to retry from the latest star one character further on: O(tokens × length)
// where trying every split at every star is exponential ("*a*a*a*a*b").
bool Pattern::matches(std::string_view s) const noexcept {
  // ti and si are the current token and character; star_ti and star_si remember the latest star
  // and where the text after its share begins. With "*a" on "ba", the star first takes nothing,
  // "a" misses "b", the star then takes "b", and "a" matches at index 1.
  std::size_t ti = 0, si = 0;
  std::size_t star_ti = std::string_view::npos, star_si = 0;
  while (si < s.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::Star) {
      // The star starts by taking no characters. It replaces any earlier star, which need not be
      // tried again.
      star_ti = ti++;
      star_si = si;
    } else if (ti < tokens_.size() && match_one(tokens_[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star_ti != std::string_view::npos) {
      // Goes back to the token after the star and gives the star one more character. star_si grows
      // on each retry, so the loop ends.
      ti = star_ti + 1;
      si = ++star_si;
    } else {
      // A miss with no star before it cannot be mended, as nothing earlier could take a different
      // length.
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Star) ++ti;
  // The whole text is used up here, so tokens left over after the trailing stars mean no match:
  // "ab?" does not match "ab".
  return ti == tokens_.size();
}


PermissionAuthority::PermissionAuthority(std::map<std::string, PermissionManifest> manifests,
                                         ResolvedPermissions resolved)
    : global_scope_cache_(std::make_unique<ScopeCache>()) {
  // Makes one empty cache per scope id. This must come before scopes_by_id is moved out of
  // resolved below, or there would be no ids left to read. Each cache sits behind a unique_ptr
  // because its mutex can be neither copied nor moved.
  for (const auto& [id, scope] : resolved.scopes_by_id) scope_cache_by_id_.emplace(id, std::make_unique<ScopeCache>());
  manifests_ = std::move(manifests);
  allowed_ = std::move(resolved.allowed);
  denied_ = std::move(resolved.denied);
  scopes_by_id_ = std::move(resolved.scopes_by_id);
  scopes_by_plugin_ = std::move(resolved.scopes_by_plugin);
}

// A grant is kept when its origin fits and either its webview or its window patterns match. The
// grants are copies, so the caller may hold them independently of the table.
std::optional<std::vector<CommandGrant>> PermissionAuthority::check_command_access(std::string_view key,
                                                                                   std::string_view window,
                                                                                   std::string_view webview,
                                                                                   const CallOrigin& origin) const {
  // A denial goes by key alone: it refuses the call for every window and origin, whatever allowed_
  // holds.
  if (denied_.find(key) != denied_.end()) return std::nullopt;
  const auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const CommandGrant& g : it->second)
    if (origin_fits(g.origin, origin) && (any_match(g.webview_patterns, webview) || any_match(g.window_patterns, window)))
      kept.push_back(g);
  // No fitting grant gives nothing rather than an empty list, so a caller only has to test whether
  // there is a result.
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Builds the "core" manifest, which has a default group but no entries of its own, and then one
// manifest per kPlugins row. Each command gets an allow and a deny entry, whether or not the
// default group names it.
std::map<std::string, PermissionManifest> build_manifests() {
  std::map<std::string, PermissionManifest> out;
  PermissionManifest core;
  std::string description = "Default core plugins set which includes:\n";
  for (SV m : kCoreMembers) description.append("- '").append(m).append("'\n");
  core.default_group = PermissionGroup{"default", std::move(description), {kCoreMembers, std::end(kCoreMembers)}};
  out.emplace("core", std::move(core));

  for (const PluginSpec& p : kPlugins) {
    PermissionManifest m;
    PermissionGroup group{"default", std::string(p.default_description), {}};
    for (SV c : p.commands) {
      const std::string name = dashed(c);
      PermissionEntry allow{"allow-" + name,
                            "Enables the " + std::string(c) + " command without any pre-configured scope.",
                            {std::string(c)}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      PermissionEntry deny{"deny-" + name,
                           "Denies the " + std::string(c) + " command without any pre-configured scope.",
                           {}, {std::string(c)}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      // Must run before the entry is moved into the map below, which empties its identifier.
      // Left-out commands keep their entries and are merely not members of the group.
      if (!in(p.left_out, c)) group.members.push_back(allow.identifier);
      // The key is copied from the identifier before the entry is moved, because a pair builds its
      // first member before its second.
      m.entries.emplace(allow.identifier, std::move(allow));
      m.entries.emplace(deny.identifier, std::move(deny));
    }
    m.default_group = std::move(group);
    if (p.manifest_key == "shell") {
      try {
        m.global_scope_schema = nlohmann::json::parse(kShellScopeSchema);
      } catch (const std::exception& e) {
        pellam::runtime::fatal(std::string("invalid shell scope schema: ") + e.what());
      }
    }
    out.emplace(std::string(p.manifest_key), std::move(m));
  }
  return out;
}

// Fills just the allowed map; denied and both scope maps stay empty. The left-out lists are read
// directly, not through the manifests, so both builders must keep using the same rule.
ResolvedPermissions build_resolved_permissions() {
  // Every allow entry that a default group names grants its key to window
  // "main" on the program's own page.
  ResolvedPermissions r;
  for (const PluginSpec& p : kPlugins) {
    for (SV c : p.commands) {
      if (in(p.left_out, c)) continue;
      std::string key = command_key(p.plugin, c);
      int count = 1;
      // A listed key gets that many equal grants: "plugin:event|emit" ends up with three. The
      // copies do not change whether a call is allowed, but they are all returned by
      // check_command_access and count when two authorities are compared.
      for (const auto& [k, n] : kRepeated)
        if (k == key) count = n;
      std::vector<CommandGrant> grants;
      for (int i = 0; i < count; ++i) grants.push_back(main_window_grant());
      r.allowed.emplace(std::move(key), std::move(grants));
    }
  }
  return r;
}

// The span refers to a static table, so it stays valid for the whole run.
std::span<const RegisteredPlugin> registered_plugins() noexcept { return kRegistered; }

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }
std::string not_allowed_by_acl(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }
std::string plugin_not_found(std::string_view name) { return "plugin " + std::string(name) + " not found"; }

// The returned views point into the caller's text and must not outlive it. "plugin:window|title"
// gives "window" and "title".
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name) noexcept {
  constexpr SV kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const auto bar = name.find('|');
  // Without a bar the command is empty, but the name still counts as a plugin call and so is not
  // sent to the own commands.
  if (bar == SV::npos) return std::pair{name, SV{}};
  SV command = name.substr(bar + 1);
  // Anything from a second bar on is dropped: "plugin:a|b|c" gives the command "b". With no second
  // bar, find returns npos and the command stays whole.
  command = command.substr(0, command.find('|'));
  return std::pair{name.substr(0, bar), command};
}

// The order of the checks decides which error the page sees. An ungranted key fails with the ACL
// text even if its plugin does not exist; a missing plugin or command is reported just for granted
// keys.
std::expected<CommandRoute, std::string> route_command(const PermissionAuthority& authority,
                                                       std::span<const RegisteredPlugin> plugins,
                                                       std::string_view name, std::string_view window_label,
                                                       std::string_view webview_label, const CallOrigin& origin) {
  const auto split = split_plugin_command(name);
  // Own commands skip the permission table altogether, so window, webview and origin play no part
  // in this result.
  if (!split) return OwnCommand{std::string(name)};
  // Looks up the full name, not the split parts, so a call with extra text after a second bar
  // needs a key with that same text.
  auto grants = authority.check_command_access(name, window_label, webview_label, origin);
  if (!grants) return std::unexpected(not_allowed_by_acl(name));
  const auto [plugin, command] = *split;
  const auto p = std::find_if(plugins.begin(), plugins.end(), [&](const RegisteredPlugin& r) { return r.name == plugin; });
  if (p == plugins.end()) return std::unexpected(plugin_not_found(plugin));
  // Being granted is not enough: the registered plugin must also list the command, which keeps the
  // table and the registration separate.
  if (!in(p->commands, command)) return std::unexpected(command_not_found(command));
  // plugin and command are still views into name here, so they are copied into the route, which
  // may outlive the caller's text.
  return PluginCommand{std::string(plugin), std::string(command), std::move(*grants)};
}

std::expected<CommandRoute, std::string> check(const PermissionAuthority& authority, std::string_view name,
                                               std::string_view window_label) {
  // The label serves as both window and webview. With the built-in grants, only the label "main"
  // gets a plugin call through.
  return route_command(authority, registered_plugins(), name, window_label, window_label, CallOrigin::own_page());
}

}  // namespace pellam::context
