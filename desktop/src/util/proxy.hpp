// The one proxy decision for every peer the program reaches (the cloud's
// gRPC channel, presigned transfers, the update feed), made by curl's rules
// from the process environment, so that every client agrees.
//
//   https: https_proxy, then HTTPS_PROXY; http: http_proxy only (an upper-case
//   HTTP_PROXY can be set by a CGI request); then all_proxy, ALL_PROXY. A
//   variable that is set but empty ends the search: no proxy.
//   no_proxy (or, when it is unset, NO_PROXY): "*" alone, or entries split
//   by commas and blanks: a name matches itself and its sub-domains (leading
//   and trailing dots ignored, case ignored), an IP address or CIDR block
//   matches numerically, and an entry with a port (host:port, [v6]:port)
//   matches that port only.
//   A value without a scheme is an http proxy; credentials may be in the URL
//   (percent-encoded). The default port is 1080, 443 for an https proxy.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellam::util {

struct ProxyServer {
  std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h
  std::string host;    // an IPv6 literal keeps its brackets
  std::uint16_t port = 1080;
  std::optional<std::string> user;      // percent-decoded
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
  // The no_proxy list as read (empty when unset), for clients that apply it
  // to later hops (redirects) themselves.
  std::string no_proxy;
  // The peer matched no_proxy: it is reached directly.
  bool bypassed = false;

  // The proxy to use for this peer, or none: direct.
  const ProxyServer* proxy() const { return configured && !bypassed ? &*configured : nullptr; }
};

// Looks a variable up; none when it is unset (an empty text when set empty).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// The decision for a connection by `scheme` ("https" or "http") to host:port
// (host as in a URL: an IPv6 literal in brackets). The error names the
// variable whose value cannot be read as a proxy, never the value (it may
// hold a password).
std::expected<ProxyDecision, std::string> decide_proxy(std::string_view scheme, std::string_view host,
                                                      std::uint16_t port, const EnvLookup& env = process_env);

// Whether host:port matches a no_proxy list by the rules above.
bool no_proxy_matches(std::string_view list, std::string_view host, std::uint16_t port);

// A proxy value as the environment gives it; none when it cannot be read.
std::optional<ProxyServer> parse_proxy(std::string_view value);

}  // namespace pellam::util
