// The cloud channel: the process-wide connect host, the built-in trust
// bundle and create_channel, which hands out a connected TLS channel.
//
// A channel is made per operation and dropped when it ends; nothing here
// caches connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace grpc {
class Channel;
}

namespace pellam::cloud {

using Channel = std::shared_ptr<grpc::Channel>;

// The endpoint used when neither an argument nor a connect host is present.
inline constexpr std::string_view kDefaultHost = "localhost:80";

// Stores the connect host once; a second store is ignored.
void set_connect_host(std::string host);
// The stored connect host, or none. Safe from any thread.
std::optional<std::string> get_connect_host();
// The part of host before its first colon; the whole text without one.
std::string host_without_port(std::string_view host);

// The PEM trust bundle built into this program (the only anchors used).
std::string_view trust_bundle();

struct Authority {
  std::string host;  // as written (brackets kept)
  std::uint16_t port = 443;
};
// The authority of "https://" + text, by the URI rules; the error is the URI
// parser's own message ("invalid uri character", "invalid authority", ...).
// The project-manager link checks its address by the same rules.
std::expected<Authority, std::string> parse_authority(std::string_view text);

struct ChannelError {
  enum class Kind { InvalidUri, Transport };
  Kind kind = Kind::Transport;
  // InvalidUri: the URI parser's message. Transport: the underlying cause.
  std::string detail;

  // "transport error", or the URI parser's message.
  std::string display() const;
  // Names the kind and carries the cause, e.g. Transport("connection refused").
  std::string debug() const;
};

// Opens and connects a channel to host (or the connect host, or
// kDefaultHost) with TLS against the built-in trust bundle. `cancelled`, when
// given, ends the connection wait within 200 ms of its turning true
// (Transport("connection attempt cancelled")).
using CancelledFn = std::function<bool()>;
std::expected<Channel, ChannelError> create_channel(std::optional<std::string_view> host = std::nullopt,
                                                    const CancelledFn& cancelled = {});

// gRPC's and TLS's one-time set-up (the library, the trust bundle's
// credentials, the first TLS context) for host (or the connect host), without
// connecting: run as a program task at start, so that the session's first
// cloud call does not pay it in a page call's place.
void prepare_channels(std::optional<std::string_view> host = std::nullopt);

namespace detail {
// create_channel with explicit anchors, and an optional bound on the
// connection wait (the health check's caller uses one; nothing else does).
std::expected<Channel, ChannelError> create_channel_with(
    std::optional<std::string_view> host, std::string_view trust_pem,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt, const CancelledFn& cancelled = {});
}  // namespace detail

}  // namespace pellam::cloud
