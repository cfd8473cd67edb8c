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
      // Set but empty is unset, as for curl.
      {"https_proxy empty, HTTPS_PROXY", "https", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:2"}}, "up:2"},
      {"https_proxy empty, all_proxy", "https", {{"https_proxy", ""}, {"all_proxy", "http://a:1"}}, "a:1"},
      {"all_proxy empty, ALL_PROXY", "https", {{"all_proxy", ""}, {"ALL_PROXY", "http://A:2"}}, "A:2"},
      {"everything empty", "https", {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""}},
       nullptr},
      {"http_proxy empty, all_proxy", "http", {{"http_proxy", ""}, {"all_proxy", "http://a:1"}}, "a:1"},
      {"http_proxy empty, HTTP_PROXY still unread", "http", {{"http_proxy", ""}, {"HTTP_PROXY", "http://h:1"}}, nullptr},
      {"no_proxy empty, NO_PROXY", "https", {{"https_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "localhost"}},
       nullptr},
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

// Each value as curl 7.88 reads it (compared with what the curl command
// does with it as https_proxy): the proxy it uses, or none when it refuses.
TEST(ProxyDecision, ValuesAreReadAsCurlReadsThem) {
  struct Case {
    const char* value;
    const char* url;  // nullptr: refused
    const char* user;
    const char* password;
  } cases[] = {
      {"proxy.lab:3128", "http://proxy.lab:3128", nullptr, nullptr},
      {"user:pw@proxy.lab:3128", "http://proxy.lab:3128", "user", "pw"},
      {"http://us%40er:p%3Aw%25@10.0.0.1:8080/", "http://10.0.0.1:8080", "us@er", "p:w%"},
      {"HTTP://only-user@p", "http://p:1080", "only-user", nullptr},
      {"http://:pw@p:1", "http://p:1", "", "pw"},
      {"http://:@p:1", "http://p:1", "", ""},
      {"http://u:p:q@p:1", "http://p:1", "u", "p:q"},
      {"http://u:%zz@p:1", "http://p:1", "u", "%zz"},  // a bad escape stays as it is
      {"https://p", "https://p:443", nullptr, nullptr},
      {"socks5h://[::1]:9050", "socks5h://[::1]:9050", nullptr, nullptr},
      {"socks://p:1", "socks4://p:1", nullptr, nullptr},
      {"http://p:3128/path?x=1#f", "http://p:3128", nullptr, nullptr},
      {"http://p:", "http://p:1080", nullptr, nullptr},
      {"http://p:0080", "http://p:80", nullptr, nullptr},
      {"http://p:0", "http://p:0", nullptr, nullptr},  // curl takes it and fails to connect
      {"http:/127.0.0.1:18087", "http://127.0.0.1:18087", nullptr, nullptr},
      {"http:///127.0.0.1:18087", "http://127.0.0.1:18087", nullptr, nullptr},
      {"http://127.1:8", "http://127.0.0.1:8", nullptr, nullptr},
      {"http://2130706433:8", "http://127.0.0.1:8", nullptr, nullptr},
      {"http://%31%32%37.0.0.1:8", "http://127.0.0.1:8", nullptr, nullptr},
      {"http://127.0.0.1\\@evil:1", "http://evil:1", "127.0.0.1\\", nullptr},
      {"http://u:p@127.0.0.1:18087@evil", nullptr, nullptr, nullptr},
      {"http://a:b@c@p:1", nullptr, nullptr, nullptr},
      {"http://u:p@@p:1", nullptr, nullptr, nullptr},
      {"http:127.0.0.1:18087", nullptr, nullptr, nullptr},
      {"http:////127.0.0.1:18087", nullptr, nullptr, nullptr},
      {"//127.0.0.1:18087", nullptr, nullptr, nullptr},
      {" http://p:1", nullptr, nullptr, nullptr},
      {"http://p:1 ", nullptr, nullptr, nullptr},
      {"http://p:1\t", nullptr, nullptr, nullptr},
      {"http://pr oxy:1", nullptr, nullptr, nullptr},
      {"ftp://p:21", nullptr, nullptr, nullptr},
      {"ftp.lab:3128", nullptr, nullptr, nullptr},  // curl takes the name for an ftp URL
      {"dict.lab:3128", nullptr, nullptr, nullptr},
      {"http://p:65536", nullptr, nullptr, nullptr},
      {"http://p:+80", nullptr, nullptr, nullptr},
      {"http://p:x", nullptr, nullptr, nullptr},
      {"http://p:1:", nullptr, nullptr, nullptr},
      {"http://:3128", nullptr, nullptr, nullptr},
      {"http://u@:3128", nullptr, nullptr, nullptr},
      {"http://u:p#x@p:1", nullptr, nullptr, nullptr},
      {"http://u:%00@p:1", nullptr, nullptr, nullptr},
      {"http://p%2f:1", nullptr, nullptr, nullptr},
      {"http://[::1", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = parse_proxy(c.value);
    if (!c.url) {
      EXPECT_FALSE(p) << c.value << " read as " << (p ? p->url() : "");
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
  // Never the user and password to the host after a second "@".
  const Env twice{{"https_proxy", "http://u:p@127.0.0.1:18087@evil"}};
  auto refused = decide_proxy("https", "cloud.example", 443, lookup(twice));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the proxy in https_proxy is not a proxy URL");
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
      {"a.b example.com", "example.com", 443, true},
      {",,  ,", "example.com", 443, false},
      {"", "example.com", 443, false},
      {"*", "anything", 1, true},
      {" *", "anything", 1, false},
      {"*,other", "anything", 1, false},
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
      {"10.0.0.0/-1", "10.0.0.1", 443, false},
      // The bits as atoi reads them: none is the whole address.
      {"10.0.0.1/abc", "10.0.0.1", 443, true},
      {"10.0.0.0/8x", "10.2.3.4", 443, true},
      {"10.0.0.0/abc", "10.2.3.4", 443, false},
      // The peer's IPv4 forms are the address they name.
      {"127.0.0.1", "127.1", 443, true},
      {"127.0.0.1", "2130706433", 443, true},
      {"127.1", "127.0.0.1", 443, false},
      // Looser than curl: IPv6 forms with brackets or a prefix length.
      {"[::1]", "[::1]", 443, true},
      {"::1/128", "[::1]", 443, true},
      {"::/1", "[::1]", 443, true},
      {"::1", "[::2]", 443, false},
      {"0::1", "[::1]", 443, true},
      // Brackets come off an IPv6 address only; curl uses the proxy for all of these.
      {"[127.0.0.1]", "127.0.0.1", 443, false},
      {"[127.0.0.1]:443", "127.0.0.1", 443, false},
      {"[localhost]", "localhost", 443, false},
      {"[localhost]:443", "localhost", 443, false},
      {"[::ffff:127.0.0.1]", "127.0.0.1", 443, false},
      {"[::1/128]", "[::1]", 443, false},
      {"[::1]/128", "[::1]", 443, false},
      {"[::1", "[::1]", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.matches) << '"' << c.list << "\" vs " << c.host << ":" << c.port;
}

}  // namespace
