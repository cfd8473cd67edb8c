#include "util/proxy.hpp"

#include "util/text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pellam::util {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> port_of(std::string_view s) {
  if (!all_digits(s) || s.size() > 5) return std::nullopt;
  const unsigned long v = std::strtoul(std::string(s).c_str(), nullptr, 10);
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// libcurl's URL handle and the texts it hands out.
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// One part of a parsed URL; none when the URL has no such part, an error
// code when libcurl cannot give it (a bad escape in it, say).
std::expected<std::optional<std::string>, CURLUcode> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  CurlText t;
  const CURLUcode rc = curl_url_get(u, part, &t.p, flags);
  if (rc == CURLUE_OK) return std::optional<std::string>(t.p);
  if (rc == CURLUE_NO_USER || rc == CURLUE_NO_PASSWORD || rc == CURLUE_NO_PORT) return std::optional<std::string>();
  return std::unexpected(rc);
}

// C's atoi, which is how curl reads the bits of a no_proxy block: leading
// digits after an optional sign, 0 without any.
long atoi_like(std::string_view s) {
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000; ++i) v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}

enum class NameType { Host, V4, V6 };

// The first `bits` bits of two addresses of `len` bytes agree.
bool prefix_equal(const unsigned char* a, const unsigned char* b, std::size_t len, unsigned bits) {
  if (bits == 0 || bits > len * 8) bits = static_cast<unsigned>(len * 8);
  const std::size_t whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  if (const unsigned rest = bits % 8) {
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if ((a[whole] & mask) != (b[whole] & mask)) return false;
  }
  return true;
}

bool ip_matches(NameType type, std::string_view name, std::string_view token) {
  unsigned bits = 0;
  if (const auto slash = token.find('/'); slash != std::string_view::npos) {
    const long b = atoi_like(token.substr(slash + 1));
    if (b < 0 || b > (type == NameType::V4 ? 32 : 128)) return false;
    bits = static_cast<unsigned>(b);
    token = token.substr(0, slash);
  }
  const int family = type == NameType::V4 ? AF_INET : AF_INET6;
  std::array<unsigned char, 16> a{}, b{};
  if (::inet_pton(family, std::string(name).c_str(), a.data()) != 1) return false;
  if (::inet_pton(family, std::string(token).c_str(), b.data()) != 1) return false;
  return prefix_equal(a.data(), b.data(), type == NameType::V4 ? 4 : 16, bits);
}

bool token_matches(NameType type, std::string_view name, std::uint16_t port, std::string_view token) {
  // The port form: [v6]:port, or host:port with exactly one colon. Brackets
  // hold an IPv6 address only: curl uses the proxy for "[127.0.0.1]" or
  // "[localhost]", and so do we.
  std::optional<std::string_view> token_port;
  if (token.front() == '[') {
    const auto close = token.find(']');
    if (close == std::string_view::npos) return false;
    in6_addr inside;
    if (::inet_pton(AF_INET6, std::string(token.substr(1, close - 1)).c_str(), &inside) != 1) return false;
    const auto rest = token.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      token_port = rest.substr(1);
    }
    token = token.substr(1, close - 1);
  } else if (const auto colon = token.find(':');
             colon != std::string_view::npos && token.find(':', colon + 1) == std::string_view::npos) {
    token_port = token.substr(colon + 1);
    token = token.substr(0, colon);
  }
  if (token_port) {
    const auto p = port_of(*token_port);
    if (!p || *p != port) return false;
  }
  if (type != NameType::Host) return ip_matches(type, name, token);
  if (!token.empty() && token.back() == '.') token.remove_suffix(1);
  if (!token.empty() && token.front() == '.') token.remove_prefix(1);
  if (token.empty()) return false;
  if (token.size() == name.size()) return iequals(token, name);
  if (token.size() < name.size())
    return name[name.size() - token.size() - 1] == '.' && iequals(token, name.substr(name.size() - token.size()));
  return false;
}

// The peer's host as curl names it: IPv4 forms such as 127.1 or 2130706433
// become the dotted address; anything libcurl cannot read stays as given.
std::string peer_host(std::string_view host) {
  UrlHandle u(curl_url(), curl_url_cleanup);
  if (!u || host.empty()) return std::string(host);
  const std::string url = "http://" + std::string(host) + "/";
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::string(host);
  const auto got = url_part(u.get(), CURLUPART_HOST, 0);
  return got && *got ? **got : std::string(host);
}

}  // namespace

std::string ProxyServer::address() const { return host + ":" + std::to_string(port); }

std::string ProxyServer::url() const { return scheme + "://" + address(); }

std::optional<std::string> ProxyServer::basic_authorization() const {
  if (!user) return std::nullopt;
  return "Basic " + base64_encode(*user + ":" + password.value_or(""));
}

std::string ProxyServer::failure(std::string_view cause) const {
  return "proxy " + address() + " failed: " + std::string(cause);
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<ProxyServer> parse_proxy(std::string_view value) {
  // libcurl's own reading of a proxy value: any scheme at first (the proxy
  // schemes are not URL schemes), http when there is none.
  UrlHandle u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(value).c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  const auto user = url_part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  const auto password = url_part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  const auto port = url_part(u.get(), CURLUPART_PORT, 0);
  const auto host = url_part(u.get(), CURLUPART_HOST, CURLU_URLDECODE);
  if (!scheme || !*scheme || !user || !password || !port || !host || !*host || (*host)->empty()) return std::nullopt;
  ProxyServer p;
  p.scheme = lowered(**scheme);
  if (p.scheme == "socks") p.scheme = "socks4";
  static constexpr std::array<std::string_view, 6> kSchemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), p.scheme) == kSchemes.end()) return std::nullopt;
  // A user without a password, or a password without a user, gives the
  // other as empty, as curl sends it.
  if (*user || *password) {
    p.user = user->value_or("");
    if (*password) p.password = **password;
  }
  p.host = **host;
  if (*port) {
    // libcurl has checked it: decimal digits, at most 65535.
    p.port = static_cast<std::uint16_t>(std::strtoul((*port)->c_str(), nullptr, 10));
  } else {
    p.port = p.scheme == "https" ? 443 : 1080;
  }
  return p;
}

bool no_proxy_matches(std::string_view list, std::string_view peer, std::uint16_t port) {
  if (list == "*") return true;
  if (peer.empty()) return false;
  const std::string host = peer_host(peer);
  NameType type = NameType::Host;
  std::string_view name = host;
  in_addr v4;
  if (name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    name = name.substr(1, close - 1);
    type = NameType::V6;
  } else if (::inet_pton(AF_INET, std::string(name).c_str(), &v4) == 1) {
    type = NameType::V4;
  } else if (name.back() == '.') {
    name.remove_suffix(1);
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (blank(list[i]) || list[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < list.size() && !blank(list[i]) && list[i] != ',') ++i;
    if (i > start && token_matches(type, name, port, list.substr(start, i - start))) return true;
  }
  return false;
}

std::expected<ProxyDecision, std::string> decide_proxy(std::string_view scheme, std::string_view host,
                                                      std::uint16_t port, const EnvLookup& env) {
  // curl reads a variable that is set but empty as unset.
  const auto read = [&env](const std::string& name) -> std::optional<std::string> {
    auto v = env(name.c_str());
    if (v && v->empty()) v.reset();
    return v;
  };
  ProxyDecision d;
  auto no_proxy = read("no_proxy");
  if (!no_proxy) no_proxy = read("NO_PROXY");
  d.no_proxy = no_proxy.value_or("");

  std::string name = lowered(scheme) + "_proxy";
  auto value = read(name);
  if (!value && name != "http_proxy") {
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    value = read(upper);
    if (value) name = upper;
  }
  for (const char* fallback : {"all_proxy", "ALL_PROXY"}) {
    if (value) break;
    name = fallback;
    value = read(name);
  }
  d.bypassed = no_proxy_matches(d.no_proxy, host, port);
  if (!value) return d;
  // A value that cannot be read fails every client alike rather than
  // sending some of them direct; a peer that bypasses it does not need it.
  d.configured = parse_proxy(*value);
  if (!d.configured && !d.bypassed) return std::unexpected("the proxy in " + name + " is not a proxy URL");
  return d;
}

}  // namespace pellam::util
