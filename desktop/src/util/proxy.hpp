// The one proxy decision for every peer the program reaches (the cloud's
// gRPC channel, presigned transfers and the update feed, each redirect hop
// anew), made from the process environment as curl 7.88 makes it, so that
// every client agrees with each other and with curl.
//
//   https: https_proxy, then HTTPS_PROXY; http: http_proxy only (an upper-case
//   HTTP_PROXY can be set by a CGI request); then all_proxy, ALL_PROXY.
//   no_proxy, then NO_PROXY. A variable that is set but empty counts as
//   unset, as it does for curl.
//   no_proxy: "*" alone, or entries split by commas and blanks: a name matches
//   itself and its sub-domains (leading and trailing dots ignored, case
//   ignored); an IPv4 address matches itself, and with "/bits" its block
//   (bits read as C's atoi reads them).
//   A proxy value is read by libcurl's own URL parser as curl reads it, so
//   what curl refuses (two "@" in the authority, blanks, a bad port, a
//   scheme other than http, https, socks, socks4, socks4a, socks5 or socks5h,
//   "ftp."-like names that curl takes for another scheme) is refused here.
//   A value without a scheme is an http proxy; credentials may be in the URL
//   (percent-encoded). The default port is 1080, 443 for an https proxy.
//
// Looser than curl, on purpose: a no_proxy entry with a port (host:port,
// [v6]:port, v4:port) matches that port only, where curl never matches it;
// and IPv6 entries ("::1", "0::1", "[::1]", "fd00::/8", "::1/128") match
// numerically, where curl 7.88 matches only the bare address spelled as the
// URL spells it. Brackets hold a bare IPv6 address only: "[127.0.0.1]",
// "[localhost]", "[::1]/128" and "[::1/128]" match nothing, as for curl.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellam::util {

struct ProxyServer {
  std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h ("socks" is socks4)
  std::string host;    // an IPv6 literal keeps its brackets
  std::uint16_t port = 1080;
  std::optional<std::string> user;      // percent-decoded (curl keeps a bad escape as it is)
  std::optional<std::string> password;  // percent-decoded

  // host:port; never the credentials.
  std::string address() const;
  // scheme://host:port, without the credentials.
  std::string url() const;
  // "Basic " + base64(user:password), or none without a user.
  std::optional<std::string> basic_authorization() const;
  // The text of a failure at the proxy itself (refused, unreachable,
  // tunnel refused): it names the proxy and never its credentials.
  std::string failure(std::string_view cause) const;
};

struct ProxyDecision {
  // The proxy the environment names for the scheme, before no_proxy.
  std::optional<ProxyServer> configured;
  // The no_proxy list as read (empty when unset).
  std::string no_proxy;
  // The peer matched no_proxy: it is reached directly.
  bool bypassed = false;

  // The proxy to use for this peer, or none: direct.
  const ProxyServer* proxy() const { return configured && !bypassed ? &*configured : nullptr; }
};

// Looks a variable up; none when it is unset (an empty text when set empty,
// which the decision then takes as unset).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// The decision for a connection by `scheme` ("https" or "http") to host:port
// (host as in a URL: an IPv6 literal in brackets; IPv4 forms such as 127.1
// count as the address they name, as in curl). The error names the variable
// whose value cannot be read as a proxy, never the value (it may hold a
// password).
std::expected<ProxyDecision, std::string> decide_proxy(std::string_view scheme, std::string_view host,
                                                      std::uint16_t port, const EnvLookup& env = process_env);

// Whether host:port matches a no_proxy list by the rules above.
bool no_proxy_matches(std::string_view list, std::string_view host, std::uint16_t port);

// A proxy value as the environment gives it; none when it cannot be read.
std::optional<ProxyServer> parse_proxy(std::string_view value);

}  // namespace pellam::util
