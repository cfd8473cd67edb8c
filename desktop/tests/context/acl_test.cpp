/*
 * Checks the permission table that decides which page calls may reach a plugin. One authority,
 * built from the manifests and the resolved permissions, serves all the tests that need a table.
 * Its contents are counted first, then calls go through route_command, check and
 * check_command_access to see what is granted and with which text the rest is refused. The last
 * test compiles label patterns on their own, without the authority. The tests only read the shared
 * object, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "context/acl.hpp"

using namespace pellam::context;

namespace {
// Built on the first call and not at program start, so the cost and any failure of building it
// fall inside a running test.
const PermissionAuthority& authority() {
  static const PermissionAuthority a(build_manifests(), build_resolved_permissions());
  return a;
}
}  // namespace

TEST(Permissions, TableHoldsEightyNineKeysAndNinetySevenGrants) {
  const auto& allowed = authority().allowed();
  EXPECT_EQ(89u, allowed.size());
  std::size_t grants = 0;
  for (const auto& [key, list] : allowed) {
    grants += list.size();
    for (const CommandGrant& g : list) {
      EXPECT_EQ(GrantOrigin::Kind::Local, g.origin.kind);
      // Must stop the test on failure, because the next line reads element 0.
      ASSERT_EQ(1u, g.window_patterns.size());
      EXPECT_EQ("main", g.window_patterns[0].text());
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_id);
    }
  }
  EXPECT_EQ(97u, grants);
  // The repeated keys explain the gap between the two totals: open and emit_to have one extra
  // grant each, emit, listen and unlisten two each, so 89 + 1 + 1 + 2 + 2 + 2 = 97. The entry for
  // name stands for an ordinary key with a single grant.
  const std::pair<const char*, std::size_t> repeated[] = {{"plugin:dialog|open", 2},  {"plugin:event|emit", 3},
                                                          {"plugin:event|emit_to", 2}, {"plugin:event|listen", 3},
                                                          {"plugin:event|unlisten", 3}, {"plugin:app|name", 1}};
  for (const auto& [key, n] : repeated) EXPECT_EQ(n, allowed.at(key).size()) << key;
  std::map<std::string, int> per_plugin;
  // Counts keys by the plugin half of their name, so "plugin:event|emit" adds one to "event". The
  // dereference relies on every key in the table splitting; one that does not would leave no value
  // to read.
  for (const auto& [key, list] : allowed) ++per_plugin[*split_plugin_command(key).transform([](auto p) {
    return std::string(p.first);
  })];
  // These counts add up to the 89 keys above, so a command added to or taken from the table
  // changes both places.
  EXPECT_EQ((std::map<std::string, int>{{"app", 3}, {"dialog", 5}, {"event", 4}, {"image", 5}, {"menu", 22},
                                        {"path", 8}, {"resources", 1}, {"shell", 1}, {"tray", 11}, {"webview", 4},
                                        {"window", 25}}),
            per_plugin);
  // With nothing denied outright, a refusal by this table comes from the lack of a matching grant.
  EXPECT_TRUE(authority().denied().empty());
  EXPECT_TRUE(authority().scopes_by_id().empty());
  EXPECT_TRUE(authority().scopes_by_plugin().empty());
  EXPECT_TRUE(authority().scope_cache_by_id().empty());
}

TEST(Permissions, ManifestsFollowTheirPattern) {
  const auto& m = authority().manifests();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ((std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                      "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                      "shell"}),
            keys);
  std::size_t entries = 0;
  for (const auto& [k, man] : m) {
    entries += man.entries.size();
    ASSERT_TRUE(man.default_group) << k;
    EXPECT_EQ("default", man.default_group->identifier);
    EXPECT_TRUE(man.groups.empty());
    EXPECT_EQ(k == "shell", man.global_scope_schema.has_value());
    // Turns true at the first deny entry and stays so. An allow entry after that point fails the
    // check below, as does an entry with neither prefix before it.
    bool seen_deny = false;
    for (const auto& [id, e] : man.entries) {
      EXPECT_EQ(id, e.identifier);
      seen_deny = seen_deny || id.starts_with("deny-");
      EXPECT_EQ(!seen_deny, id.starts_with("allow-")) << id;  // every allow before every deny
    }
  }
  EXPECT_EQ(306u, entries);
  const auto& core = m.at("core").default_group->description;
  // The length together with the opening text pins the long description without repeating it here.
  EXPECT_EQ(250u, core.size());
  EXPECT_TRUE(core.starts_with("Default core plugins set which includes:\n- 'core:path:default'\n"));
  const auto& window = m.at("core:window");
  // The manifest describes far more than is granted by default: 138 entries, but 25 default
  // members, the same number as the window keys counted in the table.
  EXPECT_EQ(138u, window.entries.size());
  EXPECT_EQ(25u, window.default_group->members.size());
  const PermissionEntry& e = window.entries.at("allow-set-always-on-top");
  EXPECT_EQ("Enables the set_always_on_top command without any pre-configured scope.", e.description);
  EXPECT_EQ(std::vector<std::string>{"set_always_on_top"}, e.commands_allow);
  EXPECT_EQ("Denies the set_always_on_top command without any pre-configured scope.",
            window.entries.at("deny-set-always-on-top").description);
  EXPECT_EQ(std::vector<std::string>{"allow-open"}, m.at("shell").default_group->members);
  EXPECT_EQ("ShellScopeEntry", m.at("shell").global_scope_schema->at("title"));
  // "allow-resolve" sorts before "allow-resolve-directory".
  auto it = m.at("core:path").entries.find("allow-resolve");
  ASSERT_NE(it, m.at("core:path").entries.end());
  EXPECT_EQ("allow-resolve-directory", std::next(it)->first);
}

TEST(Permissions, PageCallsAreRoutedOrRefusedWithTheirTexts) {
  struct Case {
    std::string name;
    std::string window;
    CallOrigin origin;
    std::string refusal;  // empty: allowed
  };
  const std::string acl = " not allowed by ACL";
  // Labels must match exactly, including case, and a remote origin is refused even on "main"
  // because the grants are local. "plugin:shell|open" shows the order of the checks: it is
  // granted, so it gets as far as the plugin lookup and fails there, while the other shell
  // commands are already refused by the table.
  const Case cases[] = {
      {"plugin:event|listen", "main", CallOrigin::own_page(), ""},
      {"plugin:dialog|open", "main", CallOrigin::own_page(), ""},
      {"plugin:app|version", "main", CallOrigin::own_page(), ""},
      {"plugin:window|close", "main", CallOrigin::own_page(), "Command plugin:window|close" + acl},
      {"plugin:dialog|open", "Main", CallOrigin::own_page(), "Command plugin:dialog|open" + acl},
      {"plugin:dialog|open", "main2", CallOrigin::own_page(), "Command plugin:dialog|open" + acl},
      {"plugin:dialog|open", "main", CallOrigin::remote("https://example.org/"), "Command plugin:dialog|open" + acl},
      {"plugin:shell|open", "main", CallOrigin::own_page(), "plugin shell not found"},
      {"plugin:shell|execute", "main", CallOrigin::own_page(), "Command plugin:shell|execute" + acl},
      {"plugin:shell|spawn", "main", CallOrigin::own_page(), "Command plugin:shell|spawn" + acl},
      {"plugin:shell|stdin_write", "main", CallOrigin::own_page(), "Command plugin:shell|stdin_write" + acl},
      {"plugin:shell|kill", "main", CallOrigin::own_page(), "Command plugin:shell|kill" + acl},
      {"plugin:app", "main", CallOrigin::own_page(), "Command plugin:app" + acl},
      {"plugin:core:app|name", "main", CallOrigin::own_page(), "Command plugin:core:app|name" + acl},
      {"plugin:app|app_hide", "main", CallOrigin::own_page(), "Command plugin:app|app_hide" + acl},
  };
  for (const Case& c : cases) {
    const auto r = route_command(authority(), registered_plugins(), c.name, c.window, c.window, c.origin);
    if (c.refusal.empty()) {
      // The message reads r.error() only when the assertion fails, which is the only case in which
      // r holds an error.
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      const auto* call = std::get_if<PluginCommand>(&*r);
      ASSERT_TRUE(call);
      // The routed call carries the full grant list of its key, not just the first grant that
      // matched.
      EXPECT_EQ(authority().allowed().at(c.name), call->grants);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(c.refusal, r.error()) << c.name;
    }
  }
  const auto listen = check(authority(), "plugin:event|listen", "main");
  ASSERT_TRUE(listen);
  EXPECT_EQ("event", std::get<PluginCommand>(*listen).plugin);
  EXPECT_EQ("listen", std::get<PluginCommand>(*listen).command);
  EXPECT_EQ(3u, std::get<PluginCommand>(*listen).grants.size());
}

TEST(Permissions, OwnCommandsSkipTheTableAndUnknownPluginCommandsAreNamed) {
  // A name without the plugin prefix is passed on whatever the label is. Routing does not look at
  // whether such a command exists.
  const auto own = check(authority(), "get_settings", "anything");
  ASSERT_TRUE(own);
  EXPECT_EQ("get_settings", std::get<OwnCommand>(*own).name);
  EXPECT_EQ("Command no_such_command not found", command_not_found("no_such_command"));
  // A granted key whose plugin does not answer the command names the bare command.
  const RegisteredPlugin partial[] = {{"dialog", {}}};
  // The registered dialog plugin has an empty command list, so the call passes the table and the
  // plugin lookup and fails only at the command itself.
  const auto r = route_command(authority(), partial, "plugin:dialog|open", "main", "main", CallOrigin::own_page());
  ASSERT_FALSE(r);
  EXPECT_EQ("Command open not found", r.error());
  // A webview label can carry the grant as a window label can.
  EXPECT_FALSE(authority().check_command_access("plugin:dialog|open", "other", "main", CallOrigin::own_page()));
  // The position of "main" decides: it grants as the second argument and not as the third, since
  // the table has window patterns but no webview patterns.
  EXPECT_TRUE(authority().check_command_access("plugin:dialog|open", "main", "other", CallOrigin::own_page()));
}

TEST(Permissions, WildcardPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // A pattern must cover the whole label. A star may match nothing, a question mark needs exactly
  // one character, and [!a-c] inverts the set. For "a*b*c" against "axxbyc" the stars take "xx"
  // and "y"; "*?*" fails on an empty label because of its question mark.
  const Case cases[] = {{"main", "main", true},  {"main", "Main", false}, {"main", "main ", false},
                        {"ma*", "main", true},   {"m?in", "main", true},  {"*", "", true},
                        {"[a-c]x", "bx", true},  {"[!a-c]x", "bx", false}, {"a*b*c", "axxbyc", true},
                        {"a*b*c", "axxbyd", false}, {"*a", "aaa", true},  {"a*", "", false},
                        {"*?*", "", false},      {"*b*b", "abab", true},  {"a**", "a", true}};
  for (const Case& c : cases) {
    const auto p = Pattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(c.match, p->matches(c.label)) << c.pattern << " ~ " << c.label;
  }
  // Many stars against a long near-miss answer at once rather than trying
  // every split.
  const auto stars = Pattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(stars);
  EXPECT_FALSE(stars->matches(std::string(4000, 'a')));
  const auto bad = Pattern::compile("ab[cd");
  ASSERT_FALSE(bad);
  // The position is the zero-based index of the bracket that is never closed: 'a' is 0, 'b' is 1,
  // '[' is 2.
  EXPECT_EQ(2u, bad.error().pos);
}
