#include "cloud/channel.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "cloud/calls.hpp"
#include "cloud/internal.hpp"
#include "cloud/raw.hpp"
#include "pellam_cloud_trust_bundle.hpp"
#include "runtime/cpu_places.hpp"
#include "util/proxy.hpp"

namespace pellam::cloud {

namespace {

// Set-once cell: the mutex orders the single store; readers check the
// published flag (acquire) before touching the text.
std::once_flag g_host_once;
std::atomic<bool> g_host_set{false};
std::string g_host;

bool is_authority_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                      // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=':                                      // sub-delims
    case ':': case '[': case ']': case '%':
      return true;
  }
  return false;
}

}  // namespace

std::expected<Authority, std::string> parse_authority(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string");
  for (unsigned char c : text) {
    if (c == '@') return std::unexpected("invalid authority");
    if (!is_authority_char(c)) return std::unexpected("invalid uri character");
  }
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid authority");
    host = text.substr(0, close + 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected("invalid authority");
      port = rest.substr(1);
    }
  } else {
    auto first = text.find(':');
    if (first != std::string_view::npos) {
      if (text.find(':', first + 1) != std::string_view::npos) return std::unexpected("invalid authority");
      if (text.find_first_of("[]") != std::string_view::npos) return std::unexpected("invalid authority");
      host = text.substr(0, first);
      port = text.substr(first + 1);
    } else if (text.find_first_of("[]") != std::string_view::npos) {
      return std::unexpected("invalid authority");
    }
  }
  Authority a{std::string(host), 443};
  if (port && !port->empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || p != port->data() + port->size() || value > 65535) return std::unexpected("invalid port");
    a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

namespace {

bool valid_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  return parts == 4;
}

// A TLS server name must be a DNS name or an IP address.
bool valid_server_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (valid_ipv4(s)) return true;
  std::size_t label = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return true;
}

// The TLS credentials of a trust bundle, made once: reading the bundle's
// certificates is the same work for every channel. Channels are still one
// per operation.
std::shared_ptr<grpc::ChannelCredentials> credentials_for(std::string_view trust_pem) {
  static std::mutex mu;
  static auto* made = new std::map<std::string, std::shared_ptr<grpc::ChannelCredentials>, std::less<>>();
  std::lock_guard lk(mu);
  if (auto it = made->find(trust_pem); it != made->end()) return it->second;
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = std::string(trust_pem);  // the bundle alone; never the system store
  auto creds = grpc::SslCredentials(tls);
  made->emplace(std::string(trust_pem), creds);
  return creds;
}

ChannelError transport(std::string cause) { return ChannelError{ChannelError::Kind::Transport, std::move(cause)}; }

// The channel arguments of gRPC's HTTP CONNECT handshaker.
constexpr const char* kHttpConnectServer = "grpc.http_connect_server";
constexpr const char* kHttpConnectHeaders = "grpc.http_connect_headers";

// Through a proxy gRPC resolves and connects to the proxy alone, and the
// CONNECT handshake precedes TLS: these failures are the proxy's.
bool failed_at_proxy(std::string_view cause) {
  for (std::string_view mark : {"HTTP proxy", "Failed to connect to remote host", "DNS resolution failed"})
    if (cause.find(mark) != std::string_view::npos) return true;
  return false;
}

// The arguments every cloud channel is made with.
grpc::ChannelArguments channel_arguments(const std::string& server_name, const std::string& authority) {
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(server_name);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
  // One connection per channel, and no hidden retries.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // gRPC reads proxy variables of its own (lower case only, and no_proxy by
  // a looser rule); it must not. With a proxy the channel connects to the
  // proxy and tunnels with CONNECT, the arguments gRPC's own proxy mapper
  // would set.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

}  // namespace

void set_connect_host(std::string host) {
  std::call_once(g_host_once, [&] {
    g_host = std::move(host);
    g_host_set.store(true, std::memory_order_release);
  });
}

std::optional<std::string> get_connect_host() {
  if (!g_host_set.load(std::memory_order_acquire)) return std::nullopt;
  return g_host;
}

std::string host_without_port(std::string_view host) {
  return std::string(host.substr(0, host.find(':')));
}

std::string_view trust_bundle() {
  auto bytes = pellam_cloud_trust_bundle();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string ChannelError::display() const {
  return kind == Kind::Transport ? std::string("transport error") : detail;
}

std::string ChannelError::debug() const {
  if (kind == Kind::Transport) return "Transport(" + debug_quote(detail) + ")";
  return "InvalidUri(" + debug_quote(detail) + ")";
}

std::expected<Channel, ChannelError> create_channel(std::optional<std::string_view> host,
                                                    const CancelledFn& cancelled) {
  return detail::create_channel_with(host, trust_bundle(), std::nullopt, cancelled);
}

void prepare_channels(std::optional<std::string_view> host) {
  install_grpc_logging();
  // A channel that is never asked to connect resolves and dials nothing;
  // making it sets up the TLS context.
  const std::string text = host ? std::string(*host) : get_connect_host().value_or(std::string(kDefaultHost));
  const auto authority = parse_authority(text);
  const std::string server_name = host_without_port(text);
  if (!authority || !valid_server_name(server_name)) return;
  (void)grpc::CreateCustomChannel("dns:///" + authority->host + ":" + std::to_string(authority->port),
                                  credentials_for(trust_bundle()), channel_arguments(server_name, text));
}

namespace detail {

std::expected<Channel, ChannelError> create_channel_with(std::optional<std::string_view> host,
                                                        std::string_view trust_pem,
                                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                                        const CancelledFn& cancelled) {
  // Making the channel is CPU work and is done in the caller's place; the
  // connect wait below is watched, as gRPC resolves, handshakes and polls on
  // the thread that waits.
  install_grpc_logging();
  std::string text = host ? std::string(*host) : get_connect_host().value_or(std::string(kDefaultHost));

  auto authority = parse_authority(text);
  if (!authority) return std::unexpected(ChannelError{ChannelError::Kind::InvalidUri, authority.error()});

  const std::string server_name = host_without_port(text);
  if (!valid_server_name(server_name)) return std::unexpected(transport("invalid server name: " + server_name));
  if (trust_pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos)
    return std::unexpected(transport("the trust bundle holds no certificate"));

  auto creds = credentials_for(trust_pem);

  // The same proxy decision as every other https peer of the program.
  const auto route = util::decide_proxy("https", authority->host, authority->port);
  if (!route) return std::unexpected(transport(route.error()));
  const util::ProxyServer* proxy = route->proxy();
  if (proxy && proxy->scheme != "http")
    return std::unexpected(transport(proxy->failure("the cloud channel tunnels through http proxies only, not " +
                                                    proxy->scheme)));

  grpc::ChannelArguments args = channel_arguments(server_name, text);
  const std::string server = authority->host + ":" + std::to_string(authority->port);
  std::string target = "dns:///" + server;
  if (proxy) {
    target = "dns:///" + proxy->address();
    args.SetString(kHttpConnectServer, server);
    if (auto auth = proxy->basic_authorization()) args.SetString(kHttpConnectHeaders, "Proxy-Authorization:" + *auth);
  }
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  if (!channel) return std::unexpected(transport("channel could not be created"));

  // Connect now and wait for the outcome.
  const auto wait_until = deadline.value_or(std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
  if (auto ready = raw::wait_until_ready(*channel, wait_until, cancelled); !ready) {
    if (ready.error() == raw::NotReady::Cancelled) return std::unexpected(transport("connection attempt cancelled"));
    std::string cause = ready.error() == raw::NotReady::Failed ? internal::failure_cause(channel)
                                                                  : std::string("connection attempt abandoned");
    if (proxy && failed_at_proxy(cause)) cause = proxy->failure(cause);
    return std::unexpected(transport(std::move(cause)));
  }
  return channel;
}

}  // namespace detail

namespace raw {
std::expected<void, NotReady> wait_until_ready(grpc::Channel& channel,
                                               std::chrono::steady_clock::time_point deadline,
                                               const std::function<bool()>& cancelled) {
  // gRPC has no hook for a cancel: with one, the wait is made of short
  // slices, each ending either in a change of state or a look at it.
  constexpr auto kSlice = std::chrono::milliseconds(200);
  runtime::WatchedWait watched;
  for (;;) {
    if (cancelled && cancelled()) return std::unexpected(NotReady::Cancelled);
    const auto state = channel.GetState(true);
    if (state == GRPC_CHANNEL_READY) return {};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return std::unexpected(NotReady::Failed);
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero())
      return std::unexpected(NotReady::Abandoned);
    const auto wait = cancelled ? std::min<std::chrono::steady_clock::duration>(remaining, kSlice) : remaining;
    if (!channel.WaitForStateChange(state, std::chrono::system_clock::now() + wait) && !cancelled)
      return std::unexpected(NotReady::Abandoned);
  }
}
}  // namespace raw

}  // namespace pellam::cloud
