#include "util/proxy.hpp"

#include "util/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool valid_host(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    in6_addr a;
    return ::inet_pton(AF_INET6, std::string(h.substr(1, h.size() - 2)).c_str(), &a) == 1;
  }
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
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
    const auto b = token.substr(slash + 1);
    if (!all_digits(b) || b.size() > 3) return false;
    bits = static_cast<unsigned>(std::strtoul(std::string(b).c_str(), nullptr, 10));
    if (bits > (type == NameType::V4 ? 32u : 128u)) return false;
    token = token.substr(0, slash);
  }
  const int family = type == NameType::V4 ? AF_INET : AF_INET6;
  std::array<unsigned char, 16> a{}, b{};
  if (::inet_pton(family, std::string(name).c_str(), a.data()) != 1) return false;
  if (::inet_pton(family, std::string(token).c_str(), b.data()) != 1) return false;
  return prefix_equal(a.data(), b.data(), type == NameType::V4 ? 4 : 16, bits);
}

bool token_matches(NameType type, std::string_view name, std::uint16_t port, std::string_view token) {
  // The port form: [v6]:port, or host:port with exactly one colon.
  std::optional<std::string_view> token_port;
  if (token.front() == '[') {
    const auto close = token.find(']');
    if (close == std::string_view::npos) return false;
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
  ProxyServer p;
  std::string_view rest = value;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    p.scheme = lowered(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  } else {
    p.scheme = "http";
  }
  static constexpr std::array<std::string_view, 6> kSchemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), p.scheme) == kSchemes.end()) return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("/?#"));  // a path is of no use to a proxy
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const auto info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = info.find(':');
    p.user = percent_decoded(info.substr(0, colon));
    if (!p.user) return std::nullopt;
    if (colon != std::string_view::npos) {
      p.password = percent_decoded(info.substr(colon + 1));
      if (!p.password) return std::nullopt;
    }
  }
  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!valid_host(host)) return std::nullopt;
  p.host = std::string(host);
  if (port && !port->empty()) {
    const auto n = port_of(*port);
    if (!n) return std::nullopt;
    p.port = *n;
  } else {
    p.port = p.scheme == "https" ? 443 : 1080;
  }
  return p;
}

bool no_proxy_matches(std::string_view list, std::string_view host, std::uint16_t port) {
  if (list == "*") return true;
  if (host.empty()) return false;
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
  ProxyDecision d;
  auto no_proxy = env("no_proxy");
  if (!no_proxy) no_proxy = env("NO_PROXY");
  d.no_proxy = no_proxy.value_or("");

  std::string name = lowered(scheme) + "_proxy";
  auto value = env(name.c_str());
  if (!value && name != "http_proxy") {
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    value = env(upper.c_str());
    if (value) name = upper;
  }
  if (!value) {
    name = "all_proxy";
    value = env("all_proxy");
  }
  if (!value) {
    name = "ALL_PROXY";
    value = env("ALL_PROXY");
  }
  d.bypassed = no_proxy_matches(d.no_proxy, host, port);
  // An empty value names no proxy; one that cannot be read fails every
  // client alike rather than sending some of them direct.
  if (!value || value->empty()) return d;
  d.configured = parse_proxy(*value);
  if (!d.configured && !d.bypassed) return std::unexpected("the proxy in " + name + " is not a proxy URL");
  return d;
}

}  // namespace pellam::util
