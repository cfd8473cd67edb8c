#include "util/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

using pellam::util::decide_proxy;
using pellam::util::no_proxy_matches;
using pellam::util::parse_proxy;

namespace {

using Env = std::map<std::string, std::string>;

pellam::util::EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyDecision, VariablesByCurlsOrder) {
  struct Case {
    const char* what;
    const char* scheme;
    Env env;
    const char* expected;  // proxy address, or nullptr for direct
  } cases[] = {
      {"nothing set", "https", {}, nullptr},
      {"https_proxy", "https", {{"https_proxy", "http://p1:3128"}}, "p1:3128"},
      {"HTTPS_PROXY", "https", {{"HTTPS_PROXY", "http://p2:3128"}}, "p2:3128"},
      {"lower case first", "https", {{"https_proxy", "http://lo:1"}, {"HTTPS_PROXY", "http://up:2"}}, "lo:1"},
      {"all_proxy", "https", {{"all_proxy", "http://a:1"}}, "a:1"},
      {"ALL_PROXY", "https", {{"ALL_PROXY", "http://A:2"}}, "A:2"},
      {"scheme variable before all_proxy", "https", {{"HTTPS_PROXY", "http://s:1"}, {"all_proxy", "http://a:2"}}, "s:1"},
      {"http_proxy is not for https", "https", {{"http_proxy", "http://h:1"}}, nullptr},
      {"http_proxy for http", "http", {{"http_proxy", "http://h:1"}}, "h:1"},
      {"HTTP_PROXY is never read", "http", {{"HTTP_PROXY", "http://h:1"}}, nullptr},
      {"set but empty ends the search", "https", {{"https_proxy", ""}, {"ALL_PROXY", "http://a:1"}}, nullptr},
      {"no_proxy names the host", "https", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "localhost"}}, nullptr},
      {"lower no_proxy hides NO_PROXY", "https",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "localhost"}}, "p:1"},
      {"no_proxy *", "https", {{"ALL_PROXY", "http://p:1"}, {"no_proxy", "*"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto d = decide_proxy(c.scheme, "localhost", 443, lookup(c.env));
    ASSERT_TRUE(d) << c.what << ": " << d.error();
    if (!c.expected) {
      EXPECT_EQ(d->proxy(), nullptr) << c.what;
    } else {
      ASSERT_NE(d->proxy(), nullptr) << c.what;
      EXPECT_EQ(d->proxy()->address(), c.expected) << c.what;
    }
  }
}

TEST(ProxyDecision, ValuesAndTheirCredentials) {
  struct Case {
    const char* value;
    const char* url;  // nullptr: not a proxy
    const char* user;
    const char* password;
  } cases[] = {
      {"proxy.lab:3128", "http://proxy.lab:3128", nullptr, nullptr},
      {"user:pw@proxy.lab:3128", "http://proxy.lab:3128", "user", "pw"},
      {"http://us%40er:p%3Aw%25@10.0.0.1:8080/", "http://10.0.0.1:8080", "us@er", "p:w%"},
      {"HTTP://only-user@p", "http://p:1080", "only-user", nullptr},
      {"https://p", "https://p:443", nullptr, nullptr},
      {"socks5h://[::1]:9050", "socks5h://[::1]:9050", nullptr, nullptr},
      {"http://a:b@c@p:1", "http://p:1", "a", "b@c"},
      {"ftp://p:21", nullptr, nullptr, nullptr},
      {"http://p:0", nullptr, nullptr, nullptr},
      {"http://p:99999", nullptr, nullptr, nullptr},
      {"http://p:x", nullptr, nullptr, nullptr},
      {"http://:3128", nullptr, nullptr, nullptr},
      {"http://u:%zz@p:1", nullptr, nullptr, nullptr},
      {"http://[::1", nullptr, nullptr, nullptr},
      {"http://pr oxy:1", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = parse_proxy(c.value);
    if (!c.url) {
      EXPECT_FALSE(p) << c.value;
      continue;
    }
    ASSERT_TRUE(p) << c.value;
    EXPECT_EQ(p->url(), c.url) << c.value;
    EXPECT_EQ(p->user, c.user ? std::optional<std::string>(c.user) : std::nullopt) << c.value;
    EXPECT_EQ(p->password, c.password ? std::optional<std::string>(c.password) : std::nullopt) << c.value;
  }
  // RFC 7617: base64 of "Aladdin:open sesame".
  auto p = parse_proxy("http://Aladdin:open%20sesame@p:1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->basic_authorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(parse_proxy("http://p:1")->basic_authorization(), std::nullopt);
  // The failure text names the proxy, never its credentials.
  const auto text = parse_proxy("http://user:secret@p:3128")->failure("Connection refused");
  EXPECT_EQ(text, "proxy p:3128 failed: Connection refused");
}

TEST(ProxyDecision, AnUnreadableProxyFailsWithoutShowingIt) {
  const Env env{{"HTTPS_PROXY", "http://user:secret@proxy:port"}};
  auto d = decide_proxy("https", "cloud.example", 443, lookup(env));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "the proxy in HTTPS_PROXY is not a proxy URL");
  // A host the proxy is not used for does not need it.
  const Env bypass{{"HTTPS_PROXY", "http://user:secret@proxy:port"}, {"no_proxy", "example"}};
  auto direct = decide_proxy("https", "cloud.example", 443, lookup(bypass));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->proxy(), nullptr);
}

TEST(ProxyDecision, NoProxyForms) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool matches;
  } cases[] = {
      {"example.com", "example.com", 443, true},
      {"example.com", "www.Example.COM", 443, true},
      {"example.com", "nonexample.com", 443, false},
      {".example.com", "www.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {"example.com.", "example.com", 443, true},
      {"example.com", "example.com.", 443, true},
      {"www.example.com", "example.com", 443, false},
      {"a.b, example.com\tc.d", "example.com", 443, true},
      {",,  ,", "example.com", 443, false},
      {"", "example.com", 443, false},
      {"*", "anything", 1, true},
      {"*.example.com", "www.example.com", 443, false},  // not a wildcard
      {"example.com:443", "example.com", 443, true},
      {"example.com:443", "example.com", 8443, false},
      {"example.com:x", "example.com", 443, false},
      {"10.0.0.0/8", "10.2.3.4", 443, true},
      {"10.0.0.0/8", "11.2.3.4", 443, false},
      {"192.168.1.1", "192.168.1.1", 443, true},
      {"192.168.1.1", "192.168.1.2", 443, false},
      {"192.168.1.1:80", "192.168.1.1", 443, false},
      {"127.0.0.1", "localhost", 443, false},
      {"::1", "[::1]", 443, true},
      {"[::1]:443", "[::1]", 443, true},
      {"[::1]:443", "[::1]", 80, false},
      {"fd00::/8", "[fd12::1]", 443, true},
      {"fd00::/8", "[fe80::1]", 443, false},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.matches) << '"' << c.list << "\" vs " << c.host << ":" << c.port;
}

}  // namespace
