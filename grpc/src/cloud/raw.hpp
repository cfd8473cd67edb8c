// Pieces of the raw call path that other gRPC clients of the program share:
// frames as bytes, the status of a finished call, and the wait for a ready
// connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "cloud/status.hpp"

namespace pellam::cloud::raw {

std::string bytes_of(const grpc::ByteBuffer& bb);
grpc::ByteBuffer buffer_of(const std::string& bytes);
// The call's status with its response headers and trailers.
Status status_of(const grpc::Status& s, const grpc::ClientContext& ctx);

// Why a channel did not become ready.
enum class NotReady {
  Failed,     // the connection failed (the channel knows why)
  Abandoned,  // the deadline passed first
  Cancelled,  // `cancelled` said so first
};

// Connects the channel and waits until it is ready. With `cancelled` the
// wait looks at it at least every 200 ms: a peer that takes the connection
// and never finishes its handshake holds nobody past their cancel.
std::expected<void, NotReady> wait_until_ready(grpc::Channel& channel,
                                               std::chrono::steady_clock::time_point deadline,
                                               const std::function<bool()>& cancelled = {});

}  // namespace pellam::cloud::raw
